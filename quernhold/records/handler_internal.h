// The log handler's settings, environment and construction on a record
// sink. Package internal.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quernhold/base/log.h"
#include "quernhold/records/echo.h"
#include "quernhold/records/handler.h"
#include "quernhold/records/sink.h"

namespace quernhold::records {

struct HandlerSettings {
  Console console = Console::Auto;
  ConsoleTime time = ConsoleTime::Auto;
  bool hide_stream = false;
  std::optional<ConsoleOut> to;
  std::vector<std::string> redact;
  std::shared_ptr<const LogLevelVar> level;  // none: every level
  std::optional<Zone> zone;
};

// An environment value that names none of the accepted words.
struct Unread {
  std::string name;
  std::string value;  // trimmed, not lower-cased
  std::string expected;
};

// The settings after LOG_LEVEL, LOG_FORMAT and LOG_TIME, and the values that
// were not understood, in that order.
std::vector<Unread> FromEnvironment(HandlerSettings& s);

// The variable's value without surrounding white space, when not empty.
std::optional<std::string> LookupLog(const char* name);
std::optional<LogLevel> ReadLevel(std::string_view v);
std::optional<Console> ReadConsole(std::string_view v);
std::optional<ConsoleTime> ReadConsoleTime(std::string_view v);

// A handler of the stream over the sink (none: console only).
LogHandlerPtr NewHandler(std::shared_ptr<const RecordSink> sink, std::string_view stream,
                         std::span<const HandlerOption> options);

}  // namespace quernhold::records

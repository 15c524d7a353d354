// The log handler: every log call becomes a Record of one stream, printed on
// the console and, for a handler built on an open records store, queued for
// records.db.
//
//   Logger log(records::Handler("serve", {records::Console::Pretty}));
//   log.Info("listening", LogAttr("port", 8080));
//
// Options are applied in the order given, then the environment overrides
// them, once, when the handler is built:
//   LOG_LEVEL   debug, info, warn (or warning), error: the lowest level
//               handled (none set: every level);
//   LOG_FORMAT  pretty, json, off: the console's form (a console switched
//               off by an option stays off);
//   LOG_TIME    clock, full, off: the time of pretty lines.
// Words are read without regard to case and surrounding blanks; an empty
// variable counts as unset. A value that names none of them is ignored and
// said once per process on the console, as a warning of the stream
// "quernhold" ("LOG_TIME is ignored", with "value" and "expected").
//
// Attributes become fields whose values are JSON texts: booleans, numbers,
// strings, durations as nanoseconds (shown as 1.5s on a pretty console),
// times as RFC 3339 strings, errors as their text, other values in their
// JSON form. Groups prefix their members' keys ("req.method"), as
// WithGroup does for every later attribute. Values under a redacted key
// (any case; a key also hides the keys that end in "." and it) become
// "[redacted]", inside JSON objects and arrays too.
//
// The records engine's own lines (a logger carrying "engine" = "records")
// are never queued into its own store, and their debug lines reach the
// console only when a lowest level is set.
#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quernhold/base/log.h"
#include "quernhold/records/console.h"

namespace quernhold::records {

struct HandlerSettings;

// One setting of a handler being built. Console and ConsoleTime values are
// options themselves.
class HandlerOption {
 public:
  HandlerOption(Console c);      // NOLINT: the console's form
  HandlerOption(ConsoleTime t);  // NOLINT: the pretty form's time

  // Pretty lines leave the stream name out.
  static HandlerOption HideStream(bool hide = true);
  // Where the console writes (standard error by default).
  static HandlerOption To(ConsoleOut out);
  // Attribute keys whose values are hidden.
  static HandlerOption Redact(std::vector<std::string> keys);
  // The lowest level handled, fixed or read on every call.
  static HandlerOption Level(LogLevel lowest);
  static HandlerOption Level(std::shared_ptr<const LogLevelVar> lowest);
  // The zone of pretty times; a zone also switches colour off.
  static HandlerOption InZone(Zone zone);

  void Apply(HandlerSettings& s) const { apply_(s); }

 private:
  explicit HandlerOption(std::function<void(HandlerSettings&)> f) : apply_(std::move(f)) {}
  std::function<void(HandlerSettings&)> apply_;
};

// A console-only handler of the stream.
LogHandlerPtr Handler(std::string_view stream, std::span<const HandlerOption> options = {});
LogHandlerPtr Handler(std::string_view stream, std::initializer_list<HandlerOption> options);

class Store;

// A handler of the stream on an open records store: its records are
// printed and queued for records.db. Records queued after the store began
// to close are dropped and counted.
LogHandlerPtr Handler(Store& store, std::string_view stream, std::span<const HandlerOption> options = {});
LogHandlerPtr Handler(Store& store, std::string_view stream, std::initializer_list<HandlerOption> options);

}  // namespace quernhold::records

// The printer behind Printer, as the log handler builds and uses it. Package
// internal.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "quernhold/records/console.h"

namespace quernhold::records {

class Echo {
 public:
  Echo(ConsoleOut out, bool pretty, Look look) : out_(std::move(out)), pretty_(pretty), look_(std::move(look)) {}

  // Builds the record's line, then writes it with one write under the lock;
  // a failing or short write is ignored.
  void Write(const Record& r) const;

  bool pretty() const noexcept { return pretty_; }
  const Look& look() const noexcept { return look_; }

 private:
  ConsoleOut out_;
  bool pretty_;
  Look look_;
  mutable std::mutex mu_;
};

// The printer of NewPrinter.
std::shared_ptr<const Echo> NewConsole(ConsoleOut out, Console c);

// A log handler's console settings.
struct EchoSettings {
  Console console = Console::Auto;
  ConsoleTime time = ConsoleTime::Auto;
  bool hide_stream = false;
  std::optional<ConsoleOut> to;  // none: standard error
  std::optional<Zone> zone;      // a zone also switches colour off
};

// The handler's printer: none when the console is off.
std::shared_ptr<const Echo> NewEcho(const EchoSettings& s);

}  // namespace quernhold::records

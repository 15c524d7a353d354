// The console printer: records shown to people and scripts, either as one
// JSON object a line or in a pretty, optionally coloured form for a
// terminal. The log handler prints every record it handles through one; the
// command line prints stored records with one.
//
//   Printer p = NewPrinter(1, Console::Auto);  // standard output
//   p.Print(record);
//
// Pretty lines read
//   21:07:03.042 WARN  api  slow  ms=950 user="a b"
//       stack: first line
//       second line
// and never carry a terminal control sequence of the record's own: control
// bytes of record text are shown as \xNN (see AppendPretty); colour comes
// only from the printer, where colours are on.
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "quernhold/base/clock.h"
#include "quernhold/base/errors.h"
#include "quernhold/base/io.h"
#include "quernhold/records/format.h"

namespace quernhold::records {

// The console's form.
enum class Console : std::uint8_t {
  Auto = 0,    // pretty on a terminal or when FORCE_COLOR asks, else JSON lines
  Pretty = 1,  // the pretty form
  JSON = 2,    // one JSON object a line
  Off = 3,     // no console at all
};

// The time at the start of a pretty line.
enum class ConsoleTime : std::uint8_t {
  Auto = 0,   // the clock form, 21:07:03.042
  Clock = 1,  // the same
  Full = 2,   // 2026-12-13 21:07:03.042 +01:00
  Off = 3,    // no time
};

// A time zone for pretty times: the process's local zone, UTC, a zone of the
// system's zone database, or a fixed offset. Copies share the loaded zone.
class Zone {
 public:
  // The process's local zone (TZ when set, else the system's).
  Zone() noexcept = default;
  static Zone Local() noexcept { return Zone(); }
  static Zone UTC();
  // A zone of the system's database ("Europe/Berlin", "UTC"); an unknown
  // name fails with "unknown time zone <name>".
  static Result<Zone> Load(std::string_view name);
  // A zone always this many seconds east of UTC.
  static Zone Fixed(int offset_seconds);

  // Seconds east of UTC at the instant t.
  int OffsetAt(Time t) const;

  struct Impl;

 private:
  explicit Zone(std::shared_ptr<const Impl> impl) noexcept : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;  // null: the local zone
};

// How the pretty form looks.
struct Look {
  bool color = false;
  Zone zone;
  ConsoleTime time = ConsoleTime::Auto;
  bool hide_stream = false;
};

// Where a printer writes: an open file of the operating system (which is
// tested for a terminal and for colour) or any other writer.
class ConsoleOut {
 public:
  // Standard error.
  ConsoleOut() noexcept = default;
  ConsoleOut(int fd) noexcept : fd_(fd) {}  // NOLINT: a descriptor is an out
  template <std::derived_from<Writer> W>
  ConsoleOut(std::shared_ptr<W> w) noexcept : writer_(std::move(w)) {}  // NOLINT

  // The descriptor, or -1 for another writer.
  int fd() const noexcept { return writer_ ? -1 : fd_; }
  Writer* writer() const noexcept { return writer_.get(); }

 private:
  int fd_ = 2;
  std::shared_ptr<Writer> writer_;
};

class Echo;

// A printer of records; a default Printer prints nothing. Copies share one
// printer, whose lines never interleave whatever the number of threads.
class Printer {
 public:
  Printer() noexcept = default;
  explicit Printer(std::shared_ptr<const Echo> echo) noexcept : echo_(std::move(echo)) {}

  // Prints the record as one line (ignoring a failing write).
  void Print(const Record& r) const;
  // Whether the lines are in the pretty form.
  bool pretty() const noexcept;
  bool IsSet() const noexcept { return echo_ != nullptr; }
  const std::shared_ptr<const Echo>& echo() const noexcept { return echo_; }

 private:
  std::shared_ptr<const Echo> echo_;
};

// A printer over out in the form c: on an open file, Auto is pretty on a
// terminal or when FORCE_COLOR is set to anything but "" and "0", and colour
// follows term::Colors; on any other writer only Pretty is pretty, never
// coloured. Off gives JSON lines here (only a log handler leaves the console
// out).
Printer NewPrinter(ConsoleOut out, Console c);

// One JSON line of a record:
//   {"time":"2026-12-13T21:07:03.042Z","level":"INFO","stream":"api","msg":"started","port":8080}
void AppendJSONLine(std::string& out, const Record& r);
// One pretty line of a record (and the lines of its fields shown below it).
// Record text (stream, name, body, keys, values) reaches the line with every
// control byte but tab and line feed (ESC, and so every escape sequence,
// colours included), DEL and every C1 control written visibly as \xNN (a C1
// control encoded in UTF-8 as \u00NN); printable bytes stay as they are. A
// message (name and body) of several lines continues on lines that start
// with four blanks, as a field's lines below do; line feeds at its end are
// dropped.
void AppendPretty(std::string& out, const Record& r, const Look& look);

// A JSON string as log records carry them: \b \t \n \f \r short, other
// controls and U+2028, U+2029 as \u00xx; <, >, & and DEL kept; a byte that is
// not UTF-8 as U+FFFD.
void AppendJSONString(std::string& out, std::string_view s);
// A float as a JSON text: the shortest digits that read back the same, plain
// for decimal exponents -4 to 5, else 1.234567e+06; NaN and the infinities
// as the JSON strings "NaN", "+Inf" and "-Inf".
void AppendJSONFloat(std::string& out, double v);
// A level's name: DEBUG, INFO, WARN or ERROR, the nearest at or below it,
// with the difference when there is one (DEBUG-4, INFO+2, ERROR+4).
void AppendLevelName(std::string& out, std::int64_t level);

}  // namespace quernhold::records

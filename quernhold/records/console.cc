#include "quernhold/records/console.h"

#include <array>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <limits>

#include <date/date.h>
#include <date/tz.h>

#include "quernhold/base/format.h"
#include "quernhold/base/utf8.h"
#include "quernhold/internal/term/term.h"
#include "quernhold/json/json.h"
#include "quernhold/records/echo.h"

namespace quernhold::records {

// ---------------------------------------------------------------------------
// Zones

struct Zone::Impl {
  std::uint64_t id = 0;  // tells zones apart in the per-thread offset cache
  const date::time_zone* tz = nullptr;
  int fixed = 0;  // seconds east of UTC, without tz
};

namespace {

std::uint64_t NextZoneId() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

std::shared_ptr<const Zone::Impl> ZoneOf(const date::time_zone* tz, int fixed) {
  auto impl = std::make_shared<Zone::Impl>();
  impl->id = NextZoneId();
  impl->tz = tz;
  impl->fixed = fixed;
  return impl;
}

// The zone of the name with its data loaded, or null.
const date::time_zone* Locate(const std::string& name) noexcept {
  try {
    const date::time_zone* tz = date::locate_zone(name);
    (void)tz->get_info(date::sys_seconds(std::chrono::seconds(0)));
    return tz;
  } catch (const std::exception&) {
    return nullptr;
  }
}

// The process's local zone: TZ when it names a zone, else the system's, else
// UTC.
const Zone::Impl& LocalZone() {
  static const std::shared_ptr<const Zone::Impl> local = [] {
    const date::time_zone* tz = nullptr;
    if (const char* env = std::getenv("TZ"); env != nullptr && *env != '\0') {
      std::string name(env);
      if (name.front() == ':') name.erase(0, 1);
      tz = Locate(name);
    } else {
      try {
        tz = date::current_zone();
      } catch (const std::exception&) {
        tz = nullptr;
      }
    }
    return ZoneOf(tz, 0);
  }();
  return *local;
}

}  // namespace

Zone Zone::UTC() { return Zone(ZoneOf(nullptr, 0)); }

Zone Zone::Fixed(int offset_seconds) { return Zone(ZoneOf(nullptr, offset_seconds)); }

Result<Zone> Zone::Load(std::string_view name) {
  if (name.empty() || name == "UTC") return UTC();
  const date::time_zone* tz = Locate(std::string(name));
  if (tz == nullptr) return std::unexpected(Errorf("unknown time zone %s", name));
  return Zone(ZoneOf(tz, 0));
}

int Zone::OffsetAt(Time t) const {
  const Impl& z = impl_ ? *impl_ : LocalZone();
  if (z.tz == nullptr) return z.fixed;
  // The offset holds over a range of instants; each thread keeps the last.
  struct Cached {
    std::uint64_t id = 0;
    std::int64_t begin = 0, end = 0;
    int offset = 0;
  };
  thread_local Cached cache;
  const std::int64_t sec = t.Unix();
  if (cache.id == z.id && sec >= cache.begin && sec < cache.end) return cache.offset;
  try {
    const date::sys_info info = z.tz->get_info(date::sys_seconds(std::chrono::seconds(sec)));
    cache = {z.id, info.begin.time_since_epoch().count(), info.end.time_since_epoch().count(),
             static_cast<int>(info.offset.count())};
    return cache.offset;
  } catch (const std::exception&) {
    return 0;
  }
}

// ---------------------------------------------------------------------------
// JSON texts

void AppendJSONString(std::string& out, std::string_view s) { json::AppendLogString(out, s); }

void AppendJSONFloat(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "\"NaN\"";
  } else if (std::isinf(v)) {
    out += v > 0 ? "\"+Inf\"" : "\"-Inf\"";
  } else {
    AppendFloatV(out, v);
  }
}

void AppendLevelName(std::string& out, std::int64_t level) {
  std::int64_t base = -4;
  std::string_view name = "DEBUG";
  if (level >= 8) {
    base = 8, name = "ERROR";
  } else if (level >= 4) {
    base = 4, name = "WARN";
  } else if (level >= 0) {
    base = 0, name = "INFO";
  }
  out += name;
  // The difference of the lowest levels does not fit; written through unsigned.
  const std::uint64_t diff = static_cast<std::uint64_t>(level) - static_cast<std::uint64_t>(base);
  if (diff == 0) return;
  char buf[24];
  if (level > base) {
    out += '+';
    out.append(buf, std::to_chars(buf, buf + sizeof buf, diff).ptr);
  } else {
    out += '-';
    out.append(buf, std::to_chars(buf, buf + sizeof buf, 0 - diff).ptr);
  }
}

namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendHex(std::string& out, std::span<const std::uint8_t> bytes) {
  for (std::uint8_t b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
}

template <std::size_t N>
bool AllZero(const std::array<std::uint8_t, N>& a) {
  for (std::uint8_t b : a)
    if (b != 0) return false;
  return true;
}

void Append2(std::string& out, int v) {
  out += static_cast<char>('0' + v / 10);
  out += static_cast<char>('0' + v % 10);
}

}  // namespace

void AppendJSONLine(std::string& out, const Record& r) {
  out += "{\"time\":\"";
  AppendRFC3339(out, r.At, TimeFraction::Milli);
  out += '"';
  if (r.Level) {
    out += ",\"level\":\"";
    AppendLevelName(out, *r.Level);
    out += '"';
  }
  out += ",\"stream\":";
  AppendJSONString(out, r.Stream);
  if (r.Name != "log") {
    out += ",\"event\":";
    AppendJSONString(out, r.Name);
  }
  if (r.Body) {
    out += ",\"msg\":";
    AppendJSONString(out, *r.Body);
  }
  for (const auto* list : {&r.Context, &r.Attrs}) {
    for (const Field& f : *list) {
      out += ',';
      AppendJSONString(out, f.Key);
      out += ':';
      out += f.Value;
    }
  }
  if (!AllZero(r.TraceID)) {
    out += ",\"trace_id\":\"";
    AppendHex(out, r.TraceID);
    out += '"';
  }
  if (!AllZero(r.SpanID)) {
    out += ",\"span_id\":\"";
    AppendHex(out, r.SpanID);
    out += '"';
  }
  out += "}\n";
}

// ---------------------------------------------------------------------------
// The pretty form

namespace {

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDim = "\x1b[2m";

void AppendEscapedByte(std::string& out, unsigned char b) {
  out += "\\x";
  out += kHex[b >> 4];
  out += kHex[b & 15];
}

// Record text as a terminal may see it: every control character, the escape
// sequences of colours included, is written visibly (a record's text could
// otherwise hide the lines after it, move the cursor, set a title or reach
// the clipboard); everything printable as it stands. Colours come only from
// the printer itself, and only where colours are on.
void AppendShown(std::string& out, std::string_view s) {
  std::size_t run = 0;  // start of the bytes not yet copied
  std::size_t i = 0;
  auto flush = [&] { out.append(s.data() + run, i - run); };
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b >= 0x20 && b < 0x7f) {
      i++;
      continue;
    }
    if (b == '\t' || b == '\n') {
      i++;
      continue;
    }
    if (b < 0x80) {  // other C0 controls, ESC and DEL
      flush();
      AppendEscapedByte(out, b);
      run = ++i;
      continue;
    }
    const DecodedRune d = DecodeRune(s.substr(i));
    if (d.size > 1 && d.rune >= 0x80 && d.rune <= 0x9f) {  // a C1 control in UTF-8
      flush();
      out += "\\u00";
      out += kHex[d.rune >> 4];
      out += kHex[d.rune & 15];
      i += static_cast<std::size_t>(d.size);
      run = i;
      continue;
    }
    if (d.size == 1 && b <= 0x9f) {  // a C1 control as a lone byte
      flush();
      AppendEscapedByte(out, b);
      run = ++i;
      continue;
    }
    i += static_cast<std::size_t>(d.size);
  }
  flush();
}

// Not empty; no blank or control, '"', '=', '\' or DEL.
bool Bare(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b == '"' || b == '=' || b == '\\' || b == 0x7f) return false;
  }
  return true;
}

// A field value as the pretty form shows it: a JSON string holding a line
// feed goes below the line (below = true), a bare one is shown without
// quotes, and anything else as the JSON text it is.
struct Shown {
  std::string text;
  bool below = false;
  bool owned = false;  // text holds the value; else the stored text is shown
};

Shown PrettyValue(std::string_view v) {
  Shown s;
  if (v.empty() || v.front() != '"') return s;
  std::string_view token = v;
  while (!token.empty() && (token.back() == ' ' || token.back() == '\t' || token.back() == '\n' ||
                            token.back() == '\r'))
    token.remove_suffix(1);
  Result<std::string> text = json::Unquote(token);
  if (!text) return s;
  if (text->find('\n') != std::string::npos) {
    s.below = true;
  } else if (!Bare(*text)) {
    return s;
  }
  s.text = std::move(*text);
  s.owned = true;
  return s;
}

std::string_view LevelColour(const std::optional<std::int64_t>& level) {
  if (!level) return "\x1b[35m";
  if (*level < 0) return "\x1b[34m";
  if (*level < 4) return "\x1b[32m";
  if (*level < 8) return "\x1b[33m";
  return "\x1b[31m";
}

void AppendTime(std::string& out, Time t, const Look& look) {
  const int offset = look.zone.OffsetAt(t);
  const Time::Civil c = t.Add(std::chrono::seconds(offset)).UTC();
  if (look.time == ConsoleTime::Full) {
    char year[24];
    const std::int64_t y = c.year;
    if (y >= 0 && y < 10000) {
      out += static_cast<char>('0' + y / 1000);
      out += static_cast<char>('0' + y / 100 % 10);
      Append2(out, static_cast<int>(y % 100));
    } else {
      out.append(year, std::to_chars(year, year + sizeof year, y).ptr);
    }
    out += '-';
    Append2(out, c.month);
    out += '-';
    Append2(out, c.day);
    out += ' ';
  }
  Append2(out, c.hour);
  out += ':';
  Append2(out, c.minute);
  out += ':';
  Append2(out, c.second);
  out += '.';
  const int ms = c.nsec / 1'000'000;
  out += static_cast<char>('0' + ms / 100);
  Append2(out, ms % 100);
  if (look.time == ConsoleTime::Full) {
    out += ' ';
    int off = offset;
    out += off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    Append2(out, off / 3600 % 100);
    out += ':';
    Append2(out, off / 60 % 60);
  }
}

// Text without the carriage returns and line feeds at its end.
std::string_view Trimmed(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// Record text of the line itself (its message): each line after the first
// starts with four blanks, as the lines of a field shown below do, so that
// it never reads as the line of another record.
void AppendLines(std::string& out, std::string_view s) {
  for (bool first = true;; first = false) {
    const std::size_t nl = s.find('\n');
    std::string_view line = s.substr(0, nl);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!first) out += "\n    ";
    AppendShown(out, line);
    if (nl == std::string_view::npos) return;
    s.remove_prefix(nl + 1);
  }
}

void AppendBelow(std::string& out, std::string_view key, std::string_view s, bool color) {
  s = Trimmed(s);
  bool first = true;
  for (;;) {
    const std::size_t nl = s.find('\n');
    std::string_view line = s.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out += "\n    ";
    if (color) out += kDim;
    if (first) {
      AppendShown(out, key);
      out += ": ";
      first = false;
    }
    AppendShown(out, line);
    if (color) out += kReset;
    if (nl == std::string_view::npos) break;
    s.remove_prefix(nl + 1);
  }
}

}  // namespace

void AppendPretty(std::string& out, const Record& r, const Look& look) {
  const bool color = look.color;
  // The separator held back after the last part: written only when another
  // part follows, so that a line never ends in blanks.
  std::string_view sep;
  constexpr std::string_view kBlanks = "      ";

  if (look.time != ConsoleTime::Off) {
    if (color) out += kDim;
    AppendTime(out, r.At, look);
    if (color) out += kReset;
    out += ' ';
  }

  if (color) out += LevelColour(r.Level);
  const std::size_t name_start = out.size();
  if (r.Level) {
    AppendLevelName(out, *r.Level);
  } else {
    out += "EVENT";
  }
  const std::size_t width = out.size() - name_start;
  if (color) out += kReset;
  sep = kBlanks.substr(0, (width < 5 ? 5 - width : 0) + 1);

  if (!look.hide_stream) {
    out += sep;
    if (color) out += "\x1b[36m";
    AppendShown(out, r.Stream);
    if (color) out += kReset;
    sep = "  ";
  }

  const std::string_view body = Trimmed(r.Body ? *r.Body : std::string_view());
  if (r.Name == "log") {
    if (!body.empty()) {
      out += sep;
      AppendLines(out, body);
      sep = "  ";
    }
  } else if (!r.Name.empty() || !body.empty()) {
    out += sep;
    AppendLines(out, Trimmed(r.Name));
    if (!body.empty()) {
      out += "  ";
      AppendLines(out, body);
    }
    sep = "  ";
  }

  struct Below {
    std::string_view key;
    std::string text;
  };
  std::vector<Below> below;
  for (const auto* list : {&r.Context, &r.Attrs}) {
    for (const Field& f : *list) {
      Shown v = PrettyValue(f.Value);
      if (v.below) {
        below.push_back({f.Key, std::move(v.text)});
        continue;
      }
      out += sep;
      if (color) out += kDim;
      if (Bare(f.Key)) {
        AppendShown(out, f.Key);
      } else {
        std::string quoted;
        AppendJSONString(quoted, f.Key);
        AppendShown(out, quoted);
      }
      out += '=';
      if (color) out += kReset;
      AppendShown(out, v.owned ? std::string_view(v.text) : f.Value);
      sep = " ";
    }
  }

  if (!AllZero(r.TraceID)) {
    out += sep;
    if (color) out += kDim;
    out += "trace=";
    if (color) out += kReset;
    AppendHex(out, std::span<const std::uint8_t>(r.TraceID.data(), 4));
  }

  for (const Below& b : below) AppendBelow(out, b.key, b.text, color);
  out += '\n';
}

// ---------------------------------------------------------------------------
// Printers

namespace {

// FORCE_COLOR set to anything but "" and "0".
bool ForcedColour() {
  const char* v = std::getenv("FORCE_COLOR");
  return v != nullptr && *v != '\0' && std::string_view(v) != "0";
}

}  // namespace

void Echo::Write(const Record& r) const {
  thread_local std::string line;
  line.clear();
  if (pretty_) {
    AppendPretty(line, r, look_);
  } else {
    AppendJSONLine(line, r);
  }
  {
    std::lock_guard lock(mu_);
    if (Writer* w = out_.writer()) {
      // Printing never fails: a console that cannot take a line loses it.
      (void)w->Write(line);
    } else {
      (void)WriteFd(out_.fd(), line);
    }
  }
  // A rare huge record leaves no huge buffer behind on the thread.
  if (line.capacity() > 64 * 1024) std::string().swap(line);
}

std::shared_ptr<const Echo> NewConsole(ConsoleOut out, Console c) {
  bool pretty = c == Console::Pretty;
  bool color = false;
  if (const int fd = out.fd(); fd >= 0) {
    if (c == Console::Auto) pretty = internal::term::IsTerminal(fd) || ForcedColour();
    color = pretty && internal::term::Colors(fd);
  }
  Look look;
  look.color = color;
  return std::make_shared<const Echo>(std::move(out), pretty, std::move(look));
}

std::shared_ptr<const Echo> NewEcho(const EchoSettings& s) {
  if (s.console == Console::Off) return nullptr;
  const std::shared_ptr<const Echo> base = NewConsole(s.to ? *s.to : ConsoleOut(), s.console);
  Look look = base->look();
  look.time = s.time;
  look.hide_stream = s.hide_stream;
  if (s.zone) {
    look.zone = *s.zone;
    look.color = false;
  }
  return std::make_shared<const Echo>(s.to ? *s.to : ConsoleOut(), base->pretty(), std::move(look));
}

void Printer::Print(const Record& r) const {
  if (echo_) echo_->Write(r);
}

bool Printer::pretty() const noexcept { return echo_ && echo_->pretty(); }

Printer NewPrinter(ConsoleOut out, Console c) { return Printer(NewConsole(std::move(out), c)); }

}  // namespace quernhold::records

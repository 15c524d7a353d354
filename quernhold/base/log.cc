/*
 * Turns log calls into records and hands them to handlers: Logger checks Enabled before building
 * anything, then Dispatch wraps the call's message and attributes, which are only borrowed, in a
 * LogRecord for Handle. LogValue keeps one alternative of a variant, and Resolve runs Lazy steps
 * before a handler reads a value. Each handler made by WithAttrs or WithGroup copies its key
 * prefix and the attributes added so far. It shares, through a shared_ptr, its parent's mutable
 * part: the record list and level for capturing, or the locked sink for text lines.
 */
#include "quernhold/base/log.h"

#include <cassert>
#include <charconv>
#include <cstring>
#include <exception>
#include <mutex>

#include "quernhold/base/format.h"
#include "quernhold/base/io.h"
#include "quernhold/base/utf8.h"

namespace quernhold {

// ---------------------------------------------------------------------------
// Levels

void AppendLogLevel(std::string& out, LogLevel level) {
  // The name is the highest one whose level is at or below l, and the offset is taken from that
  // name. Examples: 2 gives "INFO+2", -5 gives "DEBUG-1", 12 gives "ERROR+4".
  const int l = static_cast<int>(level);
  auto named = [&](std::string_view name, int base) {
    out += name;
    const int off = l - base;
    if (off == 0) return;
    // std::to_string already writes the minus sign of a negative offset, so only a positive offset
    // needs '+'.
    if (off > 0) out += '+';
    out += std::to_string(off);
  };
  if (l < static_cast<int>(LogLevel::Info)) {
    named("DEBUG", static_cast<int>(LogLevel::Debug));
  } else if (l < static_cast<int>(LogLevel::Warn)) {
    named("INFO", static_cast<int>(LogLevel::Info));
  } else if (l < static_cast<int>(LogLevel::Error)) {
    named("WARN", static_cast<int>(LogLevel::Warn));
  } else {
    named("ERROR", static_cast<int>(LogLevel::Error));
  }
}

std::string LogLevelString(LogLevel level) {
  std::string out;
  AppendLogLevel(out, level);
  return out;
}

// ---------------------------------------------------------------------------
// Values

namespace {

// get_if gives null for any other alternative. The assert catches that in debug builds; in other
// builds the accessors turn the null into their type's zero.
template <class T>
const T* Alt(const auto& v) noexcept {
  const T* p = std::get_if<T>(&v);
  assert(p != nullptr && "LogValue accessor of another kind");
  return p;
}

void AppendInt(std::string& out, auto v) {
  // 24 bytes hold the longest int64 or uint64 in decimal (20 characters), so to_chars cannot run
  // out of room here.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

}  // namespace

LogValue LogValue::Group(std::vector<LogAttr> attrs) {
  LogValue v;
  // The members sit behind a pointer to const, so a copy of the value shares the one list.
  v.v_ = std::make_shared<const std::vector<LogAttr>>(std::move(attrs));
  return v;
}

LogValue LogValue::Lazy(std::shared_ptr<const LogValuer> f) noexcept {
  LogValue v;
  // A null valuer leaves the value None, so a value of kind Lazy always has a non-null valuer for
  // Resolve to call.
  if (f) v.v_ = std::move(f);
  return v;
}

bool LogValue::AsBool() const noexcept {
  const auto* p = Alt<bool>(v_);
  return p ? *p : false;
}
std::int64_t LogValue::AsInt64() const noexcept {
  const auto* p = Alt<std::int64_t>(v_);
  return p ? *p : 0;
}
std::uint64_t LogValue::AsUint64() const noexcept {
  const auto* p = Alt<std::uint64_t>(v_);
  return p ? *p : 0;
}
double LogValue::AsFloat64() const noexcept {
  const auto* p = Alt<double>(v_);
  return p ? *p : 0;
}
std::string_view LogValue::AsString() const noexcept {
  const auto* p = Alt<std::string>(v_);
  return p ? std::string_view(*p) : std::string_view();
}
Duration LogValue::AsDuration() const noexcept {
  const auto* p = Alt<Duration>(v_);
  return p ? *p : Duration{};
}
Time LogValue::AsTime() const noexcept {
  const auto* p = Alt<Time>(v_);
  return p ? *p : Time{};
}
const Error& LogValue::AsError() const noexcept {
  // A static empty Error gives the reference something to point at when the kinds do not match.
  static const Error none;
  const auto* p = Alt<Error>(v_);
  return p ? *p : none;
}
std::span<const LogAttr> LogValue::AsGroup() const noexcept {
  const auto* p = Alt<GroupPtr>(v_);
  return p && *p ? std::span<const LogAttr>(**p) : std::span<const LogAttr>();
}
const LogAny* LogValue::AsAny() const noexcept {
  const auto* p = Alt<std::shared_ptr<const LogAny>>(v_);
  return p ? p->get() : nullptr;
}
const LogValuer* LogValue::AsLazy() const noexcept {
  const auto* p = Alt<std::shared_ptr<const LogValuer>>(v_);
  return p ? p->get() : nullptr;
}

LogValue LogValue::Resolve() const {
  // A value of any kind other than Lazy comes back as a copy, unchanged.
  if (kind() != LogKind::Lazy) return *this;
  // A value may compute another that computes itself again; a chain this
  // long is a bug of the value, reported in place of it.
  constexpr int kMaxSteps = 100;
  LogValue v = *this;
  // Each step replaces v with what Compute returns and stops at the first value that is not Lazy.
  // A valuer returning a valuer that returns 5 takes two steps. A valuer that returns itself uses
  // up all 100 steps, and the check below turns it into an Error value.
  for (int i = 0; i < kMaxSteps && v.kind() == LogKind::Lazy; i++) {
    try {
      v = v.AsLazy()->Compute();
    } catch (const std::exception& e) {
      // No exception from Compute leaves Resolve. It becomes an Error value, which carries what()
      // when the exception is a std::exception.
      return LogValue(Error::New(std::string("LogValue panicked: ") + e.what()));
    } catch (...) {
      return LogValue(Error::New("LogValue panicked"));
    }
  }
  if (v.kind() == LogKind::Lazy) return LogValue(Error::New("LogValue called too many times"));
  return v;
}

void LogValue::AppendText(std::string& out) const {
  switch (kind()) {
    case LogKind::None:
      out += "<nil>";
      return;
    case LogKind::Bool:
      out += AsBool() ? "true" : "false";
      return;
    case LogKind::Int64:
      AppendInt(out, AsInt64());
      return;
    case LogKind::Uint64:
      AppendInt(out, AsUint64());
      return;
    case LogKind::Float64:
      AppendFloatV(out, AsFloat64());
      return;
    case LogKind::String:
      out += AsString();
      return;
    case LogKind::Duration:
      AppendDuration(out, AsDuration());
      return;
    case LogKind::Time:
      out += AsTime().String();
      return;
    case LogKind::Error:
      out += AsError().Text();
      return;
    case LogKind::Group: {
      out += '[';
      bool first = true;
      for (const LogAttr& a : AsGroup()) {
        if (!first) out += ' ';
        first = false;
        out += a.key;
        out += '=';
        a.value.AppendText(out);
      }
      out += ']';
      return;
    }
    case LogKind::Any:
      // The constructor turns a null LogAny into None, so the Any kind never holds a null pointer.
      AsAny()->AppendText(out);
      return;
    case LogKind::Lazy:
      // Resolve never returns a Lazy value, so this recursion goes one level deep.
      Resolve().AppendText(out);
      return;
  }
}

std::string LogValue::Text() const {
  std::string out;
  AppendText(out);
  return out;
}

// ---------------------------------------------------------------------------
// Logger

Logger Logger::WithAttrs(std::span<const LogAttr> attrs) const {
  // With no handler or no attributes, nothing new is built and this logger is returned as it is.
  if (!handler_ || attrs.empty()) return *this;
  return Logger(handler_->WithAttrs(attrs));
}

Logger Logger::WithGroup(std::string_view name) const {
  if (!handler_ || name.empty()) return *this;
  return Logger(handler_->WithGroup(name));
}

void Logger::LogAttrs(const Context* ctx, LogLevel level, std::string_view message,
                      std::span<const LogAttr> attrs) const {
  // The caller has already built the list, but the level is still checked here, as Emit does,
  // before the record and its time are made.
  if (!handler_ || !handler_->Enabled(level)) return;
  Dispatch(ctx, level, message, attrs);
}

void Logger::Dispatch(const Context* ctx, LogLevel level, std::string_view message,
                      std::span<const LogAttr> attrs) const {
  LogRecord record;
  // The clock is read only after Enabled has passed, so a disabled call does not read it.
  record.time = SystemNow();
  record.level = level;
  record.message = message;
  record.attrs = attrs;
  record.context = ctx;
  // A logger's caller cannot act on a handler's failure; the handler itself
  // reports what matters (the records engine counts dropped records).
  (void)handler_->Handle(record);
}

// ---------------------------------------------------------------------------
// Discarding

namespace {
const LogHandlerPtr& SharedDiscard() {
  // The handler is built once, on first use; the language makes that initialisation thread-safe.
  // Deriving from a discarding handler returns this same handler and allocates nothing.
  static const LogHandlerPtr h = std::make_shared<const DiscardLogHandler>();
  return h;
}
}  // namespace

LogHandlerPtr DiscardLogHandler::WithAttrs(std::span<const LogAttr>) const { return SharedDiscard(); }
LogHandlerPtr DiscardLogHandler::WithGroup(std::string_view) const { return SharedDiscard(); }

// ---------------------------------------------------------------------------
// Capturing

namespace {

// Appends a's fields to out with resolved values, group members under
// dotted keys, empty groups and empty attributes dropped.
void Flatten(std::vector<LogAttr>& out, std::string_view prefix, const LogAttr& a) {
  // The value is resolved first, so a Lazy value that computes a group is flattened too. Example:
  // with prefix "req.", the attribute hdr=[a=1] becomes "req.hdr.a"=1. A group with an empty key
  // puts its members under the current prefix, and an empty group adds nothing.
  LogValue v = a.value.Resolve();
  if (v.kind() == LogKind::Group) {
    std::string inner(prefix);
    if (!a.key.empty()) {
      inner += a.key;
      inner += '.';
    }
    for (const LogAttr& m : v.AsGroup()) Flatten(out, inner, m);
    return;
  }
  // An attribute with an empty key is dropped only when it has no value; with a value, it is kept
  // under the prefix alone.
  if (a.key.empty() && v.kind() == LogKind::None) return;
  std::string key(prefix);
  key += a.key;
  out.emplace_back(key, std::move(v));
}

}  // namespace

const LogValue* CapturedLog::Find(std::string_view key) const noexcept {
  for (const LogAttr& a : attrs)
    if (a.key == key) return &a.value;
  return nullptr;
}

std::optional<std::string> CapturedLog::Text(std::string_view key) const {
  const LogValue* v = Find(key);
  if (!v) return std::nullopt;
  return v->Text();
}

struct CaptureLogHandler::State {
  // The level is atomic so that SetLevel and Enabled can run at once without taking mu; relaxed
  // order is enough because it guards no other data.
  std::atomic<int> lowest;
  mutable std::mutex mu;
  std::vector<CapturedLog> records;
};

CaptureLogHandler::CaptureLogHandler(LogLevel lowest) : state_(std::make_shared<State>()) {
  state_->lowest.store(static_cast<int>(lowest));
}

CaptureLogHandler::CaptureLogHandler(std::shared_ptr<State> state, std::string prefix, std::vector<LogAttr> attrs)
    : state_(std::move(state)), prefix_(std::move(prefix)), attrs_(std::move(attrs)) {}

bool CaptureLogHandler::Enabled(LogLevel level) const {
  return static_cast<int>(level) >= state_->lowest.load(std::memory_order_relaxed);
}

Error CaptureLogHandler::Handle(const LogRecord& record) const {
  // The record's message and attributes are borrowed, so they are copied before Handle returns.
  CapturedLog c;
  c.time = record.time;
  c.level = record.level;
  c.message = std::string(record.message);
  c.attrs = attrs_;
  // Flattening runs Compute on lazy values before the lock is taken. A Compute that logs to a
  // handler sharing this state therefore does not wait on a mutex that this thread already holds.
  for (const LogAttr& a : record.attrs) Flatten(c.attrs, prefix_, a);
  std::lock_guard lock(state_->mu);
  state_->records.push_back(std::move(c));
  return {};
}

LogHandlerPtr CaptureLogHandler::WithAttrs(std::span<const LogAttr> attrs) const {
  // The attributes are resolved once, here, when the handler is derived, not again for each
  // record.
  std::vector<LogAttr> all = attrs_;
  for (const LogAttr& a : attrs) Flatten(all, prefix_, a);
  return LogHandlerPtr(new CaptureLogHandler(state_, prefix_, std::move(all)));
}

LogHandlerPtr CaptureLogHandler::WithGroup(std::string_view name) const {
  std::string prefix = prefix_;
  if (!name.empty()) {
    prefix += name;
    prefix += '.';
  }
  // The derived handler shares state_, so its records go into the same list and SetLevel on any of
  // these handlers changes them all.
  return LogHandlerPtr(new CaptureLogHandler(state_, std::move(prefix), attrs_));
}

void CaptureLogHandler::SetLevel(LogLevel lowest) noexcept {
  state_->lowest.store(static_cast<int>(lowest), std::memory_order_relaxed);
}

std::vector<CapturedLog> CaptureLogHandler::Records() const {
  std::lock_guard lock(state_->mu);
  // Returns a copy made under the lock, so the caller can read it while other threads go on
  // logging.
  return state_->records;
}

std::optional<CapturedLog> CaptureLogHandler::Find(std::string_view message) const {
  std::lock_guard lock(state_->mu);
  for (const CapturedLog& c : state_->records)
    if (c.message == message) return c;
  return std::nullopt;
}

std::vector<CapturedLog> CaptureLogHandler::FindAll(std::string_view message) const {
  std::vector<CapturedLog> out;
  std::lock_guard lock(state_->mu);
  for (const CapturedLog& c : state_->records)
    if (c.message == message) out.push_back(c);
  return out;
}

std::size_t CaptureLogHandler::Count(std::string_view message) const {
  std::size_t n = 0;
  std::lock_guard lock(state_->mu);
  for (const CapturedLog& c : state_->records)
    if (c.message == message) n++;
  return n;
}

void CaptureLogHandler::Clear() {
  std::lock_guard lock(state_->mu);
  state_->records.clear();
}

// ---------------------------------------------------------------------------
// Text lines

namespace {

// Space characters beyond ASCII (Unicode's White_Space property).
bool IsUnicodeSpace(char32_t r) {
  switch (r) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // Besides the single code points listed above, U+2000 to U+200A count as spaces.
      return r >= 0x2000 && r <= 0x200A;
  }
}

bool NeedsQuoting(std::string_view s) {
  // An empty string is quoted so that its value shows after '='.
  if (s.empty()) return true;
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    // ASCII bytes are judged one at a time; a byte at 0x80 or above starts a sequence that is
    // decoded as a whole rune.
    if (b < 0x80) {
      // What a JSON string would escape (controls below 0x20 and '"'; a
      // backslash alone reads back unambiguously, DEL needs no escape),
      // space and '='.
      if (b == ' ' || b == '=' || b == '"' || b < 0x20) return true;
      i++;
      continue;
    }
    const DecodedRune d = DecodeRune(s.substr(i));
    // An undecodable sequence comes back as kRuneError. The loop then moves on by the decoded
    // size.
    if (d.rune == kRuneError || IsUnicodeSpace(d.rune) || !IsPrintRune(d.rune)) return true;
    i += static_cast<std::size_t>(d.size);
  }
  return false;
}

void AppendTextValue(std::string& out, const LogValue& v) {
  // Strings, error texts and Any text are quoted when needed. Times use RFC 3339 with milliseconds
  // instead of Time::String. Numbers, bools, durations and None take the plain form, unquoted.
  switch (v.kind()) {
    case LogKind::String:
      AppendLogTextString(out, v.AsString());
      return;
    case LogKind::Time:
      AppendRFC3339(out, v.AsTime(), TimeFraction::Milli);
      return;
    case LogKind::Error:
      AppendLogTextString(out, v.AsError().Text());
      return;
    case LogKind::Any: {
      std::string text;
      v.AsAny()->AppendText(text);
      AppendLogTextString(out, text);
      return;
    }
    default:
      v.AppendText(out);
      return;
  }
}

void AppendTextAttr(std::string& out, std::string_view prefix, const LogAttr& a) {
  // The value is resolved before its kind is checked, so a Lazy value that computes a group is
  // expanded.
  const LogValue v = a.value.Resolve();
  if (v.kind() == LogKind::Group) {
    const auto members = v.AsGroup();
    // An empty group writes nothing, not even its key. An unnamed group writes its members under
    // the current prefix: [a=1] under "g." gives " g.a=1".
    if (members.empty()) return;
    if (a.key.empty()) {
      for (const LogAttr& m : members) AppendTextAttr(out, prefix, m);
      return;
    }
    std::string inner(prefix);
    inner += a.key;
    inner += '.';
    for (const LogAttr& m : members) AppendTextAttr(out, inner, m);
    return;
  }
  if (a.key.empty() && v.kind() == LogKind::None) return;
  // Each attribute brings its own leading space, so the text saved by WithAttrs can be appended
  // right after msg.
  out += ' ';
  if (prefix.empty()) {
    // The whole key, prefix included, is quoted as one string.
    AppendLogTextString(out, a.key);
  } else {
    std::string key(prefix);
    key += a.key;
    AppendLogTextString(out, key);
  }
  out += '=';
  AppendTextValue(out, v);
}

}  // namespace

void AppendLogTextString(std::string& out, std::string_view s) {
  if (NeedsQuoting(s)) {
    AppendQuote(out, s);
  } else {
    out += s;
  }
}

struct TextLogHandler::Sink {
  int fd = -1;
  std::shared_ptr<Writer> writer;
  std::mutex mu;

  Error Write(std::string_view line) {
    // One lock per sink, shared by every derived handler, keeps whole lines from interleaving. A
    // Writer, when set, is used instead of fd.
    std::lock_guard lock(mu);
    if (writer) return writer->Write(line);
    // WriteFd returns an errno, which is turned into an Error with its strerror text.
    if (const int code = WriteFd(fd, line); code != 0)
      return Error::New(std::string("write log: ") + std::strerror(code));
    return {};
  }
};

TextLogHandler::TextLogHandler(int fd, TextLogOptions options)
    : sink_(std::make_shared<Sink>()), options_(std::move(options)) {
  sink_->fd = fd;
}

TextLogHandler::TextLogHandler(std::shared_ptr<Writer> to, TextLogOptions options)
    : sink_(std::make_shared<Sink>()), options_(std::move(options)) {
  sink_->writer = std::move(to);
}

TextLogHandler::TextLogHandler(std::shared_ptr<Sink> sink, TextLogOptions options, std::string prefix,
                               std::string attrs)
    : sink_(std::move(sink)), options_(std::move(options)), prefix_(std::move(prefix)), attrs_(std::move(attrs)) {}

bool TextLogHandler::Enabled(LogLevel level) const {
  // A level_var is read on every call, and derived handlers copy the same pointer, so Set takes
  // effect in all of them at once.
  const LogLevel lowest = options_.level_var ? options_.level_var->Level() : options_.level;
  return level >= lowest;
}

Error TextLogHandler::Handle(const LogRecord& record) const {
  std::string line;
  // The size is only an estimate of capacity; the line grows past it if it has to.
  line.reserve(96 + attrs_.size() + record.message.size() + 32 * record.attrs.size());
  // A zero time leaves out the time field altogether.
  if (!record.time.IsZero()) {
    line += "time=";
    AppendRFC3339(line, record.time, TimeFraction::Milli);
    line += ' ';
  }
  line += "level=";
  AppendLogLevel(line, record.level);
  line += " msg=";
  AppendLogTextString(line, record.message);
  // These attributes were written once, when the handler was derived, under the prefix in force
  // then.
  line += attrs_;
  for (const LogAttr& a : record.attrs) AppendTextAttr(line, prefix_, a);
  line += '\n';
  return sink_->Write(line);
}

LogHandlerPtr TextLogHandler::WithAttrs(std::span<const LogAttr> attrs) const {
  std::string more = attrs_;
  // The attributes are written under the current prefix, so a later WithGroup does not qualify
  // them. WithAttrs(a=1), then WithGroup("g"), then a call with b=2 gives " a=1 g.b=2".
  for (const LogAttr& a : attrs) AppendTextAttr(more, prefix_, a);
  return LogHandlerPtr(new TextLogHandler(sink_, options_, prefix_, std::move(more)));
}

LogHandlerPtr TextLogHandler::WithGroup(std::string_view name) const {
  std::string prefix = prefix_;
  if (!name.empty()) {
    prefix += name;
    prefix += '.';
  }
  // The derived handler shares sink_, so it writes to the same destination under the same lock.
  return LogHandlerPtr(new TextLogHandler(sink_, options_, std::move(prefix), attrs_));
}

}  // namespace quernhold

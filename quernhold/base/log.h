// Structured logging: a message at a level with key-value attributes, handed
// to a handler that decides where it goes.
//
//   Logger log = store.Logger().With(LogAttr("engine", "kv"));
//   log.Warn("background work failed", LogAttr("work", name),
//            LogAttr("error", err), LogAttr("failures", n));
//
// A Logger is a cheap, copyable handle over a shared, immutable handler; it
// is safe to use from any number of threads. A default-constructed Logger
// discards everything: Enabled is false and no record is ever built.
//
// Levels are integers: debug -4, info 0, warn 4, error 8, and any value in
// between. Attributes carry typed values (see LogKind). Groups qualify the
// keys of what they hold: a handler derived with WithGroup("req") writes the
// key "size" of later attributes as "req.size"; a group attribute does the
// same for its members. An empty group name is ignored, a group holding
// nothing is dropped, and an attribute with an empty key and no value adds
// nothing.
//
// Handlers: DiscardLogHandler, CaptureLogHandler (for tests), and
// TextLogHandler (one "time=... level=WARN msg=... key=value" line a record).
// The records engine supplies the full handler (JSON, console, storage).
#pragma once

#include <atomic>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "quernhold/base/clock.h"
#include "quernhold/base/errors.h"

namespace quernhold {

class Context;
class Writer;

// ---------------------------------------------------------------------------
// Levels

enum class LogLevel : int { Debug = -4, Info = 0, Warn = 4, Error = 8 };

// "DEBUG", "INFO", "WARN", "ERROR"; a level between two names is written as
// the lower name with the offset: "INFO+2", "DEBUG-1", "ERROR+4".
std::string LogLevelString(LogLevel level);
void AppendLogLevel(std::string& out, LogLevel level);

// A level that may change while handlers that read it live (the lowest
// level a handler lets through). Reads and writes are atomic.
class LogLevelVar {
 public:
  explicit LogLevelVar(LogLevel level = LogLevel::Info) noexcept : level_(static_cast<int>(level)) {}
  LogLevel Level() const noexcept { return static_cast<LogLevel>(level_.load(std::memory_order_relaxed)); }
  void Set(LogLevel level) noexcept { level_.store(static_cast<int>(level), std::memory_order_relaxed); }

 private:
  std::atomic<int> level_;
};

// ---------------------------------------------------------------------------
// Values

struct LogAttr;
class LogValue;

// The kinds of value an attribute holds. None is "no value at all" (also
// what an empty Error or a null pointer becomes).
enum class LogKind : std::uint8_t {
  None,
  Bool,
  Int64,
  Uint64,
  Float64,
  String,
  Duration,
  Time,
  Error,
  Group,  // a list of attributes
  Any,    // a value that renders itself (LogAny)
  Lazy,   // a value computed when a handler handles it (LogValuer)
};

// A value of its own type that knows its text and JSON forms.
class LogAny {
 public:
  virtual ~LogAny() = default;
  // The plain text form (text lines, the console).
  virtual void AppendText(std::string& out) const = 0;
  // The JSON form, one JSON text, written with the project's JSON writer
  // conventions. Fails when the value has none; the caller then discards
  // whatever was appended and writes the text form as a JSON string.
  virtual Error AppendJSON(std::string& out) const = 0;
};

// A value that computes itself on demand: handlers resolve it (see
// LogValue::Resolve) only when they handle a record.
class LogValuer {
 public:
  virtual ~LogValuer() = default;
  virtual LogValue Compute() const = 0;
};

class LogValue {
 public:
  LogValue() noexcept = default;
  LogValue(bool v) noexcept : v_(v) {}
  template <std::signed_integral T>
    requires(!std::same_as<T, char> && !std::same_as<T, bool>)
  LogValue(T v) noexcept : v_(static_cast<std::int64_t>(v)) {}
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char> && !std::same_as<T, char8_t> &&
             !std::same_as<T, char16_t> && !std::same_as<T, char32_t>)
  LogValue(T v) noexcept : v_(static_cast<std::uint64_t>(v)) {}
  LogValue(double v) noexcept : v_(v) {}
  LogValue(float v) noexcept : v_(static_cast<double>(v)) {}
  LogValue(std::string v) noexcept : v_(std::move(v)) {}
  LogValue(std::string_view v) : v_(std::string(v)) {}
  LogValue(const char* v) : v_(std::string(v ? v : "")) {}
  LogValue(char* v) : LogValue(static_cast<const char*>(v)) {}
  template <class T>
  LogValue(T*) = delete;  // no pointer silently becomes a bool
  template <class Rep, class Period>
  LogValue(std::chrono::duration<Rep, Period> d) noexcept
      : v_(std::chrono::duration_cast<Duration>(d)) {}
  LogValue(Time t) noexcept : v_(t) {}
  // An empty Error (success) is no value.
  LogValue(Error e) noexcept {
    if (e) v_ = std::move(e);
  }
  LogValue(std::shared_ptr<const LogAny> a) noexcept {
    if (a) v_ = std::move(a);
  }
  template <std::derived_from<LogAny> T>
  LogValue(std::shared_ptr<T> a) noexcept : LogValue(std::shared_ptr<const LogAny>(std::move(a))) {}

  static LogValue Group(std::vector<LogAttr> attrs);
  static LogValue Lazy(std::shared_ptr<const LogValuer> v) noexcept;

  LogKind kind() const noexcept { return static_cast<LogKind>(v_.index()); }

  // Accessors of each kind; calling one of another kind is a bug, caught by
  // an assertion in debug builds, and gives the type's zero otherwise.
  bool AsBool() const noexcept;
  std::int64_t AsInt64() const noexcept;
  std::uint64_t AsUint64() const noexcept;
  double AsFloat64() const noexcept;
  std::string_view AsString() const noexcept;
  Duration AsDuration() const noexcept;
  Time AsTime() const noexcept;
  const Error& AsError() const noexcept;
  std::span<const LogAttr> AsGroup() const noexcept;
  const LogAny* AsAny() const noexcept;
  const LogValuer* AsLazy() const noexcept;

  // The value with every Lazy step computed (at most 100 of them; past that,
  // or when a step throws, an Error value saying so). Other kinds as they are.
  LogValue Resolve() const;

  // The plain text: strings as they are, numbers in decimal, floats as %v,
  // durations as "1.5s", times as Time::String, errors as their text, groups
  // as "[k=v k2=v2]", Any through its AppendText, None as "<nil>". Lazy
  // values are resolved first.
  std::string Text() const;
  void AppendText(std::string& out) const;

 private:
  using GroupPtr = std::shared_ptr<const std::vector<LogAttr>>;
  // The order of the alternatives is the order of LogKind.
  std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string, Duration, Time,
               Error, GroupPtr, std::shared_ptr<const LogAny>, std::shared_ptr<const LogValuer>>
      v_;
};

// One attribute: a key and its value.
struct LogAttr {
  LogAttr() = default;
  LogAttr(std::string_view k, LogValue v) : key(k), value(std::move(v)) {}

  std::string key;
  LogValue value;
};

// A group attribute: LogGroup("req", LogAttr("method", "GET"), LogAttr("size", 12)).
// An empty key puts the members at the level of the group itself.
template <class... A>
  requires(std::convertible_to<A, LogAttr> && ...)
LogAttr LogGroup(std::string_view key, A&&... attrs) {
  std::vector<LogAttr> members;
  members.reserve(sizeof...(A));
  (members.emplace_back(std::forward<A>(attrs)), ...);
  return LogAttr(key, LogValue::Group(std::move(members)));
}

namespace log_detail {
template <class F>
class FnValuer final : public LogValuer {
 public:
  explicit FnValuer(F f) : f_(std::move(f)) {}
  LogValue Compute() const override { return LogValue(f_()); }

 private:
  F f_;
};
}  // namespace log_detail

// A value computed only when a handler handles the record:
// LogAttr("tables", LogLazy([snapshot] { return Describe(snapshot); })).
// The function is kept with the value (loggers made by With keep it as long
// as they live), so it must own what it reads.
template <class F>
  requires std::convertible_to<std::invoke_result_t<const F&>, LogValue>
LogValue LogLazy(F f) {
  return LogValue::Lazy(std::make_shared<const log_detail::FnValuer<F>>(std::move(f)));
}

// ---------------------------------------------------------------------------
// Records and handlers

// One log call as a handler sees it. Everything it points to is borrowed
// from the call and lives only until Handle returns; a handler that keeps
// anything copies it.
struct LogRecord {
  Time time;  // when the call was made; the zero time when unknown
  LogLevel level = LogLevel::Info;
  std::string_view message;
  std::span<const LogAttr> attrs;
  const Context* context = nullptr;  // the call's context; null for none
};

// Where records go. A handler never changes after it is built (WithAttrs and
// WithGroup return new ones), and all of its operations may be called from
// any number of threads at once.
class LogHandler {
 public:
  virtual ~LogHandler() = default;
  // Whether a call at this level would be handled; loggers ask before they
  // build a record, so this must be cheap.
  virtual bool Enabled(LogLevel level) const = 0;
  // Handles one record. The error is for the handler's own callers; loggers
  // ignore it.
  virtual Error Handle(const LogRecord& record) const = 0;
  // A handler whose records also carry these attributes (qualified by the
  // groups opened so far), before each call's own.
  virtual std::shared_ptr<const LogHandler> WithAttrs(std::span<const LogAttr> attrs) const = 0;
  // A handler that qualifies the keys of every later attribute by name. An
  // empty name returns a handler that behaves as this one.
  virtual std::shared_ptr<const LogHandler> WithGroup(std::string_view name) const = 0;
};

using LogHandlerPtr = std::shared_ptr<const LogHandler>;

// ---------------------------------------------------------------------------
// Logger

class Logger {
 public:
  // Discards everything.
  Logger() noexcept = default;
  explicit Logger(LogHandlerPtr handler) noexcept : handler_(std::move(handler)) {}

  // The handler, or null for the discarding default.
  const LogHandlerPtr& handler() const noexcept { return handler_; }
  // Whether a handler was given (a Logger over DiscardLogHandler has one).
  bool HasHandler() const noexcept { return handler_ != nullptr; }

  bool Enabled(LogLevel level) const { return handler_ && handler_->Enabled(level); }

  // A logger whose records carry these attributes too. No attributes, or the
  // discarding default, give this logger back.
  template <class... A>
    requires(std::convertible_to<A, LogAttr> && ...)
  Logger With(A&&... attrs) const {
    if constexpr (sizeof...(A) == 0) {
      return *this;
    } else {
      if (!handler_) return *this;
      const LogAttr list[] = {LogAttr(std::forward<A>(attrs))...};
      return WithAttrs(list);
    }
  }
  Logger WithAttrs(std::span<const LogAttr> attrs) const;
  // A logger whose later attributes are qualified by name; an empty name
  // gives this logger back.
  Logger WithGroup(std::string_view name) const;

  template <class... A>
    requires(std::convertible_to<A, LogAttr> && ...)
  void Log(LogLevel level, std::string_view message, A&&... attrs) const {
    Emit(nullptr, level, message, std::forward<A>(attrs)...);
  }
  // With the call's context, which handlers may read (trace ids).
  template <class... A>
    requires(std::convertible_to<A, LogAttr> && ...)
  void Log(const Context& ctx, LogLevel level, std::string_view message, A&&... attrs) const {
    Emit(&ctx, level, message, std::forward<A>(attrs)...);
  }
  // The attributes as a list (ctx may be null).
  void LogAttrs(const Context* ctx, LogLevel level, std::string_view message,
                std::span<const LogAttr> attrs) const;

  template <class... A>
    requires(std::convertible_to<A, LogAttr> && ...)
  void Debug(std::string_view message, A&&... attrs) const {
    Emit(nullptr, LogLevel::Debug, message, std::forward<A>(attrs)...);
  }
  template <class... A>
    requires(std::convertible_to<A, LogAttr> && ...)
  void Info(std::string_view message, A&&... attrs) const {
    Emit(nullptr, LogLevel::Info, message, std::forward<A>(attrs)...);
  }
  template <class... A>
    requires(std::convertible_to<A, LogAttr> && ...)
  void Warn(std::string_view message, A&&... attrs) const {
    Emit(nullptr, LogLevel::Warn, message, std::forward<A>(attrs)...);
  }

 private:
  template <class... A>
  void Emit(const Context* ctx, LogLevel level, std::string_view message, A&&... attrs) const {
    if (!handler_ || !handler_->Enabled(level)) return;
    if constexpr (sizeof...(A) == 0) {
      Dispatch(ctx, level, message, {});
    } else {
      const LogAttr list[] = {LogAttr(std::forward<A>(attrs))...};
      Dispatch(ctx, level, message, list);
    }
  }
  // Builds the record (stamped with the system's time) and hands it over.
  void Dispatch(const Context* ctx, LogLevel level, std::string_view message,
                std::span<const LogAttr> attrs) const;

  LogHandlerPtr handler_;

 public:
  // Declared last: inside the class, the name Error means this function
  // from here on.
  template <class... A>
    requires(std::convertible_to<A, LogAttr> && ...)
  void Error(std::string_view message, A&&... attrs) const {
    Emit(nullptr, LogLevel::Error, message, std::forward<A>(attrs)...);
  }
};

// ---------------------------------------------------------------------------
// Handlers of the core

// Drops everything; Enabled is always false.
class DiscardLogHandler final : public LogHandler {
 public:
  bool Enabled(LogLevel) const override { return false; }
  Error Handle(const LogRecord&) const override { return {}; }
  LogHandlerPtr WithAttrs(std::span<const LogAttr>) const override;
  LogHandlerPtr WithGroup(std::string_view) const override;
};

// One handled record as CaptureLogHandler keeps it: every value resolved,
// groups flattened into dotted keys ("req.size"), the attributes of WithAttrs
// first, then the call's own.
struct CapturedLog {
  Time time;
  LogLevel level = LogLevel::Info;
  std::string message;
  std::vector<LogAttr> attrs;

  // The first attribute with this key, or null.
  const LogValue* Find(std::string_view key) const noexcept;
  // Its plain text (LogValue::Text), or none when absent.
  std::optional<std::string> Text(std::string_view key) const;
};

// Keeps every record it handles, for tests to inspect. Handlers derived from
// it with WithAttrs and WithGroup keep their records in the same place.
class CaptureLogHandler final : public LogHandler {
 public:
  explicit CaptureLogHandler(LogLevel lowest = LogLevel::Debug);

  bool Enabled(LogLevel level) const override;
  Error Handle(const LogRecord& record) const override;
  LogHandlerPtr WithAttrs(std::span<const LogAttr> attrs) const override;
  LogHandlerPtr WithGroup(std::string_view name) const override;

  // The lowest level handled, shared with every derived handler.
  void SetLevel(LogLevel lowest) noexcept;

  // Copies of the records so far, in the order handled.
  std::vector<CapturedLog> Records() const;
  // The first record with this message, or none.
  std::optional<CapturedLog> Find(std::string_view message) const;
  // Every record with this message.
  std::vector<CapturedLog> FindAll(std::string_view message) const;
  std::size_t Count(std::string_view message) const;
  void Clear();

  struct State;

 private:
  CaptureLogHandler(std::shared_ptr<State> state, std::string prefix, std::vector<LogAttr> attrs);
  std::shared_ptr<State> state_;
  std::string prefix_;          // "a.b." after WithGroup("a") and WithGroup("b")
  std::vector<LogAttr> attrs_;  // WithAttrs so far, resolved and flattened
};

struct TextLogOptions {
  // The lowest level written; `level_var`, when given, is read instead on
  // every call.
  LogLevel level = LogLevel::Info;
  std::shared_ptr<const LogLevelVar> level_var;
};

// Writes each record as one line of key=value pairs, in the order time (left
// out for the zero time), level, msg, the attributes of WithAttrs, the call's
// attributes:
//   time=2026-03-01T12:00:00.250Z level=WARN msg="background work failed" work="kv expiry" failures=3
// Times are RFC 3339 in UTC with milliseconds. A key or text value is quoted
// as a Go string literal when it is empty or holds a space, "=", a '"', a
// control below 0x20 (DEL stays as it is), a character past ASCII that is
// a space or not printable, or invalid UTF-8. Durations read as
// "1.5s", errors as their text, None as "<nil>". Each line goes out in one
// write, under a lock shared by every handler derived from this one.
class TextLogHandler final : public LogHandler {
 public:
  // To a file descriptor the caller keeps open (and closes) itself.
  explicit TextLogHandler(int fd, TextLogOptions options = {});
  explicit TextLogHandler(std::shared_ptr<Writer> to, TextLogOptions options = {});

  bool Enabled(LogLevel level) const override;
  Error Handle(const LogRecord& record) const override;
  LogHandlerPtr WithAttrs(std::span<const LogAttr> attrs) const override;
  LogHandlerPtr WithGroup(std::string_view name) const override;

  struct Sink;

 private:
  TextLogHandler(std::shared_ptr<Sink> sink, TextLogOptions options, std::string prefix, std::string attrs);
  std::shared_ptr<Sink> sink_;
  TextLogOptions options_;
  std::string prefix_;  // group prefix of later keys
  std::string attrs_;   // " k=v ..." of WithAttrs so far
};

// The text of one key=value part as TextLogHandler writes it: the value of
// a string is quoted when it needs to be. Exposed for handlers that write
// the same form.
void AppendLogTextString(std::string& out, std::string_view s);

}  // namespace quernhold

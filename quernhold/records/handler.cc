/*
 * Builds a log handler that turns each log call into a Record and sends it to an optional console
 * echo and an optional store. Settings come from options first and then the LOG_LEVEL, LOG_FORMAT
 * and LOG_TIME environment variables, whose unreadable values are reported once through the echo.
 * Attributes are flattened into fields under the group prefix and redacted. WithAttrs and
 * WithGroup return modified copies carrying accumulated context fields and the key prefix, and a
 * pretty echo gets its own display copy of the context with durations as text. An attribute engine
 * whose value reads "records", whether on the call or in the context, keeps the record out of the
 * store.
 */
#include "quernhold/records/handler.h"

#include <charconv>
#include <cstdlib>
#include <mutex>
#include <unordered_set>

#include "quernhold/base/format.h"
#include "quernhold/records/field_list.h"
#include "quernhold/records/handler_internal.h"
#include "quernhold/records/redact.h"
#include "quernhold/records/records.h"

namespace quernhold::records {

// ---------------------------------------------------------------------------
// Options

HandlerOption::HandlerOption(Console c) : apply_([c](HandlerSettings& s) { s.console = c; }) {}
HandlerOption::HandlerOption(ConsoleTime t) : apply_([t](HandlerSettings& s) { s.time = t; }) {}

// Each option is a closure run on the settings in span order, so a later option of the same kind
// overrides an earlier one.
HandlerOption HandlerOption::HideStream(bool hide) {
  return HandlerOption([hide](HandlerSettings& s) { s.hide_stream = hide; });
}
HandlerOption HandlerOption::To(ConsoleOut out) {
  return HandlerOption([out = std::move(out)](HandlerSettings& s) { s.to = out; });
}
HandlerOption HandlerOption::Redact(std::vector<std::string> keys) {
  return HandlerOption([keys = std::move(keys)](HandlerSettings& s) { s.redact = keys; });
}
// A fixed level is wrapped in a shared level variable, so both overloads store the same type.
HandlerOption HandlerOption::Level(LogLevel lowest) {
  return Level(std::make_shared<const LogLevelVar>(lowest));
}
HandlerOption HandlerOption::Level(std::shared_ptr<const LogLevelVar> lowest) {
  return HandlerOption([lowest = std::move(lowest)](HandlerSettings& s) { s.level = lowest; });
}
HandlerOption HandlerOption::InZone(Zone zone) {
  return HandlerOption([zone = std::move(zone)](HandlerSettings& s) { s.zone = zone; });
}

// ---------------------------------------------------------------------------
// Environment

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string Lower(std::string_view s) {
  std::string out;
  AppendLower(out, s);
  return out;
}

}  // namespace

// Trims ASCII whitespace from both ends; an unset variable and one holding only whitespace are
// both treated as absent, so neither is reported as ignored.
std::optional<std::string> LookupLog(const char* name) {
  const char* raw = std::getenv(name);
  if (raw == nullptr) return std::nullopt;
  std::string_view v(raw);
  while (!v.empty() && IsSpace(v.front())) v.remove_prefix(1);
  while (!v.empty() && IsSpace(v.back())) v.remove_suffix(1);
  if (v.empty()) return std::nullopt;
  return std::string(v);
}

// Matching is case-insensitive through Lower, and "warning" is accepted as Warn; any other word
// yields nullopt, which FromEnvironment reports.
std::optional<LogLevel> ReadLevel(std::string_view v) {
  const std::string w = Lower(v);
  if (w == "debug") return LogLevel::Debug;
  if (w == "info") return LogLevel::Info;
  if (w == "warn" || w == "warning") return LogLevel::Warn;
  if (w == "error") return LogLevel::Error;
  return std::nullopt;
}

std::optional<Console> ReadConsole(std::string_view v) {
  const std::string w = Lower(v);
  if (w == "pretty") return Console::Pretty;
  if (w == "json") return Console::JSON;
  if (w == "off") return Console::Off;
  return std::nullopt;
}

std::optional<ConsoleTime> ReadConsoleTime(std::string_view v) {
  const std::string w = Lower(v);
  if (w == "clock") return ConsoleTime::Clock;
  if (w == "full") return ConsoleTime::Full;
  if (w == "off") return ConsoleTime::Off;
  return std::nullopt;
}

// Runs after the options, so LOG_LEVEL and LOG_TIME override them. Each unparsable value is
// returned with the words it accepts.
std::vector<Unread> FromEnvironment(HandlerSettings& s) {
  std::vector<Unread> unread;
  if (std::optional<std::string> v = LookupLog("LOG_LEVEL")) {
    if (std::optional<LogLevel> l = ReadLevel(*v)) {
      s.level = std::make_shared<const LogLevelVar>(*l);
    } else {
      unread.push_back({"LOG_LEVEL", *v, "debug, info, warn or error"});
    }
  }
  if (std::optional<std::string> v = LookupLog("LOG_FORMAT")) {
    if (std::optional<Console> c = ReadConsole(*v)) {
      // A console turned off by an option stays off: option Off plus LOG_FORMAT=json leaves it
      // Off, while LOG_FORMAT=off can still turn a console off.
      if (s.console != Console::Off) s.console = *c;
    } else {
      unread.push_back({"LOG_FORMAT", *v, "pretty, json or off"});
    }
  }
  if (std::optional<std::string> v = LookupLog("LOG_TIME")) {
    if (std::optional<ConsoleTime> t = ReadConsoleTime(*v)) {
      s.time = *t;
    } else {
      unread.push_back({"LOG_TIME", *v, "clock, full or off"});
    }
  }
  return unread;
}

namespace {

// Says each ignored value once per process.
void SayIgnored(const Echo& echo, const std::vector<Unread>& unread, Time now) {
  // The set is keyed by name=value under the mutex, so one variable with a different bad value is
  // reported again.
  static std::mutex mu;
  static std::unordered_set<std::string> said;
  for (const Unread& u : unread) {
    {
      std::lock_guard lock(mu);
      // The lock covers only the set lookup, so the echo write happens outside it.
      if (!said.insert(u.name + "=" + u.value).second) continue;
    }
    // Field values hold JSON text, so the value and the expected words are quoted as JSON strings.
    std::string value, expected;
    AppendJSONString(value, u.value);
    AppendJSONString(expected, u.expected);
    const Field attrs[] = {{"value", value}, {"expected", expected}};
    const std::string body = u.name + " is ignored";
    Record r;
    r.At = now;
    r.Stream = "quernhold";
    r.Name = "log";
    r.Level = 4;
    r.Body = body;
    r.Attrs = attrs;
    echo.Write(r);
  }
}

// ---------------------------------------------------------------------------
// Spelling attribute values

// An attribute's value with any self-computing steps done, without copying a
// value that needs none.
class Resolved {
 public:
  // A Lazy value is resolved once into own_; any other kind is only pointed at, so the LogValue
  // passed in must outlive this object.
  explicit Resolved(const LogValue& v) : v_(&v) {
    if (v.kind() == LogKind::Lazy) {
      own_ = v.Resolve();
      v_ = &own_;
    }
  }
  const LogValue& operator*() const noexcept { return *v_; }
  const LogValue* operator->() const noexcept { return v_; }

 private:
  const LogValue* v_;
  LogValue own_;
};

// 24 chars fits any 64-bit integer in decimal: at most 20 digits plus a sign.
void AppendInt(std::string& out, auto v) {
  char buf[24];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

// The stored form of a value (not a group); `show` writes durations as their
// text instead.
void Spell(std::string& out, const LogValue& v, bool show) {
  // Durations are stored as integer nanoseconds unless show is set. Times are written as quoted
  // RFC 3339 with a trimmed fraction. For Any values, a failed JSON write is cut back to mark and
  // replaced by the quoted text form.
  switch (v.kind()) {
    case LogKind::None:
      out += "null";
      return;
    case LogKind::Bool:
      out += v.AsBool() ? "true" : "false";
      return;
    case LogKind::Int64:
      AppendInt(out, v.AsInt64());
      return;
    case LogKind::Uint64:
      AppendInt(out, v.AsUint64());
      return;
    case LogKind::Float64:
      AppendJSONFloat(out, v.AsFloat64());
      return;
    case LogKind::String:
      AppendJSONString(out, v.AsString());
      return;
    case LogKind::Duration:
      if (show) {
        out += '"';
        AppendDuration(out, v.AsDuration());
        out += '"';
      } else {
        AppendInt(out, v.AsDuration().count());
      }
      return;
    case LogKind::Time:
      out += '"';
      AppendRFC3339(out, v.AsTime(), TimeFraction::Trim);
      out += '"';
      return;
    case LogKind::Error:
      AppendJSONString(out, v.AsError().Text());
      return;
    case LogKind::Any: {
      const std::size_t mark = out.size();
      if (Error err = v.AsAny()->AppendJSON(out); err) {
        out.resize(mark);
        std::string text;
        v.AsAny()->AppendText(text);
        AppendJSONString(out, text);
      }
      return;
    }
    case LogKind::Group:
    case LogKind::Lazy:
      // Groups are flattened and lazy values resolved before spelling.
      AppendJSONString(out, v.Text());
      return;
  }
}

// Strings are compared directly, and other kinds are compared by their text form.
bool IsOwnValue(const LogValue& v) {
  if (v.kind() == LogKind::String) return v.AsString() == "records";
  return v.Text() == "records";
}

// Appends the fields of one attribute; notes in `durations` the fields whose
// value is a duration (their display form differs).
void AppendAttr(FieldBuilder& b, std::string_view prefix, const LogAttr& a, bool show,
                std::vector<std::size_t>* durations) {
  // Groups recurse, and an empty group adds nothing. An unnamed group inlines its members under
  // the current prefix, while a named one extends it: with prefix "req." and group "http", members
  // get prefix "req.http.".
  const Resolved v(a.value);
  if (v->kind() == LogKind::Group) {
    const auto members = v->AsGroup();
    if (members.empty()) return;
    if (a.key.empty()) {
      for (const LogAttr& m : members) AppendAttr(b, prefix, m, show, durations);
      return;
    }
    std::string inner(prefix);
    inner += a.key;
    inner += '.';
    for (const LogAttr& m : members) AppendAttr(b, inner, m, show, durations);
    return;
  }
  // An unnamed attribute with no value is dropped.
  if (a.key.empty() && v->kind() == LogKind::None) return;
  // b.size() before BeginField is the index this field will have in the views, and Run uses it to
  // find the field again.
  if (durations != nullptr && v->kind() == LogKind::Duration) durations->push_back(b.size());
  b.BeginField(prefix, a.key);
  Spell(b.bytes(), *v, show);
  b.EndValue();
}

bool IsOwn(const LogAttr& a) { return a.key == "engine" && IsOwnValue(*Resolved(a.value)); }

// ---------------------------------------------------------------------------
// The handler

// Per-thread working space of Handle. A value that logs while it is being
// spelled finds the space taken and works in one of its own.
struct Scratch {
  // Set while Run uses this space, so a nested Handle on the same thread builds in a fresh Scratch
  // instead of overwriting buffers the outer record's views point into.
  bool busy = false;
  FieldBuilder attrs;
  std::vector<Field> views;
  std::vector<std::size_t> durations;
  std::string shown_bytes;
  std::vector<Field> shown;
};

class RecordHandler final : public LogHandler {
 public:
  RecordHandler() = default;

  bool Enabled(LogLevel level) const override;
  Error Handle(const LogRecord& call) const override;
  LogHandlerPtr WithAttrs(std::span<const LogAttr> attrs) const override;
  LogHandlerPtr WithGroup(std::string_view name) const override;

  std::shared_ptr<const RecordSink> store;
  std::string stream;
  std::shared_ptr<const LogLevelVar> level;
  std::shared_ptr<const Echo> echo;
  std::shared_ptr<const Redactor> redact;
  std::shared_ptr<const FieldList> context = std::make_shared<const FieldList>();
  // Null unless the echo is pretty; Run then falls back to context.
  std::shared_ptr<const FieldList> shown;  // only for a pretty console
  std::string prefix;
  // Set once the context has received the engine/records marker, and it stays set in all derived
  // handlers.
  bool own = false;

  Time Now() const { return store ? store->Now() : SystemNow(); }

 private:
  void Run(const LogRecord& call, Scratch& s) const;
};

// The level filter comes first. A plain handler is enabled when it has an echo or a store. A
// marked handler only echoes, and without a configured level it takes Info and above: with no
// level set, Debug gives false.
bool RecordHandler::Enabled(LogLevel l) const {
  if (level && l < level->Level()) return false;
  if (!own) return echo || store;
  return echo && (level || l >= LogLevel::Info);
}

Error RecordHandler::Handle(const LogRecord& call) const {
  thread_local Scratch scratch;
  if (scratch.busy) {
    Scratch mine;
    mine.busy = true;
    Run(call, mine);
    // Every call returns an empty Error; nested calls take the fresh-scratch path.
    return {};
  }
  scratch.busy = true;
  Run(call, scratch);
  scratch.busy = false;
  return {};
}

void RecordHandler::Run(const LogRecord& call, Scratch& s) const {
  s.attrs.Clear();
  s.durations.clear();
  bool own_record = false;
  const bool pretty = echo && echo->pretty();
  for (const LogAttr& a : call.attrs) {
    if (!own_record && IsOwn(a)) own_record = true;
    AppendAttr(s.attrs, prefix, a, false, pretty ? &s.durations : nullptr);
  }
  // Redaction runs before the views are taken, so both echo and store see redacted values.
  if (redact) redact->Fields(s.attrs);
  s.attrs.Views(s.views);

  Record r;
  // A zero call time is replaced by Now, the store's clock when a store exists.
  r.At = call.time.IsZero() ? Now() : call.time;
  r.Stream = stream;
  r.Name = "log";
  r.Level = static_cast<std::int64_t>(call.level);
  r.Body = call.message;
  r.Context = context->fields();
  r.Attrs = s.views;
  if (call.context != nullptr) {
    const auto [trace, span] = TraceOf(*call.context);
    r.TraceID = trace;
    r.SpanID = span;
  }

  // Marked records go to the echo only. Without a configured level, only Info and above are
  // echoed, matching Enabled.
  const bool quiet = own || own_record;
  if (echo && (!quiet || level || call.level >= LogLevel::Info)) {
    if (!pretty) {
      echo->Write(r);
    } else {
      // The display form: durations as their text (unless hidden).
      Record shown_record = r;
      // The display context has durations as text, while the stored context keeps nanoseconds.
      shown_record.Context = shown ? shown->fields() : context->fields();
      if (!s.durations.empty()) {
        s.shown_bytes.clear();
        std::vector<std::pair<std::size_t, std::size_t>> at;  // end offsets in shown_bytes
        // Fields the redactor hides keep their redacted value instead of being read as
        // nanoseconds.
        for (std::size_t i : s.durations) {
          if (redact && redact->Hides(s.views[i].Key)) continue;
          s.shown_bytes += '"';
          // The stored value is the duration's nanoseconds.
          std::int64_t ns = 0;
          const std::string_view v = s.views[i].Value;
          // A value that does not parse leaves ns at 0.
          std::from_chars(v.data(), v.data() + v.size(), ns);
          AppendDuration(s.shown_bytes, Duration(ns));
          s.shown_bytes += '"';
          // End offsets are kept instead of views because shown_bytes may reallocate while it
          // grows; views are cut only after all texts are appended.
          at.emplace_back(i, s.shown_bytes.size());
        }
        // Durations at fields 2 and 5 with texts of 6 and 5 bytes give ends 6 and 11, so field 2
        // gets bytes [0,6) and field 5 gets [6,11).
        s.shown.assign(s.views.begin(), s.views.end());
        std::size_t start = 0;
        for (const auto& [i, end] : at) {
          s.shown[i].Value = std::string_view(s.shown_bytes).substr(start, end - start);
          start = end;
        }
        shown_record.Attrs = s.shown;
      }
      echo->Write(shown_record);
    }
  }
  if (store && !quiet) store->Enqueue(r);
}

// Copies the handler and appends the new attributes after the existing context fields. Only the
// new fields, from index from on, are redacted. The display list is built with show set so
// durations read as text. The original handler is left unchanged.
LogHandlerPtr RecordHandler::WithAttrs(std::span<const LogAttr> attrs) const {
  auto h = std::make_shared<RecordHandler>(*this);
  FieldBuilder ctx = context->builder();
  const std::size_t from = ctx.size();
  const bool pretty = echo && echo->pretty();
  FieldBuilder display;
  // When pretty, shown is non-null from NewHandler onward, so the display list starts from the
  // current display fields.
  if (pretty && shown) display = shown->builder();
  const std::size_t display_from = display.size();
  for (const LogAttr& a : attrs) {
    if (!h->own && IsOwn(a)) h->own = true;
    AppendAttr(ctx, prefix, a, false, nullptr);
    if (pretty) AppendAttr(display, prefix, a, true, nullptr);
  }
  if (redact) {
    redact->Fields(ctx, from);
    if (pretty) redact->Fields(display, display_from);
  }
  h->context = std::make_shared<const FieldList>(std::move(ctx));
  if (pretty) h->shown = std::make_shared<const FieldList>(std::move(display));
  return h;
}

// An empty name leaves the prefix unchanged. The prefix applies to later call attributes and
// WithAttrs fields, not to context already gathered.
LogHandlerPtr RecordHandler::WithGroup(std::string_view name) const {
  auto h = std::make_shared<RecordHandler>(*this);
  if (!name.empty()) {
    h->prefix += name;
    h->prefix += '.';
  }
  return h;
}

}  // namespace

// Options are applied before the environment. Ignored values are reported only when an echo
// exists, keyed once per process.
LogHandlerPtr NewHandler(std::shared_ptr<const RecordSink> sink, std::string_view stream,
                         std::span<const HandlerOption> options) {
  HandlerSettings s;
  for (const HandlerOption& o : options) o.Apply(s);
  const std::vector<Unread> unread = FromEnvironment(s);
  EchoSettings es;
  es.console = s.console;
  es.time = s.time;
  es.hide_stream = s.hide_stream;
  es.to = s.to;
  es.zone = s.zone;
  auto h = std::make_shared<RecordHandler>();
  h->store = std::move(sink);
  h->stream = std::string(stream);
  h->level = s.level;
  h->echo = NewEcho(es);
  h->redact = Redactor::New(s.redact);
  // A fresh context is empty and has no durations, so the display list can share it until
  // WithAttrs splits them.
  if (h->echo && h->echo->pretty()) h->shown = h->context;
  if (h->echo && !unread.empty()) SayIgnored(*h->echo, unread, h->Now());
  return h;
}

// Without a store, records are only echoed; if there is also no echo, Enabled is false for every
// call.
LogHandlerPtr Handler(std::string_view stream, std::span<const HandlerOption> options) {
  return NewHandler(nullptr, stream, options);
}

LogHandlerPtr Handler(std::string_view stream, std::initializer_list<HandlerOption> options) {
  return NewHandler(nullptr, stream, std::span<const HandlerOption>(options.begin(), options.size()));
}

LogHandlerPtr Handler(Store& store, std::string_view stream, std::span<const HandlerOption> options) {
  return NewHandler(SinkOf(store), stream, options);
}

LogHandlerPtr Handler(Store& store, std::string_view stream, std::initializer_list<HandlerOption> options) {
  return NewHandler(SinkOf(store), stream, std::span<const HandlerOption>(options.begin(), options.size()));
}

}  // namespace quernhold::records

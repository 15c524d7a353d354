// The agent's tools: status reads the directory's files; the others reach
// the directory's server through the agent's one connection and its cached
// handles, and only read. Every handle a tool opens is opened so that it
// makes nothing: buckets and queues must exist already, and a database is
// opened read-only, its statements held to the data connections' guard in
// a read snapshot. Whatever a tool reads from the store (records, values,
// rows) is part of its value, a JSON text, and of nothing else.
#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <map>

#include "quernhold/base/format.h"
#include "quernhold/base/utf8.h"
#include "quernhold/cmd/quernhold/mcp.h"
#include "quernhold/json/json.h"
#include "quernhold/server/wire/jobs_messages.h"
#include "quernhold/server/wire/kv_messages.h"
#include "quernhold/server/wire/server_messages.h"
#include "quernhold/server/wire/sql_messages.h"

namespace quernhold::cmd::mcp {

namespace {

// Every open, get, scan and batch call below is sent on the connection under one of these methods.
constexpr wire::Method kKVOpen = 0x0101, kKVGet = 0x0102, kKVScan = 0x010d;
constexpr wire::Method kJobsOpen = 0x0201, kJobsGet = 0x0205, kJobsScan = 0x0208;
constexpr wire::Method kSQLOpen = 0x0401, kSQLBatch = 0x0404;

// ---- the state tools share ---------------------------------------------------

// The directory a tool works in: resolved once, by the first tool after it
// names a directory the system can open; until then every tool fails as
// opening it would.
Result<const NamedDir*> DirOf(Agent& a) {
  // The dir member stays unset until ResolveDir succeeds. A failure is not cached, so each later
  // tool tries the typed text again. For example, an agent started before its store exists fails
  // its first tool call, then succeeds once the store has been made.
  if (!a.dir) {
    auto named = ResolveDir(a.typed);
    if (!named) return Fail(named.error());
    // Once resolved, the directory is kept for the agent's whole life and is never resolved again.
    a.dir = std::move(*named);
  }
  return &*a.dir;
}

// The connection for a tool: the one kept while its receive loop runs, else
// a new one (the handles of an ended one forgotten).
Result<client::Conn*> StoreOf(const Context& ctx, Agent& a) {
  // A connection is reused only while its Done signal has not fired. An ended connection is
  // replaced below.
  if (a.conn && !a.conn->Done().Fired()) return &*a.conn;
  if (a.conn) {
    (void)a.conn->Close();  // it ended already: how it closes changes nothing
    a.conn.reset();
    // Handle numbers belong to the connection that issued them. Clearing them stops OpenKept from
    // sending an old number on the new connection.
    a.handles.clear();
  }
  // The directory is resolved here only when a new connection is needed.
  auto dir = DirOf(a);
  if (!dir) return Fail(dir.error());
  auto conn = ReachStore(ctx, **dir);
  if (!conn) return Fail(conn.error());
  a.conn.emplace(std::move(*conn));
  return &*a.conn;
}

// A handle by its key: the one kept, else one open call whose number is kept.
template <client::Message M>
Result<std::uint64_t> OpenKept(const Context& ctx, Agent& a, client::Conn& conn, wire::Method method,
                               const std::string& key, const M& request) {
  // When the key is already cached, no call is sent. The key carries both the kind and the name,
  // so "kv values orders" and "kv counters orders" are kept apart.
  if (auto it = a.handles.find(key); it != a.handles.end()) return it->second;
  auto body = conn.Call(ctx, method, request);
  if (!body) return Fail(body.error());
  wire::Handle h;
  if (Error err = h.Decode(*body)) return Fail(err);
  // Only a handle that decoded successfully is cached. A failed open caches nothing, so a later
  // call opens again, for example after the bucket has been created.
  a.handles[key] = h.Handle;
  return h.Handle;
}

// Fails when the engine's file is not in the directory: a tool that reads
// an engine the store never used neither reaches nor starts a server.
Error Kept(Agent& a, std::string_view file, std::string_view what) {
  auto dir = DirOf(a);
  if (!dir) return dir.error();
  struct stat st;
  const std::string path = (*dir)->at + "/" + std::string(file);
  // Any stat failure gives this same message, and the message names the directory as it was typed.
  // Example: "the store keeps no kv: kv.db is not in some/dir".
  if (::stat(path.c_str(), &st) != 0) return Errorf("the store keeps no %s: %s is not in %s", what, file, a.typed);
  return {};
}

// ---- arguments ---------------------------------------------------------------

// The raw arguments as an object whose members go to the record's fields
// (names matched exactly, else regardless of case; others ignored).
Result<std::vector<const json::Value*>> Members(const json::Value& v, std::string_view record,
                                                std::span<const std::string_view> fields) {
  // Absent arguments (null) count as an empty object. An array, string, number or bool fails with
  // a type error naming the record.
  if (!v.is_null() && !v.is_object()) return Fail(json::TypeError(v, record));
  // The decoders below index the result in the order of fields, so m[0] goes with fields[0]. They
  // treat a null pointer as a member that was not given.
  return json::MatchFields(v, fields);
}

// Absent or null leaves out unchanged. Otherwise the array replaces out. At the first element that
// is not a string, the function stops with out only partly filled.
Error DecodeTexts(const json::Value* v, std::vector<std::string>& out, std::string_view field) {
  if (!v || v->is_null()) return {};
  if (!v->is_array()) return json::TypeError(*v, "[]string", field);
  out.clear();
  for (const json::Value& e : v->elements()) {
    std::string s;
    if (!e.is_string()) return json::TypeError(e, "string", field);
    if (Error err = json::Decode(&e, s, field)) return err;
    out.push_back(std::move(s));
  }
  return {};
}

// Decodes the raw arguments into a record with decode(members); a failure
// is "the arguments: <the reader's error>".
template <class R, std::size_t N, class F>
Result<R> ArgumentsOf(std::string_view raw, std::string_view record, const std::array<std::string_view, N>& fields,
                      F&& decode) {
  // Every failure, whether parse, shape or field, is wrapped as "the arguments: ...". The %w keeps
  // the cause.
  auto fail = [](const Error& err) { return Fail(Errorf("the arguments: %w", err)); };
  auto v = json::Parse(raw);
  if (!v) return fail(v.error());
  auto m = Members(*v, record, fields);
  if (!m) return fail(m.error());
  // The record starts default-constructed, so any field not given stays empty, and Limit stays 0.
  R r;
  if (Error err = decode(r, *m)) return fail(err);
  return r;
}

// ---- shown values ------------------------------------------------------------

std::string UTC(std::int64_t unix_ms) { return Time::UnixMilli(unix_ms).RFC3339Nano(); }

// Bytes shown as the JSON they hold, else as text, else as base64 (then
// with "encoding": "base64").
void ShowBytes(json::ObjectWriter& w, std::string_view bytes) {
  // The JSON test comes first. Bytes 42 therefore show as the number 42, and bytes "x" including
  // the quotes show as the string x. Bytes hello are not JSON but are UTF-8, so they show as the
  // string "hello". Anything else falls through to base64.
  if (json::Valid(bytes)) {
    w.Raw("value", bytes);
  } else if (ValidUTF8(bytes)) {
    w.String("value", bytes);
  } else {
    w.Bytes("value", bytes).String("encoding", "base64");
  }
}

void AppendEntry(std::string& out, std::string_view key, const wire::KVEntry& e, bool found) {
  json::ObjectWriter w(out);
  // When found is false, only "key" and "found" are written.
  w.String("key", key).Bool("found", found);
  if (found) {
    switch (e.Value.Kind) {
      case wire::KVKind::Int: w.Int("value", e.Value.Int); break;
      case wire::KVKind::Bytes: ShowBytes(w, e.Value.Bytes); break;
      case wire::KVKind::Nothing: w.Null("value"); break;
    }
    // An Expires of 0 means the entry has no expiry, so no "expires" member is written. Otherwise
    // the milliseconds are shown as an RFC 3339 time.
    if (e.Expires != 0) w.String("expires", UTC(e.Expires));
  }
  (void)w.Close();  // nothing written here can fail
}

std::string_view StateName(std::uint64_t state) {
  // The index is the state's number on the wire. Both 0 and any number past the table show as "".
  // The jobs_scan filter sends 1, 2 and 3 for waiting, running and failed, matching these entries.
  static constexpr std::string_view kNames[] = {"", "waiting", "running", "failed", "done", "cancelled"};
  return state < std::size(kNames) ? kNames[state] : "";
}

// A run's length as a duration text, its milliseconds capped at what a
// duration of nanoseconds holds.
std::string Took(std::uint64_t ms) {
  // kMost is 9223372036854775807 / 1000000 = 9223372036854 ms. A larger value is clamped to it, so
  // the conversion to nanoseconds cannot overflow an int64.
  constexpr std::uint64_t kMost = std::numeric_limits<std::int64_t>::max() / 1'000'000;
  return DurationString(std::chrono::milliseconds(static_cast<std::int64_t>(std::min(ms, kMost))));
}

void AppendJob(std::string& out, const wire::JobsEntry& j, bool found) {
  json::ObjectWriter w(out);
  w.Bool("found", found);
  if (found) {
    // The job's at time and its attempt are always shown. The members after them are shown only
    // when they are set.
    w.String("key", j.Key).String("state", StateName(j.State)).String("at", UTC(j.At)).Uint("attempt", j.Attempt);
    // A value or progress that is not valid JSON is left out, not shown as text.
    if (json::Valid(j.Value)) w.Raw("value", j.Value);
    if (j.Ahead != 0) w.Uint("ahead", j.Ahead);
    if (!j.Progress.empty() && json::Valid(j.Progress)) w.Raw("progress", j.Progress);
    if (!j.Err.empty()) w.String("error", j.Err);
    if (!j.Repeat.empty()) w.String("repeat", j.Repeat);
    // A Ran of 0 means the job has never run, so neither "ran" nor "took" is written.
    if (j.Ran != 0) w.String("ran", UTC(j.Ran)).String("took", Took(j.Took));
  }
  (void)w.Close();
}

// A page of a scan as a tool shows it: {"<list>": [each item shown],
// "next": where the next page begins, only when there is one}. Each DATA
// body before the last is an Item; the last is the Page.
template <class Item, class Page, class Show>
Result<std::string> ShownPage(const Context& ctx, client::Conn& conn, wire::Method method, std::string request,
                              std::string_view list, Show&& show) {
  // The stream's first response must succeed before any DATA body is read.
  auto stream = conn.OpenBody(ctx, method, std::move(request), true);
  if (!stream) return Fail(stream.error());
  if (auto first = stream->Response(ctx); !first) return Fail(first.error());
  std::string out = "{";
  json::AppendString(out, list);
  out += ":[";
  // The first flag is true only on the first pass, so a comma goes before every item except the
  // first.
  for (bool first = true;; first = false) {
    auto chunk = stream->Next(ctx);
    if (!chunk) return Fail(chunk.error());
    if (chunk->last) {
      Page page;
      if (Error err = page.Decode(chunk->body)) return Fail(err);
      out += ']';
      // The "next" member is written only when the page says there is more and gives a key.
      // Passing that key back as "after" continues from where this page stopped.
      if (page.More && !page.After.empty()) {
        out += ",\"next\":";
        json::AppendString(out, page.After);
      }
      return out + "}";
    }
    Item item;
    if (Error err = item.Decode(chunk->body)) return Fail(err);
    if (!first) out += ',';
    show(out, item);
  }
}

// A limit of zero or less means 50, and any larger request is capped at 1000. For example, -3
// gives 50 and 5000 gives 1000.
std::uint64_t PageLimit(std::int64_t asked) { return asked <= 0 ? 50 : static_cast<std::uint64_t>(std::min<std::int64_t>(asked, 1000)); }

// ---- status ------------------------------------------------------------------

Result<std::string> RunStatus(const Context& ctx, Agent& a, std::string_view) {
  // The status tool ignores its arguments. It reads the directory's files and asks the server for
  // an answer only when the status shows that a server exists.
  auto dir = DirOf(a);
  if (!dir) return Fail(dir.error());
  auto s = ReadStatus(**dir);
  if (!s) return Fail(s.error());
  if (s->Server) s->Server->Answers = ServerAnswers(ctx, **dir);
  return StatusJSON(*s);
}

// ---- logs --------------------------------------------------------------------

struct LogsAsked {
  std::string Level, Since, Search, Stream;
  std::int64_t Limit = 0;
};

Result<std::string> RunLogs(const Context& ctx, Agent& a, std::string_view raw) {
  // The order of these names fixes m's indices in the decoder below.
  static constexpr std::array<std::string_view, 5> kFields = {"Level", "Since", "Search", "Stream", "Limit"};
  auto asked = ArgumentsOf<LogsAsked>(raw, "logsAsked", kFields, [](LogsAsked& r, const auto& m) -> Error {
    if (Error e = json::Decode(m[0], r.Level, "logsAsked.Level")) return e;
    if (Error e = json::Decode(m[1], r.Since, "logsAsked.Since")) return e;
    if (Error e = json::Decode(m[2], r.Search, "logsAsked.Search")) return e;
    if (Error e = json::Decode(m[3], r.Stream, "logsAsked.Stream")) return e;
    return json::Decode(m[4], r.Limit, "logsAsked.Limit");
  });
  if (!asked) return Fail(asked.error());
  wire::RecordsQuery q;
  q.Search = asked->Search;
  // The server returns the newest records first, up to the limit. The reverse below then lists
  // them with the newest last, so the limit keeps the most recent records.
  q.Newest = true;
  // The default limit is 100 and the cap is 1000. For example, a limit of 0 gives 100.
  q.Limit = asked->Limit <= 0 ? 100 : static_cast<std::uint64_t>(std::min<std::int64_t>(asked->Limit, 1000));
  if (!asked->Since.empty()) {
    auto since = ParseDuration(asked->Since);
    if (!since) return Fail(since.error());
    // Example: "15m" sets From to now in nanoseconds minus 900000000000. A duration of zero or
    // less leaves From unset, which means no lower bound.
    if (*since > Duration(0)) q.From = SystemNow().UnixNano() - since->count();
  }
  if (!asked->Stream.empty()) q.Streams = {asked->Stream};
  if (!asked->Level.empty()) {
    auto level = LevelOf(asked->Level);
    if (!level) return Fail(level.error());
    q.MinLevel = *level;
  }
  // Argument errors are reported before this check. A store without records.db fails here, before
  // any connection is made.
  if (Error err = Kept(a, "records.db", "logs")) return Fail(err);
  auto conn = StoreOf(ctx, a);
  if (!conn) return Fail(conn.error());
  auto read = ReadRecords(ctx, **conn, q);
  if (!read) return Fail(read.error());
  std::reverse(read->records.begin(), read->records.end());
  std::string out = "[";
  for (const wire::Record& r : read->records) {
    // A size greater than 1 means some record already follows the "[", so a comma is needed.
    if (out.size() > 1) out += ',';
    if (Error err = AppendRecordJSON(out, r)) return Fail(err);
  }
  return out + "]";
}

// ---- kv ----------------------------------------------------------------------

struct KVAsked {
  std::string Bucket, Key, After;
  std::vector<std::string> Owners;
  std::int64_t Limit = 0;
};

Result<KVAsked> KVArguments(std::string_view raw) {
  static constexpr std::array<std::string_view, 5> kFields = {"Bucket", "Key", "After", "Owners", "Limit"};
  return ArgumentsOf<KVAsked>(raw, "kvAsked", kFields, [](KVAsked& r, const auto& m) -> Error {
    if (Error e = json::Decode(m[0], r.Bucket, "kvAsked.Bucket")) return e;
    if (Error e = json::Decode(m[1], r.Key, "kvAsked.Key")) return e;
    if (Error e = json::Decode(m[2], r.After, "kvAsked.After")) return e;
    if (Error e = DecodeTexts(m[3], r.Owners, "kvAsked.Owners")) return e;
    return json::Decode(m[4], r.Limit, "kvAsked.Limit");
  });
}

// The bucket's handle: as values, else as counters; a bucket that opens as
// neither reports the first failure. Neither open makes a bucket.
Result<std::pair<client::Conn*, std::uint64_t>> KVHandle(const Context& ctx, Agent& a, const std::string& bucket) {
  // The bucket is opened as values first. If that fails, it is opened as counters. If both fail,
  // the values error is returned. Failures are not cached, so for a counters bucket the values
  // open is sent, and fails, on every call.
  if (Error err = Kept(a, "kv.db", "kv")) return Fail(err);
  auto conn = StoreOf(ctx, a);
  if (!conn) return Fail(conn.error());
  auto values = OpenKept(ctx, a, **conn, kKVOpen, "kv values " + bucket, wire::KVBucket{.Name = bucket, .MustExist = true});
  if (values) return std::pair(*conn, *values);
  auto counters = OpenKept(ctx, a, **conn, kKVOpen, "kv counters " + bucket,
                           wire::KVBucket{.Name = bucket, .Counters = true, .MustExist = true});
  if (counters) return std::pair(*conn, *counters);
  return Fail(values.error());
}

// Only the handle and the owners are copied into the call. Each caller sets the key, the after key
// or the limit it needs.
wire::KVCall CallOf(const KVAsked& k, std::uint64_t handle) {
  wire::KVCall c;
  c.Handle = handle;
  for (const std::string& o : k.Owners) c.Owners.push_back(o);
  return c;
}

Result<std::string> RunKVGet(const Context& ctx, Agent& a, std::string_view raw) {
  auto asked = KVArguments(raw);
  if (!asked) return Fail(asked.error());
  auto h = KVHandle(ctx, a, asked->Bucket);
  if (!h) return Fail(h.error());
  wire::KVCall call = CallOf(*asked, h->second);
  call.Key = asked->Key;
  auto body = h->first->Call(ctx, kKVGet, call);
  if (!body) return Fail(body.error());
  wire::KVEntry e;
  if (Error err = e.Decode(*body)) return Fail(err);
  std::string out;
  // The key shown is the one asked for, and found is taken from the server's reply.
  AppendEntry(out, asked->Key, e, e.Found);
  return out;
}

Result<std::string> RunKVScan(const Context& ctx, Agent& a, std::string_view raw) {
  auto asked = KVArguments(raw);
  if (!asked) return Fail(asked.error());
  auto h = KVHandle(ctx, a, asked->Bucket);
  if (!h) return Fail(h.error());
  wire::KVCall call = CallOf(*asked, h->second);
  call.After = asked->After;
  call.Limit = PageLimit(asked->Limit);
  // The request is serialised here because ShownPage sends raw bytes.
  std::string request;
  call.Append(request);
  return ShownPage<wire::KVEntry, wire::KVPage>(
      ctx, *h->first, kKVScan, std::move(request), "entries",
      [](std::string& out, const wire::KVEntry& e) { AppendEntry(out, e.Key, e, true); });
}

// ---- jobs --------------------------------------------------------------------

struct JobsAsked {
  std::string Queue, Key, Prefix, State, After;
  std::int64_t Limit = 0;
};

Result<JobsAsked> JobsArguments(std::string_view raw) {
  static constexpr std::array<std::string_view, 6> kFields = {"Queue", "Key", "Prefix", "State", "After", "Limit"};
  return ArgumentsOf<JobsAsked>(raw, "jobsAsked", kFields, [](JobsAsked& r, const auto& m) -> Error {
    if (Error e = json::Decode(m[0], r.Queue, "jobsAsked.Queue")) return e;
    if (Error e = json::Decode(m[1], r.Key, "jobsAsked.Key")) return e;
    if (Error e = json::Decode(m[2], r.Prefix, "jobsAsked.Prefix")) return e;
    if (Error e = json::Decode(m[3], r.State, "jobsAsked.State")) return e;
    if (Error e = json::Decode(m[4], r.After, "jobsAsked.After")) return e;
    return json::Decode(m[5], r.Limit, "jobsAsked.Limit");
  });
}

// The queue's handle, opened so that it makes no queue.
Result<std::pair<client::Conn*, std::uint64_t>> QueueHandle(const Context& ctx, Agent& a, const std::string& queue) {
  if (Error err = Kept(a, "jobs.db", "jobs")) return Fail(err);
  auto conn = StoreOf(ctx, a);
  if (!conn) return Fail(conn.error());
  auto h = OpenKept(ctx, a, **conn, kJobsOpen, "jobs " + queue, wire::JobsQueue{.Name = queue, .MustExist = true});
  if (!h) return Fail(h.error());
  return std::pair(*conn, *h);
}

Result<std::string> RunJobsGet(const Context& ctx, Agent& a, std::string_view raw) {
  auto asked = JobsArguments(raw);
  if (!asked) return Fail(asked.error());
  auto h = QueueHandle(ctx, a, asked->Queue);
  if (!h) return Fail(h.error());
  auto body = h->first->Call(ctx, kJobsGet, wire::JobsKey{.Handle = h->second, .Key = asked->Key});
  if (!body) return Fail(body.error());
  wire::JobsEntry j;
  if (Error err = j.Decode(*body)) return Fail(err);
  std::string out;
  AppendJob(out, j, j.Found);
  return out;
}

Result<std::string> RunJobsScan(const Context& ctx, Agent& a, std::string_view raw) {
  auto asked = JobsArguments(raw);
  if (!asked) return Fail(asked.error());
  // A state of 0 means no filter, which is what an empty State gives. "done" and "cancelled" are
  // rejected below, even though a job's state can be shown with those names.
  std::uint64_t state = 0;
  if (asked->State == "waiting") state = 1;
  else if (asked->State == "running") state = 2;
  else if (asked->State == "failed") state = 3;
  else if (!asked->State.empty()) return Fail(Errorf("a state of %q: waiting, running or failed", asked->State));
  // The state is checked before the handle, so a bad state fails without any connection.
  auto h = QueueHandle(ctx, a, asked->Queue);
  if (!h) return Fail(h.error());
  std::string request;
  wire::JobsQuery{.Handle = h->second, .Prefix = asked->Prefix, .State = state, .After = asked->After,
                  .Limit = PageLimit(asked->Limit)}
      .Append(request);
  return ShownPage<wire::JobsEntry, wire::JobsPage>(
      ctx, *h->first, kJobsScan, std::move(request), "jobs",
      [](std::string& out, const wire::JobsEntry& j) { AppendJob(out, j, true); });
}

// ---- sql ---------------------------------------------------------------------

struct SQLAsked {
  std::string Database, SQL;
  std::vector<json::Value> Args;
};

// A JSON argument as an SQL value: a whole number a signed 64-bit integer
// holds as that integer, any other number as a float, text, true or false,
// null. A list or an object has no SQL value.
Result<wire::SQLArg> SQLArgOf(const json::Value& v) {
  switch (v.kind()) {
    case json::Value::Kind::Null: return wire::SQLArg(wire::SQLNull{});
    case json::Value::Kind::Bool: return wire::SQLArg(v.bool_value());
    case json::Value::Kind::String: return wire::SQLArg(v.text());
    case json::Value::Kind::Number: {
      // A number that fits an int64, such as 3, goes as an integer. A number such as 3.5, or 1e20,
      // which is too large for int64, goes as a float.
      if (auto i = v.AsInt64()) return wire::SQLArg(*i);
      auto d = v.AsDouble();
      if (!d) return Fail(d.error());
      return wire::SQLArg(*d);
    }
    default:
      // Any kind not handled above reaches this default. The message names it "a list" when it is
      // an array, and "an object" otherwise.
      return Fail(Errorf("an argument that is %s: a statement takes null, numbers, text, true and false",
                         v.is_array() ? "a list" : "an object"));
  }
}

void ShowSQLValue(std::string& out, const wire::SQLValue& v) {
  std::visit(
      [&](const auto& x) {
        using V = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<V, wire::SQLNull>) json::AppendNull(out);
        else if constexpr (std::is_same_v<V, std::int64_t>) json::AppendInt(out, x);
        else if constexpr (std::is_same_v<V, double>) {
          if (json::AppendFloat(out, x)) json::AppendNull(out);  // NaN and infinities: SQLite stores neither
        } else if constexpr (std::is_same_v<V, bool>) json::AppendBool(out, x);
        else if constexpr (std::is_same_v<V, std::string>) json::AppendString(out, x);
        else json::AppendBytes(out, x.Bytes);
      },
      v);
}

Result<std::string> RunSQLQuery(const Context& ctx, Agent& a, std::string_view raw) {
  static constexpr std::array<std::string_view, 3> kFields = {"Database", "SQL", "Args"};
  auto asked = ArgumentsOf<SQLAsked>(raw, "sqlAsked", kFields, [](SQLAsked& r, const auto& m) -> Error {
    if (Error e = json::Decode(m[0], r.Database, "sqlAsked.Database")) return e;
    if (Error e = json::Decode(m[1], r.SQL, "sqlAsked.SQL")) return e;
    // Absent or null args leave Args empty, which sends the statement with no arguments.
    if (!m[2] || m[2]->is_null()) return {};
    if (!m[2]->is_array()) return json::TypeError(*m[2], "[]interface {}", "sqlAsked.Args");
    r.Args = m[2]->elements();
    return {};
  });
  if (!asked) return Fail(asked.error());
  // Rows is set so that the result carries the rows back.
  wire::SQLStatement st{.SQL = asked->SQL, .Rows = true};
  // Every argument is converted before any connection, so a bad argument costs no call.
  for (const json::Value& v : asked->Args) {
    auto arg = SQLArgOf(v);
    if (!arg) return Fail(arg.error());
    st.Args.push_back(std::move(*arg));
  }
  // Unlike the other server tools, the sql tool checks for no engine file first. It connects
  // straight away and lets the open report a missing database.
  auto conn = StoreOf(ctx, a);
  if (!conn) return Fail(conn.error());
  // The handle is cached under "sql <name>" and opened read-only.
  auto h = OpenKept(ctx, a, **conn, kSQLOpen, "sql " + asked->Database,
                    wire::SQLDatabase{.Name = asked->Database, .ReadOnly = true});
  if (!h) {
    return Fail(Errorf("%w; a database opens here once the application has opened it through the store's server",
                       h.error()));
  }
  // The batch holds one statement and is marked Read. The reply must then hold exactly one result,
  // which is checked below.
  auto body = (*conn)->Call(ctx, kSQLBatch, wire::SQLStatements{.Handle = *h, .Statements = {st}, .Read = true});
  if (!body) return Fail(body.error());
  wire::SQLResults results;
  if (Error err = results.Decode(*body)) return Fail(err);
  if (results.Results.size() != 1) return Fail(Error::New("a batch of one statement answered another number of results"));
  const wire::SQLResult& r = results.Results[0];
  std::string out = "{\"columns\":";
  // When the result has no column list, a null pointer is passed.
  json::AppendList(out, r.Columns ? &*r.Columns : nullptr,
                   [](std::string& o, const std::string& c) { json::AppendString(o, c); });
  out += ",\"rows\":[";
  const std::vector<std::string> none;
  const std::vector<std::string>& columns = r.Columns ? *r.Columns : none;
  for (std::size_t i = 0; i < r.Rows.size(); i++) {
    if (i > 0) out += ',';
    // Members in byte order of the names; of two columns of one name the
    // later wins.
    std::map<std::string_view, const wire::SQLValue*> row;
    // Cells beyond the column list, and columns beyond the row's cells, are both skipped. Example:
    // columns id, id with cells 1, 2 give {"id":2}.
    for (std::size_t c = 0; c < columns.size() && c < r.Rows[i].size(); c++) row[columns[c]] = &r.Rows[i][c];
    json::AppendMap(out, &row, [](std::string& o, const wire::SQLValue* v) { ShowSQLValue(o, *v); });
  }
  return out + "]}";
}

// ---- the table ---------------------------------------------------------------

// One property of an input schema.
struct Property {
  std::string_view name, type, description;
  // kTexts adds "items": {"type": "string"}. kAnything adds "items": {}, which accepts any
  // element.
  enum { kPlain, kTexts, kAnything } items = kPlain;
};

// An input schema: {"properties": ..., "required": [...], "type": "object"},
// every object's members in byte order of their names.
std::string Schema(std::vector<Property> props, std::vector<std::string_view> required) {
  // Properties are sorted by name. The required list keeps its given order, for example
  // ["queue","key"]. Inside each property, description, items and type are already written in byte
  // order.
  std::sort(props.begin(), props.end(), [](const Property& x, const Property& y) { return x.name < y.name; });
  std::string out = "{\"properties\":{";
  for (std::size_t i = 0; i < props.size(); i++) {
    if (i > 0) out += ',';
    json::AppendString(out, props[i].name);
    out += ":{\"description\":";
    json::AppendString(out, props[i].description);
    if (props[i].items == Property::kTexts) out += ",\"items\":{\"type\":\"string\"}";
    if (props[i].items == Property::kAnything) out += ",\"items\":{}";
    out += ",\"type\":";
    json::AppendString(out, props[i].type);
    out += '}';
  }
  out += "},\"required\":[";
  for (std::size_t i = 0; i < required.size(); i++) {
    if (i > 0) out += ',';
    json::AppendString(out, required[i]);
  }
  return out + "],\"type\":\"object\"}";
}

// This property is shared by kv_get and kv_scan, and neither tool lists it as required.
const Property kOwners{"owners", "array",
                       "the branch the key lies in, its owners in order, as the application's Of names them",
                       Property::kTexts};

}  // namespace

const std::vector<Tool>& Tools() {
  // Each schema is built once, on the first call. The string_views in the table point into these
  // statics, so they stay valid for the rest of the program.
  static const std::string status_schema = Schema({}, {});
  static const std::string logs_schema = Schema(
      {{"level", "string", "debug, info, warn or error: the least a record has"},
       {"since", "string", "how far back, as a duration: 15m, 1h, 24h"},
       {"search", "string", "text a record's body or name holds, its case ignored"},
       {"stream", "string", "the stream, as the application names its logger"},
       {"limit", "integer", "the records, 100 unless it says, 1000 at most"}},
      {});
  static const std::string kv_get_schema = Schema(
      {{"bucket", "string", "the bucket's name"}, {"key", "string", "the key"}, kOwners}, {"bucket", "key"});
  static const std::string kv_scan_schema =
      Schema({{"bucket", "string", "the bucket's name"},
              kOwners,
              {"after", "string", "the key the page begins after: the last page's next"},
              {"limit", "integer", "the keys, 50 unless it says, 1000 at most"}},
             {"bucket"});
  static const std::string jobs_get_schema =
      Schema({{"queue", "string", "the queue's name"}, {"key", "string", "the job's key"}}, {"queue", "key"});
  static const std::string jobs_scan_schema =
      Schema({{"queue", "string", "the queue's name"},
              {"prefix", "string", "the keys' prefix; none is every key"},
              {"state", "string", "waiting, running or failed; failed without a prefix lists the failed"},
              {"after", "string", "where the page before ended: its next"},
              {"limit", "integer", "the jobs, 50 unless it says, 1000 at most"}},
             {"queue"});
  static const std::string sql_schema =
      Schema({{"database", "string", "the database's name, its file sql/<name>.db"},
              {"sql", "string", "one statement that reads"},
              {"args", "array", "the statement's positional arguments", Property::kAnything}},
             {"database", "sql"});
  // The order here is the order tools/list shows. Each name must match exactly in tools/call.
  static const std::vector<Tool> tools{
      {"status", "What the store's directory holds: each engine's file and its bytes, and the server serving it.",
       status_schema, RunStatus},
      {"logs",
       "The application's logs and events, the newest last, one JSON object a line: from a level up, since a time, "
       "holding a text, of a stream.",
       logs_schema, RunLogs},
      {"kv_get", "A key's value in a kv bucket, or a counter's, with when it expires.", kv_get_schema, RunKVGet},
      {"kv_scan", "A page of a kv bucket's keys and values in one branch, in the byte order of the keys.",
       kv_scan_schema, RunKVScan},
      {"jobs_get",
       "A job of a queue by its key: waiting with how many run ahead of it, running with its progress, failed with "
       "its error, and its last run.",
       jobs_get_schema, RunJobsGet},
      {"jobs_scan", "A page of a queue's jobs under a key prefix, or of its failed jobs, the last failed first.",
       jobs_scan_schema, RunJobsScan},
      {"sql_query",
       "The rows a statement returns from one of the application's SQL databases, read from one snapshot, where no "
       "statement can write. The database is one the application has opened through the store's server. Give the "
       "query a LIMIT: its rows travel in one message.",
       sql_schema, RunSQLQuery},
  };
  // Every call returns the same table, built on the first call.
  return tools;
}

}  // namespace quernhold::cmd::mcp

// quernhold logs: the records a store keeps, the last n of them and, with
// -f, those that arrive after them, read through the directory's server
// with the records read method and printed by the records console.
//
// Following polls once a second from ten seconds before the newest record
// printed (a record may be sent that late), so the same records come back
// poll after poll: a seeded hash of each record's encoding, with a count per
// hash, remembers what was printed, and forgets what lies before the window.
#define XXH_INLINE_ALL
#include <xxhash.h>

#include <algorithm>
#include <random>
#include <unordered_map>

#include "quernhold/base/format.h"
#include "quernhold/base/function_ref.h"
#include "quernhold/base/sync.h"
#include "quernhold/cmd/quernhold/cli.h"
#include "quernhold/records/console.h"
#include "quernhold/records/format.h"
#include "quernhold/server/wire/error_message.h"
#include "quernhold/server/wire/records_messages.h"

namespace quernhold::cmd {

namespace {

constexpr server::wire::Method kRecordsRead = 0x0502;
constexpr std::int64_t kLate = 10'000'000'000;  // ns: how late a record may be sent
constexpr std::uint64_t kFollowPage = 1000;
constexpr auto kPoll = std::chrono::seconds(1);

struct LogsFlags {
  std::string dir, level, grep, stream;
  Duration since{0};
  std::int64_t limit = 100;
  bool follow = false, json = false;
};

Result<LogsFlags> ParseLogs(Args args) {
  LogsFlags f;
  std::string dir_flag;
  FlagSet fs("logs", std::string(UsageOf("logs")), 2);
  fs.String("dir", &dir_flag);
  fs.Bool("f", &f.follow);
  fs.String("level", &f.level);
  fs.Duration("since", &f.since);
  fs.String("grep", &f.grep);
  fs.String("stream", &f.stream);
  fs.Int64("n", &f.limit);
  fs.Bool("json", &f.json);
  auto dir = ParseWithDir(fs, args, dir_flag);
  if (!dir) return Fail(dir.error());
  f.dir = *dir;
  if (f.limit < 1 || f.limit > 10000) return Fail(Error::New("logs -n is 1 to 10000 records"));
  return f;
}

}  // namespace

// A level's name with an optional signed offset (warn+1, INFO-2), or a
// decimal level number.
Result<std::int64_t> LevelOf(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  static constexpr std::pair<std::string_view, std::int64_t> kNames[] = {
      {"debug", -4}, {"info", 0}, {"warn", 4}, {"error", 8}};
  const auto integer = [](std::string_view s, bool sign_required) -> std::optional<std::int64_t> {
    if (s.empty()) return std::nullopt;
    bool neg = false;
    if (s[0] == '+' || s[0] == '-') {
      neg = s[0] == '-';
      s.remove_prefix(1);
    } else if (sign_required) {
      return std::nullopt;
    }
    if (s.empty() || s.size() > 18 || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
    std::int64_t v = 0;
    for (char c : s) v = v * 10 + (c - '0');
    return neg ? -v : v;
  };
  for (const auto& [name, number] : kNames) {
    if (!std::string_view(lower).starts_with(name)) continue;
    std::string_view rest = std::string_view(lower).substr(name.size());
    if (rest.empty()) return number;
    if (auto off = integer(rest, true)) return number + *off;
  }
  if (auto v = integer(text, false)) return *v;
  return Fail(Errorf("logs --level %q: debug, info, warn or error", text));
}

namespace {

struct ShownRecord {
  std::int64_t at = 0;
  std::int64_t count = 0;
};

struct Shown {
  std::uint64_t seed = 0;
  std::unordered_map<std::uint64_t, ShownRecord> counts;
  std::int64_t newest = 0;
};

Shown NewShown() {
  Shown s;
  std::random_device rd;
  while (s.seed == 0) s.seed = (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
  return s;
}

using PassCounts = std::unordered_map<std::uint64_t, std::int64_t>;

bool Fresh(Shown& shown, PassCounts& pass, const wire::Record& r) {
  std::string enc;
  r.Append(enc);
  const std::uint64_t h = XXH3_64bits_withSeed(enc.data(), enc.size(), shown.seed);
  const std::int64_t seen_now = ++pass[h];
  auto it = shown.counts.find(h);
  const std::int64_t printed = it == shown.counts.end() ? 0 : it->second.count;
  if (printed >= seen_now) return false;
  shown.counts[h] = {r.At, printed + 1};
  shown.newest = std::max(shown.newest, r.At);
  return true;
}

using Read = RecordsRead;

}  // namespace

Result<RecordsRead> ReadRecords(const Context& ctx, client::Conn& conn, const wire::RecordsQuery& q) {
  auto stream = conn.Open(ctx, kRecordsRead, q, true);
  if (!stream) return Fail(stream.error());
  if (auto first = stream->Response(ctx); !first) return Fail(first.error());
  RecordsRead read;
  for (;;) {
    auto chunk = stream->Next(ctx);
    if (!chunk) return Fail(chunk.error());
    if (chunk->last) {
      wire::RecordsPage page;
      if (Error err = page.Decode(chunk->body)) return Fail(err);
      read.more = page.More;
      read.from = page.From;
      read.to = page.To;
      return read;
    }
    wire::Record r;
    if (Error err = r.Decode(chunk->body)) return Fail(err);
    read.records.push_back(std::move(r));
  }
}

namespace {

// The record a wire record holds, handed to use while its fields live.
Error WithRecord(const wire::Record& w, FunctionRef<void(const records::Record&)> use) {
  records::Record r;
  r.At = Time::UnixNano(w.At);
  r.Stream = w.Stream;
  r.Name = w.Name;
  r.Level = w.Level;
  if (w.Body) r.Body = *w.Body;
  const auto copy_id = [](const std::optional<std::string>& id, std::span<std::uint8_t> field) -> Error {
    if (!id || id->empty()) return {};
    if (id->size() != field.size()) return Error::New("a record's trace or span id is not its length");
    std::copy(id->begin(), id->end(), field.begin());
    return {};
  };
  if (Error err = copy_id(w.TraceID, r.TraceID)) return err;
  if (Error err = copy_id(w.SpanID, r.SpanID)) return err;
  std::vector<records::Field> context, attrs;
  for (const auto& f : w.Context) context.push_back({f.Key, f.Value});
  for (const auto& f : w.Attrs) attrs.push_back({f.Key, f.Value});
  r.Context = context;
  r.Attrs = attrs;
  use(r);
  return {};
}

Error PrintRecord(const records::Printer& console, const wire::Record& w) {
  return WithRecord(w, [&](const records::Record& r) { console.Print(r); });
}

}  // namespace

Error AppendRecordJSON(std::string& out, const wire::Record& w) {
  return WithRecord(w, [&](const records::Record& r) {
    records::AppendJSONLine(out, r);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  });
}

namespace {

// The console's JSON lines on standard output, each made safe to print
// (ShownJSON) before its one write.
class ShownLines final : public Writer {
 public:
  Error Write(std::string_view line) override { return WriteOut(1, ShownJSON(line)); }
};

Result<std::int64_t> PrintLast(const Context& ctx, client::Conn& conn, const records::Printer& console, Shown& shown,
                               const wire::RecordsQuery& q) {
  auto read = ReadRecords(ctx, conn, q);
  if (!read) return Fail(read.error());
  auto& list = read->records;
  if (list.empty()) return 0;
  std::reverse(list.begin(), list.end());
  PassCounts pass;
  for (const auto& r : list) {
    (void)Fresh(shown, pass, r);  // every one of the last n is printed, and remembered
    if (Error err = PrintRecord(console, r)) return Fail(err);
  }
  return list.front().At;
}

Error PrintNew(const Context& ctx, client::Conn& conn, const records::Printer& console, Shown& shown,
               wire::RecordsQuery q) {
  PassCounts pass;
  for (;;) {
    auto read = ReadRecords(ctx, conn, q);
    if (!read) return read.error();
    for (const auto& r : read->records) {
      if (!Fresh(shown, pass, r)) continue;
      if (Error err = PrintRecord(console, r)) return err;
    }
    if (!read->more) return {};
    q.From = read->from;
    q.To = read->to;
  }
}

// Whether a read failed because the server went away: it said it was closing
// (GOAWAY) or ended the connection, which then ends.
bool ServerWentAway(client::Conn& conn, const Error& err) {
  const auto* refused = As<wire::Error>(err);
  if (!Is(err, ErrEOF) && !(refused && refused->Code == "unavailable")) return false;
  return conn.Done().WaitUntil(SteadyClock::now() + std::chrono::seconds(5));
}

Error Follow(const Context& ctx, client::Conn& conn, std::int64_t start, const records::Printer& console,
             Shown& shown, wire::RecordsQuery q) {
  q.Newest = false;
  q.Limit = kFollowPage;
  Trigger never;
  for (;;) {
    q.From = std::max(start, shown.newest - kLate);
    q.To = 0;
    if (Error err = PrintNew(ctx, conn, console, shown, q)) {
      if (!ctx.Done()) return err;
    }
    std::erase_if(shown.counts, [&](const auto& e) { return e.second.at < q.From; });
    if (WaitAny({&never}, ctx, SteadyClock::now() + kPoll).index == WaitResult::kContextEnded) return {};
  }
}

}  // namespace

Error Logs(const Context& ctx, Args args) {
  auto flags = ParseLogs(args);
  if (!flags) return flags.error();
  const std::int64_t now = SystemNow().UnixNano();
  wire::RecordsQuery q;
  q.Search = flags->grep;
  q.Newest = true;
  q.Limit = static_cast<std::uint64_t>(flags->limit);
  if (flags->since > Duration(0)) q.From = now - flags->since.count();
  if (!flags->stream.empty()) q.Streams = {flags->stream};
  if (!flags->level.empty()) {
    auto level = LevelOf(flags->level);
    if (!level) return level.error();
    q.MinLevel = *level;
  }
  auto dir = ResolveDir(flags->dir);
  if (!dir) return dir.error();
  auto conn = ReachStore(ctx, *dir);
  if (!conn) return conn.error();
  const auto finish = [&](Error err) {
    Error closed = conn->Close();
    (void)closed;  // the records were read; how the connection ends does not change them
    return Unanswered(flags->dir, std::move(err));
  };
  records::Printer console = records::NewPrinter(1, records::Console::Auto);
  if (flags->json || !console.pretty()) console = records::NewPrinter(std::make_shared<ShownLines>(), records::Console::JSON);
  Shown shown = NewShown();
  auto oldest = PrintLast(ctx, *conn, console, shown, q);
  if (!oldest) return finish(oldest.error());
  if (!flags->follow) return finish({});
  const std::int64_t start = *oldest != 0 ? *oldest : std::max(q.From, now - kLate);
  Error followed = Follow(ctx, *conn, start, console, shown, q);
  if (followed && ServerWentAway(*conn, followed))
    return finish(Errorf("the server of %s stopped while logs -f followed it", Printable(flags->dir)));
  return finish(followed);
}

}  // namespace quernhold::cmd

// The snapshot read of a Scan: candidate head rows and blocks listed from
// the covering indexes alone, whole segments and blocks passed over by their
// keys and bloom filters, and the bodies fetched in page order within the
// query's budget. Index rows that contradict their bodies are damage.
#include <algorithm>
#include <chrono>
#include <tuple>

#include "quernhold/internal/sqlite/row.h"
#include "quernhold/records/read.h"
#include "quernhold/records/schema.h"

namespace quernhold::records::detail {
namespace {

namespace sqlite = internal::sqlite;
using namespace std::chrono_literals;

constexpr Duration kSnapshotTime = 5s;
constexpr std::int64_t kIndexPage = 256;
constexpr std::size_t kProbedKeys = 32;  // keys probed one by one in a segment's keys or a block's filters

#define QH_HEADS                                                      \
  "select id, 0, stream, first_at, last_at, count, size from heads " \
  "where last_at >= ? and first_at <= ? and (? = 0 or levels & ? != 0)"
#define QH_BLOCKS                                                                 \
  "select id, segment, stream, first_at, last_at, count, size from blocks "       \
  "where span = ? and last_at between ? and ? and first_at between ? and ? "      \
  "and (? = 0 or levels & ? != 0)"
#define QH_OLDEST " and (first_at, id) > (?, ?) order by first_at, id limit cast(? as integer)"
#define QH_NEWEST " and (last_at, id) < (?, ?) order by last_at desc, id desc limit cast(? as integer)"
// Newest first in the time indexes' own order: the ties of one last time
// come in another order than by id, so the reader sorts them itself. SQLite
// would otherwise sort each run of one last time through a temporary
// b-tree, which costs more than reading the row.
#define QH_NEWEST_BY_TIME " and (last_at, id) < (?, ?) order by last_at desc limit cast(? as integer)"

}  // namespace

const std::string_view kHeadsOldest = QH_HEADS QH_OLDEST;
const std::string_view kHeadsNewest = QH_HEADS QH_NEWEST;
const std::string_view kBlocksOldest = QH_BLOCKS QH_OLDEST;
const std::string_view kBlocksNewest = QH_BLOCKS QH_NEWEST;
const std::string_view kHeadsNewestByTime = QH_HEADS QH_NEWEST_BY_TIME;
const std::string_view kBlocksNewestByTime = QH_BLOCKS QH_NEWEST_BY_TIME;

namespace {

// One Scan's read inside its read transaction.
struct SnapshotRead {
  State& s;
  sqlite::Reader& r;
  const Context& ctx;
  const CheckedQuery& q;
  bool newest;
  Fetched out;

  std::int64_t EdgeOf(const Source& src) const { return newest ? src.last : src.first; }

  // A contradiction between an index row and what it indexes.
  Error Damaged(const Source& src, std::string_view what) {
    auto name = s.streams.NameIn(ctx, r, src.stream);
    return DamageOf(Corrupt(what), name ? *name : std::string(), src.block ? src.segment : 0,
                    src.block ? 0 : src.id, TimeOf(src.first), TimeOf(src.last));
  }

  // Reads one page of index rows into page.
  Error Indexed(std::string_view sql, std::span<const sqlite::Arg> args, bool block, std::vector<Source>& page) {
    auto rows = r.QueryContext(ctx, sql, args);
    if (!rows) return rows.error();
    return sqlite::EachRow(*rows, "candidates", [&](sqlite::Rows& row) -> Error {
      Source src;
      src.block = block;
      if (Error e = row.Scan(src.id, src.segment, src.stream, src.first, src.last, src.count, src.size)) return e;
      if (src.count < 1 || src.count > kMaxBlockRecords || src.size < 1 || src.size > kMaxStoredBody ||
          src.last < src.first)
        return Damaged(src, "indexed count, size or time");
      page.push_back(std::move(src));
      return {};
    });
  }

  Result<bool> HasKey(std::int64_t segment, std::int64_t kind, std::string_view key) {
    std::int64_t n = 0;
    const sqlite::Arg args[] = {segment, kind, key};
    auto row = sqlite::QueryRow(ctx, r, "select count(*) from segment_keys where segment = ? and kind = ? and key = ?",
                                args);
    if (Error e = row.Scan(n)) return Fail(e);
    return n > 0;
  }

  // Calls fn(row, stop) for the rows of a statement until it fails or sets
  // stop, then closes the cursor.
  template <class F>
  Error Walk(std::string_view sql, std::span<const sqlite::Arg> args, std::string_view what, F&& fn) {
    auto rows = r.QueryContext(ctx, sql, args);
    if (!rows) return rows.error();
    Error err;
    bool stop = false;
    while (!stop && rows->Next())
      if ((err = fn(*rows, stop))) break;
    if (!err) err = rows->Err();
    Error closed = rows->Close();
    if (err) return Join({Errorf("read %s: %w", what, err), closed});
    if (closed) return Errorf("close %s: %w", what, closed);
    return {};
  }

  // Whether the segment has any (all false) or every (all true) one of keys,
  // sorted and distinct, among its keys of kind. A short list is probed key
  // by key; a long one is looked up key by key in the segment's own keys
  // instead, one walk that costs at most the segment's distinct keys of that
  // kind however long the list is.
  Result<bool> HasKeys(std::int64_t segment, std::int64_t kind, std::span<const std::string_view> keys, bool all) {
    if (keys.size() <= kProbedKeys) {
      for (std::string_view key : keys) {
        auto has = HasKey(segment, kind, key);
        if (!has || *has != all) return has;
      }
      return all;
    }
    const sqlite::Arg args[] = {segment, kind};
    std::size_t found = 0;
    std::string key;
    Error err = Walk("select key from segment_keys where segment = ? and kind = ?", args, "segment keys",
                     [&](sqlite::Rows& row, bool& stop) -> Error {
                       if (Error e = row.Scan(key)) return e;
                       if (std::ranges::binary_search(keys, key)) ++found;
                       stop = found == (all ? keys.size() : 1);
                       return {};
                     });
    if (err) return Fail(err);
    return all ? found == keys.size() : found > 0;
  }

  // Whether a segment's keys allow the query's names, attribute keys and
  // context keys.
  Result<bool> SegmentMayMatch(std::int64_t segment) {
    for (const auto& [keys, kind, all] : {std::tuple{&q.names, 0, false}, std::tuple{&q.attr_keys, 1, true},
                                          std::tuple{&q.context_keys, 2, true}}) {
      if (keys->empty()) continue;
      auto has = HasKeys(segment, kind, *keys, all);
      if (!has || !*has) return has;
    }
    return true;
  }

  // The bloom filter under a statement, or nullopt when the block has none.
  Result<std::optional<std::string>> Bloom(std::string_view sql, std::span<const sqlite::Arg> args) {
    std::string bloom;
    auto row = sqlite::QueryRow(ctx, r, sql, args);
    Error e = row.Scan(bloom);
    if (Is(e, sqlite::ErrNoRows)) return std::optional<std::string>();
    if (e) return Fail(e);
    return std::optional<std::string>(std::move(bloom));
  }

  // Whether a key's filter may hold every value its conditions ask for; it
  // stops at the first it cannot hold.
  static bool MayHoldAll(std::string_view bloom, std::span<const QueryField* const> conditions) {
    for (const QueryField* f : conditions)
      if (!BloomMayHold(bloom, f->Value)) return false;
    return true;
  }

  // Whether a block's trace filter and attribute filters allow the query.
  // Each asked key's filter is read once: a few keys one by one, many
  // through one walk of the block's own filters.
  Result<bool> BloomsMayMatch(std::int64_t block) {
    if (!ZeroId(q.asked.TraceID)) {
      const sqlite::Arg args[] = {block};
      auto bloom = Bloom("select bloom from block_traces where block = ?", args);
      if (!bloom) return Fail(bloom.error());
      const std::string_view trace(reinterpret_cast<const char*>(q.asked.TraceID.data()), 16);
      if (!*bloom || !BloomMayHold(**bloom, trace)) return false;
    }
    if (q.attr_keys.size() <= kProbedKeys) {
      for (std::string_view key : q.attr_keys) {
        const sqlite::Arg args[] = {block, key};
        auto bloom = Bloom("select bloom from block_filters where block = ? and key = ?", args);
        if (!bloom) return Fail(bloom.error());
        if (*bloom && !MayHoldAll(**bloom, ConditionsOf(q.attrs, key))) return false;
      }
      return true;
    }
    const sqlite::Arg args[] = {block};
    bool may = true;
    std::string key, bloom;
    Error err = Walk("select key, bloom from block_filters where block = ?", args, "block filters",
                     [&](sqlite::Rows& row, bool& stop) -> Error {
                       if (Error e = row.Scan(key, bloom)) return e;
                       const auto asked = ConditionsOf(q.attrs, key);
                       stop = !(may = asked.empty() || MayHoldAll(bloom, asked));
                       return {};
                     });
    if (err) return Fail(err);
    return may;
  }

  // Appends the candidates of one page of index rows that the query allows.
  Error Asked(std::vector<Source>& page, std::vector<Source>& kept) {
    std::map<std::int64_t, bool> segments;  // decided once per page
    const bool probe = !q.asked.Names.empty() || !q.asked.Attrs.empty() || !q.asked.Context.empty();
    const bool blooms = !ZeroId(q.asked.TraceID) || !q.asked.Attrs.empty();
    for (Source& src : page) {
      if (q.streams && !q.streams->contains(src.stream)) continue;
      if (src.block && probe) {
        auto [it, fresh] = segments.try_emplace(src.segment, false);
        if (fresh) {
          auto may = SegmentMayMatch(src.segment);
          if (!may) return may.error();
          it->second = *may;
        }
        if (!it->second) continue;
      }
      if (src.block && blooms) {
        auto may = BloomsMayMatch(src.id);
        if (!may) return may.error();
        if (!*may) continue;
      }
      kept.push_back(std::move(src));
    }
    return {};
  }

  // One list of candidates: head rows, or the blocks of one span. It is
  // read in keyset pages as the fetch walks it, never past the budget's
  // blocks + 1 kept candidates; pages start small and double up to 256, so
  // a fetch that stops early reads few index rows.
  struct List {
    std::string_view sql;    // in candidate order
    std::string_view quick;  // newest first: in the time index's order, or empty
    std::vector<sqlite::Arg> args;  // the statement's own, before the page's three
    bool block = false;
    std::vector<Source> kept;  // read and allowed, not yet taken
    std::size_t at = 0;        // the next of kept to take
    std::size_t listed = 0;    // kept so far, taken or not
    std::int64_t key = 0, id = 0, page = 16;
    bool done = false;  // no index row left
  };

  List MakeList(std::string_view sql, std::string_view quick, std::vector<sqlite::Arg> args, bool block) {
    List l{sql, quick, std::move(args), block};
    l.key = newest ? INT64_MAX : INT64_MIN;
    l.id = newest ? INT64_MAX : 0;
    return l;
  }

  // The list's next candidate, reading pages as needed; null at its end.
  Result<Source*> Peek(List& l) {
    const std::size_t most = static_cast<std::size_t>(q.budget.Blocks) + 1;
    std::vector<Source> page;
    while (l.at == l.kept.size()) {
      if (l.done || l.listed >= most) return nullptr;
      l.kept.clear();
      l.at = 0;
      const std::int64_t size = std::min<std::int64_t>(static_cast<std::int64_t>(most - l.listed), l.page);
      l.page = std::min<std::int64_t>(l.page * 2, kIndexPage);
      std::vector<sqlite::Arg> args = l.args;
      args.insert(args.end(), {l.key, l.id, size});
      page.clear();
      if (Error e = Indexed(l.quick.empty() ? l.sql : l.quick, args, l.block, page)) return Fail(e);
      l.done = static_cast<std::int64_t>(page.size()) < size;
      bool trimmed = false;
      if (!l.quick.empty()) {
        // The page's last run of one time may go on past it: leave that run
        // to the next page, whole. A page that is all one run is read again
        // in candidate order.
        const std::int64_t run = page.empty() ? 0 : page.back().last;
        auto end = page.end();
        if (!l.done)
          while (end != page.begin() && std::prev(end)->last == run) --end;
        if (end == page.begin() && !l.done) {
          page.clear();
          if (Error e = Indexed(l.sql, args, l.block, page)) return Fail(e);
        } else {
          trimmed = end != page.end();
          page.erase(end, page.end());
          std::sort(page.begin(), page.end(), [&](const Source& a, const Source& b) { return Sooner(a, b); });
          if (trimmed) {
            l.key = run;
            l.id = INT64_MAX;
          }
        }
      }
      if (!page.empty() && !trimmed) {
        l.key = EdgeOf(page.back());
        l.id = page.back().id;
      }
      if (Error e = Asked(page, l.kept)) return Fail(e);
      if (l.listed + l.kept.size() > most) l.kept.resize(most - l.listed);
      l.listed += l.kept.size();
    }
    return &l.kept[l.at];
  }

  // The lists of the query: head rows, then the blocks of every span.
  std::vector<List> Lists() {
    std::vector<List> lists;
    lists.push_back(MakeList(newest ? kHeadsNewest : kHeadsOldest, newest ? kHeadsNewestByTime : std::string_view(),
                             {q.first, q.last, q.levels, q.levels}, false));
    const std::uint64_t mask = s.spans.load(std::memory_order_acquire);
    for (int span = 0; span < 64; ++span) {
      if (!(mask & (std::uint64_t{1} << span))) continue;
      std::int64_t last_hi = INT64_MAX, first_lo = INT64_MIN;
      if (span < 63) {
        const std::int64_t width = (std::int64_t{1} << span) - 1;
        last_hi = SaturatingAdd(q.last, width);
        first_lo = SaturatingAdd(q.first, -width);
      }
      lists.push_back(MakeList(newest ? kBlocksNewest : kBlocksOldest,
                               newest ? kBlocksNewestByTime : std::string_view(),
                               {std::int64_t{span}, q.first, last_hi, first_lo, q.last, q.levels, q.levels}, true));
    }
    return lists;
  }

  // Whether a comes before b in candidate order: oldest first by (first,
  // id), newest first by (last, id) descending.
  bool Sooner(const Source& a, const Source& b) const {
    if (newest) return a.last != b.last ? a.last > b.last : a.id > b.id;
    return a.first != b.first ? a.first < b.first : a.id < b.id;
  }

  // The next candidate of all lists in candidate order, or null.
  Result<Source*> Next(std::vector<List>& lists, List*& from) {
    Source* best = nullptr;
    from = nullptr;
    for (List& l : lists) {
      auto head = Peek(l);
      if (!head) return head;
      if (*head && (!best || Sooner(**head, *best))) {
        best = *head;
        from = &l;
      }
    }
    return best;
  }

  // Whether the fetched sources hold the page for sure before the edge,
  // taking each one's records as spread evenly over its time span.
  bool Enough(std::int64_t edge) const {
    if (q.FiltersRows() || out.sources.empty()) return false;
    if (newest ? edge >= q.last : edge <= q.first) return false;
    double sum = 0;
    for (const Source& src : out.sources) {
      std::int64_t lo = 0, hi = 0;
      if (newest) {
        lo = std::max({q.first, src.first, edge + 1});
        hi = std::min(q.last, src.last);
      } else {
        lo = std::max(q.first, src.first);
        hi = std::min({q.last, src.last, edge - 1});
      }
      if (hi < lo) continue;
      const double part = static_cast<double>(static_cast<std::uint64_t>(hi) - static_cast<std::uint64_t>(lo)) + 1;
      const double whole =
          static_cast<double>(static_cast<std::uint64_t>(src.last) - static_cast<std::uint64_t>(src.first)) + 1;
      sum += static_cast<double>(src.count) * std::min(part / whole, 1.0);
    }
    return sum >= static_cast<double>(q.limit);
  }

  Error Body(std::string_view sql, std::int64_t id, std::string& body) {
    const sqlite::Arg args[] = {id};
    auto row = sqlite::QueryRow(ctx, r, sql, args);
    return row.Scan(body);
  }

  // Walks the candidates in order and fetches them while the budget and
  // the estimate allow; the candidate where it stops is the cut's edge.
  Error WithinBudget() {
    std::vector<List> lists = Lists();
    std::int64_t records = 0, bytes = 0;
    const std::size_t most = static_cast<std::size_t>(q.budget.Blocks) + 1;
    for (std::size_t taken = 0; taken < most; ++taken) {
      List* from = nullptr;
      auto next = Next(lists, from);
      if (!next) return next.error();
      if (!*next) break;
      Source& src = **next;
      std::int64_t seg_size = 0;
      const bool new_segment = src.block && !out.segments.contains(src.segment);
      if (new_segment) {
        const sqlite::Arg args[] = {src.segment};
        auto row = sqlite::QueryRow(ctx, r, "select length(body) from segments where id = ?", args);
        Error e = row.Scan(seg_size);
        if (Is(e, sqlite::ErrNoRows))
          return Damaged(src, Sprintf("block %d names segment %d, which is gone", src.id, src.segment));
        if (e) return e;
      }
      const std::int64_t edge = EdgeOf(src);
      if (Enough(edge) || static_cast<std::int64_t>(out.sources.size()) >= q.budget.Blocks ||
          records + src.count > q.budget.Decoded || bytes + seg_size + src.size > q.budget.Bytes) {
        out.cut = true;
        out.edge = edge;
        break;
      }
      if (new_segment) {
        SegmentRow seg;
        std::optional<std::int64_t> first, last;
        const sqlite::Arg args[] = {src.segment};
        auto row = sqlite::QueryRow(ctx, r, "select first_at, last_at, body from segments where id = ?", args);
        if (Error e = row.Scan(first, last, seg.body)) return e;
        if (static_cast<std::int64_t>(seg.body.size()) != seg_size)
          return Damaged(src, "segment body size differs from index");
        seg.first = first.value_or(0);
        seg.last = last.value_or(0);
        out.segments.emplace(src.segment, std::move(seg));
      }
      if (Error e = Body(src.block ? "select body from blocks where id = ?" : "select body from heads where id = ?",
                         src.id, src.body))
        return e;
      if (static_cast<std::int64_t>(src.body.size()) != src.size)
        return Damaged(src, src.block ? "block body size differs from index" : "head body size differs from index");
      bytes += seg_size + src.size;
      records += src.count;
      out.sources.push_back(std::move(src));
      ++from->at;
    }
    out.bytes = bytes;
    if (out.cut && out.sources.empty())
      return Errorf("%w: records at %s need more than the budget %+v allows", ErrResourceLimit, TimeOf(out.edge),
                    q.budget);
    return {};
  }
};

}  // namespace

Result<Fetched> FetchSnapshot(State& s, const Context& ctx, const CheckedQuery& q) {
  auto [limited, cancel] = WithTimeout(ctx, kSnapshotTime);
  Fetched out;
  Error err = s.file().ViewPrepared(limited, [&](sqlite::Reader& r) -> Error {
    SnapshotRead read{s, r, limited, q, q.asked.Newest, {}};
    if (Error e = read.WithinBudget()) return e;
    // The page names every stream it reads.
    std::int64_t known = 0;
    for (const Source& src : read.out.sources)
      if (src.stream != known) {
        if (auto name = s.streams.NameIn(limited, r, src.stream); !name) return name.error();
        known = src.stream;
      }
    out = std::move(read.out);
    return {};
  });
  if (err) return Fail(Errorf("records: read: %w", err));
  return out;
}

}  // namespace quernhold::records::detail

// Pages: the fetched head rows and blocks decoded into the matching records,
// the first Limit of them in page order kept in a bounded heap (fewer when
// their copies would pass what the read reserved), and the page cut between
// two instants so that records of one instant never split across pages.
// Scan, which runs the whole read, is here too.
#include <algorithm>

#include "quernhold/records/read.h"
#include "quernhold/records/schema.h"

namespace quernhold::records::detail {
namespace {

// A matching record's place in page order: its time, then sealed records
// (by segment) before waiting ones, then its source and its position there.
struct Rank {
  std::int64_t at = 0;
  std::int64_t source = 0;
  std::int64_t id = 0;
  std::int64_t row = 0;
  friend auto operator<=>(const Rank&, const Rank&) = default;
};

struct Ranked {
  Rank rank;
  OwnedRecord record;
};

// The best Limit records seen so far, as many as their copies fit in room,
// and the edge of those left out.
class Selection {
 public:
  Selection(std::int64_t limit, bool newest, std::int64_t room)
      : limit_(static_cast<std::size_t>(limit)), newest_(newest), room_(room) {}

  // Whether rank a comes before rank b in page order.
  bool Before(const Rank& a, const Rank& b) const { return newest_ ? b < a : a < b; }

  // Keeps a detached copy of r, or notes it as left out: false when r is
  // left out. The worst kept records leave, while r comes before them, until
  // r's copy fits beside the rest, so the kept records are always the first
  // in page order whose copies fit; the first one always does.
  bool Offer(const Record& r, const Rank& rank) {
    auto worst_last = [&](const Ranked& a, const Ranked& b) { return Before(a.rank, b.rank); };
    const std::int64_t bytes = CopyBytes(r);
    auto short_of_room = [&] { return kept_.size() >= limit_ || (!kept_.empty() && held_ + bytes > room_); };
    while (short_of_room() && Before(rank, kept_.front().rank)) {
      Drop(kept_.front().rank.at);
      held_ -= CopyBytes(kept_.front().record.view());
      std::pop_heap(kept_.begin(), kept_.end(), worst_last);
      kept_.pop_back();
    }
    if (short_of_room()) {
      Drop(rank.at);
      return false;
    }
    kept_.push_back({rank, OwnedRecord(r)});
    held_ += bytes;
    std::push_heap(kept_.begin(), kept_.end(), worst_last);
    return true;
  }

  // Offers one source's matching records. Taken in page order, the first
  // left out ends the offer: every later one would be left out too, and
  // its time is the edge of all of them.
  void OfferAll(std::vector<std::pair<Rank, const Record*>>& matched) {
    std::sort(matched.begin(), matched.end(), [&](const auto& a, const auto& b) { return Before(a.first, b.first); });
    for (const auto& [rank, r] : matched)
      if (!Offer(*r, rank)) break;
  }

  // Whether every record of a source from first to last lies at or past
  // the edge of those left out, where nothing more joins the page.
  bool Past(std::int64_t first, std::int64_t last) const {
    return dropped_ && (newest_ ? last <= dropped_at_ : first >= dropped_at_);
  }

  // The page: the kept records before the edge, in page order.
  Result<Page> Cut(const CheckedQuery& q, const Fetched& f) {
    bool cut = f.cut;
    std::int64_t edge = f.edge;
    if (dropped_) {
      edge = !f.cut ? dropped_at_ : newest_ ? std::max(dropped_at_, f.edge) : std::min(dropped_at_, f.edge);
      cut = true;
    }
    std::sort(kept_.begin(), kept_.end(), [&](const Ranked& a, const Ranked& b) { return Before(a.rank, b.rank); });
    Page page;
    page.Next = q.asked;
    std::size_t n = kept_.size();
    if (cut) {
      n = 0;
      while (n < kept_.size() && (newest_ ? kept_[n].rank.at > edge : kept_[n].rank.at < edge)) ++n;
      const bool at_start = newest_ ? edge >= q.last : edge <= q.first;
      if (n == 0 && (at_start || (dropped_ && edge == dropped_at_)))
        return Fail(Errorf("%w: more records at %s than a page of %d or its budget holds", ErrResourceLimit,
                           TimeOf(edge), q.limit));
      page.More = true;
      if (newest_) {
        page.Next.To = TimeOf(SaturatingAdd(edge, 1));
      } else {
        page.Next.From = TimeOf(edge);
      }
    }
    auto held = std::make_shared<std::vector<OwnedRecord>>();
    held->reserve(n);
    page.Records.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      held->push_back(std::move(kept_[i].record));
      page.Records.push_back(held->back().view());
    }
    page.Storage = std::move(held);
    return page;
  }

 private:
  void Drop(std::int64_t at) {
    if (!dropped_) {
      dropped_ = true;
      dropped_at_ = at;
    } else {
      dropped_at_ = newest_ ? std::max(dropped_at_, at) : std::min(dropped_at_, at);
    }
  }

  std::size_t limit_;
  bool newest_;
  std::int64_t room_;  // the bytes the kept copies may hold
  std::int64_t held_ = 0;
  std::vector<Ranked> kept_;  // a heap whose top is the worst kept
  bool dropped_ = false;
  std::int64_t dropped_at_ = 0;
};

// One page build: the decoder, the schemas parsed so far, working space.
struct PageBuild {
  State& s;
  const CheckedQuery& q;
  const Fetched& f;
  ReadScratch& work;
  Selection sel;
  std::map<std::int64_t, Schema> schemas;  // parsed once per page build
  std::vector<std::uint8_t> flags;
  std::string scratch;
  std::vector<std::pair<Rank, const Record*>> matched;

  Error FromBlock(const Source& src) {
    auto it = schemas.find(src.segment);
    if (it == schemas.end()) {
      auto schema = ParseSchema(work.dec, f.segments.at(src.segment).body);
      if (!schema) return schema.error();
      it = schemas.emplace(src.segment, std::move(*schema)).first;
    }
    auto block = OpenBlock(work.dec, it->second, src.body);
    if (!block) return block.error();
    const auto times = block->times();
    if (block->count() != src.count || times.front() != src.first || times.back() != src.last)
      return Corrupt("block index differs from body");
    Buffers keep;
    if (Error e = KeepRows(*block, it->second, q, flags, keep)) return e;
    if (std::find(flags.begin(), flags.end(), 1) == flags.end()) return {};
    auto set = block->Records([&](std::size_t row) { return flags[row] != 0; });
    if (!set) return set.error();
    matched.clear();
    for (const Record& r : set->records())
      if (q.Matches(r, scratch))
        matched.push_back({{UnixNanos(r.At), src.segment, src.id, static_cast<std::int64_t>(matched.size())}, &r});
    sel.OfferAll(matched);
    return {};
  }

  Error FromHead(const Source& src) {
    const std::string stream = s.streams.Name(src.stream);
    auto damaged = [&](const Error& e) { return DamageOf(e, stream, 0, src.id, TimeOf(src.first), TimeOf(src.last)); };
    HeadRecords& parsed = work.head;
    // Records that fail the tests of time, name, level and trace keep
    // nothing of their fields.
    // A head row whose decoded bytes lack the trace id asked for holds no
    // match: its records are read and counted, none kept.
    const std::string_view trace =
        ZeroId(q.asked.TraceID) ? std::string_view()
                                : std::string_view(reinterpret_cast<const char*>(q.asked.TraceID.data()), 16);
    if (Error e = ParseHeadRowInto(*s.coders.unpack, stream, src.body, parsed,
                                   [&](const Record& r) { return q.MayMatch(r); }, trace))
      return damaged(e);
    if (!HeadIndexMatches(parsed, src.count, src.size, src.body.size(), src.first, src.last))
      return damaged(Corrupt("head index differs from body"));
    if (parsed.unread) return {};
    matched.clear();
    for (const Record& r : parsed.records)
      if (q.Matches(r, scratch))
        matched.push_back({{UnixNanos(r.At), kHeadSource, src.id, static_cast<std::int64_t>(matched.size())}, &r});
    sel.OfferAll(matched);
    return {};
  }
};

}  // namespace

bool HeadIndexMatches(const HeadRecords& h, std::int64_t count, std::int64_t size, std::size_t body_size,
                      std::int64_t first, std::int64_t last) {
  return h.total >= 1 && h.total == count && static_cast<std::int64_t>(body_size) == size && h.least == first &&
         h.greatest == last;
}

Result<Page> BuildPage(State& s, const Context& ctx, const CheckedQuery& q, const Fetched& f) {
  PooledScratch scratch(s);
  // The page's copies and the fetched bodies stay within what the Scan
  // reserved.
  PageBuild b{s, q, f, scratch.get(), Selection(q.limit, q.asked.Newest, q.Reservation() - f.bytes), {}, {}, {}, {}};
  for (const Source& src : f.sources) {
    if (ctx.Done()) return Fail(ctx.Err());
    // Sources come in page order of their first (oldest first) or last
    // (newest first) times: once one lies past the edge, so do the rest.
    if (b.sel.Past(src.first, src.last)) break;
    if (!src.block) {
      if (Error e = b.FromHead(src)) return Fail(e);
      continue;
    }
    if (Error e = b.FromBlock(src)) {
      const SegmentRow& seg = f.segments.at(src.segment);
      return Fail(DamageOf(Errorf("block %d: %w", src.id, e), s.streams.Name(src.stream), src.segment, 0,
                           TimeOf(seg.first), TimeOf(seg.last)));
    }
  }
  return b.sel.Cut(q, f);
}

}  // namespace quernhold::records::detail

namespace quernhold::records {

Result<Page> Store::Scan(const Context& ctx, const Query& q) {
  detail::State& s = *state_;
  internal::engine::Call call(*s.life);
  // The whole call runs inside the gate, but a read slot, which bounds the
  // reads of the file, is held for the snapshot read alone: checking a long
  // query and building a page that takes long keep no other read waiting.
  if (Error err = call.Enter(ctx)) return Fail(err);
  auto checked = detail::CheckQuery(s, q, s.life->runtime().Now());
  if (!checked) return Fail(checked.error());
  if (checked->nothing) {
    Page empty;
    empty.Next = q;
    return empty;
  }
  auto slot = s.reads.Take(ctx);
  if (!slot) return Fail(slot.error());
  auto mem = s.Reserve(call, ctx, checked->Reservation());
  if (!mem) return Fail(mem.error());
  auto fetched = detail::FetchSnapshot(s, ctx, *checked);
  slot->Release();
  if (!fetched) return Fail(s.Noted(fetched.error()));
  auto page = detail::BuildPage(s, ctx, *checked, *fetched);
  if (!page) return Fail(s.Noted(page.error()));
  detail::Counters& c = s.counters;
  detail::Counters::Add(c.queries, 1);
  detail::Counters::Add(c.read_blocks, fetched->sources.size());
  detail::Counters::Add(c.read_bytes, static_cast<std::uint64_t>(fetched->bytes));
  return page;
}

}  // namespace quernhold::records

// Pages: the fetched head rows and blocks decoded into the matching records,
// the first Limit of them in page order kept in a bounded heap (fewer when
// their copies, beside what is still held of the fetch, would pass what the
// read reserved), and the page cut between two instants so that records of
// one instant never split across pages.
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

// What a page build still holds of the fetch: the bodies of the sources not
// let go yet, and of every segment that one of them belongs to (its fetched
// body, or its parsed schema in its place). Sources are let go in page
// order once their records are offered, and from the back once they lie
// past the page's edge; a segment goes with its last block.
class Held {
 public:
  explicit Held(Fetched& f) : f_(f), end_(f.sources.size()) {
    for (const Source& src : f.sources) {
      bytes_ += static_cast<std::int64_t>(src.body.size());
      if (!src.block) continue;
      auto [it, fresh] = segments_.try_emplace(src.segment);
      if (fresh) {
        it->second.bytes = static_cast<std::int64_t>(f.segments.at(src.segment).body.size());
        bytes_ += it->second.bytes;
      }
      ++it->second.blocks;
    }
  }

  // The bytes held.
  std::int64_t bytes() const { return bytes_; }
  // The sources from the one being decoded up to end are held.
  std::size_t end() const { return end_; }
  // The last source held and not decoded yet, or null.
  const Source* Last() const { return end_ > next_ ? &f_.sources[end_ - 1] : nullptr; }

  // Source i is being decoded.
  void Start(std::size_t i) { next_ = i + 1; }
  // Lets go of source i, whose records were offered.
  void LetGo(std::size_t i) {
    Source& src = f_.sources[i];
    bytes_ -= static_cast<std::int64_t>(src.body.size());
    Free(src.body);
    if (!src.block) return;
    auto it = segments_.find(src.segment);
    if (--it->second.blocks > 0) return;
    bytes_ -= it->second.bytes;
    segments_.erase(it);
    Free(f_.segments.at(src.segment).body);
    schemas_.erase(src.segment);
  }
  // Lets go of the last source held, which lies past the page's edge.
  void DropLast() { LetGo(--end_); }

  // The schema of a held block's segment, parsed once; its parsed copy
  // takes the place of the fetched body.
  Result<const Schema*> SchemaOf(Decoder& dec, std::int64_t segment) {
    auto it = schemas_.find(segment);
    if (it == schemas_.end()) {
      std::string& body = f_.segments.at(segment).body;
      auto schema = ParseSchema(dec, body);
      if (!schema) return Fail(schema.error());
      it = schemas_.emplace(segment, std::move(*schema)).first;
      Free(body);
    }
    return &it->second;
  }

 private:
  // Gives a string's memory back.
  static void Free(std::string& s) { std::string().swap(s); }

  Fetched& f_;
  std::size_t next_ = 0, end_;
  std::int64_t bytes_ = 0;
  struct Segment {
    std::int64_t blocks = 0;  // held
    std::int64_t bytes = 0;   // of its fetched body
  };
  std::map<std::int64_t, Segment> segments_;  // of the blocks held
  std::map<std::int64_t, Schema> schemas_;
};

// The best Limit records seen so far, as many as their copies fit in room
// beside what the page build holds of the fetch, and the edge of those left
// out.
class Selection {
 public:
  Selection(std::int64_t limit, bool newest, std::int64_t room, Held& held)
      : limit_(static_cast<std::size_t>(limit)), newest_(newest), room_(room), held_(held) {}

  // Whether rank a comes before rank b in page order.
  bool Before(const Rank& a, const Rank& b) const { return newest_ ? b < a : a < b; }

  // Keeps a detached copy of r, or notes it as left out: false when r is
  // left out. Past the limit the worst kept record leaves while r comes
  // before it; past the room, what comes after r leaves (MakeRoom) until
  // r's copy fits. So the kept records are always the first in page order
  // whose copies fit; the first one always does.
  bool Offer(const Record& r, const Rank& rank) {
    // Nothing from where the sources let go for room start joins the page.
    if (released_ && !Sooner(rank.at, released_at_)) return false;
    while (kept_.size() >= limit_ && Before(rank, kept_.front().rank)) Evict();
    if (kept_.size() >= limit_) {
      Drop(rank.at);
      return false;
    }
    const std::int64_t bytes = CopyBytes(r);
    auto over = [&] { return copies_ + held_.bytes() + bytes > room_; };
    while (over() && MakeRoom(rank)) {
    }
    if (over() && !kept_.empty()) {
      Drop(rank.at);
      return false;
    }
    kept_.push_back({rank, OwnedRecord(r)});
    copies_ += bytes;
    std::push_heap(kept_.begin(), kept_.end(), WorstLast{this});
    return true;
  }

  // Offers one source's matching records. Taken in page order, the first
  // left out ends the offer: every later one would be left out too.
  void OfferAll(std::vector<std::pair<Rank, const Record*>>& matched) {
    std::sort(matched.begin(), matched.end(), [&](const auto& a, const auto& b) { return Before(a.first, b.first); });
    for (const auto& [rank, r] : matched)
      if (!Offer(*r, rank)) break;
  }

  // The page: the kept records before the edge, in page order. Sources let
  // go for room cut it as a fetch cut would.
  Result<Page> Cut(const CheckedQuery& q, const Fetched& f) {
    bool cut = f.cut;
    std::int64_t edge = f.edge;
    for (const auto& [has, t] : {std::pair{released_, released_at_}, std::pair{dropped_, dropped_at_}})
      if (has) {
        edge = !cut || Sooner(t, edge) ? t : edge;
        cut = true;
      }
    std::sort(kept_.begin(), kept_.end(), [&](const Ranked& a, const Ranked& b) { return Before(a.rank, b.rank); });
    Page page;
    page.Next = q.asked;
    std::size_t n = kept_.size();
    if (cut) {
      n = 0;
      while (n < kept_.size() && Sooner(kept_[n].rank.at, edge)) ++n;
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
  // Whether instant a comes before instant b in page order.
  bool Sooner(std::int64_t a, std::int64_t b) const { return newest_ ? a > b : a < b; }
  // A source's first instant in page order.
  std::int64_t StartOf(const Source& src) const { return newest_ ? src.last : src.first; }
  // Orders the heap with the worst kept record on top.
  struct WorstLast {
    const Selection* sel;
    bool operator()(const Ranked& a, const Ranked& b) const { return sel->Before(a.rank, b.rank); }
  };

  // Takes the worst kept record out.
  void Pop() {
    copies_ -= CopyBytes(kept_.front().record.view());
    std::pop_heap(kept_.begin(), kept_.end(), WorstLast{this});
    kept_.pop_back();
  }
  // Leaves out the worst kept record.
  void Evict() {
    Drop(kept_.front().rank.at);
    Pop();
  }

  // Makes room for a record of rank: of the last source held and not
  // decoded yet, when it starts after the record, and the worst kept
  // record, when it comes after the record, the one later in page order
  // leaves. A source let go cuts the page at its start, as a fetch cut
  // there would, and the kept records from there on leave with it. False
  // when neither may leave.
  bool MakeRoom(const Rank& rank) {
    const Source* last = held_.Last();
    const bool source = last && Sooner(rank.at, StartOf(*last));
    const bool record = !kept_.empty() && Before(rank, kept_.front().rank);
    if (source && (!record || !Sooner(StartOf(*last), kept_.front().rank.at))) {
      released_ = true;
      released_at_ = StartOf(*last);
      held_.DropLast();
      while (!kept_.empty() && !Sooner(kept_.front().rank.at, released_at_)) Pop();
      return true;
    }
    if (!record) return false;
    Evict();
    return true;
  }

  // Notes a record at instant at as left out, and lets go of the held
  // sources that start at or past the edge of those left out: nothing of
  // theirs can join the page.
  void Drop(std::int64_t at) {
    if (!dropped_ || Sooner(at, dropped_at_)) dropped_at_ = at;
    dropped_ = true;
    for (const Source* last = held_.Last(); last && !Sooner(StartOf(*last), dropped_at_); last = held_.Last())
      held_.DropLast();
  }

  std::size_t limit_;
  bool newest_;
  std::int64_t room_;  // the bytes the copies and what is held of the fetch may take
  Held& held_;
  std::int64_t copies_ = 0;   // the bytes of the kept copies
  std::vector<Ranked> kept_;  // a heap whose top is the worst kept
  bool dropped_ = false;
  std::int64_t dropped_at_ = 0;
  bool released_ = false;         // sources were let go to make room
  std::int64_t released_at_ = 0;  // the start of the first of them
};

// One page build: the decoder, what it holds of the fetch, working space.
struct PageBuild {
  State& s;
  const CheckedQuery& q;
  ReadScratch& work;
  Held& held;
  Selection sel;
  std::vector<std::uint8_t> flags;
  std::string scratch;
  std::vector<std::pair<Rank, const Record*>> matched;

  Error FromBlock(const Source& src) {
    auto schema = held.SchemaOf(work.dec, src.segment);
    if (!schema) return schema.error();
    auto block = OpenBlock(work.dec, **schema, src.body);
    if (!block) return block.error();
    const auto times = block->times();
    if (block->count() != src.count || times.front() != src.first || times.back() != src.last)
      return Corrupt("block index differs from body");
    Buffers keep;
    if (Error e = KeepRows(*block, **schema, q, flags, keep)) return e;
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

Result<Page> BuildPage(State& s, const Context& ctx, const CheckedQuery& q, Fetched& f) {
  PooledScratch scratch(s);
  // The page's copies and what is still held of the fetch stay within what
  // the Scan reserved.
  Held held(f);
  PageBuild b{s, q, scratch.get(), held, Selection(q.limit, q.asked.Newest, q.Reservation(), held), {}, {}, {}};
  // Sources come in page order of their first (oldest first) or last
  // (newest first) times: those past the page's edge are let go from the
  // back, never decoded.
  for (std::size_t i = 0; i < held.end(); ++i) {
    if (ctx.Done()) return Fail(ctx.Err());
    const Source& src = f.sources[i];
    held.Start(i);
    if (!src.block) {
      if (Error e = b.FromHead(src)) return Fail(e);
    } else if (Error e = b.FromBlock(src)) {
      const SegmentRow& seg = f.segments.at(src.segment);
      return Fail(DamageOf(Errorf("block %d: %w", src.id, e), s.streams.Name(src.stream), src.segment, 0,
                           TimeOf(seg.first), TimeOf(seg.last)));
    }
    held.LetGo(i);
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

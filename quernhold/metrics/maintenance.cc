// The maintenance pass. Retention runs first, one write transaction per due
// series. Then each ready series is read in a read snapshot, cut into blocks
// and encoded, merged with the small groups before it and its remaining head
// encoded, all outside the writer; the write transactions that publish the
// groups (up to 8 a batch, each in a savepoint of its own) only check that
// nothing changed since, store what was prepared and move the series' sealed
// frontier. A series whose data is damaged, or would pass a bound, is
// suspended and the pass goes on with the others.
#include "quernhold/metrics/maintenance.h"

#include <bit>
#include <chrono>
#include <span>
#include <vector>

#include "quernhold/base/format.h"
#include "quernhold/base/utf8.h"
#include "quernhold/internal/digest/digest.h"
#include "quernhold/internal/sqlite/row.h"
#include "quernhold/internal/sqlite/rows.h"
#include "quernhold/metrics/binary.h"
#include "quernhold/metrics/clock.h"
#include "quernhold/metrics/clock_rows.h"
#include "quernhold/metrics/errors.h"
#include "quernhold/metrics/group_rows.h"
#include "quernhold/metrics/heads.h"
#include "quernhold/metrics/integer_rows.h"
#include "quernhold/metrics/metrics_store.h"
#include "quernhold/metrics/retention.h"
#include "quernhold/metrics/state.h"

namespace quernhold::metrics {
namespace {

using detail::State;

// The most samples a sealed block holds. A candidate is trimmed to whole multiples of it, and a
// series stays ready only while at least this many sealable samples remain.
constexpr std::size_t kBlock = codec::kMaxSamples;  // 240
// The most samples one candidate takes, which is enough to fill every block slot of one group.
constexpr std::size_t kMaxCandidate = kBlock * kMaxGroupBlocks;  // 7,680
// encodeCandidate starts its running clock size at 6 and adds each block's clock plus 32. A block
// that would push the total past this budget ends the group, unless it is the group's first block.
constexpr std::size_t kClockBudget = kMaxClockBody;  // 65,536
// encodeCandidate charges each block's directory entry plus 9 bytes against this. absorb compares
// the merged entries alone against it.
constexpr std::size_t kDirectoryBudget = 8064;
// stage flushes once eight publications are staged, or once their weights reach kBatchBytes
// (1,048,576 bytes), whichever comes first.
constexpr std::size_t kBatchPublications = 8;
constexpr std::int64_t kBatchBytes = 1 << 20;
constexpr std::size_t kMaxReason = 1024;

// Errors wrapped as corrupt make isolate and publishIsolated suspend the one series instead of
// ending the pass.
Error Corrupt(std::string_view detail) { return Errorf("%w: %s", errMetricsCorrupt, detail); }
// isolate suspends a series on this error. publishIsolated does not: it returns the error, which
// ends the batch's transaction.
Error Limit(std::string_view detail) { return Errorf("%w: %s", errMetricsResourceLimit, detail); }

// What the pass read of one ready series.
struct packingCandidate {
  // readCandidate only accepts stored values from -2 to 15. encodeCandidate then passes the value
  // on to each block's encoding.
  int modelScale = -2;
  std::int64_t seriesID = 0;
  std::int64_t version = 0;
  std::int64_t maxSeen = 0;
  // maxSeen less the lateness window. Samples at or after this bound stay in the head and are not
  // sealed.
  std::int64_t sealBound = 0;
  Kind kind;
  std::vector<Sample> points;  // the samples to seal, in time order
  std::vector<Sample> head;    // every sample of the head when read
};

// A group absorbed by a merge: its row key and its clock.
struct absorbedGroup {
  // start is the row key that publishTx deletes by; the clock is released once that row is gone.
  std::int64_t start = 0;
  std::int64_t clockID = 0;
};

// A publication made ready outside the writer.
struct stagedPublication {
  packingCandidate candidate;
  blockGroup group;              // merged with the groups before it; clock body set
  std::int64_t sealedBlocks = 0;  // the blocks of its own
  std::vector<absorbedGroup> absorbed;
  std::string digest;            // of the clock body
  std::int64_t newPayloads = 0;  // external blocks without a payload id yet
  std::int64_t guessedPayload = 0;  // the first id entries was written with
  std::string entries;           // the directory's entries field
  std::string tail;              // the head after sealing, encoded
  std::vector<Sample> remaining;  // its samples
  // Written to series_state.ready when the publication commits. It is true while the remaining
  // head still holds a block's worth of sealable samples.
  bool staysReady = false;
  Error failed;      // met while merging: the publication's outcome after its version check
  Error headFailed;  // met while making the head that remains
  // 16 bytes per sealed sample, plus the group's clock body, plus each own block's clock and body.
  // stage compares the batch's sum of these against kBatchBytes.
  std::int64_t weight = 0;
};

// Collected during publishBatch, and logged by flush only after the batch has committed.
struct suspendedPublication {
  std::int64_t seriesID = 0;
  std::string reason;
};

// Counts samples in [from, bound) and stops at the first sample at or past bound, so the samples
// must be in time order. Example: 240 samples at or after from and below bound give true; 239 give
// false.
bool ReadyBefore(std::span<const Sample> samples, std::int64_t from, std::int64_t bound) {
  std::int64_t n = 0;
  for (const Sample& x : samples) {
    if (x.At >= bound) break;
    if (x.At >= from && ++n >= static_cast<std::int64_t>(kBlock)) return true;
  }
  return false;
}

// Whether b - a exceeds span, without overflow.
bool Wider(std::int64_t a, std::int64_t b, std::int64_t span) {
  // A subtraction that overflows counts as wider, so extreme timestamps never fit in one block.
  std::int64_t d;
  return __builtin_sub_overflow(b, a, &d) || d > span;
}

// One pass per maintain call. Sealed groups wait in staged_ between seal and flush. nextPayload_
// carries the guessed payload id from one staged publication to the next within a batch.
class maintenancePass {
 public:
  maintenancePass(State& s, const Context& ctx, std::int64_t cutoff) : s_(s), ctx_(ctx), cutoff_(cutoff) {}

  Error expiryDue();
  Error readyToSeal();
  const Maintained& counts() const { return counts_; }

 private:
  Result<std::vector<std::int64_t>> readSeriesIDs(sq::Reader& r, std::string_view query,
                                                  std::initializer_list<sq::Arg> args);
  Error seal(std::int64_t id);
  Result<packingCandidate> readCandidate(std::int64_t id);
  Error clearReady(const packingCandidate& c);
  Result<blockGroup> encodeCandidate(const packingCandidate& c);
  void prepare(stagedPublication& p);
  Error prepareMerge(sq::Reader& r, stagedPublication& p);
  Error stage(stagedPublication p);
  Error flush();
  Error publishBatch(Maintained& done, std::vector<suspendedPublication>& suspended);
  Error publishIsolated(sq::Writer& w, stagedPublication& p, Maintained& done,
                        std::vector<suspendedPublication>& suspended);
  Error publishTx(sq::Writer& w, stagedPublication& p);
  Error rebaseHead(sq::Writer& w, stagedPublication& p, std::int64_t max_seen);
  Error storePayloads(sq::Writer& w, stagedPublication& p, std::int64_t& first);
  Error isolate(std::int64_t id, std::string_view phase, const Error& err);

  State& s_;
  const Context& ctx_;
  // Samples before this time are left out of sealing, readiness and the rebase conflict test.
  // Retention expires by the same value.
  const std::int64_t cutoff_;
  std::vector<stagedPublication> staged_;
  // Sum of the weights of the publications now in staged_. It is reset to zero on every flush.
  std::int64_t stagedBytes_ = 0;
  Maintained counts_;
  std::optional<std::int64_t> nextPayload_;  // the payload id the next staged publication is likely to get
};

Result<std::vector<std::int64_t>> maintenancePass::readSeriesIDs(sq::Reader& r, std::string_view query,
                                                                 std::initializer_list<sq::Arg> args) {
  // The rows are read in the caller's snapshot. readIntegers turns the single column into ids and
  // wraps read and iteration errors separately.
  auto rows = r.QueryContext(ctx_, query, args);
  if (!rows) return Fail(Errorf("find due series: %w", rows.error()));
  return readIntegers(*rows, "read due series: %w", "iterate due series: %w");
}

// Reads the due list in one snapshot, most overdue first and capped at MaintenanceSeries. Each
// series is then expired in its own call. A corrupt or over-limit series is suspended and skipped;
// any other error ends the pass.
Error maintenancePass::expiryDue() {
  std::vector<std::int64_t> ids;
  Error err = s_.snapshot(ctx_, [&](sq::Reader& r) -> Error {
    auto list = readSeriesIDs(r,
                              "select series_id from series_state where next_gc_ts is not null and failed_at is null "
                              "and next_gc_ts < ? order by next_gc_ts, series_id limit ?",
                              {cutoff_, s_.opts.MaintenanceSeries});
    if (!list) return list.error();
    ids = std::move(*list);
    return {};
  });
  if (err) return err;
  for (std::int64_t id : ids) {
    auto expired = expireSeries(s_, ctx_, id, cutoff_);
    if (!expired) {
      if (Error e = isolate(id, "retention", expired.error())) return e;
      continue;
    }
    // Each expiry adds to both the pass's counts and the store-wide atomic counters.
    counts_.expired += expired->samples;
    s_.expired.fetch_add(static_cast<std::uint64_t>(expired->samples), std::memory_order_relaxed);
    if (expired->reclaimed) {
      counts_.reclaimed++;
      s_.reclaimed.fetch_add(1, std::memory_order_relaxed);
    }
  }
  return {};
}

Error maintenancePass::readyToSeal() {
  // The last series id handed to sealing by the previous pass. Each pass resumes just after it, so
  // the ready series take turns across passes.
  const std::int64_t c = s_.readyCursor.load(std::memory_order_acquire);
  const std::int64_t m = s_.opts.MaintenanceSeries;
  std::vector<std::int64_t> ids;
  Error err = s_.snapshot(ctx_, [&](sq::Reader& r) -> Error {
    auto after = readSeriesIDs(r,
                               "select series_id from series_state where ready = 1 and failed_at is null "
                               "and series_id > ? order by series_id limit ?",
                               {c, m});
    if (!after) return after.error();
    ids = std::move(*after);
    // When fewer than m ids follow the cursor, the list wraps to the lowest ids, up to and
    // including the cursor. Example: m=4, cursor 10, ready ids 3, 7, 12 gives [12, 3, 7] and
    // stores 7 as the cursor. With cursor 0 the first query already starts from the lowest id.
    if (static_cast<std::int64_t>(ids.size()) < m && c > 0) {
      auto before = readSeriesIDs(r,
                                  "select series_id from series_state where ready = 1 and failed_at is null "
                                  "and series_id <= ? order by series_id limit ?",
                                  {c, m - static_cast<std::int64_t>(ids.size())});
      if (!before) return before.error();
      ids.insert(ids.end(), before->begin(), before->end());
    }
    return {};
  });
  if (err) return err;
  // The cursor is stored before sealing starts, so the next pass moves on even if this one stops
  // partway through the list.
  if (!ids.empty()) s_.readyCursor.store(ids.back(), std::memory_order_release);
  for (std::int64_t id : ids)
    if (Error e = seal(id)) return e;
  // Publishes whatever is still staged below the batch limits.
  return flush();
}

// Reads the series state and the decoded head in one snapshot. The points to seal are then picked
// outside it.
Result<packingCandidate> maintenancePass::readCandidate(std::int64_t id) {
  packingCandidate c;
  c.seriesID = id;
  Error err = s_.snapshot(ctx_, [&](sq::Reader& r) -> Error {
    std::int64_t scale = 0;
    if (Error e = sq::QueryRowByKey(ctx_, r,
                                    "select s.kind, st.version, st.max_seen_ts, st.model_scale from series s "
                                    "join series_state st on st.series_id=s.id where s.id=?",
                                    {id})
                      .Scan(c.kind, c.version, c.maxSeen, scale))
      return Errorf("read packing state: %w", e);
    // A hint outside -2..15 can only come from a damaged row, so it suspends the series.
    if (scale < -2 || scale > 15) return Corrupt("stored model hint");
    c.modelScale = static_cast<int>(scale);
    c.sealBound = detail::SubSaturating(c.maxSeen, s_.latenessMs());
    auto head = fetchHead(ctx_, r, id, cutoff_, c.sealBound);
    if (!head) return head.error();
    auto samples = decodeSelectedHead(ctx_, *s_.decoder, *head);
    if (!samples) return samples.error();
    c.head = std::move(*samples);
    return {};
  });
  if (err) return Fail(err);
  // Assumes the head is in time order. Samples before the cutoff are skipped; the loop stops at
  // the first sample at or past sealBound, or when kMaxCandidate points are taken.
  for (const Sample& x : c.head) {
    if (x.At < cutoff_) continue;
    if (x.At >= c.sealBound || c.points.size() == kMaxCandidate) break;
    c.points.push_back(x);
  }
  // Keeps only whole blocks. Example: 500 points become 480; 239 become 0, which seal answers with
  // clearReady.
  c.points.resize(c.points.size() / kBlock * kBlock);
  return c;
}

// Clears ready only if the version is the one read. If ingest wrote to the series since then, the
// update matches no row and the series stays ready.
Error maintenancePass::clearReady(const packingCandidate& c) {
  Error err = s_.file().UpdatePrepared(ctx_, [&](sq::Writer& w) -> Error {
    auto done = w.ExecContext(ctx_, "update series_state set ready=0 where series_id=? and version=?",
                              {c.seriesID, c.version});
    return done ? Error() : done.error();
  });
  if (err) return Errorf("defer packing until more input: %w", err);
  return {};
}

// Cuts the points greedily into blocks, each bounded by sample count, MaxBlockSpan, the clock
// budget and the directory budget. The caller ensures there are at least kBlock points, so front()
// and back() exist.
Result<blockGroup> maintenancePass::encodeCandidate(const packingCandidate& c) {
  const std::span<const Sample> points(c.points);
  const std::int64_t span = detail::WholeMs(s_.opts.MaxBlockSpan);
  blockGroup g;
  g.modelScale = c.modelScale;
  g.seriesID = c.seriesID;
  g.start = points.front().At;
  g.end = points.back().At;
  std::size_t clock_budget = 6, directory_budget = 0;
  std::string entry;
  for (std::size_t a = 0; a < points.size() && g.blocks.size() < kMaxGroupBlocks;) {
    if (ctx_.Done()) return Fail(ctx_.Err());
    // Starts from a full block and drops trailing samples until the block's span fits. At least
    // one sample is always kept, so a advances. Example: one sample per 1,000 ms with a 60,000 ms
    // span leaves 61 samples (0 to 60,000).
    std::size_t i = std::min(a + kBlock, points.size());
    while (i > a + 1 && Wider(points[a].At, points[i - 1].At, span)) --i;
    const std::span<const Sample> samples = points.subspan(a, i - a);
    storedBlock b;
    b.clock = encodeClockValues(samples);
    // The first block is always accepted. Later blocks that would exceed the clock budget end the
    // group; the finished clock body is still checked at the end.
    if (!g.blocks.empty() && clock_budget + b.clock.size() + 32 > kClockBudget) break;
    auto values = encodeValues(samples, g.modelScale, s_.codecs());
    if (!values) return Fail(Errorf("encode sealed block: %w", values.error()));
    // The scale returned for one block becomes the starting scale for the next block and the
    // group's final scale.
    g.modelScale = values->modelScale;
    b.summary = exactSummarize(samples, c.kind);
    b.head = {samples.front().At, samples.back().At, static_cast<int>(samples.size()), samples.front().Value};
    // Only a non-empty body gets the 4-byte checksum appended, so bodyBytes counts the checksum.
    if (!values->body.empty()) {
      b.body = std::move(values->body);
      appendLE32(b.body, valueChecksum(b.body, b));
    }
    b.bodyBytes = static_cast<int>(b.body.size());
    const std::size_t at = g.blocks.size();
    // A body longer than kMaxInlineBody is stored as a separate payload. Its bit, at the block's
    // position, is set in allocation.
    const bool external = b.body.size() > kMaxInlineBody;
    g.blocks.push_back(std::move(b));
    if (external) g.allocation |= std::uint32_t{1} << at;
    entry.clear();
    g.appendBlock(entry, at);
    // The block is pushed before appendBlock reads it. If its entry overflows the directory
    // budget, the block and its allocation bit are undone. The first block is always kept.
    if (at > 0 && directory_budget + entry.size() + 9 > kDirectoryBudget) {
      g.blocks.pop_back();
      g.allocation &= ~(std::uint32_t{1} << at);
      break;
    }
    // Both budgets grow only once a block has been accepted.
    clock_budget += g.blocks.back().clock.size() + 32;
    directory_budget += entry.size() + 9;
    a = i;
  }
  const std::size_t n = g.blocks.size();
  // One live bit per block, e.g. 3 blocks give 0b111. A full group uses all ones, because the
  // 7,680 / 240 = 32 slots would make a shift by n out of range for a 32-bit value.
  g.live = n == kMaxGroupBlocks ? ~std::uint32_t{0} : (std::uint32_t{1} << n) - 1;
  // The loop may stop before using every point, so the end comes from the last accepted block
  // rather than the last point.
  g.end = g.blocks.back().head.End;
  g.clockBody = encodeClockGroup(g);
  if (g.clockBody.size() > kMaxClockBody) return Fail(Limit("clock group size"));
  return g;
}

// The group of prev's live blocks and then cur's, or none when they stay
// apart.
Result<std::optional<blockGroup>> absorb(const blockGroup& cur, const blockGroup& prev) {
  // The earlier group must end strictly before the new one starts. Anything else means the stored
  // groups are damaged.
  if (prev.end >= cur.start) return Fail(Corrupt("overlapping groups during merge"));
  const std::size_t live = static_cast<std::size_t>(std::popcount(prev.live));
  const std::size_t n = cur.blocks.size();
  // Merges only when the earlier group has no more live blocks than the new one and the total fits
  // the slots. Example: 5 live behind 3 new stays apart. A failed size check declines the merge;
  // it is not an error.
  if (live > n || live + n > kMaxGroupBlocks) return std::optional<blockGroup>();
  blockGroup m;
  m.modelScale = cur.modelScale;
  m.seriesID = cur.seriesID;
  m.end = cur.end;
  m.blocks.reserve(live + n);
  for (std::size_t i = 0; i < prev.blocks.size(); ++i)
    if (prev.isLive(i)) m.blocks.push_back(prev.blocks[i]);
  for (const storedBlock& b : cur.blocks) m.blocks.push_back(b);
  m.start = m.blocks.front().head.Start;
  const std::size_t total = m.blocks.size();
  m.live = total == kMaxGroupBlocks ? ~std::uint32_t{0} : (std::uint32_t{1} << total) - 1;
  // Dropping dead blocks shifts block positions, so allocation is rebuilt from each body's size
  // rather than copied.
  for (std::size_t i = 0; i < total; ++i)
    if (m.blocks[i].bodyBytes > static_cast<int>(kMaxInlineBody)) m.allocation |= std::uint32_t{1} << i;
  m.clockBody = encodeClockGroup(m);
  if (m.clockBody.size() > kMaxClockBody) return std::optional<blockGroup>();
  std::string entries;
  for (std::size_t i = 0; i < total; ++i) m.appendBlock(entries, i);
  // Exceeding the clock or directory limit here just leaves the groups apart.
  if (entries.size() > kDirectoryBudget) return std::optional<blockGroup>();
  return std::optional<blockGroup>(std::move(m));
}

Error maintenancePass::prepareMerge(sq::Reader& r, stagedPublication& p) {
  // The store's next payload id is read once and then reused for every publication prepared until
  // a flush sets or resets it.
  if (!nextPayload_) {
    std::int64_t next = 0;
    if (Error e = sq::QueryRowByKey(ctx_, r, "select next_payload_id from store_state where id=1").Scan(next))
      return Errorf("read payload allocation: %w", e);
    nextPayload_ = next;
  }
  // Each search goes below the last absorbed row's own start: retention
  // keeps a row's start when it clears the row's leading blocks, so a merged
  // group that begins at its first live block can start after that row.
  std::int64_t below = p.group.start;
  // Walks back one stored group at a time. It stops when there is none, when absorb declines, or
  // when the group is full. Each absorbed row is recorded for deletion at publish time.
  while (p.group.blocks.size() < kMaxGroupBlocks) {
    auto row = precedingGroup(ctx_, r, p.group.seriesID, below);
    if (!row) return row.error();
    if (!*row) break;
    auto prev = openGroup(ctx_, r, p.group.seriesID, **row, *s_.metadata);
    if (!prev) return prev.error();
    auto merged = absorb(p.group, *prev);
    if (!merged) return merged.error();
    if (!*merged) break;
    below = (*row)->start;
    p.absorbed.push_back({(*row)->start, (*row)->clockID});
    p.group = std::move(**merged);
  }
  return {};
}

// Everything of a publication that needs no writer: the merge with the
// groups before it, the directory's entries (with the payload ids it will
// most likely get), the clock's digest and the head that remains.
void maintenancePass::prepare(stagedPublication& p) {
  const packingCandidate& c = p.candidate;
  // A failure to work out the remaining head is kept in headFailed rather than ending the
  // preparation. publishTx acts on it only when the version is unchanged; otherwise rebaseHead
  // recomputes the head.
  auto remaining = removeSealed(c.head, c.points);
  if (remaining) {
    p.remaining = std::move(*remaining);
    p.staysReady = ReadyBefore(p.remaining, cutoff_, c.sealBound);
    auto tail = encodeHeadAfter(ctx_, *s_.encoder, c.seriesID, {}, p.remaining, kHardHeadBounds);
    if (tail) p.tail = std::move(*tail);
    else p.headFailed = tail.error();
  } else {
    p.headFailed = remaining.error();
  }

  // The merge runs in its own read snapshot. Its error becomes the publication's outcome, which
  // publishTx returns after checking the version.
  p.failed = s_.snapshot(ctx_, [&](sq::Reader& r) { return prepareMerge(r, p); });
  if (p.failed) return;
  // Guesses payload ids from nextPayload_ and advances the guess for the next staged publication.
  // Example: next 100 with two new external blocks gives ids 100 and 101, and the next guess is
  // 102.
  std::int64_t id = *nextPayload_;
  p.guessedPayload = id;
  for (std::size_t i = 0; i < p.group.blocks.size(); ++i)
    if (p.group.isExternal(i) && p.group.blocks[i].payload == 0) {
      p.group.blocks[i].payload = id++;
      p.newPayloads++;
    }
  nextPayload_ = id;
  // The entries are built with the guessed ids. The publication's own sealed blocks, which are the
  // last sealedBlocks blocks, then go back to id 0 so that storePayloads allocates their ids
  // inside the writer.
  auto entries = directoryEntries(p.group, *s_.metadata);
  for (std::size_t i = p.group.blocks.size() - static_cast<std::size_t>(p.sealedBlocks); i < p.group.blocks.size(); ++i)
    if (p.group.isExternal(i)) p.group.blocks[i].payload = 0;
  if (!entries) {
    p.failed = entries.error();
    return;
  }
  p.entries = std::move(*entries);
  // The digest is passed to acquireClock together with the clock body.
  p.digest = internal::digest::Sum(p.group.clockBody);
}

// Reads, encodes and prepares one series outside any writer, then stages it for a batched
// publication. A corrupt or over-limit error suspends just this series.
Error maintenancePass::seal(std::int64_t id) {
  auto c = readCandidate(id);
  if (!c) return isolate(id, "read head", c.error());
  // With less than one block to seal, the series is marked not ready instead of being suspended.
  if (c->points.size() < kBlock) return clearReady(*c);
  auto group = encodeCandidate(*c);
  if (!group) return isolate(id, "encode block", group.error());
  stagedPublication p;
  std::size_t sealed = 0;
  // encodeCandidate may stop before using every point, because of its budgets or the slot count.
  // The points are therefore trimmed to exactly what the blocks hold, so that removeSealed and
  // rebaseHead treat only sealed samples as sealed.
  for (const storedBlock& b : group->blocks) sealed += static_cast<std::size_t>(b.head.Count);
  c->points.resize(sealed);
  p.weight = 16 * static_cast<std::int64_t>(sealed) + static_cast<std::int64_t>(group->clockBody.size());
  for (const storedBlock& b : group->blocks)
    p.weight += static_cast<std::int64_t>(b.clock.size() + b.body.size());
  p.sealedBlocks = static_cast<std::int64_t>(group->blocks.size());
  p.candidate = std::move(*c);
  p.group = std::move(*group);
  prepare(p);
  // prepare records its errors instead of returning them, so a cancellation is checked here before
  // staging.
  if (ctx_.Done()) return ctx_.Err();
  return stage(std::move(p));
}

Error maintenancePass::stage(stagedPublication p) {
  // Flushes first if the batch is full or the new weight would pass the byte limit. Because
  // staged_ must be non-empty, a single publication heavier than kBatchBytes is still staged,
  // alone. Example: seven staged at 900 KiB plus a new 200 KiB flushes the seven first.
  if (!staged_.empty() && (staged_.size() == kBatchPublications || stagedBytes_ + p.weight > kBatchBytes))
    if (Error err = flush()) return err;
  stagedBytes_ += p.weight;
  staged_.push_back(std::move(p));
  if (staged_.size() == kBatchPublications || stagedBytes_ >= kBatchBytes) return flush();
  return {};
}

Error maintenancePass::flush() {
  // A flush always empties the batch. On error, nextPayload_ is dropped so the next preparation
  // reads the id again from the store.
  if (staged_.empty()) return {};
  Maintained done;
  std::vector<suspendedPublication> suspended;
  // The hook, when one is set, sees the number of publications about to be written.
  if (s_.beforePublishing) s_.beforePublishing(staged_.size());
  Error err = publishBatch(done, suspended);
  staged_.clear();
  stagedBytes_ = 0;
  if (err) {
    nextPayload_.reset();
    return err;
  }
  // Counts and logs are taken only from a batch that committed.
  counts_.sealed += done.sealed;
  counts_.conflicts += done.conflicts;
  counts_.suspended += done.suspended;
  s_.sealed.fetch_add(static_cast<std::uint64_t>(done.sealed), std::memory_order_relaxed);
  s_.quarantined.fetch_add(done.suspended, std::memory_order_relaxed);
  for (const suspendedPublication& sp : suspended)
    s_.log().Warn("series suspended", LogAttr("series_id", sp.seriesID), LogAttr("phase", "publish block"),
                  LogAttr("reason", sp.reason));
  return {};
}

// Writes the whole batch in one write transaction, each publication in a savepoint. It then reads
// the committed next_payload_id as the starting guess for the next batch.
Error maintenancePass::publishBatch(Maintained& done, std::vector<suspendedPublication>& suspended) {
  std::int64_t next = 0;
  Error err = s_.file().UpdatePrepared(ctx_, [&](sq::Writer& w) -> Error {
    // Cleared at the start of the closure, so they hold only what its last run recorded.
    done = {};
    suspended.clear();
    for (stagedPublication& p : staged_)
      if (Error e = publishIsolated(w, p, done, suspended)) return e;
    if (Error e = sq::QueryRowByKey(ctx_, w, "select next_payload_id from store_state where id=1").Scan(next))
      return Errorf("read payload allocation: %w", e);
    return {};
  });
  if (err) return err;
  nextPayload_ = next;
  return {};
}

// A failure rolls back only this publication's savepoint. A state change counts as a conflict, and
// the series stays as it is for a later pass. A corrupt error suspends the series within the same
// transaction. Any other error, resource limits included, ends the batch.
Error maintenancePass::publishIsolated(sq::Writer& w, stagedPublication& p, Maintained& done,
                                       std::vector<suspendedPublication>& suspended) {
  if (auto r = w.ExecContext(ctx_, "savepoint maintenance_series"); !r)
    return Errorf("start series publication: %w", r.error());
  Error err = publishTx(w, p);
  if (!err) {
    if (auto r = w.ExecContext(ctx_, "release maintenance_series"); !r)
      return Errorf("finish series publication: %w", r.error());
    done.sealed += p.sealedBlocks;
    return {};
  }
  auto back = w.ExecContext(ctx_, "rollback to maintenance_series");
  auto release = w.ExecContext(ctx_, "release maintenance_series");
  if (!back || !release)
    return Join({err, back ? Error() : back.error(), release ? Error() : release.error()});
  if (Is(err, errMetricsStateChanged)) {
    done.conflicts++;
    return {};
  }
  if (!Is(err, errMetricsCorrupt)) return err;
  const std::string reason = maintenanceFailureReason("publish block", err);
  auto r = w.ExecContext(ctx_,
                         "update series_state set failed_at=?,failure_reason=? where series_id=? and failed_at is null",
                         {s_.nowMs(), std::string_view(reason), p.candidate.seriesID});
  if (!r) return Errorf("suspend failed publication: %w", r.error());
  // The failed_at guard leaves a series that is already suspended uncounted.
  if (r->rows_affected > 0) {
    done.suspended++;
    suspended.push_back({p.candidate.seriesID, reason});
  }
  return {};
}

// Reserves the range [first, first + n) in the store and writes a payload row for each own
// external block, numbered in block order. Example: counter 100 with two blocks gives ids 100 and
// 101 and a counter of 102. When nothing is new, first stays 0.
Error maintenancePass::storePayloads(sq::Writer& w, stagedPublication& p, std::int64_t& first) {
  if (p.newPayloads == 0) return {};
  if (Error e = sq::QueryRowByKey(ctx_, w, "select next_payload_id from store_state where id=1").Scan(first))
    return Errorf("read payload allocation: %w", e);
  std::int64_t past = 0;
  if (__builtin_add_overflow(first, p.newPayloads, &past)) return Limit("payload identifiers exhausted");
  auto reserved = w.ExecContext(ctx_, "update store_state set next_payload_id=? where id=1", {past});
  if (!reserved) return Errorf("reserve payload identifiers: %w", reserved.error());
  std::int64_t id = first;
  for (std::size_t i = 0; i < p.group.blocks.size(); ++i) {
    storedBlock& b = p.group.blocks[i];
    if (!p.group.isExternal(i) || b.payload != 0) continue;
    b.payload = id++;
    auto written = w.ExecContext(ctx_, "insert into payloads values(?,?)", {b.payload, sq::Blob{b.body}});
    if (!written) return Errorf("write sealed payload: %w", written.error());
  }
  return {};
}

// The head that remains after sealing, made again from the head as it is
// now: ingest wrote to the series since the candidate was read. The group
// still holds when every sealed sample is there unchanged and no other
// sample came inside the sealed span or before it (down to the cutoff);
// anything else is a conflict.
Error maintenancePass::rebaseHead(sq::Writer& w, stagedPublication& p, std::int64_t max_seen) {
  const packingCandidate& c = p.candidate;
  auto head = mutablePoints(ctx_, *s_.decoder, w, c.seriesID);
  if (!head) return head.error();
  // Rebuilds from the head as currently written, inside the writer, instead of reusing the head
  // read earlier.
  auto remaining = removeSealed(*head, c.points);
  if (!remaining) return remaining.error();
  const std::int64_t sealed_end = c.points.back().At;
  // Any remaining sample at or before the sealed end, and not before the cutoff, was not in the
  // candidate. That means ingest wrote inside the sealed span.
  for (const Sample& x : *remaining) {
    if (x.At > sealed_end) break;
    if (x.At >= cutoff_) return errMetricsStateChanged;
  }
  p.remaining = std::move(*remaining);
  // Readiness is judged against the current max_seen, because the stored one may have grown since
  // the read.
  p.staysReady = ReadyBefore(p.remaining, cutoff_, detail::SubSaturating(max_seen, s_.latenessMs()));
  auto tail = encodeHeadAfter(ctx_, *s_.encoder, c.seriesID, {}, p.remaining, kHardHeadBounds);
  if (!tail) return tail.error();
  p.tail = std::move(*tail);
  return {};
}

// Checks the version, settles the remaining head, then writes in order: clock, payloads,
// directory, deletion of the absorbed rows, the new group row, the head, and the state row. Any
// error rolls the whole publication back through its savepoint.
Error maintenancePass::publishTx(sq::Writer& w, stagedPublication& p) {
  const std::int64_t id = p.candidate.seriesID;
  std::int64_t version = 0, max_seen = 0;
  if (Error e = sq::QueryRowByKey(ctx_, w, "select version, max_seen_ts from series_state where series_id=?", {id})
                    .Scan(version, max_seen))
    return Errorf("check packing version: %w", e);
  // A version at its maximum cannot be bumped. This returns a resource limit, which
  // publishIsolated passes up as a batch error.
  if (version == INT64_MAX) return Limit("series version exhausted");
  if (p.failed) return p.failed;
  // When ingest has changed the series, the remaining head is rebuilt. Otherwise the head prepared
  // outside the writer stands, and its failure now decides the outcome.
  if (version != p.candidate.version) {
    if (Error e = rebaseHead(w, p, max_seen)) return e;
  } else if (p.headFailed) {
    return p.headFailed;
  }

  auto clock = acquireClock(ctx_, w, p.group.clockBody, p.digest);
  if (!clock) return clock.error();
  p.group.clockID = *clock;
  std::int64_t first = 0;
  if (Error e = storePayloads(w, p, first)) return e;
  std::string entries;
  if (p.newPayloads > 0 && first != p.guessedPayload) {
    // Another publication of the batch did not take the ids this one was
    // prepared with.
    auto again = directoryEntries(p.group, *s_.metadata);
    if (!again) return again.error();
    entries = std::move(*again);
  } else {
    entries = std::move(p.entries);
  }
  auto directory = assembleDirectory(p.group, entries);
  if (!directory) return directory.error();
  // Each absorbed row must still exist under its start. A delete that affects any number of rows
  // other than one is reported as a state change.
  for (const absorbedGroup& a : p.absorbed) {
    auto retired = w.ExecContext(ctx_, "delete from groups where series_id=? and start_ts=?", {id, a.start});
    if (!retired) return Errorf("retire merged directory: %w", retired.error());
    if (retired->rows_affected != 1) return errMetricsStateChanged;
    if (Error e = releaseClock(ctx_, w, a.clockID)) return e;
  }
  auto published = w.ExecContext(ctx_, "insert into groups values(?,?,?,?,?)",
                                 {id, p.group.start, p.group.end, sq::Blob{*directory}, p.group.clockID});
  if (!published) return Errorf("publish group directory: %w", published.error());

  if (Error e = storeHead(ctx_, w, id, p.tail, p.remaining)) return e;
  // sealed_before moves to just past the group's end. The version bump makes any candidate read
  // earlier see a change, and the model scale is kept for the next encoding.
  auto advanced = w.ExecContext(ctx_,
                                "update series_state set sealed_before=?, version=version+1, ready=?, model_scale=? "
                                "where series_id=?",
                                {p.group.end + 1, p.staysReady, p.group.modelScale, id});
  if (!advanced) return Errorf("advance sealed frontier: %w", advanced.error());
  return refreshDue(s_, ctx_, w, id);
}

Error maintenancePass::isolate(std::int64_t id, std::string_view phase, const Error& err) {
  // A cancellation is checked first, so it is never recorded as a damaged series.
  if (ctx_.Done()) return ctx_.Err();
  if (!Is(err, errMetricsCorrupt) && !Is(err, errMetricsResourceLimit)) return err;
  const std::string reason = maintenanceFailureReason(phase, err);
  std::int64_t changed = 0;
  Error failed = s_.file().UpdatePrepared(ctx_, [&](sq::Writer& w) -> Error {
    auto r = w.ExecContext(ctx_,
                           "update series_state set failed_at=?,failure_reason=? where series_id=? and failed_at is null",
                           {s_.nowMs(), std::string_view(reason), id});
    if (!r) return r.error();
    changed = r->rows_affected;
    return {};
  });
  // The suspension runs in its own write transaction. If it fails, both the original error and the
  // write error are returned.
  if (failed) return Join({err, Errorf("suspend series maintenance: %w", failed)});
  if (changed > 0) {
    s_.quarantined.fetch_add(1, std::memory_order_relaxed);
    s_.log().Warn("series suspended", LogAttr("series_id", id), LogAttr("phase", phase), LogAttr("reason", reason));
    counts_.suspended++;
  }
  return {};
}

// Holds the life call, the maintenance gate token and a memory reservation for the whole pass. The
// cutoff is fixed once from the current time. Sealing runs only if expiry succeeded, and the
// counts are copied out even on error.
Error maintain(State& s, const Context& ctx, Maintained& counts) {
  counts = {};
  detail::Call call(*s.life);
  if (Error err = call.Enter(ctx)) return err;
  auto token = s.maintenanceGate.Take(ctx);
  if (!token) return token.error();
  auto memory = s.reserve(call, ctx, [&] { return maintenanceReservation(s.opts); });
  if (!memory) return memory.error();
  maintenancePass pass(s, ctx, s.cutoff(s.nowMs()));
  Error err = pass.expiryDue();
  if (!err) err = pass.readyToSeal();
  counts = pass.counts();
  return err;
}

Error LoggedPass(State& s, const Context& ctx) {
  // Times the pass and logs its counts at debug level; the error is returned unchanged.
  const auto start = std::chrono::steady_clock::now();
  Maintained counts;
  Error err = maintain(s, ctx, counts);
  const Logger& log = s.log();
  if (log.Enabled(LogLevel::Debug))
    log.Log(ctx, LogLevel::Debug, "maintenance finished",
            LogAttr("duration", LogValue(std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - start))),
            LogAttr("sealed_blocks", counts.sealed), LogAttr("expired_samples", counts.expired),
            LogAttr("conflicts", counts.conflicts), LogAttr("quarantined_series", counts.suspended),
            LogAttr("reclaimed_series", counts.reclaimed), LogAttr("failed", static_cast<bool>(err)));
  return err;
}

}  // namespace

std::string maintenanceFailureReason(std::string_view phase, const Error& err) {
  std::string reason = Sprintf("%s: %v", phase, err);
  if (reason.size() <= kMaxReason) return reason;
  const std::string_view cut = std::string_view(reason).substr(0, kMaxReason);
  std::string out;
  out.reserve(kMaxReason);
  // Keeps each character that decodes and drops every byte that decodes as a one-byte error. This
  // removes a character cut at the end of the 1,024-byte cut.
  for (std::size_t i = 0; i < cut.size();) {
    const DecodedRune r = DecodeRune(cut.substr(i));
    if (!(r.rune == kRuneError && r.size == 1)) out.append(cut.substr(i, static_cast<std::size_t>(r.size)));
    i += static_cast<std::size_t>(r.size);
  }
  return out;
}

// Runs one pass directly, without the debug log that the scheduled job writes.
Error Store::Maintain(const Context& ctx, Maintained& counts) { return maintain(*state_, ctx, counts); }

namespace detail {

void scheduleMaintenance(const std::shared_ptr<State>& state) {
  // The job holds only a weak pointer, so it does not keep State alive. Once State is gone, each
  // run does nothing and reports no error.
  std::weak_ptr<State> weak = state;
  state->life->runtime().EveryEngine("metrics", "metrics maintenance", state->opts.MaintenanceInterval,
                                     [weak](const Context& ctx) -> Error {
                                       auto s = weak.lock();
                                       return s ? LoggedPass(*s, ctx) : Error();
                                     });
}

}  // namespace detail
}  // namespace quernhold::metrics

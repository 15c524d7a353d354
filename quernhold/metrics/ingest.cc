// Ingest: batches checked and folded per series before anything is written,
// then one write transaction that resolves (or registers) each series in
// canonical order and rewrites its head: the head's full chunks that end
// before the new samples are copied as bytes, only the rest is decoded,
// merged with the new samples and encoded again.
#include "quernhold/metrics/ingest.h"

#include <algorithm>

#include "quernhold/base/format.h"
#include "quernhold/internal/sqlite/row.h"
#include "quernhold/metrics/errors.h"
#include "quernhold/metrics/metrics_store.h"
#include "quernhold/metrics/state.h"

namespace quernhold::metrics {
namespace {

using detail::State;

// Ready counts up to this many samples in the window and stops there; reaching it is what marks a
// series ready.
constexpr std::int64_t kReadyCount = 240;

// Each helper wraps its sentinel with %w so callers can match the error kind.
Error Invalid(std::string_view detail) { return Errorf("%w: %s", errInvalidMetricsRequest, detail); }
Error Corrupt(std::string_view detail) { return Errorf("%w: %s", errMetricsCorrupt, detail); }
Error Limit(std::string_view detail) { return Errorf("%w: %s", errMetricsResourceLimit, detail); }

// The number of samples in [cutoff, limit), up to kReadyCount: kept chunks
// lying wholly inside or outside count without decoding.
Result<bool> Ready(const Context& ctx, codec::Codec& decoder, std::span<const headChunk> kept,
                   std::span<const Sample> rest, std::int64_t cutoff, std::int64_t limit) {
  // Kept chunks are judged by their headers. Chunks wholly outside the window are skipped, chunks
  // wholly inside are counted by Count, and only a chunk that straddles cutoff or limit is decoded
  // and counted sample by sample. Both loops stop once n reaches kReadyCount.
  std::int64_t n = 0;
  for (std::size_t i = 0; i < kept.size() && n < kReadyCount; ++i) {
    const codec::Head& h = kept[i].header;
    if (h.End < cutoff || h.Start >= limit) continue;
    // End is inclusive, so a chunk is wholly inside when Start >= cutoff and End < limit.
    if (h.Start >= cutoff && h.End < limit) {
      n += h.Count;
      continue;
    }
    auto samples = decodeChunks(ctx, decoder, kept.subspan(i, 1), INT64_MIN, INT64_MAX);
    if (!samples) return Fail(samples.error());
    for (const Sample& x : *samples) n += (x.At >= cutoff && x.At < limit);
  }
  // The merged samples are counted one by one.
  for (std::size_t i = 0; i < rest.size() && n < kReadyCount; ++i) n += (rest[i].At >= cutoff && rest[i].At < limit);
  return n >= kReadyCount;
}

// The ingest state of a series, its stored head checked against the format.
Result<ingestState> loadIngestState(const Context& ctx, sq::Writer& w, std::int64_t id) {
  // Reads the row inside the write transaction. The tail comes back only when it is within
  // kHardHeadBytes, while its length is always reported.
  ingestState st;
  std::int64_t ready = 0, count = 0, length = 0;
  std::optional<std::int64_t> start, end;
  std::optional<std::string> tail;
  Error err = sq::QueryRowByKey(ctx, w,
                                "\n\tselect sealed_before, version, max_seen_ts, ready, next_gc_ts, failed_at, "
                                "failure_reason,\n\t       head_count, head_start, head_end, coalesce(length(tail), "
                                "0),\n\t       case when length(tail) <= ? then tail end\n\tfrom series_state\n\twhere "
                                "series_id = ?",
                                {kHardHeadBytes, id})
                  .Scan(st.frontier, st.version, st.maxSeen, ready, st.nextGC, st.failedAt, st.failure, count,
                        start, end, length, tail);
  if (err) return Fail(Errorf("read ingest state: %w", err));
  st.ready = ready != 0;
  st.head.seriesID = id;
  st.head.count = count;
  // A failed series skips the head checks; accepts refuses it before its head is parsed.
  if (!st.failedAt) {
    if (count == 0) {
      if (start || end || length != 0) return Fail(Corrupt("empty mutable head"));
    } else {
      if (!start || !end || *end < *start) return Fail(Corrupt("mutable endpoints"));
      if (count > kHardHeadSamples || length > kHardHeadBytes) return Fail(Limit("mutable head capacity"));
      if (!tail) return Fail(Corrupt("mutable body missing"));
    }
  }
  // An empty head keeps start and end at 0.
  st.head.start = start.value_or(0);
  st.head.end = end.value_or(0);
  if (tail) st.head.packed = std::make_shared<const std::string>(std::move(*tail));
  return st;
}

Error accepts(const ingestState& st, std::int64_t earliest) {
  // Checked in order: a suspended series, then a sample before the sealed frontier, then a version
  // that the update's version+1 would overflow.
  if (st.failedAt) return Errorf("%w: %s", errMaintenanceSuspended, st.failure.value_or(""));
  if (st.frontier && earliest < *st.frontier) return Errorf("%w: sealed frontier", errSampleExpired);
  if (st.version == INT64_MAX) return Limit("series version exhausted");
  return {};
}

// The four forms of the head update, by what changes besides the head.
const std::string& UpdateStatement(bool ready, bool gc) {
  // Every form bumps the version. Ready and next_gc_ts are written only when they change, and
  // their placeholders come before series_id, in the order writeHead fills its arguments.
  static const std::string base =
      "update series_state set tail=?, head_count=?, head_start=?, head_end=?, max_seen_ts=?, version=version+1";
  static const std::string forms[4] = {
      base + " where series_id=?",
      base + ", ready=? where series_id=?",
      base + ", next_gc_ts=? where series_id=?",
      base + ", ready=?, next_gc_ts=? where series_id=?",
  };
  // Ready adds 1 and next_gc_ts adds 2, so when both change the fourth form is picked.
  return forms[(ready ? 1 : 0) + (gc ? 2 : 0)];
}

// Merges a call's samples of one series into its head and stores it.
Error writeHead(State& s, const Context& ctx, sq::Writer& w, std::int64_t id, const preparedBatch& p,
                const ingestWindow& window) {
  auto st = loadIngestState(ctx, w, id);
  if (!st) return st.error();
  // The prepared samples are non-empty and in strictly increasing time, so front and back are the
  // earliest and the newest.
  const std::int64_t earliest = p.samples.front().At, newest = p.samples.back().At;
  if (Error err = accepts(*st, earliest)) return err;
  std::vector<headChunk> chunks;
  // A head with count 0 has no tail to parse.
  if (st->head.count > 0) {
    auto parsed = parseHead(st->head);
    if (!parsed) return parsed.error();
    chunks = std::move(*parsed);
  }

  // Limits bound growth only: a head stored under larger limits may keep
  // its size.
  const headBounds bounds{std::max(s.opts.MaxHeadSamples, st->head.count),
                          std::max<std::int64_t>(s.opts.MaxHeadBytes,
                                                 st->head.packed ? st->head.packed->size() : 0)};
  // Leading full chunks that end before the new samples stay as they are.
  std::size_t kept = 0;
  std::int64_t kept_count = 0;
  // Only a leading run is kept. It stops at the first chunk that is not full or that reaches the
  // earliest new sample, and every chunk after that point is decoded and merged, even a full one.
  while (kept < chunks.size() && chunks[kept].header.Count == codec::kMaxSamples &&
         chunks[kept].header.End < earliest) {
    kept_count += chunks[kept].header.Count;
    ++kept;
  }
  const std::span<const headChunk> keep(chunks.data(), kept);
  // The remaining chunks are decoded over the full range, giving every sample that the new samples
  // may replace or fall between.
  auto old = decodeChunks(ctx, *s.decoder, std::span(chunks).subspan(kept), INT64_MIN, INT64_MAX);
  if (!old) return old.error();
  // The kept chunks use part of the sample bound, so the merge gets only what remains of it.
  auto merged = mergeHead(*old, p.samples, bounds.samples - kept_count);
  if (!merged) return merged.error();
  // Encoding copies the kept chunks, appends the merged samples and checks the bytes against the
  // same bounds.
  auto tail = encodeHeadAfter(ctx, *s.encoder, id, keep, *merged, bounds);
  if (!tail) return tail.error();

  const std::int64_t max_seen = std::max(st->maxSeen, newest);
  // Readiness is judged over [cutoff, max_seen - lateness); the subtraction saturates, so it
  // cannot overflow near INT64_MIN.
  auto ready = Ready(ctx, *s.decoder, keep, *merged, window.cutoff, detail::SubSaturating(max_seen, s.latenessMs()));
  if (!ready) return ready.error();
  const bool ready_changed = *ready != st->ready;
  // next_gc_ts only moves earlier: it is written when it is unset or later than the earliest new
  // sample.
  const bool gc_changed = !st->nextGC || *st->nextGC > earliest;
  const std::int64_t count = kept_count + static_cast<std::int64_t>(merged->size());
  // The head starts at the first kept chunk if there is one, and otherwise at the first merged
  // sample. It ends at the last merged sample; merged is never empty because the batch is not.
  const std::int64_t start = kept > 0 ? chunks.front().header.Start : merged->front().At;

  // Five fixed arguments, up to two optional ones, then the id. Only the first n are passed, so
  // unused nullptr slots never reach the statement.
  sq::Arg args[8] = {sq::Blob{*tail}, count, start, merged->back().At, max_seen, nullptr, nullptr, nullptr};
  std::size_t n = 5;
  if (ready_changed) args[n++] = *ready;
  if (gc_changed) args[n++] = earliest;
  args[n++] = id;
  auto done = w.ExecContext(ctx, UpdateStatement(ready_changed, gc_changed), std::span<const sq::Arg>(args, n));
  if (!done) return Errorf("replace mutable ingest state: %w", done.error());
  return {};
}

}  // namespace

Error ingestInput::add(const Batch& b) {
  // Limits are checked on running totals, so they bound a whole call across its batches; the
  // sample count grows before the labels are checked.
  if (b.Samples.empty()) return Invalid("empty series batch");
  samples += static_cast<std::int64_t>(b.Samples.size());
  if (samples > maxSamples) return Limit("batch samples");
  auto kept = keptLabels(b.Series.Name, b.Series.Labels);
  if (!kept) return refusedSeries(b.Series.Name, b.Series.Labels, kept.error());
  auto set = canonicalLabels(*kept, true);
  if (!set) return refusedSeries(b.Series.Name, b.Series.Labels, set.error());
  std::string_view kind = b.Series.Kind;
  if (kind.empty()) kind = kGauge;
  if (kind != kGauge && kind != kCounter) return seriesError(set->labels, Invalid("series kind"));
  // A byte estimate: the canonical label text plus 16 bytes per sample.
  bytes += static_cast<std::int64_t>(set->text.size()) + 16 * static_cast<std::int64_t>(b.Samples.size());
  if (bytes > maxBytes) return Limit("batch bytes");

  // Batches are folded by canonical label text, so two batches of one series in a call become one
  // write, and their kinds must agree.
  auto it = pending.find(set->text);
  if (it == pending.end()) {
    std::string text = set->text;
    it = pending.emplace(std::move(text), pendingSeries{{std::move(*set), Kind(kind), {}}, std::nullopt}).first;
  } else if (it->second.batch.kind != kind) {
    return seriesError(it->second.batch.set.labels, Invalid("conflicting kinds in batch"));
  }
  pendingSeries& p = it->second;
  std::vector<Sample>& list = p.batch.samples;
  // Space is reserved only while the samples stay in list form.
  if (!p.byTime) list.reserve(list.size() + b.Samples.size());
  for (const Sample& x : b.Samples) {
    Error err;
    // INT64_MAX is refused because parseHead rejects a chunk ending there. Times below the cutoff
    // are expired, and times past the limit are ahead.
    if (x.At == INT64_MAX) err = Invalid("MaxInt64 is reserved for the exclusive range bound");
    else if (x.At < window.cutoff) err = Errorf("%w: retention cutoff", errSampleExpired);
    else if (x.At > window.limit) err = Errorf("%w: %d is past %d, the clock and its skew", errSampleAhead, x.At, window.limit);
    if (err) return seriesError(p.batch.set.labels, err);
    // Samples stay in a plain list while each time is greater than the last. The first
    // out-of-order or repeated time moves the list into the map, where a later sample of a time
    // replaces an earlier one. For example, 10, 20, 15 gives the map 10, 15, 20, and 20 followed
    // by 20 keeps the second.
    if (p.byTime) {
      (*p.byTime)[x.At] = x;
    } else if (list.empty() || x.At > list.back().At) {
      list.push_back(x);
    } else {
      p.byTime.emplace();
      for (const Sample& y : list) p.byTime->emplace(y.At, y);
      list.clear();
      (*p.byTime)[x.At] = x;
    }
  }
  return {};
}

std::vector<preparedBatch> ingestInput::prepared() {
  std::vector<preparedBatch> out;
  out.reserve(pending.size());
  for (auto& [text, p] : pending) {
    // A map is flattened in key order, so every prepared batch is in strictly increasing time.
    if (p.byTime) {
      p.batch.samples.reserve(p.byTime->size());
      for (const auto& [at, x] : *p.byTime) p.batch.samples.push_back(x);
    }
    out.push_back(std::move(p.batch));
  }
  // The pending series are moved out and cleared, so the input is spent after this call.
  pending.clear();
  return out;
}

Error ingest(State& s, const Context& ctx, std::span<const Batch> batches, bool counted,
             std::optional<ingestWindow> window) {
  detail::Call call(*s.life);
  // Admission comes first; an empty call returns only after it has its slot.
  auto slot = s.admit(call, ctx, s.ingestSlots);
  if (!slot) return slot.error();
  if (batches.empty()) return {};
  auto memory = s.reserve(call, ctx, [&] { return ingestReservation(batches, s.opts); });
  if (!memory) return memory.error();
  // Without a given window, the cutoff comes from the current time, and the limit is the current
  // time plus the clock skew, saturating.
  if (!window) {
    const std::int64_t now = s.nowMs();
    window = ingestWindow{s.cutoff(now), detail::AddSaturating(now, detail::WholeMs(s.opts.ClockSkew))};
  }
  ingestInput in;
  in.window = *window;
  in.maxSamples = s.opts.MaxBatchSamples;
  in.maxBytes = s.opts.MaxBatchBytes;
  // Every batch is checked and folded before the transaction starts, so a refused batch writes
  // nothing.
  for (const Batch& b : batches)
    if (Error err = in.add(b)) return err;
  const std::vector<preparedBatch> prepared = in.prepared();

  std::vector<knownSeries::Found> found;
  std::uint64_t epoch = 0;
  Error err = s.file().UpdatePrepared(ctx, [&](sq::Writer& w) -> Error {
    // The epoch and the found list are reset on entry, so they hold only what the latest run of
    // the callback saw.
    epoch = s.known.epoch();
    found.clear();
    for (const preparedBatch& p : prepared) {
      const bool counter = p.kind == kCounter;
      std::int64_t id = 0;
      // A cached series must keep its kind. An unknown series is resolved or registered in this
      // transaction and goes into the cache only once the transaction commits.
      if (auto known = s.known.find(p.set.text)) {
        if (known->counter != counter)
          return seriesError(p.set.labels, Errorf("%w: a series cannot change kind", errMetricsStateChanged));
        id = known->id;
      } else {
        auto resolved = resolveSeries(ctx, w, p.set, p.kind, p.samples.front().At, s.opts);
        if (!resolved) return seriesError(p.set.labels, resolved.error());
        id = resolved->id;
        found.push_back({p.set.text, {id, counter}});
      }
      // Any series error aborts the whole transaction.
      if (Error e = writeHead(s, ctx, w, id, p, *window)) return seriesError(p.set.labels, e);
    }
    return {};
  });
  if (err) return Errorf("ingest metrics: %w", err);
  // The cache learns the new series only after commit, tagged with the epoch read inside the
  // transaction.
  s.known.add(epoch, found);
  if (counted) {
    std::uint64_t n = 0;
    for (const preparedBatch& p : prepared) n += p.samples.size();
    s.ingested.fetch_add(n, std::memory_order_relaxed);
  }
  return {};
}

Error Store::Ingest(const Context& ctx, std::span<const Batch> batches) {
  Error err = ingest(*state_, ctx, batches, true, std::nullopt);
  // Each failed call counts as one rejection, whatever its number of batches.
  if (err) state_->rejected.fetch_add(1, std::memory_order_relaxed);
  return err;
}

}  // namespace quernhold::metrics

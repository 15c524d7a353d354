/*
 * Expires series data by age and removes series outright, all inside sqlite write transactions.
 * expireSeries trims head samples before the cutoff, retires a leading run of expired blocks of
 * only the oldest group, reclaims the series when neither head nor groups remain, otherwise bumps
 * its version and readiness, and finally reschedules next_gc_ts through refreshDue. reclaimSeries
 * undoes a series' registration: postings, label posting counts and unused labels, state and
 * series rows, the store's series count and the in-memory known set. DropSeries waits on the
 * maintenance gate, drops every group through dropGroup, tolerating corrupt directories and clocks
 * by counting them, and then reclaims the series.
 */
#include "quernhold/metrics/retention.h"

#include <string>
#include <vector>

#include "quernhold/base/format.h"
#include "quernhold/internal/sqlite/conn.h"
#include "quernhold/internal/sqlite/row.h"
#include "quernhold/internal/sqlite/rows.h"
#include "quernhold/metrics/clock_rows.h"
#include "quernhold/metrics/errors.h"
#include "quernhold/metrics/group_rows.h"
#include "quernhold/metrics/heads.h"
#include "quernhold/metrics/labels.h"
#include "quernhold/metrics/metrics_store.h"
#include "quernhold/metrics/state.h"

namespace quernhold::metrics {
namespace {

using detail::State;

Error Corrupt(std::string_view detail) { return Errorf("%w: %s", errMetricsCorrupt, detail); }

Error deletePayload(const Context& ctx, sq::Writer& w, std::int64_t id) {
  // Exactly one row must go; zero rows means the directory named a payload that no longer exists.
  auto done = w.ExecContext(ctx, "delete from payloads where id=?", {id});
  if (!done) return Errorf("expire block payload: %w", done.error());
  if (done->rows_affected != 1) return Corrupt("expired payload missing");
  return {};
}

// Retires the live blocks of the oldest group that end before the cutoff;
// the samples retired.
Result<std::int64_t> expireBlocks(State& s, const Context& ctx, sq::Writer& w, std::int64_t id, std::int64_t cutoff) {
  auto row = firstGroup(ctx, w, id);
  if (!row) return Fail(row.error());
  // A series without groups has no blocks to retire.
  if (!*row) return 0;
  auto g = openGroup(ctx, w, id, **row, *s.metadata);
  if (!g) return Fail(g.error());
  std::int64_t retired = 0;
  bool any = false;
  // Slots are scanned in order and the scan stops at the first live block ending at or after the
  // cutoff, so only a leading run retires; retiring slots 0 to 4 of a full mask leaves 0xFFFFFFE0.
  for (std::size_t i = 0; i < g->blocks.size(); ++i) {
    if (!g->isLive(i)) continue;
    const storedBlock& b = g->blocks[i];
    if (b.head.End >= cutoff) break;
    if (g->isExternal(i))
      if (Error err = deletePayload(ctx, w, b.payload)) return Fail(err);
    g->live &= ~(std::uint32_t{1} << i);
    retired += b.head.Count;
    any = true;
  }
  if (!any) return 0;
  // With slots still live the directory is rewritten with the new mask; otherwise the group row is
  // deleted and its clock reference released.
  if (g->live != 0) {
    auto dir = writeDirectory(*g, *s.metadata);
    if (!dir) return Fail(dir.error());
    auto done = w.ExecContext(ctx, "update groups set directory=? where series_id=? and start_ts=?",
                              {sq::Blob{*dir}, id, (*row)->start});
    if (!done) return Fail(Errorf("retire group slots: %w", done.error()));
    return retired;
  }
  auto done = w.ExecContext(ctx, "delete from groups where series_id=? and start_ts=?", {id, (*row)->start});
  if (!done) return Fail(Errorf("remove empty group: %w", done.error()));
  if (Error err = releaseClock(ctx, w, (*row)->clockID)) return Fail(err);
  return retired;
}

// Called only once the head is empty; true means no group row remained and the series was
// reclaimed.
Result<bool> reclaimIfEmpty(State& s, const Context& ctx, sq::Writer& w, std::int64_t id) {
  std::int64_t exists = 0;
  if (Error err = sq::QueryRowByKey(ctx, w, "select exists(select 1 from groups where series_id=?)", {id}).Scan(exists))
    return Fail(Errorf("check empty series groups: %w", err));
  if (exists) return false;
  if (Error err = reclaimSeries(s, ctx, w, id)) return Fail(err);
  return true;
}

// Whether at least 240 samples lie before bound, counting until the first
// at or past it.
bool ReadyBefore(std::span<const Sample> samples, std::int64_t from, std::int64_t bound) {
  std::int64_t n = 0;
  for (const Sample& x : samples) {
    if (x.At >= bound) break;
    // Samples before from are skipped but not counted, and the loop returns as soon as kMaxSamples
    // are found, so a long head is not walked in full.
    if (x.At >= from && ++n >= codec::kMaxSamples) return true;
  }
  return false;
}

}  // namespace

Result<expiredSeries> expireSeries(State& s, const Context& ctx, std::int64_t id, std::int64_t cutoff) {
  expiredSeries out;
  Error err = s.file().UpdatePrepared(ctx, [&](sq::Writer& w) -> Error {
    // out is reset at the top so a later run of this callback never carries over an earlier run's
    // values.
    out = {};
    std::int64_t version = 0, max_seen = 0;
    if (Error e = sq::QueryRowByKey(ctx, w, "select version,max_seen_ts from series_state where series_id=?", {id})
                      .Scan(version, max_seen))
      return Errorf("read expiry version: %w", e);
    // version is incremented below, so a version at INT64_MAX is refused before anything is
    // changed.
    if (version == INT64_MAX) return Errorf("%w: series version exhausted", errMetricsResourceLimit);
    auto head = mutablePoints(ctx, *s.decoder, w, id);
    if (!head) return head.error();
    std::size_t old = 0;
    while (old < head->size() && (*head)[old].At < cutoff) ++old;
    const std::span<const Sample> remaining = std::span<const Sample>(*head).subspan(old);
    // The head is rewritten only when something was cut from it.
    if (old > 0)
      if (Error e = saveHead(ctx, *s.encoder, w, id, remaining)) return e;
    auto blocks = expireBlocks(s, ctx, w, id, cutoff);
    if (!blocks) return blocks.error();
    out.samples = static_cast<std::int64_t>(old) + *blocks;
    // Reclaiming is considered only when the head is now empty; once reclaimed there is no state
    // row left, so the version update and refreshDue are skipped.
    if (remaining.empty()) {
      auto reclaimed = reclaimIfEmpty(s, ctx, w, id);
      if (!reclaimed) return reclaimed.error();
      if (*reclaimed) {
        out.reclaimed = true;
        return {};
      }
    }
    // Version and ready change only when something expired; ready is recomputed from the remaining
    // head against max_seen minus lateness, saturating rather than wrapping near INT64_MIN.
    if (out.samples > 0) {
      const bool ready = ReadyBefore(remaining, INT64_MIN, detail::SubSaturating(max_seen, s.latenessMs()));
      auto done = w.ExecContext(ctx, "update series_state set version=version+1,ready=? where series_id=?", {ready, id});
      if (!done) return Errorf("advance expiry state: %w", done.error());
    }
    // Runs even when nothing expired, so next_gc_ts is always recomputed from the current head and
    // oldest group.
    return refreshDue(s, ctx, w, id);
  });
  if (err) return Fail(err);
  return out;
}

Error refreshDue(State& s, const Context& ctx, sq::Writer& w, std::int64_t id) {
  std::optional<std::int64_t> head_start;
  if (Error err = sq::QueryRowByKey(ctx, w, "select head_start from series_state where series_id=?", {id}).Scan(head_start))
    return Errorf("find next head expiry: %w", err);
  auto row = firstGroup(ctx, w, id);
  if (!row) return row.error();
  // Only the first live block of the oldest group is compared, because the loop breaks after it;
  // with no head_start and no group, next stays null and null is stored.
  std::optional<std::int64_t> next = head_start;
  if (*row) {
    auto g = openGroup(ctx, w, id, **row, *s.metadata);
    if (!g) return g.error();
    for (std::size_t i = 0; i < g->blocks.size(); ++i) {
      if (!g->isLive(i)) continue;
      const std::int64_t end = g->blocks[i].head.End;
      if (!next || end < *next) next = end;
      break;
    }
  }
  auto done = w.ExecContext(ctx, "update series_state set next_gc_ts=? where series_id=?", {sq::Arg(next), id});
  if (!done) return Errorf("schedule next expiry: %w", done.error());
  return {};
}

// Every posting read must carry a positive count and there must be at least one; the decrement
// must then touch exactly as many label rows as postings were read, or the store is reported
// corrupt.
Error reclaimSeries(State& s, const Context& ctx, sq::Writer& w, std::int64_t id) {
  std::vector<std::int64_t> labels;
  auto rows = w.QueryContext(ctx,
                             "select p.label_id, l.posting_count from postings p join label_values l on l.id=p.label_id "
                             "where p.series_id=? order by p.label_id",
                             {id});
  if (!rows) return Errorf("read series postings: %w", rows.error());
  Error err = sq::EachRow(*rows, "series postings", [&](sq::Rows& r) -> Error {
    std::int64_t label = 0, count = 0;
    if (Error e = r.Scan(label, count)) return e;
    if (count <= 0) return Corrupt("posting count before reclamation");
    labels.push_back(label);
    return {};
  });
  if (err) return err;
  if (labels.empty()) return Corrupt("empty series postings");
  auto lowered = w.ExecContext(ctx,
                               "update label_values set posting_count=posting_count-1 where id in "
                               "(select label_id from postings where series_id=?)",
                               {id});
  if (!lowered) return Errorf("decrement posting counts: %w", lowered.error());
  if (lowered->rows_affected != static_cast<std::int64_t>(labels.size())) return Corrupt("posting count update");
  struct Step {
    const char* statement;
    const char* failure;
  };
  static constexpr Step kDeletes[] = {
      {"delete from postings where series_id=?", "remove series postings: %w"},
      {"delete from series_state where series_id=?", "remove series state: %w"},
      {"delete from series where id=?", "remove expired series: %w"},
  };
  for (const Step& step : kDeletes) {
    auto done = w.ExecContext(ctx, step.statement, {id});
    if (!done) return Errorf(step.failure, done.error());
  }
  // The label ids become a JSON array such as [3,7] that json_each expands in the statement below.
  std::string array = "[";
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (i) array += ',';
    array += std::to_string(labels[i]);
  }
  array += ']';
  // Only labels whose count has reached zero go; a label another series still uses keeps a
  // positive count and stays.
  auto unused = w.ExecContext(ctx,
                              "delete from label_values where id in (select value from json_each(?)) and posting_count=0",
                              {std::string_view(array)});
  if (!unused) return Errorf("remove unused labels: %w", unused.error());
  auto count = w.ExecContext(ctx, "update store_state set series_count=series_count-1 where id=1");
  if (!count) return Errorf("decrease cardinality: %w", count.error());
  // Forgetting the id lets the same labels register as a new series later.
  s.known.forget(id);
  return {};
}

namespace {

// Drops one group's rows; whether its directory or clock could not be read.
Result<bool> dropGroup(State& s, const Context& ctx, sq::Writer& w, std::int64_t id, const groupRow& row) {
  // A corrupt directory means the payload ids cannot be listed, so those payloads are left in
  // place while the group row is still deleted; a corrupt clock is counted the same way, and any
  // other error aborts.
  bool unreadable = false;
  std::vector<std::int64_t> payloads;
  auto g = openGroup(ctx, w, id, row, *s.metadata);
  if (g) {
    for (std::size_t i = 0; i < g->blocks.size(); ++i)
      if (g->isLive(i) && g->isExternal(i)) payloads.push_back(g->blocks[i].payload);
  } else if (Is(g.error(), errMetricsCorrupt)) {
    unreadable = true;
  } else {
    return Fail(g.error());
  }
  for (std::int64_t p : payloads) {
    auto done = w.ExecContext(ctx, "delete from payloads where id=?", {p});
    if (!done) return Fail(Errorf("remove dropped payload: %w", done.error()));
  }
  auto done = w.ExecContext(ctx, "delete from groups where series_id=? and start_ts=?", {id, row.start});
  if (!done) return Fail(Errorf("remove dropped group: %w", done.error()));
  if (Error err = releaseClock(ctx, w, row.clockID)) {
    if (!Is(err, errMetricsCorrupt)) return Fail(err);
    unreadable = true;
  }
  return unreadable;
}

}  // namespace

// The maintenance gate is taken after entering the call, so a drop waits for a running pass and
// gives up when ctx ends; labels are validated before any transaction starts.
Result<Dropped> Store::DropSeries(const Context& ctx, std::string_view name, const Labels& labels) {
  State& s = *state_;
  detail::Call call(*s.life);
  if (Error err = call.Enter(ctx)) return Fail(err);
  auto token = s.maintenanceGate.Take(ctx);
  if (!token) return Fail(token.error());
  auto kept = keptLabels(name, labels);
  if (!kept) return Fail(kept.error());
  auto set = canonicalLabels(*kept, true);
  if (!set) return Fail(set.error());

  Dropped out;
  bool suspended = false;
  Error err = s.file().UpdatePrepared(ctx, [&](sq::Writer& w) -> Error {
    out = {};
    suspended = false;
    std::int64_t id = 0, failed = 0;
    std::string stored;
    Error e = sq::QueryRowByKey(ctx, w,
                                "select s.id, s.label_ids, coalesce(st.failed_at is not null, 0) from series s "
                                "left join series_state st on st.series_id=s.id where s.identity=?",
                                {seriesIdentity(set->text)})
                  .Scan(id, stored, failed);
    // An unknown series is not an error: found stays false.
    if (Is(e, sq::ErrNoRows)) return {};
    if (e) return Errorf("find series: %w", e);
    if (Error c = confirmIdentity(ctx, w, stored, set->labels)) return c;
    // All group rows are gathered first, so no deletes run while the group query is still being
    // read.
    std::vector<groupRow> rows;
    auto q = w.QueryContext(ctx, "select start_ts,end_ts,directory,clock_id from groups where series_id=? order by start_ts",
                            {id});
    if (!q) return Errorf("find series groups: %w", q.error());
    if (Error r = sq::EachRow(*q, "series groups", [&](sq::Rows& row) -> Error {
          groupRow g;
          if (Error se = row.Scan(g.start, g.end, g.data, g.clockID)) return se;
          rows.push_back(std::move(g));
          return {};
        }))
      return r;
    for (const groupRow& row : rows) {
      auto unreadable = dropGroup(s, ctx, w, id, row);
      if (!unreadable) return unreadable.error();
      // Each unreadable group adds one.
      out.unreadable += *unreadable;
    }
    if (Error r = reclaimSeries(s, ctx, w, id)) return r;
    out.found = true;
    // A series with failed_at set counts in the quarantined gauge; the gauge is lowered only after
    // the transaction succeeds, so a failed drop leaves it unchanged.
    suspended = failed != 0;
    return {};
  });
  if (err) return Fail(Errorf("drop series: %w", err));
  if (suspended) s.quarantined.fetch_sub(1, std::memory_order_relaxed);
  return out;
}

}  // namespace quernhold::metrics

// Reading jobs: one by key with its place in the queue (Get), a page of
// keyed or failed jobs (Scan), each in one consistent view of the file.
#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "quernhold/base/format.h"
#include "quernhold/internal/sqlite/row.h"
#include "quernhold/jobs/cursor.h"
#include "quernhold/jobs/held_jobs.h"
#include "quernhold/jobs/job_errors.h"
#include "quernhold/jobs/queue_ops.h"
#include "quernhold/jobs/queue_state.h"
#include "quernhold/jobs/store_state.h"
#include "quernhold/jobs/tx_state.h"
#include "quernhold/store_errors.h"

namespace quernhold::jobs::detail {

namespace {

// kGetMemory (1 MiB) is reserved for one lookup and kScanMemory for one page. kPageValues (4 MiB)
// caps the values a page returns, and kMaxAhead caps the Ahead count a waiting job reports.
constexpr std::int64_t kGetMemory = 1'048'576;
constexpr std::int64_t kScanMemory = 4'706'816;
constexpr std::int64_t kPageValues = 4'194'304;
constexpr std::int64_t kMaxAhead = 10'000;

// The columns every lookup reads, live rows and failed rows alike.
constexpr std::string_view kLiveColumns =
    "select k.key, j.next, j.id, j.at, j.attempt, l.attempt, 0, j.repeat, j.error, coalesce(j.value, x''), j.spill, "
    "coalesce(length(j.value), (select length(s.value) from _quernhold_jobs_spilled as s where s.id = j.spill), 0), "
    "j.ran, j.took from _quernhold_jobs_keys as k join _quernhold_jobs as j on j.queue = k.queue and j.next = k.next "
    "and j.id = k.id left join _quernhold_jobs_leases as l on l.id = j.id and l.until > ?2 ";
// The failed query fills the same fourteen columns as the live one. It puts null for the lease
// attempt and repeat, 1 for failed, and f.failed in the position column, so ScanFound reads both
// alike. In the live query the left join matches a lease only while its until is past ?2, so an
// expired lease reads as a null attempt.
constexpr std::string_view kFailedColumns =
    "select f.key, f.failed, f.id, f.at, f.attempt, null, 1, null, f.error, coalesce(f.value, x''), f.spill, "
    "coalesce(length(f.value), (select length(s.value) from _quernhold_jobs_spilled as s where s.id = f.spill), 0), "
    "f.ran, f.took from _quernhold_jobs_failed as f ";

// Holds one row of either query, in column order. size is the value's length whether the value is
// inline or spilled, and 0 when there is neither.
struct Found {
  std::optional<std::string> key;
  std::int64_t pos = 0;  // a live job's next, a failed job's failure time
  std::int64_t id = 0;
  std::int64_t at = 0;
  std::int64_t attempt = 0;
  std::optional<std::int64_t> lease_attempt;
  bool failed = false;
  std::optional<std::string> repeat;
  std::optional<std::string> error;
  std::string value;
  std::optional<std::int64_t> spill;
  std::int64_t size = 0;
  std::optional<std::int64_t> ran;
  std::optional<std::int64_t> took;
};

// The failed column comes back as the integer 0 or 1 and becomes a bool after the scan. Any scan
// error is still returned to the caller.
Error ScanFound(sq::Rows& r, Found& f) {
  std::int64_t failed = 0;
  Error err = r.Scan(f.key, f.pos, f.id, f.at, f.attempt, f.lease_attempt, failed, f.repeat, f.error, f.value, f.spill,
                     f.size, f.ran, f.took);
  f.failed = failed != 0;
  return err;
}

// At most one found row of a query.
Result<std::optional<Found>> FindOne(const Context& ctx, sq::Reader& r, const std::string& query,
                                     std::initializer_list<sq::Arg> args) {
  auto rows = r.QueryContext(ctx, query, args);
  if (!rows) return Fail(rows.error());
  std::optional<Found> out;
  // Every row is scanned and each one replaces out, so if several came back the last would be
  // kept.
  Error err = sq::EachRow(*rows, "a job", [&](sq::Rows& row) -> Error {
    Found f;
    if (Error e = ScanFound(row, f)) return e;
    out = std::move(f);
    return {};
  });
  if (err) return Fail(err);
  return out;
}

// The entry of a found row, with the lease end of a job running here.
struct Built {
  RawEntry entry;
  std::int64_t until = 0;
};
// A failed row is Failed. A row is Running only when it has a live lease and the queue's watch has
// a view of that job and attempt; then the lease's attempt, any progress and the lease end replace
// the row's values. Any other row is Waiting. A spilled value is read with a second query.
Result<Built> EntryOf(const Context& ctx, sq::Reader& r, QueueState& q, const Found& f) {
  Built b;
  RawEntry& e = b.entry;
  e.Key = f.key.value_or("");
  e.At = Time::UnixMilli(f.at);
  e.Attempt = f.attempt;
  e.Err = f.error.value_or("");
  if (f.ran) e.Ran = Time::UnixMilli(*f.ran);
  if (f.took) e.Took = std::chrono::milliseconds(*f.took);
  e.Repeat = f.repeat.value_or("");
  if (f.failed) {
    e.State = jobs::State::Failed;
  } else if (auto view = f.lease_attempt ? q.watch.View(f.id, *f.lease_attempt) : std::nullopt) {
    e.State = jobs::State::Running;
    e.Attempt = *f.lease_attempt;
    if (view->progress) e.Progress = *view->progress;
    b.until = view->until;
  } else {
    e.State = jobs::State::Waiting;
  }
  if (!f.spill) {
    e.Value = f.value;
    return b;
  }
  // A spill id with no row is reported as corrupt data, because the job row points at that id.
  Error err = sq::QueryRow(ctx, r, "select value from _quernhold_jobs_spilled where id = ?1", {*f.spill}).Scan(e.Value);
  if (err) return Fail(Errorf("%w: jobs: the value spilled by a job is gone: %w", ErrCorruptData, err));
  return b;
}

// Runs a read in one view: inside the handle's transaction, or on a reader.
Error Read(const Context& ctx, const Bound& b, std::int64_t memory, FunctionRef<Error(sq::Reader&)> fn) {
  StoreState& store = *b.store;
  // Inside a transaction, memory is reserved with ReserveNow and the read runs on the
  // transaction's own writer, so it sees that transaction's writes. Outside one, a fresh Admission
  // is entered and the read runs in a view of its own.
  if (b.tx) {
    if (Error err = CheckBinding(b)) return err;
    auto held = store.ReserveNow(memory);
    if (!held) return held.error();
    // The transaction is checked open only after the reservation, just before its writer is used.
    if (Error err = b.tx->CheckOpen()) return err;
    return fn(*b.tx->writer);
  }
  Admission call(*store.life);
  if (Error err = call.Enter(ctx)) return err;
  auto held = store.Reserve(call, ctx, memory);
  if (!held) return held.error();
  return store.file().ViewPrepared(ctx, fn);
}

// The upper bound of keys that begin with prefix; none when it has none.
std::optional<std::string> UpperBound(std::string prefix) {
  while (!prefix.empty() && static_cast<unsigned char>(prefix.back()) == 0xFF) prefix.pop_back();
  // Trailing 0xFF bytes cannot be incremented, so they are dropped first. An empty prefix, or one
  // made only of 0xFF bytes, has no upper bound, and the scan then runs to the end.
  if (prefix.empty()) return std::nullopt;
  // For example, "ab" gives "ac" and "a\xFF" gives "b". Every key that starts with the prefix
  // sorts below the result.
  prefix.back() = static_cast<char>(static_cast<unsigned char>(prefix.back()) + 1);
  return prefix;
}

}  // namespace

Error CorruptValue(const Error& err) { return Errorf("%w: jobs: %w", ErrCorruptData, err); }

// Looks for a live keyed job first, then a failed one, then a done marker; the first found is the
// answer.
Result<Sighted> Sight(const Context& ctx, const Bound& b, std::string_view key) {
  StoreState& store = *b.store;
  QueueState& q = *b.queue;
  Sighted out;
  Error err = Read(ctx, b, kGetMemory, [&](sq::Reader& r) -> Error {
    Admission call(*store.life);
    auto now = store.Clock(call);
    if (!now) return now.error();
    auto found = FindOne(ctx, r, std::string(kLiveColumns) + "where k.queue = ?1 and k.key = ?3", {q.id, *now, key});
    if (!found) return found.error();
    if (!*found) {
      // ?2 = ?2 refers to the clock argument, which the failed columns never use otherwise, so the
      // same three arguments are bound as in the live query.
      found = FindOne(ctx, r, std::string(kFailedColumns) + "where f.queue = ?1 and f.key = ?3 and ?2 = ?2",
                      {q.id, *now, key});
      if (!found) return found.error();
    }
    if (!*found) {
      // The done table is consulted only when keep_done is positive. With the default 0s, a
      // finished key reads as not found.
      if (q.policy.keep_done <= Duration{0}) return {};
      std::int64_t one = 0;
      Error e = sq::QueryRow(ctx, r, "select 1 from _quernhold_jobs_done where queue = ?1 and key = ?2 and until > ?3",
                             {q.id, key, *now})
                    .Scan(one);
      if (Is(e, sq::ErrNoRows)) return {};
      if (e) return e;
      // A done marker fills only the key and the state; no id, value or lease end is set.
      out.found = true;
      out.entry.Key = std::string(key);
      out.entry.State = jobs::State::Done;
      return {};
    }
    const Found& f = **found;
    out.found = true;
    out.id = f.id;
    auto built = EntryOf(ctx, r, q, f);
    if (!built) return built.error();
    out.entry = std::move(built->entry);
    out.until = built->until;
    // Ahead is computed only for a waiting job with no live lease. Failed and running jobs return
    // here.
    if (out.entry.State != jobs::State::Waiting || f.lease_attempt) return {};
    // c is the count the watch gives of jobs before this one that are running. The query counts at
    // most c + kMaxAhead rows before (next, id), and c is subtracted: for example, c = 3 and count
    // 15 give Ahead 12, clamped to 0..10000.
    const std::int64_t c = q.watch.RunningBefore(f.pos, f.id, *now);
    std::int64_t count = 0;
    if (Error e = sq::QueryRow(ctx, r,
                               "select count(*) from (select 1 from _quernhold_jobs where queue = ?1 and (next, id) < "
                               "(?2, ?3) limit ?4)",
                               {q.id, f.pos, f.id, c + kMaxAhead})
                      .Scan(count))
      return e;
    out.entry.Ahead = std::clamp(count - c, std::int64_t{0}, kMaxAhead);
    return {};
  });
  // Every error is wrapped with the queue's name and the key.
  if (err) return Fail(QueueFailure(q.name, key, err));
  return out;
}

Result<Page<std::string>> ScanRaw(const Context& ctx, const Bound& b, const Query& query) {
  StoreState& store = *b.store;
  QueueState& q = *b.queue;
  Page<std::string> page;
  auto run = [&]() -> Error {
    // A Limit of 0 means the default of 100; a negative limit or one above 1000 is refused.
    std::int64_t limit = query.Limit == 0 ? 100 : query.Limit;
    if (limit < 0 || limit > 1000)
      return Errorf("%w: jobs: a page of %d jobs, not 1 to 1000", ErrInvalidRequest, query.Limit);
    const auto state = static_cast<std::int64_t>(query.State);
    // Only the states 0 to 3 are accepted; any other cast value is refused.
    if (state < 0 || state > 3) return Errorf("%w: jobs: a state of %d", ErrInvalidRequest, state);
    // Failed jobs with no prefix page by failure time, newest first, with a (failed, id) cursor.
    // Every other query pages by key.
    const bool by_time = query.State == jobs::State::Failed && query.Prefix.empty();
    FailedCursor after;
    if (by_time) {
      auto parsed = ParseFailedCursor(query.After);
      if (!parsed) return parsed.error();
      after = *parsed;
    }
    const std::int64_t after_time = after.failed;
    const std::int64_t after_id = after.id;
    page.Next = query;
    return Read(ctx, b, kScanMemory, [&](sq::Reader& r) -> Error {
      Admission call(*store.life);
      auto now = store.Clock(call);
      if (!now) return now.error();
      std::vector<Found> rows;
      // The cursor starts as a failure so that it exists before either branch assigns it.
      Result<sq::Rows> cursor = Fail(Error());
      if (by_time) {
        // limit + 1 rows are fetched so that the extra row shows whether there is another page.
        cursor = r.QueryContext(ctx,
                                std::string(kFailedColumns) +
                                    "where f.queue = ?1 and ?2 = ?2 and (f.failed, f.id) < (?3, ?4) order by f.failed "
                                    "desc, f.id desc limit ?5",
                                {q.id, *now, after_time, after_id, limit + 1});
      } else {
        const std::optional<std::string> upper = UpperBound(query.Prefix);
        auto bounds = [](std::string_view col) {
          const std::string c(col);
          // A key must be strictly after the cursor (?3), at or after the prefix (?4) and below
          // its upper bound. When the bound (?5) is null, the last test always holds.
          return c + " > ?3 and " + c + " >= ?4 and (?5 is null or " + c + " < ?5)";
        };
        std::string sql;
        if (query.State != jobs::State::Failed) {
          sql += std::string(kLiveColumns) + "where k.queue = ?1 and " + bounds("k.key");
          // Running is narrowed in SQL by a live lease; Waiting is narrowed only after EntryOf,
          // below.
          if (query.State == jobs::State::Running) sql += " and l.attempt is not null";
        }
        if (query.State == jobs::State::Any || query.State == jobs::State::Failed) {
          if (!sql.empty()) sql += " union all ";
          // Only failed rows that kept a key are listed by key.
          sql += std::string(kFailedColumns) + "where f.queue = ?1 and f.key is not null and " + bounds("f.key");
        }
        // Ordering by column 1, the key, merges live and failed rows into one key order.
        sql += " order by 1 limit ?6";
        cursor = r.QueryContext(ctx, sql, {q.id, *now, query.After, query.Prefix, upper, limit + 1});
      }
      if (!cursor) return Errorf("read jobs: %w", cursor.error());
      if (Error err = sq::EachRow(*cursor, "jobs", [&](sq::Rows& row) -> Error {
            Found f;
            if (Error e = ScanFound(row, f)) return e;
            rows.push_back(std::move(f));
            return {};
          }))
        return err;
      std::int64_t total = 0;
      for (std::size_t i = 0; i < rows.size(); ++i) {
        const Found& f = rows[i];
        // The page stops at limit rows, or earlier when the next value would push the total past
        // kPageValues. The first row is always taken, so a single large value still makes a page
        // of one.
        if (static_cast<std::int64_t>(i) == limit || (i > 0 && total + f.size > kPageValues)) {
          page.More = true;
          break;
        }
        // The cursor advances for every row read, including the ones skipped below, so the next
        // page does not revisit them.
        page.Next.After = by_time ? FailedCursorText({f.pos, f.id}) : f.key.value_or("");
        auto built = EntryOf(ctx, r, q, f);
        if (!built) return built.error();
        // EntryOf decides between Waiting and Running from the watch, so rows the SQL could not
        // tell apart are dropped here, and they do not count toward total.
        if ((query.State == jobs::State::Waiting || query.State == jobs::State::Running) &&
            built->entry.State != query.State)
          continue;
        page.Entries.push_back(std::move(built->entry));
        total += f.size;
      }
      return {};
    });
  };
  if (Error err = run()) return Fail(QueueFailure(q.name, "", err));
  return page;
}

}  // namespace quernhold::jobs::detail

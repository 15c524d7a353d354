// Maintenance: the engine's deferred work in one pass, a bounded amount of
// each kind, the rest left for the next pass.
#include <chrono>
#include <map>
#include <set>

#include "quernhold/base/format.h"
#include "quernhold/base/scope_guard.h"
#include "quernhold/blobs/maintenance.h"
#include "quernhold/blobs/reads.h"
#include "quernhold/blobs/scrub.h"
#include "quernhold/internal/sqlite/row.h"

namespace quernhold::blobs {
namespace detail {
namespace {

// Collects the first integer column of every row. A failed query or scan returns only the error
// and drops the ids gathered so far.
Result<std::vector<std::int64_t>> Contents(Result<sqlite::Rows> rows, std::string_view what) {
  if (!rows) return Fail(rows.error());
  std::vector<std::int64_t> out;
  Error err = sqlite::EachRow(*rows, what, [&](sqlite::Rows& row) -> Error {
    std::int64_t id = 0;
    if (Error e = row.Scan(id)) return e;
    out.push_back(id);
    return {};
  });
  if (err) return Fail(err);
  return out;
}

}  // namespace

// Each of up to kBatches rounds is its own write transaction. del deletes rows and returns their
// content ids, and ReleaseAll drops one name from each. The freed files are handed to LetFilesGo
// only after that transaction commits, so no file goes while a row could still name it.
std::int64_t Batches(const Context& ctx, State& s, BatchDelete del, Error& err) {
  std::int64_t total = 0;
  for (int i = 0; i < kBatches; ++i) {
    std::int64_t rows = 0;
    std::vector<std::int64_t> freed;
    err = s.file().UpdatePrepared(ctx, [&](sqlite::Writer& w) -> Error {
      // The Change and its statements run under WithoutCancel(ctx), so a cancelled ctx does not
      // stop a batch part way through its transaction.
      Change ch(WithoutCancel(ctx), w, s, s.Clock());
      auto contents = del(ch, w);
      if (!contents) return contents.error();
      rows = static_cast<std::int64_t>(contents->size());
      if (Error e = ch.ReleaseAll(*contents)) return e;
      freed = std::move(ch.freed());
      return {};
    });
    // A failed batch adds nothing to the total, and its error goes back through err.
    if (err) return total;
    s.LetFilesGo(freed);
    total += rows;
    // A short batch means nothing else matched, so no further round is tried.
    if (rows < kBatch) break;
  }
  return total;
}

std::int64_t Expire(const Context& ctx, State& s, Error& err) {
  // now is read once for the whole pass, so objects that expire during the batches wait for the
  // next pass.
  const std::int64_t now = s.Clock();
  return Batches(
      ctx, s,
      [&](Change&, sqlite::Writer& w) {
        return Contents(w.QueryContext(WithoutCancel(ctx), kExpireStatement, {now, kBatch}), "expired objects");
      },
      err);
}

std::int64_t DropMark(const Context& ctx, State& s, const Mark& m, Error& err) {
  // The mark covers the half-open range [prefix, RangeEnd(prefix)), which is bound as ?3.
  const std::string end = RangeEnd(m.prefix);
  return Batches(
      ctx, s,
      [&](Change&, sqlite::Writer& w) -> Result<std::vector<std::int64_t>> {
        const Context c = WithoutCancel(ctx);
        auto contents = Contents(w.QueryContext(c, kDropStatement, {m.bucket, m.prefix, end, m.revision, kBatch}),
                                 "cleared objects");
        // A full batch may leave more hidden rows, so the mark is kept and the next round or pass
        // deletes again. Only a short batch goes on to delete the mark.
        if (!contents || static_cast<std::int64_t>(contents->size()) >= kBatch) return contents;
        // A later Clear of the folder raised the revision: the mark stays
        // to hide that Clear's objects.
        auto gone = w.ExecContext(c, "delete from cleared where bucket = ?1 and prefix = ?2 and revision = ?3",
                                  {m.bucket, m.prefix, m.revision});
        if (!gone) return Fail(gone.error());
        return contents;
      },
      err);
}

// All marks are read in one read transaction first. Each mark is then dropped in its own batches,
// so one Clear's rows never share a transaction with another's.
std::int64_t DropCleared(const Context& ctx, State& s, Error& err) {
  std::vector<Mark> marks;
  err = s.file().Lookup(ctx, [&](sqlite::Reader& r) -> Error {
    auto rows = r.QueryContext(ctx, "select bucket, prefix, revision from cleared");
    if (!rows) return rows.error();
    return sqlite::EachRow(*rows, "the marks of Clears", [&](sqlite::Rows& row) -> Error {
      Mark m;
      if (Error e = row.Scan(m.bucket, m.prefix, m.revision)) return e;
      marks.push_back(std::move(m));
      return {};
    });
  });
  // If the marks cannot be read, nothing is dropped and the count is 0.
  if (err) return 0;
  std::int64_t total = 0;
  for (const Mark& m : marks) {
    total += DropMark(ctx, s, m, err);
    if (err) break;  // the marks after it wait for the next pass
  }
  return total;
}

std::int64_t RemoveUnnamed(const Context& ctx, State& s, Error& err) {
  // A snapshot links the files its copy of the index names: none may go
  // while it holds the lock or waits for it.
  if (!s.collection.try_lock_shared()) return 0;
  ScopeExit unlock([&] { s.collection.unlock_shared(); });
  std::int64_t total = 0;
  for (int i = 0; i < kBatches; ++i) {
    std::vector<std::int64_t> ids;
    err = s.file().Lookup(ctx, [&](sqlite::Reader& r) -> Error {
      auto got = Contents(r.QueryContext(ctx, kUnnamedQuery, {kBatch}), "contents no key names");
      if (!got) return got.error();
      ids = std::move(*got);
      return {};
    });
    // No unnamed contents left, or a lookup failure, ends the step with what was removed so far.
    if (err || ids.empty()) return total;
    // Removed files by subfolder. Each subfolder is synced before the rows
    // go: a removal lost in a crash would bring back a file that no row
    // names, at or below the settled mark, where recovery never looks.
    std::map<std::int64_t, std::vector<std::int64_t>> removed;
    bool all = true;
    for (std::int64_t id : ids) {
      // A file that cannot be removed is reported through Observe, and its row stays for a later
      // pass. Its error is not put in err.
      if (Error e = s.RemoveFile(id)) {
        s.Observe(s.Clock(), e);
        all = false;
      } else {
        // Files live in subfolders of 4096 ids: id 4100 >> 12 is 1, and ids 0 to 4095 are in
        // subfolder 0.
        removed[id >> 12].push_back(id);
      }
    }
    std::vector<std::int64_t> gone;
    std::vector<Error> failed;
    for (auto& [n, list] : removed) {
      auto sub = s.SubDir(n);
      Error synced;
      // A subfolder that does not exist has nothing to sync, so its ids still count as gone.
      if (sub) synced = s.SyncShared(ObjectDir(n), **sub);
      else if (!Is(sub.error(), files::ErrNotExist)) synced = Errorf("blobs: sync %s: %w", ObjectDir(n), sub.error());
      // If the sync fails, the rows of that subfolder are kept, so their files are found and
      // removed again later.
      if (synced) {
        failed.push_back(synced);
        all = false;
        continue;
      }
      gone.insert(gone.end(), list.begin(), list.end());
    }
    if (!gone.empty()) {
      Error deleted = s.file().UpdatePrepared(ctx, [&](sqlite::Writer& w) -> Error {
        const Context c = WithoutCancel(ctx);
        for (std::int64_t id : gone)
          if (auto r = w.ExecContext(c, "delete from contents where id = ?1 and names = 0", {id}); !r)
            return r.error();
        return {};
      });
      if (deleted) failed.push_back(deleted);
      else total += static_cast<std::int64_t>(gone.size());
    }
    if ((err = Join(failed))) return total;
    // Stop after a short batch, or when any file or sync failed, so the same failing ids are not
    // fetched again in this pass.
    if (static_cast<std::int64_t>(ids.size()) < kBatch || !all) break;
  }
  return total;
}

// Times one full Maintain on the steady clock and writes the debug line only when debug logging is
// on. The error is returned unchanged.
Error MaintainInBackground(const Context& ctx, Store& store) {
  const auto start = std::chrono::steady_clock::now();
  Maintained m;
  Error err = store.Maintain(ctx, m);
  const Logger& log = store.state()->log();
  if (log.Enabled(LogLevel::Debug)) {
    const auto took = std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - start);
    log.Debug("maintenance finished", LogAttr("duration", took), LogAttr("expired", m.Expired),
              LogAttr("cleared", m.Cleared), LogAttr("removed", m.Removed), LogAttr("aborted", m.Aborted),
              LogAttr("scrubbed_bytes", m.ScrubbedBytes), LogAttr("damaged", m.Damaged),
              LogAttr("failed", static_cast<bool>(err)));
  }
  return err;
}

}  // namespace detail

// The maintenance token makes concurrent passes take turns. The gate refuses a pass with ErrClosed
// after Close. Each step keeps its own error and every later step still runs. Expiry and Clear
// marks run before the removal of unnamed contents, so contents left unnamed by this pass's
// commits are among the rows it reads. Join returns all the failures together.
Error Store::Maintain(const Context& ctx, Maintained& counts) {
  detail::State& s = *state_;
  // The counts are reset even when the pass is refused, so the caller never sees an earlier pass's
  // numbers.
  counts = {};
  if (Error err = s.maintenance.Acquire(ctx)) return err;
  ScopeExit token([&] { s.maintenance.Release(); });
  if (Error err = s.life->gate().Enter(ctx, ErrClosed)) return err;
  ScopeExit leave([&] { s.life->gate().Leave(); });
  Error expired, cleared, removed, swept, settled;
  counts.Expired = detail::Expire(ctx, s, expired);
  counts.Cleared = detail::DropCleared(ctx, s, cleared);
  counts.Removed = detail::RemoveUnnamed(ctx, s, removed);
  counts.Aborted = s.AbortEnded();
  if (auto n = s.SweepUploads(); !n) swept = n.error();
  s.ResolveDoubts(ctx);
  settled = s.Settle(ctx);
  detail::ScrubResult slice = detail::Scrub(ctx, s);
  counts.ScrubbedBytes = slice.read;
  counts.Damaged = slice.damaged;
  return Join({expired, cleared, removed, swept, settled, slice.err});
}

}  // namespace quernhold::blobs

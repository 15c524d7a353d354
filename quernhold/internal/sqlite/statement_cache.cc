/*
 * Keeps prepared statements for one pinned connection in a map keyed by exact text, plus a doubly
 * linked recency list running from newest_ to oldest_. prepare looks a text up and moves a hit to
 * the newest end; on a miss it prepares, weighs and inserts the statement, retiring from the
 * oldest end. Retire takes a statement out of both structures and closes it at once, or parks it
 * in retired_ while a cursor still steps it; SweepRetired frees the parked ones on a later
 * prepare. query and exec run the statement prepare returns, or one prepared for the call alone
 * when the cached one is busy or was not kept. CloseStatements empties everything before the
 * connection goes back to the pool or is discarded.
 */
#include "quernhold/internal/sqlite/statement_cache.h"

#include <sqlite3.h>

#include "quernhold/base/format.h"
#include "quernhold/internal/sqlite/pool.h"

namespace quernhold::internal::sqlite {
namespace {
// Counts each successful preparation by any cache in the process; relaxed order is enough because
// only the count itself is read.
std::atomic<std::uint64_t> prepares{0};
}  // namespace

std::uint64_t CachePrepares() noexcept { return prepares.load(std::memory_order_relaxed); }

// A destructor has no one to tell; Close reports the statements' failures.
PreparedConn::~PreparedConn() { (void)CloseStatements(); }

// When k is the newest, newest_ moves to its older neighbour, and when it is the oldest, oldest_
// moves to its newer one; for a lone entry both ends become null.
void PreparedConn::Unlink(Kept* k) noexcept {
  (k->newer ? k->newer->older : newest_) = k->older;
  (k->older ? k->older->newer : oldest_) = k->newer;
  // Cleared links let LinkNewest take k again after a move.
  k->newer = k->older = nullptr;
}

// k must already be out of the list; on an empty list it becomes the oldest as well.
void PreparedConn::LinkNewest(Kept* k) noexcept {
  k->older = newest_;
  k->newer = nullptr;
  if (newest_) newest_->newer = k;
  newest_ = k;
  if (!oldest_) oldest_ = k;
}

Error PreparedConn::Retire(Kept* k) {
  Unlink(k);
  // weighed_ drops by k's bytes, which are 0 for a statement that was never weighed.
  weighed_ -= k->bytes;
  // Extracting moves the Kept into node, so it is freed (with its hold) when node goes out of
  // scope, unless it is moved into retired_ below.
  auto node = map_.extract(std::string_view(k->query));
  if (k->stmt->busy()) {
    // A cursor still steps it: it is finalized once that cursor closes.
    retired_.push_back(std::move(node.mapped()));
    return {};
  }
  Error err = k->stmt->Close();
  if (err) return Errorf("retire SQLite read: %w", err);
  return {};
}

Error PreparedConn::RetireAll() {
  std::vector<Error> errs;
  while (oldest_) errs.push_back(Retire(oldest_));
  return Join(errs);
}

void PreparedConn::Drop(Pool& pool) {
  // The statements and the connection go together; nothing of their closing
  // concerns a caller, who is done with them.
  (void)CloseStatements();
  // conn_ is null afterwards, so connected() is false until Attach.
  pool.Discard(std::move(conn_));
}

Error PreparedConn::Ready(const Context& ctx, Functions want, Pool& pool) {
  // Nothing is needed without a connection, when any functions will do, or when the connection
  // already has the ones wanted.
  if (!conn_ || want == Functions::Any || conn_->bounded() == (want == Functions::Bounded)) return {};
  // This happens in place; the next prepare sees the change and retires the kept statements.
  if (want == Functions::Bounded) return conn_->Bound();
  // Going back to SQLite's own functions takes a new connection, so the old one goes together with
  // its statements.
  Drop(pool);
  auto conn = pool.Pin(ctx);
  if (!conn) return conn.error();
  Attach(std::move(*conn));
  return {};
}

void PreparedConn::SweepRetired() noexcept {
  // Erasing destroys each Kept whose statement no cursor steps any more, together with its hold.
  std::erase_if(retired_, [](const std::unique_ptr<Kept>& k) { return !k->stmt->busy(); });
}

Result<Stmt*> PreparedConn::Prepare(const Context& ctx, std::string_view query) {
  // With empty checks no authorizer bounds the cache, so prepare never returns a statement for the
  // call alone here, and got->stmt is set.
  auto got = prepare(ctx, query, {});
  if (!got) return Fail(got.error());
  return got->stmt;
}

Result<PreparedConn::Got> PreparedConn::prepare(const Context& ctx, std::string_view query, const Checks& checks) {
  if (!conn_) return Fail(ErrConnDone);
  if (!retired_.empty()) SweepRetired();
  const std::shared_ptr<const Authorizer>& authorizer = checks.authorizer;
  // A bounding authorizer makes the connection take the bounded functions on first, so the change
  // is caught just below.
  if (authorizer && authorizer->bounded && !conn_->bounded())
    if (Error err = conn_->Bound()) return Fail(Errorf("prepare SQLite read: %w", err));
  // A change of functions made SQLite expire every statement prepared before
  // it: each would be prepared anew under the new ones as it next ran.
  if (conn_->bounded() != kept_bounded_) {
    if (Error err = RetireAll()) return Fail(err);
    // When a close fails this flag stays unchanged, so the next call retires what remains and
    // records it then.
    kept_bounded_ = conn_->bounded();
  }
  if (auto it = map_.find(query); it != map_.end()) {
    Kept* k = it->second.get();
    // Matched by pointer identity, not by equality; with no authorizer both are null and match.
    if (k->stmt->authorizer() == authorizer.get()) {
      if (k != newest_) {
        Unlink(k);
        LinkNewest(k);
      }
      return Got{k->stmt.get()};
    }
    // Prepared under another authorizer, or none: its check is not this one.
    if (Error err = Retire(k)) return Fail(err);
  }
  auto st = authorizer ? conn_->Prepare(ctx, query, authorizer) : conn_->Prepare(ctx, query);
  if (!st) return Fail(Errorf("prepare SQLite read: %w", st.error()));
  // Only successful preparations are counted; cache hits return above without counting.
  prepares.fetch_add(1, std::memory_order_relaxed);
  std::int64_t bytes = 0;
  std::unique_ptr<KeptHold> hold;
  // Only an authorizer with a positive kept bound weighs statements; otherwise bytes stays 0 and
  // only the count limit applies.
  if (const std::int64_t most = authorizer ? authorizer->kept : 0; most > 0) {
    // What the prepared statement holds, as SQLite measures it (a short
    // text may compile to megabytes of program).
    bytes = sqlite3_stmt_status((*st)->raw(), SQLITE_STMTSTATUS_MEMUSED, 0);
    // A statement bigger than the whole bound is never kept: the call gets it as its own and
    // finalizes it.
    if (bytes > most) return Got{nullptr, std::move(*st)};
    // Retires weighed statements from the oldest until the new one fits; unweighed ones stay,
    // since they add nothing to weighed_. For example, with most 1000, weighed_ 800 and bytes 300,
    // an oldest weighed 200 is retired, leaving 600 + 300 within the bound.
    for (Kept* k = oldest_; k && weighed_ + bytes > most;) {
      // Saved first because Retire clears k's links.
      Kept* newer = k->newer;
      if (k->bytes > 0)
        if (Error err = Retire(k)) return Fail(err);
      k = newer;
    }
    // A refused hold also leaves the statement to the call alone, even though room was already
    // made above.
    if (checks.hold && !(hold = checks.hold(bytes))) return Got{nullptr, std::move(*st)};
  }
  // With limit_ at 0 or below, each insert first retires the one statement kept, so at most one
  // stays.
  if (static_cast<std::int64_t>(map_.size()) >= limit_ && oldest_) {
    if (Error err = Retire(oldest_)) return Fail(err);
  }
  if (map_.empty()) map_.reserve(static_cast<std::size_t>(limit_ > 0 ? limit_ : 1));
  auto kept = std::make_unique<Kept>();
  // The key is a view of this string, so it is filled before emplacing; the Kept lives on the
  // heap, so the view stays valid when the map rehashes.
  kept->query.assign(query);
  kept->stmt = std::move(*st);
  kept->bytes = bytes;
  kept->hold = std::move(hold);
  weighed_ += bytes;
  Kept* k = kept.get();
  // The text is not in the map here, because a match either returned or was retired above.
  map_.emplace(std::string_view(k->query), std::move(kept));
  LinkNewest(k);
  return Got{k->stmt.get()};
}

Error PreparedConn::CloseStatements() {
  std::vector<Error> errs;
  // Every close is attempted, and the failures are joined.
  for (auto& [q, k] : map_) errs.push_back(k->stmt->Close());
  map_.clear();
  newest_ = oldest_ = nullptr;
  weighed_ = 0;
  for (auto& k : retired_) errs.push_back(k->stmt->Close());
  retired_.clear();
  return Join(errs);
}

Error PreparedConn::Close(Pool& pool) {
  Error err = CloseStatements();
  if (conn_) pool.Put(std::move(conn_));
  return err;
}

Result<Rows> PreparedConn::DoQuery(const Context& ctx, std::string_view query, std::span<const Arg> args) {
  return this->query(ctx, query, args, /*copy=*/true, {});
}

Result<Rows> PreparedConn::DoQueryBorrowing(const Context& ctx, std::string_view query, std::span<const Arg> args) {
  return this->query(ctx, query, args, /*copy=*/false, {});
}

Result<Rows> PreparedConn::DoQueryChecked(const Context& ctx, const Checks& checks, std::string_view query,
                                          std::span<const Arg> args) {
  return this->query(ctx, query, args, /*copy=*/true, checks);
}

// Passes is asked of whichever statement will run, so a statement the cache declined to keep is
// checked like a kept one.
Result<Rows> PreparedConn::query(const Context& ctx, std::string_view query, std::span<const Arg> args, bool copy,
                                 const Checks& checks) {
  auto got = prepare(ctx, query, checks);
  if (!got) return Fail(Ended(ctx, got.error()));
  if (Error err = (got->own ? *got->own : *got->stmt).Passes(checks)) return Fail(err);
  Result<Rows> rows = [&]() -> Result<Rows> {
    if (got->own) return Stmt::QueryOwned(std::move(got->own), ctx, args, copy);
    // A busy cached statement means the same text is already open as a cursor, so it cannot be
    // rebound without disturbing that cursor.
    if (!got->stmt->busy()) return got->stmt->Query(ctx, args, copy);
    // The cached statement serves an open cursor already (a nested query of
    // the same text): this one gets a statement of its own.
    auto own = checks.authorizer ? conn_->Prepare(ctx, query, checks.authorizer) : conn_->Prepare(ctx, query);
    if (!own) return Fail(Errorf("prepare SQLite read: %w", own.error()));
    return Stmt::QueryOwned(std::move(*own), ctx, args, copy);
  }();
  if (!rows) return Fail(Ended(ctx, rows.error()));
  return rows;
}

Result<ExecResult> PreparedConn::DoExec(const Context& ctx, std::string_view statement, std::span<const Arg> args) {
  return exec(ctx, statement, args, {});
}

Result<ExecResult> PreparedConn::DoExecChecked(const Context& ctx, const Checks& checks, std::string_view statement,
                                               std::span<const Arg> args) {
  return exec(ctx, statement, args, checks);
}

Result<ExecResult> PreparedConn::exec(const Context& ctx, std::string_view statement, std::span<const Arg> args,
                                      const Checks& checks) {
  auto got = prepare(ctx, statement, checks);
  if (!got) return Fail(Ended(ctx, got.error()));
  if (Error err = (got->own ? *got->own : *got->stmt).Passes(checks)) return Fail(err);
  Result<ExecResult> r = [&]() -> Result<ExecResult> {
    if (got->own) return got->own->Exec(ctx, args);
    if (!got->stmt->busy()) return got->stmt->Exec(ctx, args);
    auto own = checks.authorizer ? conn_->Prepare(ctx, statement, checks.authorizer) : conn_->Prepare(ctx, statement);
    if (!own) return Fail(Errorf("prepare SQLite read: %w", own.error()));
    return (*own)->Exec(ctx, args);
  }();
  // Exec failures get the context treatment first, and then the write prefix.
  if (!r) return Fail(Errorf("execute SQLite write: %w", Ended(ctx, r.error())));
  return r;
}

}  // namespace quernhold::internal::sqlite

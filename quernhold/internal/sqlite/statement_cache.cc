#include "quernhold/internal/sqlite/statement_cache.h"

#include "quernhold/base/format.h"
#include "quernhold/internal/sqlite/pool.h"

namespace quernhold::internal::sqlite {
namespace {
std::atomic<std::uint64_t> prepares{0};
}  // namespace

std::uint64_t CachePrepares() noexcept { return prepares.load(std::memory_order_relaxed); }

// A destructor has no one to tell; Close reports the statements' failures.
PreparedConn::~PreparedConn() { (void)CloseStatements(); }

void PreparedConn::Unlink(Kept* k) noexcept {
  (k->newer ? k->newer->older : newest_) = k->older;
  (k->older ? k->older->newer : oldest_) = k->newer;
  k->newer = k->older = nullptr;
}

void PreparedConn::LinkNewest(Kept* k) noexcept {
  k->older = newest_;
  k->newer = nullptr;
  if (newest_) newest_->newer = k;
  newest_ = k;
  if (!oldest_) oldest_ = k;
}

Error PreparedConn::Retire(Kept* k) {
  Unlink(k);
  auto node = map_.extract(std::string_view(k->query));
  if (k->stmt->busy()) {
    // A cursor still steps it: it is finalized once that cursor closes.
    retired_.push_back(std::move(k->stmt));
    return {};
  }
  Error err = k->stmt->Close();
  if (err) return Errorf("retire SQLite read: %w", err);
  return {};
}

void PreparedConn::SweepRetired() noexcept {
  std::erase_if(retired_, [](const std::unique_ptr<Stmt>& st) { return !st->busy(); });
}

Result<Stmt*> PreparedConn::Prepare(const Context& ctx, std::string_view query) {
  return prepare(ctx, query, nullptr);
}

Result<Stmt*> PreparedConn::Prepare(const Context& ctx, std::string_view query,
                                    const std::shared_ptr<const Authorizer>& authorizer) {
  return prepare(ctx, query, authorizer);
}

Result<Stmt*> PreparedConn::prepare(const Context& ctx, std::string_view query,
                                    const std::shared_ptr<const Authorizer>& authorizer) {
  if (!conn_) return Fail(ErrConnDone);
  if (!retired_.empty()) SweepRetired();
  if (auto it = map_.find(query); it != map_.end()) {
    Kept* k = it->second.get();
    if (k->stmt->authorizer() == authorizer.get()) {
      if (k != newest_) {
        Unlink(k);
        LinkNewest(k);
      }
      return k->stmt.get();
    }
    // Prepared under another authorizer, or none: its check is not this one.
    if (Error err = Retire(k)) return Fail(err);
  }
  if (static_cast<std::int64_t>(map_.size()) >= limit_ && oldest_) {
    if (Error err = Retire(oldest_)) return Fail(err);
  }
  auto st = authorizer ? conn_->Prepare(ctx, query, authorizer) : conn_->Prepare(ctx, query);
  if (!st) return Fail(Errorf("prepare SQLite read: %w", st.error()));
  prepares.fetch_add(1, std::memory_order_relaxed);
  if (map_.empty()) map_.reserve(static_cast<std::size_t>(limit_ > 0 ? limit_ : 1));
  auto kept = std::make_unique<Kept>();
  kept->query.assign(query);
  kept->stmt = std::move(*st);
  Kept* k = kept.get();
  map_.emplace(std::string_view(k->query), std::move(kept));
  LinkNewest(k);
  return k->stmt.get();
}

Error PreparedConn::CloseStatements() {
  std::vector<Error> errs;
  for (auto& [q, k] : map_) errs.push_back(k->stmt->Close());
  map_.clear();
  newest_ = oldest_ = nullptr;
  for (auto& st : retired_) errs.push_back(st->Close());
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

Result<Rows> PreparedConn::query(const Context& ctx, std::string_view query, std::span<const Arg> args, bool copy,
                                 const Checks& checks) {
  auto st = prepare(ctx, query, checks.authorizer);
  if (!st) return Fail(Ended(ctx, st.error()));
  if (Error err = (*st)->Passes(checks)) return Fail(err);
  Result<Rows> rows = [&]() -> Result<Rows> {
    if (!(*st)->busy()) return (*st)->Query(ctx, args, copy);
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
  auto st = prepare(ctx, statement, checks.authorizer);
  if (!st) return Fail(Ended(ctx, st.error()));
  if (Error err = (*st)->Passes(checks)) return Fail(err);
  Result<ExecResult> r = [&]() -> Result<ExecResult> {
    if (!(*st)->busy()) return (*st)->Exec(ctx, args);
    auto own = checks.authorizer ? conn_->Prepare(ctx, statement, checks.authorizer) : conn_->Prepare(ctx, statement);
    if (!own) return Fail(Errorf("prepare SQLite read: %w", own.error()));
    return (*own)->Exec(ctx, args);
  }();
  if (!r) return Fail(Errorf("execute SQLite write: %w", Ended(ctx, r.error())));
  return r;
}

}  // namespace quernhold::internal::sqlite

// A pinned connection with its cache of prepared statements, kept by exact
// text and evicted least recently used first. Reader and writer connections
// of a File are each one; one thread uses it at a time. Every statement kept
// was prepared under the functions the connection has now (Functions): the
// cache empties as the connection takes the bounded ones on, and goes with
// the connection when SQLite's own are asked of it again.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "quernhold/base/context.h"
#include "quernhold/base/errors.h"
#include "quernhold/internal/sqlite/conn.h"
#include "quernhold/internal/sqlite/reader_writer.h"
#include "quernhold/internal/sqlite/statement.h"

namespace quernhold::internal::sqlite {

class Pool;

class PreparedConn final : public Writer {
 public:
  explicit PreparedConn(std::int64_t limit) noexcept : limit_(limit) {}
  PreparedConn(const PreparedConn&) = delete;
  PreparedConn& operator=(const PreparedConn&) = delete;
  ~PreparedConn();

  bool connected() const noexcept { return conn_ != nullptr; }
  Conn* conn() const noexcept { return conn_.get(); }
  void Attach(std::unique_ptr<Conn> conn) noexcept {
    conn_ = std::move(conn);
    kept_bounded_ = conn_ && conn_->bounded();
  }
  // Whether the connection has taken the bounded functions on.
  bool bounded() const noexcept { return conn_ && conn_->bounded(); }

  // Gives a connected one, outside a transaction, the functions `want`
  // asks for: it takes the bounded ones on, or, having them, is replaced by
  // a new connection from pool (SQLite's own come back no other way; the
  // kept statements go with the old one). Errors are the pool's or SQLite's.
  Error Ready(const Context& ctx, Functions want, Pool& pool);

  // The statement for this exact text: the cached one (now the most recently
  // used), or a new one prepared under ctx, retiring the least recently used
  // when the cache is full. Errors: "retire SQLite read: %w", "prepare SQLite
  // read: %w".
  Result<Stmt*> Prepare(const Context& ctx, std::string_view query);

  // Closes every kept statement and gives the connection back to the pool,
  // which discards it when it is still inside a transaction. It can be
  // attached again later.
  Error Close(Pool& pool);
  // The same, the connection closed and its place in the pool freed.
  void Drop(Pool& pool);

  // How many statements are kept; whether this text is.
  std::size_t cached() const noexcept { return map_.size(); }
  bool Cached(std::string_view query) const { return map_.contains(query); }

 protected:
  // Queries and statements through the cache.
  Result<Rows> DoQuery(const Context& ctx, std::string_view query, std::span<const Arg> args) override;
  Result<Rows> DoQueryBorrowing(const Context& ctx, std::string_view query, std::span<const Arg> args) override;
  // Failures are "execute SQLite write: %w".
  Result<ExecResult> DoExec(const Context& ctx, std::string_view statement, std::span<const Arg> args) override;
  Result<Rows> DoQueryChecked(const Context& ctx, const Checks& checks, std::string_view query,
                              std::span<const Arg> args) override;
  Result<ExecResult> DoExecChecked(const Context& ctx, const Checks& checks, std::string_view statement,
                                   std::span<const Arg> args) override;

 private:
  // The statement a call runs: a kept one, or one prepared for this call
  // alone (`own`), which the call finalizes.
  struct Got {
    Stmt* stmt = nullptr;
    std::unique_ptr<Stmt> own;
  };
  // A statement checked by an authorizer serves only a call under the same
  // one (else it is retired and the text prepared anew); under one that
  // bounds what is kept, it is kept only within that bound and while
  // checks.hold holds its bytes.
  Result<Got> prepare(const Context& ctx, std::string_view query, const Checks& checks);
  Result<Rows> query(const Context& ctx, std::string_view query, std::span<const Arg> args, bool copy,
                     const Checks& checks);
  Result<ExecResult> exec(const Context& ctx, std::string_view statement, std::span<const Arg> args,
                          const Checks& checks);
  struct Kept {
    std::string query;
    std::unique_ptr<Stmt> stmt;
    Kept* newer = nullptr;
    Kept* older = nullptr;
    // Weighed under an authorizer that bounds what is kept (else 0), and
    // what holds that weight elsewhere while the statement is kept.
    std::int64_t bytes = 0;
    std::unique_ptr<KeptHold> hold;
  };
  void Unlink(Kept* k) noexcept;
  void LinkNewest(Kept* k) noexcept;
  Error Retire(Kept* k);
  // Retires every kept statement.
  Error RetireAll();
  // Finalizes the retired statements whose cursors have closed.
  void SweepRetired() noexcept;
  Error CloseStatements();

  std::unique_ptr<Conn> conn_;
  std::int64_t limit_;
  std::unordered_map<std::string_view, std::unique_ptr<Kept>> map_;  // keys view Kept::query
  Kept* newest_ = nullptr;
  Kept* oldest_ = nullptr;
  std::int64_t weighed_ = 0;  // the bytes of the kept statements that were weighed
  bool kept_bounded_ = false;  // the functions the kept statements were prepared under
  // Statements retired while a cursor still stepped them: out of the cache,
  // finalized (and their hold given back) once their cursor has closed.
  std::vector<std::unique_ptr<Kept>> retired_;
};

// Statements prepared by the caches of every connection of the process, for
// checking that a steady workload prepares nothing new.
std::uint64_t CachePrepares() noexcept;

}  // namespace quernhold::internal::sqlite

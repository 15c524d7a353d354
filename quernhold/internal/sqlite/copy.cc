#include "quernhold/internal/sqlite/copy.h"

#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "quernhold/base/format.h"
#include "quernhold/internal/files/files.h"
#include "quernhold/internal/sqlite/file.h"
#include "quernhold/internal/sqlite/pool.h"
#include "quernhold/internal/sqlite/row.h"
#include "quernhold/internal/sqlite/statement.h"
#include "quernhold/internal/sqlite/statement_cache.h"

namespace quernhold::internal::sqlite {
namespace {

// Statements kept by the connection a copy is read through.
constexpr std::int64_t kCopyStatements = 32;

// The URI of a read-only connection to a copy or a copied file: only
// `_pragma` busy_timeout(5000) and `mode` ro, keys in byte order.
std::string ReadOnlyURL(std::string_view abs_path) {
  return ConnectionURL(abs_path, {"busy_timeout(5000)"}, {}, "ro");
}

Result<std::string> Absolute(std::string_view path) {
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(std::filesystem::path(path), ec);
  if (ec) return Fail(files::PathError("abs", path, ec.value()));
  return abs.string();
}

// Makes the folder that will hold path, and its missing parents, mode 0750.
Error MkdirParents(std::string_view path) { return files::MkdirAll(files::Dir(path), 0750); }

// A read-only pool of its own on the file at path.
Result<std::unique_ptr<Pool>> OpenReadOnly(std::string_view path, int max_open) {
  auto abs = Absolute(path);
  if (!abs) return Fail(abs.error());
  return Pool::Open(ReadOnlyURL(*abs), 0, {}, max_open, max_open);
}

// The pool as a Reader: its one connection, pinned under the first query's
// context and kept, with its statements, until Close.
class PoolReader final : public Reader {
 public:
  explicit PoolReader(Pool& pool) noexcept : pool_(pool), conn_(kCopyStatements) {}
  PoolReader(const PoolReader&) = delete;
  PoolReader& operator=(const PoolReader&) = delete;
  ~PoolReader() { (void)Close(); }

  // Gives the connection back to the pool.
  Error Close() { return conn_.Close(pool_); }

 protected:
  Result<Rows> DoQuery(const Context& ctx, std::string_view query, std::span<const Arg> args) override {
    if (!conn_.connected()) {
      auto c = pool_.Pin(ctx);
      if (!c) return Fail(Ended(ctx, c.error()));
      conn_.Attach(std::move(*c));
    }
    return static_cast<Reader&>(conn_).QueryContext(ctx, query, args);
  }

 private:
  Pool& pool_;
  PreparedConn conn_;
};

}  // namespace

Result<std::int64_t> Copy(const Context& ctx, std::string_view source, std::string_view destination) {
  const std::string dest(destination);
  if (Error err = MkdirParents(dest)) return Fail(Errorf("snapshot SQLite: %w", err));
  auto pool = OpenReadOnly(source, 1);
  if (!pool) return Fail(Errorf("snapshot SQLite: %w", pool.error()));

  std::int64_t schema = 0;
  Error err = [&]() -> Error {
    // The pool connects here: a source that cannot be opened fails as an
    // unreadable history.
    auto conn = (*pool)->Pin(ctx);
    if (!conn) return Errorf("snapshot SQLite: migration history: %w", Ended(ctx, conn.error()));
    Error e = [&]() -> Error {
      auto count = (*conn)->Prepare(ctx, "select count(*) from _quernhold_migrations");
      if (!count) return Errorf("snapshot SQLite: migration history: %w", Ended(ctx, count.error()));
      if (Error scan = Row(ctx, Stmt::QueryOwned(std::move(*count), ctx, {})).Scan(schema))
        return Errorf("snapshot SQLite: migration history: %w", scan);
      // The copy takes this connection's durability: a snapshot's copy is
      // read back at once and removed after, and one a crash leaves behind
      // is removed when the store next opens, so it is never synced.
      if (auto unsynced = (*conn)->ExecScript(ctx, "pragma synchronous = off"); !unsynced)
        return Errorf("snapshot SQLite into %s: %w", dest, Ended(ctx, unsynced.error()));
      auto vacuum = (*conn)->Prepare(ctx, "vacuum into ?");
      if (!vacuum) return Errorf("snapshot SQLite into %s: %w", dest, Ended(ctx, vacuum.error()));
      const Arg to(dest);
      auto done = (*vacuum)->Exec(ctx, std::span<const Arg>(&to, 1));
      Error closed = (*vacuum)->Close();
      if (!done) return Errorf("snapshot SQLite into %s: %w", dest, Ended(ctx, done.error()));
      if (closed) return Errorf("snapshot SQLite into %s: %w", dest, closed);
      return {};
    }();
    (*pool)->Put(std::move(*conn));
    return e;
  }();
  err = Join({err, (*pool)->Close()});
  if (err) return Fail(err);
  return schema;
}

Error ReadCopy(const Context&, std::string_view path, FunctionRef<Error(Reader&)> read) {
  auto pool = OpenReadOnly(path, 1);
  if (!pool) return Errorf("read SQLite copy: %w", pool.error());
  Error err;
  {
    PoolReader reader(**pool);
    if (Error e = read(reader)) err = Errorf("read SQLite copy %s: %w", path, e);
    err = Join({err, reader.Close()});
  }
  return Join({err, (*pool)->Close()});
}

}  // namespace quernhold::internal::sqlite

// The key-value engine's Store: kv.db inside an open store directory, its
// revision counter, write admission, transactions (Tx) and read snapshots
// (View), its snapshot copy and its close.
//
//   auto kv = kv::Open(ctx, store);              // once per store directory
//   auto users = kv::OpenBucket<User>(ctx, **kv, "users");
//   users->Of("acme").Set(ctx, "u1", user);
//
// Every write takes the next revision of the file as its version: versions
// are positive, unique, and grow in the order writes ran. A write outside a
// Tx joins group commit; a Tx runs its function in one write transaction, and
// buckets bound to it (WithTx) run there. An unbound write made from inside a
// Tx's function would wait for the writer that Tx holds: it fails at once
// with ErrInvalidRequest instead.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "quernhold/base/context.h"
#include "quernhold/engine.h"
#include "quernhold/base/errors.h"
#include "quernhold/base/function_ref.h"
#include "quernhold/store.h"

namespace quernhold::kv {

class Store;
class Tx;

namespace detail {
struct State;
struct TxState;
// Store::Tx on the engine's state, for code that holds no Store.
Error RunTx(State& s, const Context& ctx, FunctionRef<Error(kv::Tx&)> fn);
}  // namespace detail

// What one maintenance pass did.
struct Maintained {
  std::int64_t flushed = 0;  // held counters written
  std::int64_t renewed = 0;  // sliding rows renewed
  std::int64_t cleared = 0;  // rows dropped under Clear marks
  std::int64_t expired = 0;  // expired rows deleted
};

// A write transaction or a read snapshot of one Store, usable only while the
// function given to Tx or View runs. Bind buckets to it with WithTx.
//
// Bound copies may be used from several threads at once. Their calls take
// turns on the Tx: each runs its statements alone, in the order the calls
// got their turn. When the function returns, a bound call still running on
// another thread is waited for and is part of the Tx; every later call fails
// with ErrStoreClosed ("a transaction used after its function returned").
class Tx {
 public:
  // Whether this is a View (reads only).
  bool IsView() const noexcept;

 private:
  friend class Store;
  friend struct detail::TxState;
  friend Error detail::RunTx(detail::State&, const Context&, FunctionRef<Error(kv::Tx&)>);
  template <class T>
  friend class Bucket;
  friend class BucketCore;
  explicit Tx(std::shared_ptr<detail::TxState> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::TxState> s_;
};

// Opens the engine in an open store directory: claims "kv.db", opens and
// migrates it, loads the revision and attaches the engine to the store.
Result<std::shared_ptr<Store>> Open(const Context& ctx, ::quernhold::Store& runtime);

// Whether a bucket of this name was ever opened in the file (of any kind),
// read from one snapshot without making anything: a reader that must not
// make a bucket asks this before it opens one.
Result<bool> HasBucket(const Context& ctx, Store& store, std::string_view name);

class Store final : public Engine, public Snapshotter {
 public:
  ~Store() override;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Closes the gate, waits for the admitted calls (or ctx), then once writes
  // the queued renewals and closes the file. Later calls return that outcome.
  // The name "kv.db" stays claimed until the store closes: the engine does
  // not open again in this store.
  Error Close(const Context& ctx) override;

  // A compact copy of kv.db written to dir/kv.db.
  Result<std::vector<SnapshotFile>> Snapshot(const Context& ctx, const std::string& dir) override;

  // Runs fn inside one write transaction: committed when fn returns no
  // error, rolled back (with every revision it took skipped) otherwise.
  Error Tx(const Context& ctx, FunctionRef<Error(kv::Tx&)> fn);
  // Runs fn inside one read snapshot, for at most 5 s.
  Error View(const Context& ctx, FunctionRef<Error(kv::Tx&)> fn);

  // One maintenance pass: flush held counters, write queued renewals, drop
  // rows hidden by Clear marks and delete expired rows, each in bounded
  // batches. One pass runs at a time; counts tells what it did, also when
  // it fails.
  Error Maintain(const Context& ctx, Maintained& counts);
  Error Maintain(const Context& ctx) {
    Maintained counts;
    return Maintain(ctx, counts);
  }
  // Whether the last pass stopped with work left (tests).
  bool MaintenanceBacklog() const noexcept;

  // The last revision taken (tests and measurements).
  std::int64_t revision() const noexcept;
  // Renewals queued and not yet written (tests).
  std::size_t queued_renewals() const;
  // Writes the queued sliding renewals now; the rows renewed.
  Result<std::int64_t> FlushRenewals(const Context& ctx);

  // The engine's shared state (package use).
  const std::shared_ptr<detail::State>& state() const noexcept { return state_; }

 private:
  friend Result<std::shared_ptr<Store>> Open(const Context& ctx, ::quernhold::Store& runtime);
  explicit Store(std::shared_ptr<detail::State> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::State> state_;
};

}  // namespace quernhold::kv

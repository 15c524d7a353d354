// The engine's shared state, behind Store and every bucket. Package-private.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "quernhold/budget.h"
#include "quernhold/base/context.h"
#include "quernhold/base/errors.h"
#include "quernhold/base/function_ref.h"
#include "quernhold/internal/admission/slots.h"
#include "quernhold/internal/engine/call.h"
#include "quernhold/internal/engine/lifecycle.h"
#include "quernhold/internal/sqlite/file.h"
#include "quernhold/internal/sqlite/group.h"
#include "quernhold/store.h"

namespace quernhold::kv::detail {

namespace sq = internal::sqlite;

// The queue of sliding renewals (renewals.cc).
class Renewals {
 public:
  static constexpr std::size_t kMaxWaiting = 100'000;
  static constexpr std::size_t kChunk = 10'000;

  struct Row {
    std::int64_t bucket;
    std::string path;
    friend bool operator==(const Row&, const Row&) = default;
  };
  struct Renewal {
    std::int64_t version;
    std::int64_t seen;
    std::int64_t until;
  };
  struct Asked {
    Row row;
    Renewal renewal;
  };

  // Queues a renewal: replaces a waiting one for the row, or adds it while
  // fewer than kMaxWaiting wait.
  void Ask(Row row, Renewal r);
  std::vector<Asked> Take();
  // Puts back what a failed flush did not write, unless queued again since.
  void GiveBack(std::vector<Asked> rest);
  std::size_t size() const;

 private:
  struct RowHash {
    std::size_t operator()(const Row& r) const noexcept {
      return std::hash<std::string>()(r.path) ^ static_cast<std::size_t>(r.bucket * 0x9E3779B97F4A7C15ull);
    }
  };
  mutable std::mutex mu_;
  std::unordered_map<Row, Renewal, RowHash> waiting_;
};

// What a public call of the engine is admitted by: the gate once, the
// store's clock and memory through it.
using Admission = internal::engine::Call;

struct Special;  // special.h

// The stored revision row of grouped writes: each grouped write that takes a
// revision leaves the row to its group's end, which stores the highest
// revision of the group's writes that stayed. Only the writer's holder
// touches it.
class RevisionRow final : public sq::GroupEnd {
 public:
  // A revision the running write took, through w.
  Error Took(const Context& ctx, sq::Writer& w, std::int64_t rev);
  void WriteEnded(bool kept) noexcept override;
  Error Run(const Context& ctx, sq::Writer& w) override;

 private:
  std::int64_t taken_ = 0;  // the running write's
  std::int64_t kept_ = 0;   // the highest of the group's writes that stayed
};

struct State {
  std::unique_ptr<internal::engine::Lifecycle> life;  // claim, file, gate, close, snapshot
  internal::admission::Slots writes{2048};
  std::atomic<std::int64_t> revision{0};
  RevisionRow revision_row;
  Renewals renewals;
  std::once_flag renewals_scheduled;
  std::unique_ptr<Special> special;  // counters, configs, once runs, maintenance

  ~State();

  sq::File& file() const noexcept { return life->file(); }
  // "kv: %w" around ErrStoreClosed.
  const Error& closed_err() const noexcept { return life->closed_error(); }

  // Admits one write of a call: the call enters the gate (once), then one
  // of the write slots is taken; the slot gives itself back.
  Result<internal::admission::Slot> AdmitWrite(Admission& call, const Context& ctx);
  // n bytes (at least 1) of the store's budget for an unbound call, waiting.
  Result<Reservation> Reserve(Admission& call, const Context& ctx, std::int64_t n);
  // n bytes without waiting, for a call inside Tx or View (which holds the
  // gate already).
  Result<Reservation> ReserveNow(std::int64_t n);
  // Takes the next revision inside the running write.
  Result<std::int64_t> NextRevision(const Context& ctx, sq::Writer& w);
  // Refuses an unbound call that needs the writer on a thread whose Tx holds it.
  Error CheckNotInTx() const;
  bool InTxOnThisThread() const noexcept { return file().WriterHeldByThisThread(); }

  void ScheduleRenewals(const std::shared_ptr<State>& self);
  Result<std::int64_t> FlushRenewals(const Context& ctx);
};

// The state of one Tx or View. Bound copies of buckets may use it from many
// threads at once, while the connection it holds serves one statement at a
// time: every bound call runs its checks and its statements holding the
// Tx's turn, and the Tx closes only once the running call has left, so no
// statement runs after the function returned (past the commit, or inside
// another transaction).
struct TxState {
  State* state = nullptr;
  sq::Writer* writer = nullptr;    // a Tx's
  sq::Reader* snapshot = nullptr;  // a View's
  Context view_ctx;                // a View's 5-second context
  std::atomic<bool> open{false};

  // The checks of a bound operation, without taking the turn.
  Error Usable(const State* of) const;
  Error UsableForWrite(const State* of) const;
  // Runs fn on the Tx's writer (or a View's snapshot) once the checks pass,
  // holding the turn from the checks to fn's end.
  Error WithReader(const State* of, FunctionRef<Error(sq::Reader&)> fn) const;
  // Runs fn on the Tx's writer; a View fails.
  Error WithWriter(const State* of, FunctionRef<Error(sq::Writer&)> fn) const;
  // Marks the Tx usable while its function runs; Close waits for the running
  // call, then refuses every later one.
  void Open() noexcept { open.store(true, std::memory_order_release); }
  void Close() noexcept;

 private:
  // Recursive: a bound call made from inside another (a codec reading
  // through the same Tx) runs on the thread that holds the turn already.
  mutable std::recursive_mutex turn_;
};

}  // namespace quernhold::kv::detail

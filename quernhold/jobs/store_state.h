// The job store's shared state behind Store and every queue: the file's
// lifecycle, write admission, memory, the clock in milliseconds, job ids in
// blocks, the open queues and the cache of parsed repeats. Package-private.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "quernhold/base/context.h"
#include "quernhold/base/errors.h"
#include "quernhold/base/function_ref.h"
#include "quernhold/base/sync.h"
#include "quernhold/budget.h"
#include "quernhold/internal/admission/slots.h"
#include "quernhold/internal/engine/call.h"
#include "quernhold/internal/engine/lifecycle.h"
#include "quernhold/internal/sqlite/file.h"
#include "quernhold/jobs/repeat.h"
#include "quernhold/jobs/repeat_cache.h"

namespace quernhold::jobs::detail {

namespace sq = internal::sqlite;

struct QueueState;

// What a public call of the engine is admitted by: the gate once, the
// store's clock and memory through it.
using Admission = internal::engine::Call;

inline constexpr std::int64_t kIDBlock = 1000;
// Reserves the next block of kIDBlock job ids through w: the new end of the
// reserved range (the block is the kIDBlock ids before it, exclusive).
Result<std::int64_t> ReserveIDBlock(const Context& ctx, internal::sqlite::Writer& w);
inline constexpr std::int64_t kWriteSlots = 2048;

struct StoreState {
  std::unique_ptr<internal::engine::Lifecycle> life;  // claim, file, gate, close, snapshot
  bool hosted = false;
  internal::admission::Slots writes{kWriteSlots};
  // Fired once when Close begins; work loops and watchers wait on it.
  Signal closing;
  // The maintenance token: one pass at a time.
  Semaphore maintenance{1};

  // The last lease token handed out. Tokens tell a lease from the one that
  // took its job over after it ended (attempts come back); they only grow
  // while the store is open, and every open gives back the lease rows it
  // finds, so no token of an earlier open is left to meet.
  std::atomic<std::int64_t> lease_tokens{0};
  std::int64_t NextLeaseToken() noexcept { return lease_tokens.fetch_add(1, std::memory_order_relaxed) + 1; }

  // The id block: the last id handed out and the block's last id.
  std::mutex ids_mu;
  std::int64_t ids_next = 0;  // guarded by ids_mu
  std::int64_t ids_end = 0;   // guarded by ids_mu

  // The open queues by name, and the teardown in Close.
  std::mutex opened;
  std::map<std::string, std::shared_ptr<QueueState>, std::less<>> queues;  // guarded by opened

  // Parsed repeats by their kept text (bounded: the texts come from clients).
  RepeatCache repeats;

  ~StoreState();

  sq::File& file() const noexcept { return life->file(); }
  const Logger& log() const noexcept { return life->log(); }
  // "jobs: %w" around ErrStoreClosed.
  const Error& closed_error() const noexcept { return life->closed_error(); }

  // Refuses an unbound call that needs the writer on a thread that holds it
  // (inside the store's own transaction, or a host's transaction on the
  // same file): it would wait for itself.
  Error CheckNotInTx() const;

  // The call enters the gate (once), then takes one of the write slots.
  Result<internal::admission::Slot> AdmitWrite(Admission& call, const Context& ctx);
  // n bytes of the store's budget, waiting in the budget's order; 0 or less
  // is the inert reservation. A resource limit reads "jobs: %w".
  Result<Reservation> Reserve(Admission& call, const Context& ctx, std::int64_t n);
  // n bytes without waiting, for calls inside a transaction that holds the writer.
  Result<Reservation> ReserveNow(std::int64_t n);
  // The store's clock in Unix milliseconds (the call is admitted by it).
  Result<std::int64_t> Clock(Admission& call);
  // The next job id: a locked increment, and once per 1000 ids a write of
  // its own that reserves the next block.
  Result<std::int64_t> NextID(const Context& ctx);
  // The Repeat of a kept text, parsed once while it stays in the cache.
  Result<Repeat> RepeatOf(std::string_view text) { return repeats.Of(text); }

  // The open queues now, in no set order.
  std::vector<std::shared_ptr<QueueState>> OpenQueues();
};

}  // namespace quernhold::jobs::detail

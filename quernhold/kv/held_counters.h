// Counters held in memory: a write-behind buffer of one counters or limiter
// bucket. Changes of a held counter cost one hash and one shard lock; every
// changed counter is written to kv.db by the next flush (periodic, when the
// memory is full, by maintenance and at close), and a flush that commits
// drops what is clean again. Package-private.
//
// Lock order: flushing_, then gate_, then shard locks in index order.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "quernhold/base/context.h"
#include "quernhold/base/errors.h"
#include "quernhold/base/function_ref.h"
#include "quernhold/base/sync.h"
#include "quernhold/internal/sqlite/reader_writer.h"

namespace quernhold::kv::detail {

struct State;

class Memory {
 public:
  static constexpr std::int64_t kBound = 100'000;
  static constexpr std::size_t kBatch = 10'000;
  // A change that finds the memory full flushes and tries again, at most this
  // many times: a flush that every other thread keeps dirtying again cannot
  // hold a change for ever.
  static constexpr int kRoomRetries = 8;

  Memory(State& state, std::int64_t bucket, std::string name, std::int64_t bound = kBound);
  Memory(const Memory&) = delete;
  Memory& operator=(const Memory&) = delete;

  // What a step function gives back.
  struct Stepped {
    std::int64_t value = 0;
    std::int64_t expires = 0;  // Unix ms, 0 for never
    bool changed = false;
    Error err;
  };
  // s gets (the value at now, the expiry when live else 0, live).
  using StepFn = FunctionRef<Stepped(std::int64_t value, std::int64_t expires, bool live)>;

  // The read of a key's call: its path, now (Unix ms) and level word.
  struct Key {
    std::string_view path;
    std::int64_t now = 0;
    std::int64_t hidden = 0;
  };

  // Applies s to the counter: the value it leaves.
  Result<std::int64_t> Step(const Context& ctx, const Key& key, StepFn s);
  // The value at now; adds nothing.
  Result<std::int64_t> Get(const Context& ctx, const Key& key);
  // Marks the counter deleted; the next flush deletes its row.
  Error Forget(const Context& ctx, const Key& key);
  // Writes every changed counter, in batches of kBatch; then drops the clean.
  // The counters written, also when a batch failed (err, and nothing is
  // dropped): the batches before it stay written.
  std::int64_t Flush(const Context& ctx, Error& err);
  // Runs f in one write transaction and, once it has run, drops every held
  // counter under prefix (dirty ones too: the clear supersedes them).
  Error Clear(const Context& ctx, std::string_view prefix, FunctionRef<Error(internal::sqlite::Writer&)> f);
  // Drops every clean counter.
  void Evict();

  std::int64_t held() const noexcept { return held_.load(std::memory_order_acquire); }
  std::int64_t bucket() const noexcept { return bucket_; }
  const std::string& name() const noexcept { return name_; }

 private:
  struct Counter {
    std::int64_t value = 0;
    std::int64_t expires = 0;
    bool absent = false;
    bool dirty = false;
    bool LiveAt(std::int64_t now) const noexcept { return !absent && (expires == 0 || expires > now); }
  };
  struct alignas(64) Shard {
    std::mutex mu;
    std::unordered_map<std::string, Counter> counters;
  };
  struct Flushed {
    std::string path;
    Counter held;
    const Counter* entry;
    std::size_t shard;
  };
  struct Outcome {
    bool full = false;
    std::int64_t value = 0;
    Error err;
  };

  std::size_t ShardOf(std::string_view path) const noexcept;
  bool TakeRoom() noexcept;
  void GiveRoom(std::int64_t n = 1) noexcept { held_.fetch_sub(n, std::memory_order_acq_rel); }
  Error ReadFile(const Context& ctx, const Key& key, Counter& out);
  Outcome TryStep(const Context& ctx, const Key& key, StepFn s);
  Outcome TryForget(const Key& key);
  Result<std::int64_t> WithRoom(const Context& ctx, FunctionRef<Outcome()> f);
  Result<std::int64_t> FlushBatch(const Context& ctx, bool& full);
  static bool StepLocked(Shard& shard, const Key& key, StepFn s, Outcome& out);

  State& state_;
  const std::int64_t bucket_;
  const std::string name_;
  const std::int64_t bound_;
  const std::uint64_t seed_;
  std::array<Shard, 64> shards_;
  RWLock gate_;
  std::atomic<std::int64_t> held_{0};
  std::mutex flushing_;
};

}  // namespace quernhold::kv::detail

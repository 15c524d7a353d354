/*
 * Keeps a write-behind copy of one bucket's counters in 64 shards, each a mutex and a map keyed by
 * path and chosen by a seeded XXH3 hash. Step and Forget go through WithRoom: TryStep or TryForget
 * reserves a slot in held_ (at most bound_), reads the file row when the key is not held, and
 * marks the entry dirty. When no slot is left, WithRoom runs Flush, which writes dirty entries in
 * batches of kBatch, one transaction and revision each, then Evict drops clean entries. Changes
 * hold gate_ shared, so Evict and Clear, which take it exclusively, never run between a file read
 * and its insertion.
 */
#include "quernhold/kv/held_counters.h"

#define XXH_INLINE_ALL
#include <xxhash.h>

#include <random>
#include <shared_mutex>

#include "quernhold/base/format.h"
#include "quernhold/internal/sqlite/group.h"
#include "quernhold/internal/sqlite/row.h"
#include "quernhold/kv/codec.h"
#include "quernhold/kv/counter_statements.h"
#include "quernhold/kv/state.h"
#include "quernhold/store_errors.h"

namespace quernhold::kv::detail {

namespace sq = internal::sqlite;

namespace {
std::uint64_t NonZeroSeed() {
  std::random_device rd;
  for (;;) {
    // Two 32-bit draws make a 64-bit seed; a zero result is drawn again.
    const std::uint64_t s = (std::uint64_t{rd()} << 32) ^ rd();
    if (s != 0) return s;
  }
}
}  // namespace

Memory::Memory(State& state, std::int64_t bucket, std::string name, std::int64_t bound)
    : state_(state), bucket_(bucket), name_(std::move(name)), bound_(bound), seed_(NonZeroSeed()) {}

std::size_t Memory::ShardOf(std::string_view path) const noexcept {
  // The low 6 bits pick one of the 64 shards.
  return static_cast<std::size_t>(XXH3_64bits_withSeed(path.data(), path.size(), seed_) & 63);
}

// The compare-exchange reloads n on failure, so the bound is checked again each pass and held_
// cannot pass bound_ here: with bound 100'000 the reservation from 99'999 to 100'000 succeeds and
// the next one returns false.
bool Memory::TakeRoom() noexcept {
  std::int64_t n = held_.load(std::memory_order_acquire);
  while (n < bound_)
    if (held_.compare_exchange_weak(n, n + 1, std::memory_order_acq_rel)) return true;
  return false;
}

Error Memory::ReadFile(const Context& ctx, const Key& key, Counter& out) {
  // A missing row (ErrNoRows) leaves this absent counter, which StepLocked treats as not live,
  // value 0.
  out = Counter{.value = 0, .expires = 0, .absent = true, .dirty = false};
  return state_.file().Lookup(ctx, [&](sq::Reader& r) -> Error {
    sq::Value v;
    std::optional<std::int64_t> expires;
    Error err = sq::QueryRowByKey(ctx, r, sql::kCounterGet, {bucket_, sq::Blob{key.path}, key.now, key.hidden})
                    .Scan(v, expires);
    if (err && Is(err, sq::ErrNoRows)) return {};
    if (err) return err;
    // A non-integer value, such as a blob written over a row, is corrupt data.
    if (v.kind != sq::Value::Kind::Integer) return Corrupt("an integer", v);
    // A null expires reads 0, meaning the counter never expires.
    out = Counter{.value = v.integer, .expires = expires.value_or(0), .absent = false, .dirty = false};
    return {};
  });
}

// False only when the key is not held, so the caller loads it. An expired or absent entry passes s
// the value 0, expiry 0 and live false; an error or an unchanged result keeps the entry as it was
// and reports the value s saw, as when Max 2 meets 7 and 7 comes back.
bool Memory::StepLocked(Shard& shard, const Key& key, StepFn s, Outcome& out) {
  std::lock_guard lock(shard.mu);
  auto it = shard.counters.find(std::string(key.path));
  if (it == shard.counters.end()) return false;
  Counter& c = it->second;
  const bool live = c.LiveAt(key.now);
  const std::int64_t at = live ? c.value : 0;
  Stepped st = s(at, live ? c.expires : 0, live);
  if (st.err) {
    out.err = std::move(st.err);
    return true;
  }
  if (st.changed) {
    c.value = st.value;
    c.expires = st.expires;
    c.absent = false;
    c.dirty = true;
    out.value = st.value;
  } else {
    out.value = at;
  }
  return true;
}

Memory::Outcome Memory::TryStep(const Context& ctx, const Key& key, StepFn s) {
  std::shared_lock gate(gate_);
  Shard& shard = shards_[ShardOf(key.path)];
  Outcome out;
  if (StepLocked(shard, key, s, out)) return out;
  // The slot is reserved before the file read; a full memory returns at once so WithRoom can
  // flush.
  if (!TakeRoom()) return Outcome{.full = true};
  Counter read;
  if (Error err = ReadFile(ctx, key, read)) {
    GiveRoom();
    return Outcome{.err = std::move(err)};
  }
  bool added = false;
  {
    std::lock_guard lock(shard.mu);
    added = shard.counters.try_emplace(std::string(key.path), read).second;
  }
  // Another thread may have inserted this path between the two locks; its entry wins, the file
  // read is dropped and the slot given back.
  if (!added) GiveRoom();
  // The shared gate keeps Evict and Clear out, so the entry is still there and this call finds it.
  StepLocked(shard, key, s, out);
  return out;
}

// Forgetting needs no file read: an absent, dirty entry makes the next flush delete the row.
Memory::Outcome Memory::TryForget(const Key& key) {
  std::shared_lock gate(gate_);
  Shard& shard = shards_[ShardOf(key.path)];
  const Counter gone{.value = 0, .expires = 0, .absent = true, .dirty = true};
  {
    std::lock_guard lock(shard.mu);
    auto it = shard.counters.find(std::string(key.path));
    if (it != shard.counters.end()) {
      it->second = gone;
      return {};
    }
  }
  if (!TakeRoom()) return Outcome{.full = true};
  std::lock_guard lock(shard.mu);
  auto [it, added] = shard.counters.try_emplace(std::string(key.path), gone);
  if (!added) {
    it->second = gone;
    GiveRoom();
  }
  return {};
}

// With kRoomRetries 8, f runs at most 9 times with 8 flushes between, then the call fails with
// ErrResourceLimit.
Result<std::int64_t> Memory::WithRoom(const Context& ctx, FunctionRef<Outcome()> f) {
  for (int flushes = 0;; flushes++) {
    Outcome out = f();
    if (out.err) return Fail(std::move(out.err));
    if (!out.full) return out.value;
    if (flushes == kRoomRetries)
      return Fail(Errorf("%w: kv: counters %q hold %d and stay full through %d flushes", ErrResourceLimit, name_,
                         bound_, kRoomRetries));
    Error flushed;
    (void)Flush(ctx, flushed);  // what it wrote makes room; how much does not matter
    if (flushed) return Fail(flushed);
  }
}

Result<std::int64_t> Memory::Step(const Context& ctx, const Key& key, StepFn s) {
  return WithRoom(ctx, [&] { return TryStep(ctx, key, s); });
}

Error Memory::Forget(const Context& ctx, const Key& key) {
  auto r = WithRoom(ctx, [&] { return TryForget(key); });
  return r ? Error() : r.error();
}

// Takes neither the gate nor a slot: a key not held is read from the file and not kept.
Result<std::int64_t> Memory::Get(const Context& ctx, const Key& key) {
  Shard& shard = shards_[ShardOf(key.path)];
  {
    std::lock_guard lock(shard.mu);
    auto it = shard.counters.find(std::string(key.path));
    if (it != shard.counters.end()) return it->second.LiveAt(key.now) ? it->second.value : 0;
  }
  Counter read;
  if (Error err = ReadFile(ctx, key, read)) return Fail(err);
  return read.absent ? 0 : read.value;
}

Result<std::int64_t> Memory::FlushBatch(const Context& ctx, bool& full) {
  full = false;
  std::vector<Flushed> taken;
  // Clearing dirty under the shard lock while copying the value means a change made after this
  // point dirties the entry again and goes out in a later batch.
  for (std::size_t i = 0; i < shards_.size() && taken.size() < kBatch; i++) {
    std::lock_guard lock(shards_[i].mu);
    for (auto& [path, c] : shards_[i].counters) {
      if (!c.dirty) continue;
      c.dirty = false;
      taken.push_back(Flushed{path, c, &c, i});
      if (taken.size() == kBatch) break;
    }
  }
  if (taken.empty()) return 0;
  // A full batch tells Flush to run another: 10'001 dirty counters give a batch of 10'000, then
  // one of 1; exactly 10'000 give a third, empty call that returns 0.
  full = taken.size() == kBatch;
  Error err = state_.file().UpdatePrepared(ctx, [&](sq::Writer& w) -> Error {
    // One revision per batch, so all rows of a batch share a version.
    auto rev = state_.NextRevision(ctx, w);
    if (!rev) return rev.error();
    for (const Flushed& f : taken) {
      // Absent entries delete their row; others store value, revision and an expiry, null for 0.
      Result<sq::ExecResult> r =
          f.held.absent ? w.ExecContext(ctx, sql::kCounterDelete, {bucket_, sq::Blob{f.path}})
                        : w.ExecContext(ctx, sql::kCounterPut,
                                        {bucket_, sq::Blob{f.path}, *rev,
                                         f.held.expires ? sq::Arg(f.held.expires) : sq::Arg(nullptr), f.held.value});
      if (!r) return r.error();
    }
    return {};
  });
  if (err) {
    // Every record is absolute, so writing it again later is right whether
    // or not the failed commit reached the file.
    for (const Flushed& f : taken) {
      std::lock_guard lock(shards_[f.shard].mu);
      auto it = shards_[f.shard].counters.find(f.path);
      // The address check re-dirties only the entry that was taken, skipping one no longer in the
      // map.
      if (it != shards_[f.shard].counters.end() && &it->second == f.entry) it->second.dirty = true;
    }
    // Ends Flush's loop at the failed batch.
    full = false;
    return Fail(err);
  }
  return static_cast<std::int64_t>(taken.size());
}

// flushing_ keeps one flush at a time and keeps Clear out; a failed batch returns the total so far
// and skips Evict, so nothing held is dropped.
std::int64_t Memory::Flush(const Context& ctx, Error& err) {
  std::lock_guard flushing(flushing_);
  std::int64_t total = 0;
  for (bool full = true; full;) {
    auto n = FlushBatch(ctx, full);
    if (!n) {
      err = n.error();
      return total;
    }
    total += *n;
  }
  Evict();
  err = {};
  return total;
}

// The exclusive gate waits for any step in progress; dropped entries return their slots to held_.
void Memory::Evict() {
  std::unique_lock gate(gate_);
  for (Shard& shard : shards_) {
    std::lock_guard lock(shard.mu);
    std::int64_t dropped = std::erase_if(shard.counters, [](const auto& kv) { return !kv.second.dirty; });
    if (dropped) GiveRoom(dropped);
  }
}

// Takes the locks in the documented order. The shards are locked inside the transaction once f has
// run, before the commit, so no Get or change sees a held value under the prefix between the
// commit and the erase; the flag keeps a second run of the callback from locking them again.
Error Memory::Clear(const Context& ctx, std::string_view prefix, FunctionRef<Error(sq::Writer&)> f) {
  std::lock_guard flushing(flushing_);
  std::unique_lock gate(gate_);
  bool locked = false;
  Error err = state_.file().UpdatePrepared(ctx, [&](sq::Writer& w) -> Error {
    if (Error e = f(w)) return e;
    if (!locked) {
      for (Shard& shard : shards_) shard.mu.lock();
      locked = true;
    }
    return {};
  });
  // f failed before the shards were locked: nothing held is dropped.
  if (!locked) return err;
  for (Shard& shard : shards_) {
    std::int64_t dropped = std::erase_if(shard.counters, [&](const auto& kv) {
      const std::string& path = kv.first;
      // The byte after the prefix must be an owner mark or a key mark, so with the empty root
      // prefix every path matches, since each begins with 0x01 or 0x02.
      return path.size() > prefix.size() && path.starts_with(prefix) &&
             (path[prefix.size()] == '\x01' || path[prefix.size()] == '\x02');
    });
    if (dropped) GiveRoom(dropped);
    shard.mu.unlock();
  }
  // The held entries under the prefix are already gone, dirty ones too, so a failed commit is
  // reported as of unknown outcome.
  if (err) return Errorf("%w: %w", sq::ErrCommitOutcomeUnknown, err);
  return {};
}

}  // namespace quernhold::kv::detail

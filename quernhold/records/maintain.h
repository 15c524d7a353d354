// One maintenance pass: retention, sealing of the ready heads, merging of
// the streams it sealed. Shared by the files of each step.
#pragma once

#include <cstdint>
#include <set>
#include <span>
#include <vector>

#include "quernhold/records/state.h"

namespace quernhold::records::detail {

// A head: one stream's on-time or late rows.
struct HeadKey {
  std::int64_t stream = 0;
  bool late = false;
};

struct MaintenancePass {
  State& store;
  internal::engine::Call& call;  // the pass's admission, for its reservations
  Time now;
  Maintained& counts;
  std::set<std::int64_t> sealed;  // streams that had a segment sealed in this pass

  std::int64_t cutoff() const { return UnixNanos(now.Add(-store.opts.Retention)); }
  std::int64_t seal_before() const { return UnixNanos(now.Add(-store.opts.SealAge)); }

  Error Expire(const Context& ctx);
  Error SealReady(const Context& ctx);
  Error MergeSmall(const Context& ctx);
};

// A segment that may merge: it holds fewer than 4096 records and 1 MiB.
struct Mergeable {
  std::int64_t id = 0, first = 0, last = 0, held = 0, input = 0, first_block = 0, last_block = 0;
};
// Size classes span a factor of four: held 1-3 is class 1, 4-15 class 2...
std::int64_t SizeClass(std::int64_t held);
// Up to four of one class's candidates, chained in time.
std::vector<Mergeable> InTimeOrder(std::vector<Mergeable> candidates);
// The members of one merge, or none: the lowest class that chains four.
std::vector<Mergeable> PickMerge(std::span<const Mergeable> candidates);

// The owner of a segment's blocks as they are inserted.
struct BlockOwner {
  std::int64_t segment = 0;
  std::int64_t stream = 0;
  std::int64_t first_block = 0;
};

// Steps of publishing inside a write transaction.
Result<std::int64_t> NextBlockID(const Context& ctx, internal::sqlite::Writer& w);
Error InsertBlocks(const Context& ctx, internal::sqlite::Writer& w, const BlockOwner& owner,
                   std::span<const EncodedBlock> blocks);
Error InsertKeys(const Context& ctx, internal::sqlite::Writer& w, std::int64_t segment,
                 std::span<const SegmentKey> keys);
// One maintenance pass of the store, under the call's admission.
Error Maintain(State& s, internal::engine::Call& call, const Context& ctx, Maintained& counts);
// Sets the span bits of the blocks before they are published.
void NoteSpans(std::atomic<std::uint64_t>& mask, std::span<const EncodedBlock> blocks);

}  // namespace quernhold::records::detail

// The state of one open job store transaction, shared by the handles bound
// to it. Package-private.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

#include "quernhold/base/context.h"
#include "quernhold/base/errors.h"
#include "quernhold/internal/sqlite/reader_writer.h"

namespace quernhold::jobs::detail {

struct StoreState;

struct TxState {
  StoreState* store = nullptr;              // outlives the transaction
  internal::sqlite::Writer* writer = nullptr;  // valid while open
  std::atomic<bool> open{false};
  // The transaction's own id block: the last id handed out and the block's last id.
  std::int64_t ids_next = 0;
  std::int64_t ids_end = 0;
  // Run in order once the transaction has committed.
  std::vector<std::function<void()>> after;

  // "jobs: a handle used after its transaction: %w" around ErrStoreClosed
  // once the function has returned.
  Error CheckOpen() const;
  // The next id from the transaction's block, reserving a new block inside
  // the transaction when it is used up (rolled back with it).
  Result<std::int64_t> NextID(const Context& ctx);
};

}  // namespace quernhold::jobs::detail

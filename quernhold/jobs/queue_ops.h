// The operations behind Queue and Job, free of the value type: the typed
// handles encode and decode values and call these. Package-private.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "quernhold/base/context.h"
#include "quernhold/base/errors.h"
#include "quernhold/base/function_ref.h"
#include "quernhold/jobs/queue_options.h"

namespace quernhold::internal::sqlite {
class Change;
}  // namespace quernhold::internal::sqlite

namespace quernhold::jobs::detail {

struct StoreState;
struct QueueState;
struct TxState;
class Lease;

// What a queue handle is bound to.
struct Bound {
  const std::shared_ptr<StoreState>& store;
  const std::shared_ptr<QueueState>& queue;
  const std::shared_ptr<TxState>& tx;  // null: not bound to a transaction
};

// A value to store: its weight before encoding (its length when raw, else
// the 1 MiB bound) and how to encode it.
struct ValueIn {
  std::int64_t weight;
  bool raw;
  FunctionRef<Result<std::string>()> encode;
};

Error Enqueue(const Context& ctx, const Bound& b, const ValueIn& v, std::span<const EnqueueOption> opts);
Error Update(const Context& ctx, const Bound& b, std::string_view key, const ValueIn& v,
             std::span<const EnqueueOption> opts);
Result<bool> Cancel(const Context& ctx, const Bound& b, std::string_view key);
std::unique_ptr<internal::sqlite::Change> Enqueued(const Context& ctx, const Bound& b, const ValueIn& v,
                                                   std::span<const EnqueueOption> opts);
// Refuses a transaction of another store.
Error CheckBinding(const Bound& b);

}  // namespace quernhold::jobs::detail

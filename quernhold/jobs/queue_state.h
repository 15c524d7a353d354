// One open queue of a job store, shared by every handle of it: its row's
// id, name, kind and policy, its claim alarm, the registry of the jobs held
// here, its quiet logs and the cursor of the maintenance sweep of its keys.
// Package-private.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "quernhold/base/context.h"
#include "quernhold/base/errors.h"
#include "quernhold/base/function_ref.h"
#include "quernhold/budget.h"
#include "quernhold/internal/sqlite/reader_writer.h"
#include "quernhold/jobs/alarm.h"
#include "quernhold/jobs/held_jobs.h"
#include "quernhold/jobs/quiet_log.h"
#include "quernhold/jobs/settings.h"
#include "quernhold/jobs/store_state.h"
#include "quernhold/jobs/value_codec.h"

namespace quernhold::jobs::detail {

inline constexpr std::string_view kKindQueue = "queue";
inline constexpr std::string_view kKindSchedule = "schedule";

// The longest progress JSON a handler may publish.
inline constexpr std::int64_t kMaxProgress = 4096;

struct QueueState {
  QueueState(std::int64_t id, std::string name, std::string kind, Policy policy, const Logger& log,
             std::weak_ptr<StoreState> store);

  const std::int64_t id;
  const std::string name;
  const std::string kind;
  const Policy policy;
  const std::weak_ptr<StoreState> store;
  Alarm alarm;
  Watching watch;
  QuietLog failures;
  QuietLog limits;
  QuietLog panics;
  QuietLog lost;
  QuietLog progress;
  // The key after which the next sweep of key rows that name no job begins;
  // read and written only by the maintenance pass that holds the token.
  std::string keys_after;
};

// A reader's look at a queue that exists: the state open in the store when
// there is one, whatever its options; else one made for the reader alone,
// with the default options, that the store does not keep, so the
// application's own later open sets the queue's options. Writes nothing;
// a name never opened is refused.
Result<std::shared_ptr<QueueState>> LookAtQueueState(const Context& ctx, Admission& call,
                                                     const std::shared_ptr<StoreState>& store, std::string_view name,
                                                     std::string_view kind);
// Opens a queue's state in the store: the name checked, the store's open
// state returned when kind and policy match, else the name registered in
// the file (its row made once, its kind never changed).
Result<std::shared_ptr<QueueState>> OpenQueueState(const Context& ctx, Admission& call,
                                                   const std::shared_ptr<StoreState>& store, std::string_view name,
                                                   std::string_view kind, const Policy& policy);

// Whether a queue name is 1 to 64 of a-z, 0-9, "_" and "-", the first a
// letter or a digit.
bool ValidQueueName(std::string_view name) noexcept;

// A queue's write path, outside any transaction of the caller's: the call
// admitted (gate and write slot), n bytes of memory reserved, then the write
// joins a group commit in a savepoint of its own. The reservation, the slot
// and the gate entry are given back on every path.
Error QueueWrite(const Context& ctx, Admission& call, StoreState& store, std::int64_t n,
                 FunctionRef<Error(internal::sqlite::Writer&)> write);

// The write of a call that stores a value: weight bytes reserved before the
// value is encoded, the reservation shrunk to the encoded length as soon as
// it is known, then the write joins a group commit with that length as its
// weight and gets the value as it is to be kept.
Error WriteValue(const Context& ctx, Admission& call, StoreState& store, std::int64_t weight,
                 FunctionRef<Result<std::string>()> encode,
                 FunctionRef<Error(internal::sqlite::Writer&, const Kept&)> write);

// WriteValue for a value of T: a raw value past 1 MiB is refused before
// anything is reserved.
template <class T>
Error WriteValueOf(const Context& ctx, Admission& call, StoreState& store, const T& value,
                   FunctionRef<Error(internal::sqlite::Writer&, const Kept&)> write) {
  const std::int64_t weight = Weigh(value);
  if (kRaw<T> && weight > kMaxValue) return ValueTooLong(weight);
  return WriteValue(ctx, call, store, weight, [&] { return Encode(value); }, write);
}

// The refusal of a full queue, found again with As<WaitingLimitError>.
struct WaitingLimitError {
  std::int64_t limit = 0;
};
// "jobs: queue holds %d jobs, its MaxWaiting", a resource limit.
Error WaitingLimit(std::int64_t max_waiting);
// Refuses one more job in a queue that holds max_waiting already.
Error CheckRoom(const Context& ctx, internal::sqlite::Writer& w, std::int64_t queue, std::int64_t max_waiting);
// Drops the failed job kept under the key, with its spilled value, so that
// the key may fail again.
Error DropFailedJob(const Context& ctx, internal::sqlite::Writer& w, std::int64_t queue, std::string_view key);
// The same, telling whether a failed job was dropped.
Result<bool> DropFailedJobFound(const Context& ctx, internal::sqlite::Writer& w, std::int64_t queue,
                                std::string_view key);
// Points the key's row at the job's new position (nothing for no key).
Error MoveKeyTo(const Context& ctx, internal::sqlite::Writer& w, std::int64_t queue, std::string_view key,
                std::int64_t next);

// A handler's progress, as JSON or the error of writing it: published to the
// lease's record, or dropped to the quiet log past 4096 bytes. A lease from
// no claim (null) ignores it.
void PublishProgress(const std::shared_ptr<Lease>& lease, Result<std::string> json);

}  // namespace quernhold::jobs::detail

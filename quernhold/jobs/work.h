// The work loop behind Queue::Work, free of the value type: the typed
// handle reads each job's value into its type and calls the handler through
// a RunJob. Package-private.
#pragma once

#include <memory>
#include <span>
#include <string>

#include "quernhold/base/clock.h"
#include "quernhold/base/context.h"
#include "quernhold/base/errors.h"
#include "quernhold/base/function_ref.h"
#include "quernhold/jobs/queue_ops.h"
#include "quernhold/jobs/queue_options.h"

namespace quernhold::jobs::detail {

// What the typed side did with one job on a worker thread.
struct Ran {
  enum class Step {
    Unread,   // the value did not read into the queue's type: err says why
    Refused,  // the job was cancelled before it started
    Called,   // the handler ran and returned err
  };
  Step step = Step::Called;
  Error err;
};

// The typed side of one job: reads bytes into the queue's type and builds
// the Job; then `begin` registers the job as started and gives the job's
// context (null when it was cancelled first); then calls the handler with
// it. An exception escaping it is the handler's abrupt failure.
using RunJob = FunctionRef<Ran(const ClaimedRow& row, const std::shared_ptr<Lease>& lease, std::string bytes,
                               FunctionRef<const Context*()> begin)>;

// Runs the queue's work loop until ctx ends, the store closes, a write
// fails or, with UntilIdle, nothing is held or due.
Error Work(const Context& ctx, const Bound& b, RunJob run, std::span<const WorkOption> opts);

// How often a Work call that waits for handlers that go on after their
// context ended writes a warning naming them (tests shorten it).
void SetStuckWarningEvery(Duration every) noexcept;

}  // namespace quernhold::jobs::detail

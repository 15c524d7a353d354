// A job's state, and the error that names the queue (and the job's key) a
// failure concerns.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "quernhold/base/errors.h"

namespace quernhold {
struct FmtSpec;
}  // namespace quernhold

namespace quernhold::jobs {

// Where a job is. Any is no filter; Failed, Done and Cancelled have ended.
enum class State : std::int64_t {
  Any = 0,
  Waiting = 1,    // in the queue, not running in this process
  Running = 2,    // leased and held by a handler or caller in this process
  Failed = 3,     // failed for good, kept until KeepFailed passes
  Done = 4,       // acknowledged, remembered while KeepDone lasts
  Cancelled = 5,  // removed by Cancel (seen by watchers only)
};

// "any", "waiting", "running", "failed", "done", "cancelled"; any other
// value reads "any".
std::string_view String(State s) noexcept;
bool Ended(State s) noexcept;
void FormatValue(std::string& out, State s, const FmtSpec& spec);

// A failure of one queue, or of one job of it when Key is set. The error's
// text is "jobs: queue %q, key %q: %v", or "jobs: queue %q: %v" without a
// key; it unwraps to Err.
struct JobError {
  std::string Queue;
  std::string Key;
  Error Err;

  std::string Text() const;
};

// The error value of a JobError record; find it again with As<JobError>.
Error MakeJobError(std::string queue, std::string key, Error err);

// A queue operation's failure as callers see it: a JobError naming the
// queue and key, except for success, the end of a context, a closed store,
// and an error that already is or wraps a JobError, which pass unchanged.
Error QueueFailure(std::string_view queue, std::string_view key, Error err);

}  // namespace quernhold::jobs

/*
 * Gives job states their names and numbers, and wraps queue failures in JobError values.
 * QueueFailure decides which errors pass unchanged and which gain the queue and key; MakeJobError
 * builds the typed error, whose text comes from JobError::Text and which keeps the original error
 * as its cause.
 */
#include "quernhold/jobs/job_errors.h"

#include "quernhold/base/context.h"
#include "quernhold/base/format.h"
#include "quernhold/store_errors.h"

namespace quernhold::jobs {

std::string_view String(State s) noexcept {
  switch (s) {
    case State::Waiting: return "waiting";
    case State::Running: return "running";
    case State::Failed: return "failed";
    case State::Done: return "done";
    case State::Cancelled: return "cancelled";
    // Any, and every value outside the enum, reads "any".
    default: return "any";
  }
}

bool Ended(State s) noexcept { return s == State::Failed || s == State::Done || s == State::Cancelled; }

void FormatValue(std::string& out, State s, const FmtSpec& spec) {
  // The 'd' verb prints the underlying number, so Failed prints "3"; every other verb prints the
  // name.
  if (spec.verb == 'd') {
    out += std::to_string(static_cast<std::int64_t>(s));
    return;
  }
  AppendFormatted(out, String(s), spec);
}

std::string JobError::Text() const {
  if (Key.empty()) return Sprintf("jobs: queue %q: %v", Queue, Err);
  return Sprintf("jobs: queue %q, key %q: %v", Queue, Key, Err);
}

Error MakeJobError(std::string queue, std::string key, Error err) {
  JobError record{std::move(queue), std::move(key), err};
  std::string text = record.Text();
  // The text is taken before the record moves into the error, and err stays the wrapped cause, so
  // Is still finds it.
  return Error::Typed(std::move(record), std::move(text), {std::move(err)});
}

Error QueueFailure(std::string_view queue, std::string_view key, Error err) {
  // A JobError anywhere in the chain passes unchanged, so the queue prefix is never added twice.
  if (!err || Is(err, ErrCanceled) || Is(err, ErrDeadlineExceeded) || Is(err, ErrStoreClosed) ||
      As<JobError>(err) != nullptr)
    return err;
  return MakeJobError(std::string(queue), std::string(key), std::move(err));
}

}  // namespace quernhold::jobs

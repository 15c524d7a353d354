// The options of the job queue's calls. Each is a small value that sets one
// or two fields of the settings of one kind of call; options apply in the
// order given, a later one overwriting what it sets. A bad value still sets
// its field and records its error (a later bad option's error replaces an
// earlier one); the call then fails with the recorded error.
//
//   auto q = jobs::OpenQueue<Mail>(ctx, *store, "mail", jobs::MaxAttempts(3), jobs::Lease(2min));
//
// Lease is both a queue option and a claim option; At and After are both
// enqueue and settle options; a Repeat is an enqueue option.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "quernhold/base/clock.h"
#include "quernhold/jobs/repeat.h"

namespace quernhold::jobs {

namespace detail {
struct Collect;
}  // namespace detail

// Of OpenQueue and OpenSchedule.
class QueueOption {
 private:
  friend struct detail::Collect;
  friend class LeaseOption;
  friend QueueOption MaxAttempts(std::int64_t n);
  friend QueueOption Backoff(Duration first, Duration longest);
  friend QueueOption MaxWaiting(std::int64_t n);
  friend QueueOption MaxRunning(std::int64_t n);
  friend QueueOption KeepFailed(Duration d);
  friend QueueOption KeepDone(Duration d);
  enum class Field : std::uint8_t { Lease, MaxAttempts, Backoff, MaxWaiting, MaxRunning, KeepFailed, KeepDone };
  QueueOption(Field f, std::int64_t a, std::int64_t b = 0) noexcept : field_(f), a_(a), b_(b) {}
  Field field_;
  std::int64_t a_;
  std::int64_t b_;
};

// Of Claim.
class ClaimOption {
 private:
  friend struct detail::Collect;
  friend class LeaseOption;
  explicit ClaimOption(Duration lease) noexcept : lease_(lease) {}
  Duration lease_;
};

// Of Enqueue, Update and Enqueued.
class EnqueueOption {
 public:
  // A repeating job (the Repeat's construction error fails the call).
  EnqueueOption(Repeat repeat) : field_(Field::Repeat), repeat_(std::move(repeat)) {}  // NOLINT: implicit

 private:
  friend struct detail::Collect;
  friend class TimeOption;
  friend EnqueueOption Key(std::string key);
  enum class Field : std::uint8_t { Key, At, After, Repeat };
  EnqueueOption(Field f) noexcept : field_(f) {}
  Field field_;
  std::string key_;
  Time at_;
  Duration after_{0};
  Repeat repeat_;
};

// Of Retry and Snooze.
class SettleOption {
 private:
  friend struct detail::Collect;
  friend class TimeOption;
  SettleOption(bool at, Time t, Duration d) noexcept : is_at_(at), at_(t), after_(d) {}
  bool is_at_;
  Time at_;
  Duration after_;
};

// Of Work.
class WorkOption {
 private:
  friend struct detail::Collect;
  friend WorkOption Workers(std::int64_t n);
  friend WorkOption Timeout(Duration d);
  friend WorkOption UntilIdleOption();
  enum class Field : std::uint8_t { Workers, Timeout, UntilIdle };
  WorkOption(Field f, std::int64_t a) noexcept : field_(f), a_(a) {}
  Field field_;
  std::int64_t a_;
};

// Lease (d): the span of a claim's lease; d >= 1 ms (lease ends are whole
// milliseconds).
class LeaseOption {
 public:
  operator QueueOption() const noexcept { return {QueueOption::Field::Lease, d_.count()}; }  // NOLINT
  operator ClaimOption() const noexcept { return ClaimOption(d_); }                          // NOLINT

 private:
  friend LeaseOption Lease(Duration d);
  explicit LeaseOption(Duration d) noexcept : d_(d) {}
  Duration d_;
};

// At (t) and After (d): when a job runs, or runs again.
class TimeOption {
 public:
  operator EnqueueOption() const {  // NOLINT
    EnqueueOption o(is_at_ ? EnqueueOption::Field::At : EnqueueOption::Field::After);
    o.at_ = at_;
    o.after_ = after_;
    return o;
  }
  operator SettleOption() const noexcept { return SettleOption(is_at_, at_, after_); }  // NOLINT

 private:
  friend TimeOption At(Time t);
  friend TimeOption After(Duration d);
  TimeOption(bool at, Time t, Duration d) noexcept : is_at_(at), at_(t), after_(d) {}
  bool is_at_;
  Time at_;
  Duration after_;
};

LeaseOption Lease(Duration d);
// The attempts before a job fails for good; n >= 1.
QueueOption MaxAttempts(std::int64_t n);
// The retry delay: first, doubling up to longest; first >= 1ns, longest >= first.
QueueOption Backoff(Duration first, Duration longest);
// The most jobs the queue holds, waiting and running; n >= 1.
QueueOption MaxWaiting(std::int64_t n);
// The most jobs of the queue leased at once; n >= 1 (the default: no limit).
QueueOption MaxRunning(std::int64_t n);
// How long failed jobs are kept; d >= 1ns.
QueueOption KeepFailed(Duration d);
// How long the key of an acknowledged job is remembered; d >= 1ns.
QueueOption KeepDone(Duration d);

// The job's key: 1 to 1024 bytes.
EnqueueOption Key(std::string key);
TimeOption At(Time t);
// d may be negative.
TimeOption After(Duration d);

// Worker threads of a Work loop; n >= 1.
WorkOption Workers(std::int64_t n);
// How long one handler may run; d >= 1ns.
WorkOption Timeout(Duration d);
// A Work loop that returns once no job is due.
WorkOption UntilIdleOption();
inline const WorkOption UntilIdle = UntilIdleOption();

}  // namespace quernhold::jobs

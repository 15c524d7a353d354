/*
 * Each factory below wraps its arguments in a small tagged option, and each Collect method folds a
 * list of those options into the settings of one kind of call. Options are read in order, so a
 * later one overwrites the fields an earlier one set. A bad value still sets its field and records
 * its error, the last such error winning, and the call fails only after the whole list has been
 * read.
 */
#include "quernhold/jobs/queue_options.h"

#include "quernhold/base/format.h"
#include "quernhold/jobs/settings.h"
#include "quernhold/store_errors.h"

namespace quernhold::jobs {

// The returned LeaseOption converts to either a QueueOption or a ClaimOption, so the one factory
// serves OpenQueue and Claim alike.
LeaseOption Lease(Duration d) { return LeaseOption(d); }
QueueOption MaxAttempts(std::int64_t n) { return {QueueOption::Field::MaxAttempts, n}; }
// first goes in a_ and longest in b_ as raw tick counts; Collect::Queue rebuilds both Durations
// from them.
QueueOption Backoff(Duration first, Duration longest) {
  return {QueueOption::Field::Backoff, first.count(), longest.count()};
}
QueueOption MaxWaiting(std::int64_t n) { return {QueueOption::Field::MaxWaiting, n}; }
QueueOption MaxRunning(std::int64_t n) { return {QueueOption::Field::MaxRunning, n}; }
QueueOption KeepFailed(Duration d) { return {QueueOption::Field::KeepFailed, d.count()}; }
QueueOption KeepDone(Duration d) { return {QueueOption::Field::KeepDone, d.count()}; }

EnqueueOption Key(std::string key) {
  EnqueueOption o(EnqueueOption::Field::Key);
  o.key_ = std::move(key);
  return o;
}
// is_at_ picks which of the time and the delay applies; the unused one is left zero or default.
TimeOption At(Time t) { return TimeOption(true, t, Duration{0}); }
TimeOption After(Duration d) { return TimeOption(false, Time(), d); }

WorkOption Workers(std::int64_t n) { return {WorkOption::Field::Workers, n}; }
WorkOption Timeout(Duration d) { return {WorkOption::Field::Timeout, d.count()}; }
// The 0 is never read: UntilIdle is a flag with no value.
WorkOption UntilIdleOption() { return {WorkOption::Field::UntilIdle, 0}; }

namespace detail {

namespace {

// Lease ends are whole milliseconds: a shorter lease would end as it begins,
// never live, and a second claim would take its job at once.
constexpr Duration kShortestLease = std::chrono::milliseconds(1);

}  // namespace

Result<Policy> Collect::Queue(std::span<const QueueOption> opts) {
  Policy p;
  Error err;
  for (const QueueOption& o : opts) {
    // Every field's a_ is wrapped as a Duration here, but only the duration fields read it as one.
    const Duration a{o.a_};
    switch (o.field_) {
      case QueueOption::Field::Lease:
        p.lease = a;
        // The lease alone is checked against 1 ms; the other durations need only a_ >= 1 tick.
        if (a < kShortestLease) err = Errorf("%w: jobs: a lease of %v", ErrInvalidRequest, a);
        break;
      case QueueOption::Field::MaxAttempts:
        p.max_attempts = o.a_;
        if (o.a_ < 1) err = Errorf("%w: jobs: MaxAttempts(%d)", ErrInvalidRequest, o.a_);
        break;
      case QueueOption::Field::Backoff:
        p.first = a;
        p.longest = Duration{o.b_};
        // For example, Backoff(0s, 1s) fails because first is under one tick, and Backoff(5s, 2s)
        // fails because longest is below first.
        if (o.a_ < 1 || o.b_ < o.a_) err = Errorf("%w: jobs: Backoff(%v, %v)", ErrInvalidRequest, a, Duration{o.b_});
        break;
      case QueueOption::Field::MaxWaiting:
        p.max_waiting = o.a_;
        if (o.a_ < 1) err = Errorf("%w: jobs: MaxWaiting(%d)", ErrInvalidRequest, o.a_);
        break;
      case QueueOption::Field::MaxRunning:
        p.max_running = o.a_;
        if (o.a_ < 1) err = Errorf("%w: jobs: MaxRunning(%d)", ErrInvalidRequest, o.a_);
        break;
      case QueueOption::Field::KeepFailed:
        p.keep_failed = a;
        if (o.a_ < 1) err = Errorf("%w: jobs: KeepFailed(%v)", ErrInvalidRequest, a);
        break;
      case QueueOption::Field::KeepDone:
        p.keep_done = a;
        if (o.a_ < 1) err = Errorf("%w: jobs: KeepDone(%v)", ErrInvalidRequest, a);
        break;
    }
  }
  if (err) return Fail(err);
  return p;
}

Result<EnqueueSettings> Collect::Enqueue(std::span<const EnqueueOption> opts) {
  EnqueueSettings s;
  Error err;
  for (const EnqueueOption& o : opts) {
    switch (o.field_) {
      case EnqueueOption::Field::Key:
        s.key = o.key_;
        s.keyed = true;
        // An empty key or a 1025-byte key fails, yet its bytes are still stored and keyed is still
        // set.
        if (o.key_.empty() || o.key_.size() > 1024)
          err = Errorf("%w: jobs: a key of %d bytes, not 1 to 1024", ErrInvalidRequest,
                       static_cast<std::int64_t>(o.key_.size()));
        break;
      case EnqueueOption::Field::At:
        s.at = o.at_;
        // At and After each clear the other's field, so only the last timing option counts.
        s.after = Duration{0};
        s.timed = true;
        break;
      case EnqueueOption::Field::After:
        s.at = Time();
        s.after = o.after_;
        s.timed = true;
        break;
      case EnqueueOption::Field::Repeat:
        s.repeat = o.repeat_;
        // The Repeat carries its own construction error, which becomes this call's error.
        if (o.repeat_.Err()) err = o.repeat_.Err();
        break;
    }
  }
  if (err) return Fail(err);
  return s;
}

// This method never fails: any time or delay is taken, a negative After included, and the last
// option wins.
Result<SettleSettings> Collect::Settle(std::span<const SettleOption> opts) {
  SettleSettings s;
  for (const SettleOption& o : opts) {
    s.at = o.is_at_ ? o.at_ : Time();
    s.after = o.is_at_ ? Duration{0} : o.after_;
    s.timed = true;
  }
  return s;
}

Result<ClaimSettings> Collect::Claim(std::span<const ClaimOption> opts) {
  ClaimSettings s;
  Error err;
  for (const ClaimOption& o : opts) {
    // With no options, the lease keeps the default of a fresh ClaimSettings.
    s.lease = o.lease_;
    if (o.lease_ < kShortestLease) err = Errorf("%w: jobs: a lease of %v", ErrInvalidRequest, o.lease_);
  }
  if (err) return Fail(err);
  return s;
}

Result<WorkSettings> Collect::Work(std::span<const WorkOption> opts) {
  WorkSettings s;
  Error err;
  for (const WorkOption& o : opts) {
    switch (o.field_) {
      case WorkOption::Field::Workers:
        s.workers = o.a_;
        // Zero or negative worker counts fail; as elsewhere, the bad value is still stored first.
        if (o.a_ <= 0) err = Errorf("%w: jobs: Workers(%d)", ErrInvalidRequest, o.a_);
        break;
      case WorkOption::Field::Timeout:
        s.timeout = Duration{o.a_};
        if (o.a_ < 1) err = Errorf("%w: jobs: Timeout(%v)", ErrInvalidRequest, Duration{o.a_});
        break;
      case WorkOption::Field::UntilIdle:
        s.until_idle = true;
        break;
    }
  }
  if (err) return Fail(err);
  return s;
}

}  // namespace detail
}  // namespace quernhold::jobs

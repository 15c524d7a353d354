// A queue's alarm: whether a claim can find work now and, when not, until
// when work loops may sleep. Writes that may make a job due sooner lower it;
// a claim step that found its answer sets it to the queue's next due time.
// Times are Unix milliseconds of the store's clock.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "quernhold/base/clock.h"
#include "quernhold/base/sync.h"

namespace quernhold::jobs {

class Alarm;

// A claim step in flight, from Rung to Set or Forget. Times lowered while it
// is in flight survive its answer. Dropping it unanswered forgets it. The
// alarm must outlive it.
class AlarmRead {
 public:
  AlarmRead(AlarmRead&& other) noexcept : alarm_(std::exchange(other.alarm_, nullptr)), id_(other.id_) {}
  AlarmRead& operator=(AlarmRead&& other) noexcept;
  AlarmRead(const AlarmRead&) = delete;
  AlarmRead& operator=(const AlarmRead&) = delete;
  ~AlarmRead();

 private:
  friend class Alarm;
  AlarmRead(Alarm* alarm, std::uint64_t id) noexcept : alarm_(alarm), id_(id) {}
  Alarm* alarm_;
  std::uint64_t id_;
};

class Alarm {
 public:
  // Nothing known: no claim is due until the alarm is lowered.
  static constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::max();
  // The longest a work loop sleeps on the alarm.
  static constexpr std::int64_t kMaxWaitMillis = 60'000;

  Alarm() = default;
  Alarm(const Alarm&) = delete;
  Alarm& operator=(const Alarm&) = delete;

  // A write may have made work due at t: every read in flight remembers t,
  // and an alarm later than t moves to t and wakes its waiters.
  void Lower(std::int64_t t);
  // None when now is before the alarm (no claim is worth making); otherwise
  // a new read in flight, and the caller claims.
  std::optional<AlarmRead> Rung(std::int64_t now);
  // After a claim step that did not fill its limit: next is when the queue's
  // next job is due (0: nothing known); the alarm takes the earlier of next
  // and what was lowered while the read was in flight.
  void Set(AlarmRead read, std::int64_t next);
  // After a failed or full claim step: the alarm stays as it is.
  void Forget(AlarmRead read);
  // Whether now is at or after the alarm.
  bool Due(std::int64_t now) const;
  // The signal the next change fires, and how long to sleep at most: the
  // time until the alarm, from 0 to 60 s (60 s when nothing is known).
  std::pair<std::shared_ptr<Signal>, Duration> Wait(std::int64_t now) const;

 private:
  friend class AlarmRead;
  struct InFlight {
    std::uint64_t id;
    std::int64_t lowered;
  };
  // Removes the read; its lowest lowered time, or none when it was not there.
  std::optional<std::int64_t> Remove(std::uint64_t id);  // mu_ held

  mutable std::mutex mu_;
  std::int64_t at_ = 0;  // a new queue claims at its first look
  std::uint64_t next_id_ = 0;
  std::vector<InFlight> reads_;
  std::shared_ptr<Signal> changed_ = std::make_shared<Signal>();
};

}  // namespace quernhold::jobs

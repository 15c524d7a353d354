/*
 * Keeps a queue's alarm time under one mutex, together with the claim steps in flight. Rung hands
 * out a numbered AlarmRead when now has reached the alarm. Lower pulls down the lowest time each
 * read in flight has seen. Set takes the earlier of its answer and that time, so a write racing a
 * claim step is not lost. Wait hands out the current signal, which Lower swaps and fires whenever
 * it moves the alarm earlier.
 */
#include "quernhold/jobs/alarm.h"

#include <algorithm>

namespace quernhold::jobs {

AlarmRead& AlarmRead::operator=(AlarmRead&& other) noexcept {
  if (this != &other) {
    // Moving *this into Forget nulls alarm_ first, so the read being replaced is forgotten once.
    if (alarm_) alarm_->Forget(std::move(*this));
    alarm_ = std::exchange(other.alarm_, nullptr);
    id_ = other.id_;
  }
  return *this;
}

AlarmRead::~AlarmRead() {
  if (alarm_) alarm_->Forget(std::move(*this));
}

void Alarm::Lower(std::int64_t t) {
  std::shared_ptr<Signal> fired;
  {
    std::lock_guard lock(mu_);
    for (InFlight& r : reads_) r.lowered = std::min(r.lowered, t);
    if (t >= at_) return;
    at_ = t;
    // The old signal is fired after the lock is released, while new waiters already get the fresh
    // one.
    fired = std::exchange(changed_, std::make_shared<Signal>());
  }
  fired->Fire();
}

std::optional<AlarmRead> Alarm::Rung(std::int64_t now) {
  std::lock_guard lock(mu_);
  if (now < at_) return std::nullopt;
  const std::uint64_t id = ++next_id_;
  // A new read starts at kNever, so only a later Lower can give it a lowered time.
  reads_.push_back({id, kNever});
  return AlarmRead(this, id);
}

std::optional<std::int64_t> Alarm::Remove(std::uint64_t id) {
  auto it = std::find_if(reads_.begin(), reads_.end(), [&](const InFlight& r) { return r.id == id; });
  if (it == reads_.end()) return std::nullopt;
  const std::int64_t lowered = it->lowered;
  reads_.erase(it);
  return lowered;
}

void Alarm::Set(AlarmRead read, std::int64_t next) {
  if (read.alarm_ != this) return;
  // Nulled before the by-value read is destroyed, so its destructor does not call Forget again.
  read.alarm_ = nullptr;
  std::lock_guard lock(mu_);
  const auto lowered = Remove(read.id_);
  if (!lowered) return;
  // For example, a read during which Lower(1200) ran, answered with next 100000, leaves the alarm
  // at 1200; next 0 with nothing lowered leaves kNever.
  at_ = std::min(next == 0 ? kNever : next, *lowered);
}

void Alarm::Forget(AlarmRead read) {
  if (read.alarm_ != this) return;
  read.alarm_ = nullptr;
  std::lock_guard lock(mu_);
  (void)Remove(read.id_);  // leaves the alarm due
}

bool Alarm::Due(std::int64_t now) const {
  std::lock_guard lock(mu_);
  return now >= at_;
}

std::pair<std::shared_ptr<Signal>, Duration> Alarm::Wait(std::int64_t now) const {
  std::lock_guard lock(mu_);
  std::int64_t span = kMaxWaitMillis;
  if (at_ != kNever) {
    std::int64_t left = 0;
    if (at_ <= now) span = 0;
    else if (!__builtin_sub_overflow(at_, now, &left) && left < kMaxWaitMillis) span = left;
  }
  return {changed_, std::chrono::milliseconds(span)};
}

}  // namespace quernhold::jobs

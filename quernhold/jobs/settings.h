// What the options of each call add up to, and the collecting of them.
// Package-private.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>

#include "quernhold/base/clock.h"
#include "quernhold/base/errors.h"
#include "quernhold/jobs/queue_options.h"
#include "quernhold/jobs/repeat.h"

namespace quernhold::jobs::detail {

// A queue's settings, fixed when it is first opened in a store.
struct Policy {
  Duration lease = std::chrono::seconds(30);
  std::int64_t max_attempts = 10;
  Duration first = std::chrono::seconds(1);
  Duration longest = std::chrono::hours(1);
  std::int64_t max_waiting = 10'000'000;
  std::int64_t max_running = 0;  // no limit
  Duration keep_failed = std::chrono::seconds(604'800);
  Duration keep_done{0};  // off

  // The eight settings, the error aside.
  bool SameAs(const Policy& o) const noexcept {
    return lease == o.lease && max_attempts == o.max_attempts && first == o.first && longest == o.longest &&
           max_waiting == o.max_waiting && max_running == o.max_running && keep_failed == o.keep_failed &&
           keep_done == o.keep_done;
  }
};

struct EnqueueSettings {
  Time at;
  Duration after{0};
  bool timed = false;
  std::string key;
  bool keyed = false;
  Repeat repeat;
};

struct SettleSettings {
  Time at;
  Duration after{0};
  bool timed = false;
};

struct ClaimSettings {
  Duration lease{0};  // 0: the queue's
};

struct WorkSettings {
  std::int64_t workers = 1;
  Duration timeout = std::chrono::seconds(60);
  bool until_idle = false;
};

// Each applies the options in order from the defaults given; the error is
// the last bad option's.
struct Collect {
  static Result<Policy> Queue(std::span<const QueueOption> opts);
  static Result<EnqueueSettings> Enqueue(std::span<const EnqueueOption> opts);
  static Result<SettleSettings> Settle(std::span<const SettleOption> opts);
  static Result<ClaimSettings> Claim(std::span<const ClaimOption> opts);
  static Result<WorkSettings> Work(std::span<const WorkOption> opts);
};

}  // namespace quernhold::jobs::detail

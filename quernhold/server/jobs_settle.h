// What the settle method and remote work share: applying one outcome to a
// held job, and the check of a progress report.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "quernhold/base/context.h"
#include "quernhold/base/errors.h"
#include "quernhold/json/json.h"
#include "quernhold/server/jobs_handle.h"
#include "quernhold/server/wire/jobs_messages.h"

namespace quernhold::server::detail {

class Call;

inline std::uint64_t NotBelowZero(std::int64_t n) { return n < 0 ? 0 : static_cast<std::uint64_t>(n); }
inline std::int64_t MillisOf(Time t) { return t.IsZero() ? 0 : t.UnixMilli(); }

template <class T>
std::string TextOf(const T& v) {
  if constexpr (std::is_same_v<T, jobs::JSONText>) return v.Text;
  else return "{}";
}

// A job claimed through the claim method: the engine's own job.
template <class T>
struct ClaimedJob : HeldJob {
  explicit ClaimedJob(jobs::Job<T> j) : job(std::move(j)) {}
  Error Ack(const Context& ctx) override { return job.Ack(ctx); }
  Error Extend(const Context& ctx, Duration d) override { return job.Extend(ctx, d); }
  Error Fail(const Context& ctx, const Error& reason) override { return job.Fail(ctx, reason); }
  Error Keep(const Context& ctx, std::string_view step, std::string_view answer) override {
    return job.Keep(ctx, step, answer);
  }
  Result<std::optional<std::string>> Kept(const Context& ctx, std::string_view step) override {
    return job.Kept(ctx, step);
  }
  void Progress(std::string_view text) override {
    if (auto v = json::Parse(text)) job.Progress(*v);
  }
  Error Retry(const Context& ctx, const Error& reason, std::span<const jobs::SettleOption> timing) override {
    if (timing.empty()) return job.Retry(ctx, reason);
    return job.Retry(ctx, reason, timing[0]);
  }
  Error Snooze(const Context& ctx, std::span<const jobs::SettleOption> timing) override {
    if (timing.empty()) return job.Snooze(ctx);
    return job.Snooze(ctx, timing[0]);
  }
  jobs::Job<T> job;
};

template <class T>
wire::JobsHeld HeldOfJob(const jobs::Job<T>& j, std::uint64_t handle) {
  return wire::JobsHeld{.Found = true,
                        .Job = handle,
                        .Key = j.Key,
                        .Value = TextOf(j.Value),
                        .At = MillisOf(j.At),
                        .Attempt = NotBelowZero(j.Attempt)};
}


// Applies o to job: 1 ack, 2 retry, 3 fail, 4 snooze, 5 extend, 6 progress.
Error SettleOutcome(const Context& ctx, HeldJob& job, const wire::JobsOutcome& o);
// A progress report must be one JSON text.
Error ProgressOf(std::string_view progress);
// Remote work (0x0209).
Error JobsWork(Call& call);

}  // namespace quernhold::server::detail

// A queue or schedule opened on a connection, a job held by it, and what the
// job methods share with the SQL batch, which enqueues jobs inside its own
// transaction: the queue of a handle, a job's JSON value, its enqueue
// options.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "quernhold/base/context.h"
#include "quernhold/base/errors.h"
#include "quernhold/jobs/job_store.h"
#include "quernhold/jobs/queue.h"
#include "quernhold/server/wire/jobs_messages.h"

namespace quernhold::server::detail {

struct JobsHandle {
  std::string name;
  std::shared_ptr<jobs::Store> store;
  std::optional<jobs::Queue<jobs::JSONText>> queue;   // a plain queue
  std::optional<jobs::Queue<jobs::Empty>> schedule;   // or a schedule
};

// A held job: claimed through the claim method (the engine's job), or handed
// over by a work stream, which settles it on that stream alone.
struct HeldJob {
  virtual ~HeldJob() = default;
  virtual Error Ack(const Context& ctx) = 0;
  virtual Error Extend(const Context& ctx, Duration d) = 0;
  virtual Error Fail(const Context& ctx, const Error& reason) = 0;
  virtual Error Keep(const Context& ctx, std::string_view step, std::string_view answer) = 0;
  virtual Result<std::optional<std::string>> Kept(const Context& ctx, std::string_view step) = 0;
  virtual void Progress(std::string_view json) = 0;
  virtual Error Retry(const Context& ctx, const Error& reason, std::span<const jobs::SettleOption> timing) = 0;
  virtual Error Snooze(const Context& ctx, std::span<const jobs::SettleOption> timing) = 0;
};

// The handle's plain queue; a schedule's handle is refused for verb.
Result<jobs::Queue<jobs::JSONText>> QueueOf(const JobsHandle& h, std::string_view verb);
// The text as a job's value when it is one JSON text.
Result<jobs::JSONText> JobValue(std::string_view text);
// A job's enqueue options: its key (unless left out), its time and repeat.
Result<std::vector<jobs::EnqueueOption>> EnqueueOptions(const wire::JobsJob& job, bool with_key = true);

// Calls f with the options of a list whose length is known only at run
// time: the engine takes them as a pack of at most N. The options are
// idempotent, so the list is padded with its first one.
template <std::size_t N, class Opt, class F>
decltype(auto) WithOptions(const std::vector<Opt>& opts, F&& f) {
  if (opts.empty()) return f();
  std::array<std::optional<Opt>, N> pad;
  for (std::size_t i = 0; i < N; i++) pad[i].emplace(i < opts.size() ? opts[i] : opts[0]);
  return [&]<std::size_t... I>(std::index_sequence<I...>) -> decltype(auto) {
    return f(*pad[I]...);
  }(std::make_index_sequence<N>{});
}

}  // namespace quernhold::server::detail

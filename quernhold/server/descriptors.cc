#include "quernhold/server/descriptors.h"

#include <dirent.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <optional>

#include "quernhold/store_errors.h"

namespace quernhold::server::detail {

namespace {

using namespace std::chrono_literals;

// The process's open descriptors, or none when /proc cannot tell.
std::optional<std::int64_t> CountOpen() {
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return std::nullopt;
  std::int64_t n = 0;
  while (const dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') n++;
  ::closedir(d);
  return n - 1;  // the count's own
}

// The soft limit of open descriptors; none when there is none.
std::optional<std::int64_t> Limit() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return std::nullopt;
  return static_cast<std::int64_t>(r.rlim_cur);
}

}  // namespace

std::int64_t Descriptors::Open(Duration fresh, bool wait) {
  auto stale = [&] {
    const SteadyTime::rep at = counted_.load(std::memory_order_acquire);
    return at == 0 || SteadyClock::now() - SteadyTime(SteadyTime::duration(at)) >= fresh;
  };
  if (stale()) {
    // One thread counts; the others go on with the last count, unless they
    // must know.
    std::unique_lock g(counting_, std::defer_lock);
    if (wait || counted_.load(std::memory_order_acquire) == 0) {
      g.lock();
    } else {
      (void)g.try_lock();
    }
    if (g.owns_lock() && stale()) {
      const std::int64_t held = held_.load(std::memory_order_relaxed);
      if (std::optional<std::int64_t> open = CountOpen())
        others_.store(std::max<std::int64_t>(0, *open - held), std::memory_order_relaxed);
      counted_.store(SteadyClock::now().time_since_epoch().count(), std::memory_order_release);
    }
  }
  return others_.load(std::memory_order_relaxed) + held_.load(std::memory_order_relaxed);
}

Error Descriptors::Room(std::int64_t n, std::int64_t kept) {
  const std::optional<std::int64_t> limit = Limit();
  if (!limit) return {};
  const std::int64_t bound = *limit - kept;
  // The last count, unless it is a second old; near the bound, one of the
  // last 100 ms decides (a count of some 20,000 descriptors takes 16 ms).
  if (Open(1s, false) + n <= bound) return {};
  const std::int64_t open = Open(100ms, true);
  if (open + n <= bound) return {};
  return MakeLimitError("descriptors open in the server's process", open + n, bound);
}

Result<Descriptors::Hold> Descriptors::Take(std::int64_t n, std::int64_t kept) {
  // Held before the look, so that requests taking at once see each other.
  held_.fetch_add(n, std::memory_order_relaxed);
  Hold hold(this, n);
  if (Error err = Room(0, kept)) return Fail(err);
  return hold;
}

}  // namespace quernhold::server::detail

// The descriptors of the server's process. A request that would open one
// (a blob's content, a database, an engine, a backup) and a new connection
// are answered "limit" once the process is within a reserve of its limit of
// open descriptors, so that the engines and the other clients never meet a
// descriptor failure: one of a remote connection once the whole reserve is
// reached, one of a local connection (an administrator's) or an engine's
// opening only within the last quarter of it, which is the engines' own.
//
// What is open is counted in /proc/self/fd now and then (a count costs some
// hundreds of microseconds for a few thousand descriptors), and what the
// server's requests hold meanwhile is added to the last count; a request
// near the bound counts again (at most every 100 ms) before it is refused.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <utility>

#include "quernhold/base/context.h"
#include "quernhold/base/errors.h"

namespace quernhold::server::detail {

class Descriptors {
 public:
  // Descriptors counted as held by one request (or connection) until it
  // goes. Move-only.
  class Hold {
   public:
    Hold() = default;
    Hold(Hold&& o) noexcept : of_(std::exchange(o.of_, nullptr)), n_(o.n_) {}
    Hold& operator=(Hold&& o) noexcept {
      if (this != &o) {
        Release();
        of_ = std::exchange(o.of_, nullptr);
        n_ = o.n_;
      }
      return *this;
    }
    ~Hold() { Release(); }

   private:
    friend class Descriptors;
    Hold(Descriptors* of, std::int64_t n) : of_(of), n_(n) {}
    void Release() noexcept {
      if (of_) of_->held_.fetch_sub(n_, std::memory_order_relaxed);
      of_ = nullptr;
    }
    Descriptors* of_ = nullptr;
    std::int64_t n_ = 0;
  };

  // None when n more descriptors leave at least `kept` of the process's
  // limit free; else the limit error that answers the request.
  Error Room(std::int64_t n, std::int64_t kept);
  // Room for n held until the Hold goes (requests that take at once are
  // counted together).
  Result<Hold> Take(std::int64_t n, std::int64_t kept);

 private:
  // The descriptors open now, as far as the last count and the holds tell;
  // counted again when the last count is older than `fresh` (unless
  // another thread is counting and the caller need not wait).
  std::int64_t Open(Duration fresh, bool wait);

  std::atomic<std::int64_t> held_{0};
  std::atomic<std::int64_t> others_{0};       // open at the last count, besides those held then
  std::atomic<SteadyTime::rep> counted_{0};   // when, on the steady clock; 0 never
  std::mutex counting_;
};

}  // namespace quernhold::server::detail

// A function run once after a while, on the process's timer thread, unless
// stopped first: the handshake's limit, the silence watch, the guards of a
// closing connection. The function must be quick and never wait (it runs
// where every deadline of the process is served).
#pragma once

#include <functional>

#include "quernhold/base/clock.h"
#include "quernhold/base/context.h"

namespace quernhold::server::detail {

class Timer {
 public:
  Timer() = default;
  Timer(Duration after, std::function<void()> fn) { Start(after, std::move(fn)); }
  ~Timer() { Stop(); }
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Stops a previous run first. Not to be called from inside the timer's
  // own function.
  void Start(Duration after, std::function<void()> fn);
  // After it returns the function is not running (unless this is called
  // from it) and will not run.
  void Stop();

 private:
  ContextCallback callback_;
  Canceler cancel_;
};

}  // namespace quernhold::server::detail

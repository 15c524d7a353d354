#include "quernhold/server/timer.h"

namespace quernhold::server::detail {

void Timer::Start(Duration after, std::function<void()> fn) {
  Stop();
  auto [ctx, cancel] = WithTimeout(Context::Background(), after);
  callback_ = ctx.AfterEnd(std::move(fn));
  cancel_ = std::move(cancel);
}

void Timer::Stop() {
  // The callback goes first, so that ending the context runs nothing.
  callback_.Stop();
  cancel_ = Canceler();
}

}  // namespace quernhold::server::detail

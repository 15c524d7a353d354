/*
 * Starts detached pthreads with a chosen stack size. The callable is moved to the heap, the new
 * thread takes ownership of it, and Run frees it after calling it.
 */
#include "quernhold/base/threads.h"

#include <pthread.h>

#include <cstring>
#include <memory>

#include "quernhold/base/format.h"

namespace quernhold {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Sanitizer builds, detected by GCC's macros or Clang's __has_feature, get four times the
// requested stack.
constexpr std::size_t kSanitizerFactor = 4;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr std::size_t kSanitizerFactor = 4;
#else
constexpr std::size_t kSanitizerFactor = 1;
#endif
#else
constexpr std::size_t kSanitizerFactor = 1;
#endif

void* Run(void* arg) {
  std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(arg));
  (*fn)();
  return nullptr;
}

}  // namespace

Error SpawnDetached(std::function<void()> fn, std::size_t stack_bytes) {
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr)) return Errorf("start a thread: %s", std::strerror(rc));
  // Example: kSmallStack, 256 KiB, becomes 1 MiB under a sanitizer, and a request below
  // PTHREAD_STACK_MIN is raised to that minimum.
  std::size_t stack = stack_bytes * kSanitizerFactor;
  if (stack < static_cast<std::size_t>(PTHREAD_STACK_MIN)) stack = static_cast<std::size_t>(PTHREAD_STACK_MIN);
  (void)pthread_attr_setstacksize(&attr, stack);  // a refused size leaves the default, which serves
  (void)pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  auto owned = std::make_unique<std::function<void()>>(std::move(fn));
  pthread_t id;
  const int rc = pthread_create(&id, &attr, &Run, owned.get());
  pthread_attr_destroy(&attr);
  // On failure, owned still holds fn and frees it on return, so fn never runs.
  if (rc != 0) return Errorf("start a thread: %s", std::strerror(rc));
  owned.release();  // the thread owns it now
  return {};
}

}  // namespace quernhold

// Threads started with a small stack, for work that runs one thread per
// unit (a connection, a request in flight) so that thousands of them stay
// cheap: only the pages a thread touches cost memory, and a small reserve
// keeps the address space they claim small too.
#pragma once

#include <cstddef>
#include <functional>

#include "quernhold/base/errors.h"

namespace quernhold {

// The stack a small thread gets. Sanitizer builds need several times more
// for the same code, and get it.
inline constexpr std::size_t kSmallStack = 256 * 1024;

// Runs fn on a new detached thread with a stack of stack_bytes (raised to
// what the build needs). Fails, without running fn, when the system refuses
// another thread. fn must not throw; whoever needs to know when it is done
// counts it (a WaitGroup) rather than joining it.
Error SpawnDetached(std::function<void()> fn, std::size_t stack_bytes = kSmallStack);

}  // namespace quernhold

// The accept loop's patience: a connection that arrives while the process
// is out of descriptors or memory is not the listener's end. The listener
// waits a little (5 ms, doubling up to 1 s) and tries again, as a busy server
// must, until a connection comes or the listener closes.
#pragma once

#include "quernhold/base/errors.h"
#include "quernhold/base/function_ref.h"
#include "quernhold/base/sync.h"

namespace quernhold::server::detail {

// The next descriptor from accept (a function like accept4: a descriptor,
// or -1 with errno set). ErrClosed once closed fires; the system's error for
// a failure that is no shortage.
Result<int> AcceptPatiently(Signal& closed, FunctionRef<int()> accept);

}  // namespace quernhold::server::detail

/*
 * Waits until a descriptor is ready for the given poll events, or until the context ends. When the
 * context can end, an eventfd that its after-end callback writes to is polled beside the
 * descriptor.
 */
#include "quernhold/server/internal/client/descriptor_wait.h"

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

#include "quernhold/internal/files/files.h"

namespace quernhold::server::internal::client {

quernhold::Error WaitDescriptor(const Context& ctx, int fd, short events) {
  if (!ctx.CanEnd()) {
    pollfd p{fd, events, 0};
    while (::poll(&p, 1, -1) < 0)
      if (errno != EINTR) return quernhold::internal::files::SyscallError("poll", errno);
    return {};
  }
  // Non-blocking, so the callback's write never stalls whoever ends the context.
  int ended = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (ended < 0) return quernhold::internal::files::SyscallError("eventfd", errno);
  quernhold::Error err;
  {
    ContextCallback hook = ctx.AfterEnd([ended] {
      const std::uint64_t one = 1;
      (void)!::write(ended, &one, sizeof one);
    });
    pollfd p[2] = {{fd, events, 0}, {ended, POLLIN, 0}};
    for (;;) {
      if (::poll(p, 2, -1) >= 0) break;
      if (errno != EINTR) {
        err = quernhold::internal::files::SyscallError("poll", errno);
        break;
      }
    }
    // No event on fd means only the eventfd woke poll, so the context's error is returned; if both
    // fired, fd's readiness wins.
    if (!err && p[0].revents == 0) err = ctx.Err();
    // Dropping hook unregisters the callback before the event goes.
  }
  ::close(ended);
  return err;
}

}  // namespace quernhold::server::internal::client

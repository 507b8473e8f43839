/*
 * Implements the readiness signal on a nonblocking eventfd: raising adds one to its counter and
 * lowering reads it back to zero, so the descriptor is readable exactly while raised.
 */
#include "rift_foundation/runtime/channel.hpp"

#include <cerrno>
#include <cstring>
#include <sys/eventfd.h>
#include <unistd.h>

#include <fmt/format.h>

#include "rift_foundation/runtime/fatal.hpp"

namespace rift_foundation::runtime::detail {

Result<Signal, IoError> Signal::create() {
  OwnedFd fd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!fd.valid()) return err(IoError::from_errno(errno));
  return Signal(std::move(fd));
}


Result<void, IoError> Signal::raise() {
  const uint64_t one = 1;
  for (;;) {
    if (::write(fd_.get(), &one, sizeof one) == sizeof one) return {};
    if (errno != EINTR) return err(IoError::from_errno(errno));
  }
}

void Signal::lower() {
  uint64_t value;
  // Only EINTR retries; a read on a signal that is not raised fails with EAGAIN, and that is
  // ignored.
  while (::read(fd_.get(), &value, sizeof value) < 0 && errno == EINTR) {
  }
}

}  // namespace rift_foundation::runtime::detail

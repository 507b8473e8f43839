/*
 * Wraps a Linux timerfd on the monotonic clock: create opens it non-blocking and close-on-exec,
 * arm sets a one-shot expiry, and consume drains it.
 */
#include "rift_foundation/runtime/poll_timer.hpp"

#include <cerrno>
#include <sys/timerfd.h>
#include <unistd.h>

#include <fmt/format.h>

#include "rift_foundation/runtime/fatal.hpp"

namespace rift_foundation::runtime::detail {

Result<TimerFd, IoError> TimerFd::create() {
  OwnedFd fd(timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
  if (!fd.valid()) return err(IoError::from_errno(errno));
  return TimerFd(std::move(fd));
}


Result<void, IoError> TimerFd::arm(std::chrono::nanoseconds after) {
  itimerspec when{};
  when.it_value.tv_sec = static_cast<time_t>(after.count() / 1'000'000'000);
  when.it_value.tv_nsec = static_cast<long>(after.count() % 1'000'000'000);
  // An all-zero it_value disarms a timerfd, so a zero delay is armed as one nanosecond and still
  // fires.
  if (when.it_value.tv_sec == 0 && when.it_value.tv_nsec == 0) when.it_value.tv_nsec = 1;
  if (timerfd_settime(fd_.get(), 0, &when, nullptr) < 0) return err(IoError::from_errno(errno));
  return {};
}

void TimerFd::consume() {
  uint64_t expirations;
  // Retries only on EINTR; with no expiry pending, the non-blocking read fails and that failure is
  // ignored.
  while (::read(fd_.get(), &expirations, sizeof expirations) < 0 && errno == EINTR) {
  }
}

}  // namespace rift_foundation::runtime::detail

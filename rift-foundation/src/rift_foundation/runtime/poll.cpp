#include "rift_foundation/runtime/poll.hpp"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <unistd.h>

namespace rift_foundation::runtime {

namespace {

uint32_t epoll_flags(Interest interest, PollOpt opt) {
  uint32_t flags = 0;
  if (interest.readable) flags |= EPOLLIN | EPOLLRDHUP;
  if (interest.writable) flags |= EPOLLOUT;
  if (opt.edge) flags |= EPOLLET;
  if (opt.oneshot) flags |= EPOLLONESHOT;
  return flags;
}

}  // namespace

Events::Events(std::size_t capacity) : raw_(capacity == 0 ? 1 : capacity) {
  events_.reserve(raw_.size());
}

Result<Poll, IoError> Poll::create() {
  int fd = epoll_create1(EPOLL_CLOEXEC);
  if (fd < 0) return err(IoError::from_errno(errno));
  return Poll(fd);
}


static Result<void, IoError> control(int epfd, int op, int fd, Token token, uint32_t flags) {
  epoll_event ev{};
  ev.events = flags;
  ev.data.u64 = token.value;
  if (epoll_ctl(epfd, op, fd, &ev) < 0) return err(IoError::from_errno(errno));
  return {};
}

Result<void, IoError> Poll::register_fd(int fd, Token token, Interest interest, PollOpt opt) {
  return control(fd_.get(), EPOLL_CTL_ADD, fd, token, epoll_flags(interest, opt));
}

Result<void, IoError> Poll::reregister_fd(int fd, Token token, Interest interest, PollOpt opt) {
  return control(fd_.get(), EPOLL_CTL_MOD, fd, token, epoll_flags(interest, opt));
}

Result<void, IoError> Poll::deregister_fd(int fd) {
  if (epoll_ctl(fd_.get(), EPOLL_CTL_DEL, fd, nullptr) < 0) return err(IoError::from_errno(errno));
  return {};
}

Result<std::size_t, IoError> Poll::poll(Events& events, std::optional<std::chrono::milliseconds> timeout) {
  using Clock = std::chrono::steady_clock;
  using std::chrono::milliseconds;
  std::optional<Clock::time_point> deadline;
  if (timeout) {
    const auto now = Clock::now();
    // A timeout beyond the clock's range is no time-out at all.
    if (*timeout < std::chrono::duration_cast<milliseconds>(Clock::time_point::max() - now))
      deadline = now + std::max(*timeout, milliseconds(0));
  }
  epoll_event* raw = events.raw_.data();
  int n;
  for (;;) {
    int ms = -1;
    bool clamped = false;
    if (deadline) {
      const auto left = std::chrono::ceil<milliseconds>(*deadline - Clock::now()).count();
      clamped = left > std::numeric_limits<int>::max();
      ms = clamped ? std::numeric_limits<int>::max() : static_cast<int>(std::max<int64_t>(0, left));
    }
    n = epoll_wait(fd_.get(), raw, static_cast<int>(events.raw_.size()), ms);
    if (n > 0 || (n == 0 && !clamped)) break;
    if (n < 0 && errno != EINTR) return err(IoError::from_errno(errno));
  }
  events.events_.clear();
  for (int i = 0; i < n; ++i) {
    const uint32_t e = raw[i].events;
    events.events_.push_back(Event{Token{raw[i].data.u64}, (e & (EPOLLIN | EPOLLRDHUP)) != 0,
                                   (e & EPOLLOUT) != 0, (e & EPOLLERR) != 0, (e & EPOLLHUP) != 0});
  }
  return static_cast<std::size_t>(n);
}

}  // namespace rift_foundation::runtime

#include "rift_foundation/runtime/poll.hpp"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <sys/eventfd.h>
#include <unistd.h>

namespace rift_foundation::runtime {

namespace detail {

// The part of a poll that senders on other threads reach: the epoll set, the
// wake-up descriptor and the ready list of channel registrations.
class PollCore {
 public:
  PollCore(OwnedFd epoll, OwnedFd wake) : epoll_(std::move(epoll)), wake_(std::move(wake)) {}

  int epoll_fd() const { return epoll_.get(); }
  int wake_fd() const { return wake_.get(); }

  // A registered channel has become ready. Wakes the poll only when it may be
  // asleep, and then only once per sleep.
  void notify(Readiness& r) {
    bool wake = false;
    {
      std::lock_guard lock(mutex_);
      if (!r.armed || r.queued) return;
      r.queued = true;
      ready_.push_back(&r);
      if (sleeping_ && !wake_sent_) wake = wake_sent_ = true;
    }
    if (wake) raise_wake();
  }

  // (Re)arms a registration; a ready channel is queued at once.
  void arm(Readiness& r, Token token, Interest interest, PollOpt opt) {
    bool wake = false;
    {
      std::lock_guard lock(mutex_);
      r.token = token;
      r.armed = interest.readable;
      r.level = !opt.edge;
      r.oneshot = opt.oneshot;
      if (!r.armed) {
        unqueue(r);
      } else if (!r.queued && r.ready.load(std::memory_order_relaxed)) {
        r.queued = true;
        ready_.push_back(&r);
        if (sleeping_ && !wake_sent_) wake = wake_sent_ = true;
      }
    }
    if (wake) raise_wake();
  }

  // Forgets a registration: it is never reported again.
  void remove(Readiness& r) {
    std::lock_guard lock(mutex_);
    unqueue(r);
    r.armed = false;
  }

  // Moves ready registrations into events until it holds room, in the order
  // they became ready. A registration that is no longer ready is dropped
  // unreported; a level-triggered one stays on the list. True when some are
  // left on the list.
  bool take(std::vector<Event>& events, std::size_t room) {
    std::lock_guard lock(mutex_);
    std::size_t i = 0;
    requeue_.clear();
    while (i < ready_.size() && events.size() < room) {
      Readiness* r = ready_[i++];
      if (!r->ready.load(std::memory_order_relaxed)) {
        r->queued = false;
        continue;
      }
      if (r->level) {
        requeue_.push_back(r);
      } else {
        r->queued = false;
        if (r->oneshot) r->armed = false;
      }
      events.push_back(Event{r->token, true, false, false, false});
    }
    ready_.erase(ready_.begin(), ready_.begin() + static_cast<std::ptrdiff_t>(i));
    ready_.insert(ready_.end(), requeue_.begin(), requeue_.end());
    return !ready_.empty();
  }

  // Going to sleep in the kernel: false (and not asleep) when something is
  // ready already.
  bool fall_asleep() {
    std::lock_guard lock(mutex_);
    if (!ready_.empty()) return false;
    sleeping_ = true;
    return true;
  }
  void wake_up() {
    std::lock_guard lock(mutex_);
    sleeping_ = false;
    wake_sent_ = false;
  }

  void drain_wake() {
    uint64_t value;
    while (::read(wake_.get(), &value, sizeof value) < 0 && errno == EINTR) {
    }
  }

 private:
  void unqueue(Readiness& r) {
    if (!r.queued) return;
    ready_.erase(std::find(ready_.begin(), ready_.end(), &r));
    r.queued = false;
  }
  void raise_wake() {
    // Only a counter at its maximum refuses a write, and the poll drains it
    // at every wake-up; nothing can be done about it here in any case.
    const uint64_t one = 1;
    while (::write(wake_.get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
  }

  OwnedFd epoll_;
  OwnedFd wake_;
  std::mutex mutex_;
  std::vector<Readiness*> ready_;    // guarded by mutex_
  std::vector<Readiness*> requeue_;  // guarded by mutex_
  bool sleeping_ = false;            // guarded by mutex_
  bool wake_sent_ = false;           // guarded by mutex_
};

void ChannelLink::raise() {
  readiness.ready.store(true, std::memory_order_relaxed);
  if (poll) poll->notify(readiness);
}

void ChannelLink::detach() {
  if (!poll) return;
  poll->remove(readiness);
  poll.reset();
}

}  // namespace detail

namespace {

// The wake-up descriptor's registration; no token of the system comes near it.
constexpr uint64_t WAKE = std::numeric_limits<uint64_t>::max();

uint32_t epoll_flags(Interest interest, PollOpt opt) {
  uint32_t flags = 0;
  if (interest.readable) flags |= EPOLLIN | EPOLLRDHUP;
  if (interest.writable) flags |= EPOLLOUT;
  if (opt.edge) flags |= EPOLLET;
  if (opt.oneshot) flags |= EPOLLONESHOT;
  return flags;
}

Result<void, IoError> control(int epfd, int op, int fd, uint64_t data, uint32_t flags) {
  epoll_event ev{};
  ev.events = flags;
  ev.data.u64 = data;
  if (epoll_ctl(epfd, op, fd, &ev) < 0) return err(IoError::from_errno(errno));
  return {};
}

}  // namespace

Events::Events(std::size_t capacity) : raw_(capacity == 0 ? 1 : capacity) {
  events_.reserve(raw_.size());
}

Result<Poll, IoError> Poll::create() {
  OwnedFd epoll(epoll_create1(EPOLL_CLOEXEC));
  if (!epoll.valid()) return err(IoError::from_errno(errno));
  OwnedFd wake(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!wake.valid()) return err(IoError::from_errno(errno));
  if (auto r = control(epoll.get(), EPOLL_CTL_ADD, wake.get(), WAKE, EPOLLIN); !r.ok()) return err(r.error());
  return Poll(std::make_shared<detail::PollCore>(std::move(epoll), std::move(wake)));
}

Poll::~Poll() {
  for (auto& cell : timers_)
    if (cell->owner == core_.get()) cell->owner = nullptr;
}

Result<void, IoError> Poll::register_fd(int fd, Token token, Interest interest, PollOpt opt) {
  auto r = control(core_->epoll_fd(), EPOLL_CTL_ADD, fd, token.value, epoll_flags(interest, opt));
  if (r.ok()) ++descriptors_;
  return r;
}

Result<void, IoError> Poll::reregister_fd(int fd, Token token, Interest interest, PollOpt opt) {
  return control(core_->epoll_fd(), EPOLL_CTL_MOD, fd, token.value, epoll_flags(interest, opt));
}

Result<void, IoError> Poll::deregister_fd(int fd) {
  if (epoll_ctl(core_->epoll_fd(), EPOLL_CTL_DEL, fd, nullptr) < 0) return err(IoError::from_errno(errno));
  --descriptors_;
  return {};
}

Result<void, IoError> Poll::arm_channel(detail::ChannelLink& link, Token token, Interest interest, PollOpt opt,
                                        bool again) {
  std::lock_guard lock(link.mutex);
  const bool here = link.poll == core_;
  if (again && !here) return err(IoError::from_errno(ENOENT));
  if (!again && here) return err(IoError::from_errno(EEXIST));
  if (!here) {
    link.detach();
    link.poll = core_;
  }
  core_->arm(link.readiness, token, interest, opt);
  return {};
}

Result<void, IoError> Poll::disarm_channel(detail::ChannelLink& link) {
  std::lock_guard lock(link.mutex);
  if (link.poll != core_) return err(IoError::from_errno(ENOENT));
  link.detach();
  return {};
}

Result<void, IoError> Poll::arm_timer(const std::shared_ptr<detail::TimerCell>& cell, Token token, bool again) {
  const bool here = cell->owner == core_.get();
  if (again && !here) return err(IoError::from_errno(ENOENT));
  if (!again && here) return err(IoError::from_errno(EEXIST));
  cell->token = token;
  if (!here) {
    cell->owner = core_.get();
    timers_.push_back(cell);
  }
  return {};
}

Result<void, IoError> Poll::disarm_timer(const std::shared_ptr<detail::TimerCell>& cell) {
  if (cell->owner != core_.get()) return err(IoError::from_errno(ENOENT));
  cell->owner = nullptr;
  std::erase(timers_, cell);
  return {};
}

std::optional<std::chrono::steady_clock::time_point> Poll::take_timers(Events& events,
                                                                       std::chrono::steady_clock::time_point now) {
  std::optional<std::chrono::steady_clock::time_point> next;
  // A timer that has gone, or moved to another poll, is forgotten here.
  std::erase_if(timers_, [this](const auto& cell) { return cell->owner != core_.get(); });
  for (auto& cell : timers_) {
    if (!cell->deadline) continue;
    if (*cell->deadline <= now && events.events_.size() < events.raw_.size()) {
      events.events_.push_back(Event{cell->token, true, false, false, false});
      cell->deadline.reset();
      continue;
    }
    if (!next || *cell->deadline < *next) next = cell->deadline;
  }
  return next;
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
  auto& out = events.events_;
  const std::size_t room = events.raw_.size();
  epoll_event* raw = events.raw_.data();
  // Appends what the kernel reports, waiting at most ms.
  auto from_kernel = [&](int ms) -> Result<void, IoError> {
    const int n = epoll_wait(core_->epoll_fd(), raw, static_cast<int>(room - out.size()), ms);
    if (n < 0) {
      if (errno == EINTR) return {};
      return err(IoError::from_errno(errno));
    }
    for (int i = 0; i < n; ++i) {
      const uint32_t e = raw[i].events;
      if (raw[i].data.u64 == WAKE) {
        // The channels that woke the poll became ready before the descriptors
        // the kernel lists after the wake-up, and are served in that order;
        // room is kept for those descriptors, whose edges would otherwise be lost.
        core_->drain_wake();
        core_->take(out, room - static_cast<std::size_t>(n - i - 1));
        continue;
      }
      out.push_back(Event{Token{raw[i].data.u64}, (e & (EPOLLIN | EPOLLRDHUP)) != 0, (e & EPOLLOUT) != 0,
                          (e & EPOLLERR) != 0, (e & EPOLLHUP) != 0});
    }
    return {};
  };

  out.clear();
  for (;;) {
    auto next_timer = take_timers(events, Clock::now());
    // However many channels are ready, every wait also looks at the
    // descriptors: the channels leave them one place in the list, or, in a
    // list of one, every other turn.
    std::size_t kept = 0;
    if (descriptors_ > 0 && out.size() < room) {
      if (room - out.size() > 1) kept = 1;
      else if ((descriptors_turn_ = !descriptors_turn_)) kept = 1;
    }
    const bool more = core_->take(out, room - kept);
    if (!out.empty() || (kept > 0 && more)) {
      if (descriptors_ > 0 && out.size() < room) {
        if (auto r = from_kernel(0); !r.ok()) return err(r.error());
        core_->take(out, room);  // the kept place, if the descriptors left it
      }
      if (!out.empty()) return out.size();
    }
    // Nothing ready in user space: sleep until a descriptor, a sender, the
    // nearest timer or the timeout.
    std::optional<Clock::time_point> until = deadline;
    if (next_timer && (!until || *next_timer < *until)) until = next_timer;
    int ms = -1;
    if (until) {
      const auto left = std::chrono::ceil<milliseconds>(*until - Clock::now()).count();
      ms = static_cast<int>(std::clamp<int64_t>(left, 0, std::numeric_limits<int>::max()));
    }
    if (!core_->fall_asleep()) continue;
    auto r = from_kernel(ms);
    core_->wake_up();
    if (!r.ok()) return err(r.error());
    take_timers(events, Clock::now());
    core_->take(out, room);
    if (!out.empty()) return out.size();
    if (deadline && Clock::now() >= *deadline) return 0;
  }
}

}  // namespace rift_foundation::runtime

// Poll timer: timeouts that carry a state (typically a token) and are taken
// one by one once expired, backed by a timerfd registered on a Poll. Time is
// counted in ticks from the timer's creation; a timeout is due at the first
// tick boundary at or after its deadline, so one due exactly on a boundary
// fires on that tick. Slots and capacity size the internal wheel; neither
// limits how many timeouts can be pending.
#pragma once

#include "rift_foundation/runtime/owned_fd.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "rift_foundation/component_error.hpp"
#include "rift_foundation/result.hpp"
#include "rift_foundation/runtime/fatal.hpp"

namespace rift_foundation::runtime {

namespace detail {

// A timerfd armed for one relative expiry at a time.
class TimerFd {
 public:
  // Fails when the kernel refuses a descriptor.
  static Result<TimerFd, IoError> create();
  Result<void, IoError> arm(std::chrono::nanoseconds after);
  void consume();
  int fd() const { return fd_.get(); }

 private:
  explicit TimerFd(OwnedFd fd) : fd_(std::move(fd)) {}
  OwnedFd fd_;
};

}  // namespace detail

// Identifies a pending timeout for cancellation.
struct Timeout {
  uint64_t id = 0;
  uint64_t tick = 0;
  friend bool operator==(const Timeout&, const Timeout&) = default;
};

template <class T>
class PollTimer {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  struct Options {
    std::chrono::nanoseconds tick = std::chrono::milliseconds(100);
    std::size_t num_slots = 256;
    std::size_t capacity = 64;
    Clock clock;  // none: the steady clock
  };

  // A new timer; fails when the kernel refuses its descriptor.
  static Result<PollTimer, IoError> create(Options o) {
    auto fd = detail::TimerFd::create();
    if (!fd.ok()) return err(std::move(fd).error());
    return PollTimer(std::move(o), std::move(fd).value());
  }

  // Arms a timeout of the given delay carrying state.
  Result<Timeout, IoError> set_timeout(std::chrono::nanoseconds delay, T state) {
    const auto deadline = clock_() + std::max(delay, std::chrono::nanoseconds(0));
    const uint64_t due = due_tick(deadline);
    const Timeout handle{++next_id_, due};
    scan_tick_ = std::min(scan_tick_, due);
    slots_[due % slots_.size()].push_back(Entry{handle.id, due, std::move(state)});
    ++pending_;
    if (!armed_ || due < armed_tick_) {
      if (auto r = arm(due); !r.ok()) {
        cancel_timeout(handle);
        return err(std::move(r).error());
      }
    }
    return handle;
  }

  // Removes a pending timeout and hands back its state.
  std::optional<T> cancel_timeout(const Timeout& timeout) {
    auto& slot = slots_[timeout.tick % slots_.size()];
    for (auto it = slot.begin(); it != slot.end(); ++it) {
      if (it->id == timeout.id) {
        T state = std::move(it->state);
        slot.erase(it);
        --pending_;
        return state;
      }
    }
    return std::nullopt;
  }

  // The state of one expired timeout, oldest tick first; none when nothing
  // is due. Taking every expired timeout re-arms the descriptor for the next.
  std::optional<T> poll() {
    const uint64_t now = elapsed_ticks();
    while (pending_ > 0 && scan_tick_ <= now) {
      auto& slot = slots_[scan_tick_ % slots_.size()];
      for (auto it = slot.begin(); it != slot.end(); ++it) {
        if (it->tick == scan_tick_) {
          T state = std::move(it->state);
          slot.erase(it);
          --pending_;
          return state;
        }
      }
      ++scan_tick_;
    }
    if (pending_ == 0) scan_tick_ = now + 1;
    fd_.consume();
    armed_ = false;
    if (pending_ > 0) {
      // Only a broken descriptor refuses a relative expiry; a timer that
      // silently stopped firing would stall its thread.
      if (auto r = arm(next_due()); !r.ok()) fatal("cannot re-arm poll timer: " + r.error().to_string());
    }
    return std::nullopt;
  }

  std::size_t pending() const { return pending_; }
  int poll_fd() const { return fd_.fd(); }

 private:
  PollTimer(Options o, detail::TimerFd fd)
      : tick_(o.tick.count() > 0 ? o.tick : std::chrono::nanoseconds(1)),
        clock_(o.clock ? std::move(o.clock) : Clock([] { return std::chrono::steady_clock::now(); })),
        start_(clock_()),
        slots_(o.num_slots == 0 ? 1 : o.num_slots),
        fd_(std::move(fd)) {
    for (auto& s : slots_) s.reserve(o.capacity / slots_.size() + 1);
  }

  struct Entry {
    uint64_t id;
    uint64_t tick;
    T state;
  };

  uint64_t elapsed_ticks() const {
    const auto since = clock_() - start_;
    return since.count() <= 0 ? 0 : static_cast<uint64_t>(since / tick_);
  }
  uint64_t due_tick(std::chrono::steady_clock::time_point deadline) const {
    const auto since = deadline - start_;
    if (since.count() <= 0) return 0;
    const uint64_t n = static_cast<uint64_t>(since / tick_);
    return since % tick_ == std::chrono::nanoseconds(0) ? n : n + 1;
  }
  uint64_t next_due() const {
    uint64_t best = UINT64_MAX;
    for (const auto& slot : slots_)
      for (const auto& e : slot) best = std::min(best, e.tick);
    return best;
  }
  Result<void, IoError> arm(uint64_t tick) {
    const auto at = start_ + tick_ * static_cast<int64_t>(tick);
    auto r = fd_.arm(std::max(at - clock_(), std::chrono::steady_clock::duration(1)));
    if (r.ok()) {
      armed_ = true;
      armed_tick_ = tick;
    }
    return r;
  }

  std::chrono::nanoseconds tick_;
  Clock clock_;
  std::chrono::steady_clock::time_point start_;
  std::vector<std::vector<Entry>> slots_;
  detail::TimerFd fd_;
  uint64_t next_id_ = 0;
  uint64_t scan_tick_ = 0;
  std::size_t pending_ = 0;
  bool armed_ = false;
  uint64_t armed_tick_ = 0;
};

}  // namespace rift_foundation::runtime

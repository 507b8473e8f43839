// Poll timer: timeouts that carry a state (typically a token) and are taken
// one by one once expired. Registered on a Poll, it hands the poll its next
// expiry, which bounds the poll's wait; no descriptor, no system call. Time is
// counted in ticks from the timer's creation; a timeout of d set during tick
// k is due on tick k + max(1, ceil(d / tick)), so a timeout re-armed from its
// handler with one tick's delay fires on every tick. A delay too long to
// count is due as late as representable. Slots and capacity size the
// internal wheel; neither limits how many timeouts can be pending.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "rift_foundation/component_error.hpp"
#include "rift_foundation/result.hpp"
#include "rift_foundation/runtime/poll.hpp"

namespace rift_foundation::runtime {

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

  // A new timer. It needs no descriptor and does not fail; the result is
  // kept for the callers written when it did.
  static Result<PollTimer, IoError> create(Options o) { return PollTimer(std::move(o)); }

  PollTimer(PollTimer&&) noexcept = default;
  PollTimer& operator=(PollTimer&&) noexcept = default;
  // A poll it is still registered on forgets it.
  ~PollTimer() {
    if (cell_) cell_->owner = nullptr;
  }

  // Arms a timeout of the given delay carrying state.
  Result<Timeout, IoError> set_timeout(std::chrono::nanoseconds delay, T state) {
    const uint64_t due = due_tick(delay);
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
  // is due. Taking every expired timeout arms the timer for the next.
  std::optional<T> poll() {
    const uint64_t now = elapsed_ticks();
    // After a long gap, skip the empty ticks rather than visit each.
    if (pending_ > 0 && scan_tick_ <= now && now - scan_tick_ >= slots_.size())
      scan_tick_ = std::max(scan_tick_, next_due());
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
    cell_->deadline.reset();
    armed_ = false;
    if (pending_ > 0) (void)arm(next_due());
    return std::nullopt;
  }

  std::size_t pending() const { return pending_; }
  // What the poll it is registered on keeps of it.
  const std::shared_ptr<detail::TimerCell>& poll_cell() const { return cell_; }

 private:
  explicit PollTimer(Options o)
      : tick_(o.tick.count() > 0 ? o.tick : std::chrono::nanoseconds(1)),
        clock_(o.clock ? std::move(o.clock) : Clock([] { return std::chrono::steady_clock::now(); })),
        start_(clock_()),
        slots_(o.num_slots == 0 ? 1 : o.num_slots),
        cell_(std::make_shared<detail::TimerCell>()) {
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
  uint64_t due_tick(std::chrono::nanoseconds delay) const {
    uint64_t n = 1;
    if (delay > std::chrono::nanoseconds(0)) {
      n = static_cast<uint64_t>(delay / tick_);
      if (delay % tick_ != std::chrono::nanoseconds(0)) ++n;
    }
    const uint64_t now = elapsed_ticks();
    return n > UINT64_MAX - now ? UINT64_MAX : now + n;
  }
  uint64_t next_due() const {
    uint64_t best = UINT64_MAX;
    for (const auto& slot : slots_)
      for (const auto& e : slot) best = std::min(best, e.tick);
    return best;
  }
  Result<void, IoError> arm(uint64_t tick) {
    using std::chrono::nanoseconds;
    const nanoseconds since = std::max(nanoseconds(clock_() - start_), nanoseconds(0));
    // Ticks beyond the nanosecond range are armed as far out as the descriptor allows.
    const auto countable = static_cast<uint64_t>(nanoseconds::max().count() / tick_.count());
    const nanoseconds after = tick > countable ? nanoseconds::max() : tick_ * static_cast<int64_t>(tick) - since;
    const auto now = std::chrono::steady_clock::now();
    const auto latest = std::chrono::steady_clock::time_point::max() - now;
    cell_->deadline = now + std::min(std::max(after, nanoseconds(1)),
                                     std::chrono::duration_cast<nanoseconds>(latest));
    armed_ = true;
    armed_tick_ = tick;
    return {};
  }

  std::chrono::nanoseconds tick_;
  Clock clock_;
  std::chrono::steady_clock::time_point start_;
  std::vector<std::vector<Entry>> slots_;
  std::shared_ptr<detail::TimerCell> cell_;
  uint64_t next_id_ = 0;
  uint64_t scan_tick_ = 0;
  std::size_t pending_ = 0;
  bool armed_ = false;
  uint64_t armed_tick_ = 0;
};

}  // namespace rift_foundation::runtime

// Readiness poll: one thread's wait for its channels, timers and sockets,
// each registered under a 64-bit token of the thread's own. Sockets and other
// descriptors go into an epoll set (readable and/or writable, edge- or
// level-triggered, optionally one-shot). Channels and timers cost no
// descriptor: a channel whose receiver is registered here puts its
// registration on the poll's ready list when it becomes ready, and writes the
// poll's one wake-up descriptor only while the poll may be asleep; timers keep
// their next deadline here, and the nearest one bounds the wait. A burst of
// messages to a busy thread therefore costs its senders no system call, and
// the thread itself only one look at its descriptors per wait, if it has
// any. The wait fills a bounded event list and is retried when a signal
// interrupts it.
#pragma once

#include "rift_foundation/runtime/owned_fd.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <sys/epoll.h>

#include "rift_foundation/component_error.hpp"
#include "rift_foundation/result.hpp"
#include "rift_extended_structures/token.hpp"

namespace rift_foundation::runtime {

using rift_extended_structures::Token;

// What a registration waits for.
struct Interest {
  bool readable = false;
  bool writable = false;
  static constexpr Interest read() { return {true, false}; }
  static constexpr Interest write() { return {false, true}; }
  static constexpr Interest read_write() { return {true, true}; }
};

// How a registration reports: edge-triggered reports each new readiness
// once; one-shot disarms after the first report until re-registered.
struct PollOpt {
  bool edge = true;
  bool oneshot = false;
  static constexpr PollOpt edge_triggered() { return {true, false}; }
  static constexpr PollOpt level_triggered() { return {false, false}; }
  static constexpr PollOpt edge_oneshot() { return {true, true}; }
};

struct Event {
  Token token;
  bool readable = false;
  bool writable = false;
  bool error = false;
  bool hangup = false;
};

// A bounded list that one wait fills.
class Events {
 public:
  explicit Events(std::size_t capacity);
  std::size_t capacity() const { return raw_.size(); }
  std::size_t size() const { return events_.size(); }
  bool empty() const { return events_.empty(); }
  const Event& operator[](std::size_t i) const { return events_[i]; }
  auto begin() const { return events_.begin(); }
  auto end() const { return events_.end(); }

 private:
  friend class Poll;
  std::vector<epoll_event> raw_;
  std::vector<Event> events_;
};

namespace detail {

class PollCore;

// A channel's registration, shared by the channel and the poll it is
// registered on. `ready` is the channel's own state (a message is queued or
// every sender is gone), written under the channel's lock; the rest belongs
// to the poll and is guarded by the poll's lock.
struct Readiness {
  std::atomic<bool> ready{false};
  Token token{};
  bool armed = false;    // reports when it becomes ready
  bool level = false;    // reported at every wait while ready
  bool oneshot = false;  // disarmed by its report until registered again
  bool queued = false;   // on the poll's ready list
};

// What a receiver shares with the poll it is registered on: the channel's
// lock, the poll (none while unregistered) and the registration. Senders call
// raise() under the lock when the channel becomes ready, the receiver lower()
// when it has become empty.
struct ChannelLink {
  std::mutex mutex;
  std::shared_ptr<PollCore> poll;
  Readiness readiness;

  // Both with `mutex` held.
  void raise();
  void lower() { readiness.ready.store(false, std::memory_order_relaxed); }
  // Leaves the poll, if any (the receiver is going away).
  void detach();
};

// A poll timer's next expiry, as the poll sees it; used by the owning thread
// only. A timer due at `deadline` is reported once, under `token`, and then
// stays quiet until it is armed again.
struct TimerCell {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  Token token{};
  const PollCore* owner = nullptr;  // the poll it is registered on
};

}  // namespace detail

// Anything with a file descriptor can be registered: sockets, listeners.
template <class E>
concept Evented = requires(const E& e) {
  { e.poll_fd() } -> std::convertible_to<int>;
};

// A channel's receiving end.
template <class E>
concept ChannelEnd = requires(const E& e) {
  { e.poll_link() } -> std::same_as<detail::ChannelLink&>;
};

// A poll timer.
template <class E>
concept TimerEnd = requires(const E& e) {
  { e.poll_cell() } -> std::same_as<const std::shared_ptr<detail::TimerCell>&>;
};

class Poll {
 public:
  // Fails only when the kernel refuses the epoll instance or the wake-up
  // descriptor.
  static Result<Poll, IoError> create();

  Poll(Poll&&) noexcept = default;
  Poll& operator=(Poll&&) noexcept = default;
  ~Poll();

  Result<void, IoError> register_fd(int fd, Token token, Interest interest, PollOpt opt);
  // Re-arms a registration; a still-ready descriptor is reported again.
  Result<void, IoError> reregister_fd(int fd, Token token, Interest interest, PollOpt opt);
  Result<void, IoError> deregister_fd(int fd);

  // Channels, timers and descriptors alike. Registering what is already
  // registered here fails (EEXIST), as do re-registering and deregistering
  // what is not (ENOENT). A channel or timer is registered on one poll at a
  // time: registering it here takes it off any other. Channels report
  // readable only; re-registering a ready channel reports it again.
  template <class E>
  Result<void, IoError> register_(const E& e, Token token, Interest interest, PollOpt opt) {
    if constexpr (ChannelEnd<E>) return arm_channel(e.poll_link(), token, interest, opt, false);
    else if constexpr (TimerEnd<E>) return arm_timer(e.poll_cell(), token, false);
    else return register_fd(e.poll_fd(), token, interest, opt);
  }
  template <class E>
  Result<void, IoError> reregister(const E& e, Token token, Interest interest, PollOpt opt) {
    if constexpr (ChannelEnd<E>) return arm_channel(e.poll_link(), token, interest, opt, true);
    else if constexpr (TimerEnd<E>) return arm_timer(e.poll_cell(), token, true);
    else return reregister_fd(e.poll_fd(), token, interest, opt);
  }
  template <class E>
  Result<void, IoError> deregister(const E& e) {
    if constexpr (ChannelEnd<E>) return disarm_channel(e.poll_link());
    else if constexpr (TimerEnd<E>) return disarm_timer(e.poll_cell());
    else return deregister_fd(e.poll_fd());
  }

  // Waits until at least one registration is ready or the timeout (none:
  // forever, as is one too long for the clock) has passed, filling at most
  // events.capacity() events. Ready channels and due timers are reported
  // without sleeping in the kernel; every such wait still looks at the
  // descriptors, for which the channels leave a place in the list (in a list
  // of one, every other wait), so that busy channels never starve a socket.
  Result<std::size_t, IoError> poll(Events& events,
                                    std::optional<std::chrono::milliseconds> timeout = std::nullopt);

 private:
  explicit Poll(std::shared_ptr<detail::PollCore> core) : core_(std::move(core)) {}
  Result<void, IoError> arm_channel(detail::ChannelLink& link, Token token, Interest interest, PollOpt opt,
                                    bool again);
  Result<void, IoError> disarm_channel(detail::ChannelLink& link);
  Result<void, IoError> arm_timer(const std::shared_ptr<detail::TimerCell>& cell, Token token, bool again);
  Result<void, IoError> disarm_timer(const std::shared_ptr<detail::TimerCell>& cell);
  // Due timers into events; returns the nearest deadline still to come.
  std::optional<std::chrono::steady_clock::time_point> take_timers(Events& events,
                                                                   std::chrono::steady_clock::time_point now);

  std::shared_ptr<detail::PollCore> core_;
  std::vector<std::shared_ptr<detail::TimerCell>> timers_;
  // Descriptors registered here: with none, a wait served from user space has
  // nothing to look at in the kernel and makes no system call. One closed
  // without being deregistered still counts: a look too many, never too few.
  std::size_t descriptors_ = 0;
  // In a list of one, whether the descriptors had the last turn.
  bool descriptors_turn_ = false;
};

}  // namespace rift_foundation::runtime

template <>
struct std::hash<rift_foundation::runtime::Token> {
  std::size_t operator()(rift_foundation::runtime::Token t) const noexcept {
    return std::hash<uint64_t>{}(t.value);
  }
};

// Debug form: Token(42).
template <>
struct fmt::formatter<rift_foundation::runtime::Token> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(rift_foundation::runtime::Token t, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "Token({})", t.value);
  }
};

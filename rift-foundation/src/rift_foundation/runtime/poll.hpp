// Readiness poll: an epoll set whose registrations carry 64-bit tokens.
// A thread registers its channels, timers and sockets under tokens of its
// own, waits, and serves each reported token. Registrations are readable
// and/or writable, edge- or level-triggered, optionally one-shot; the wait
// fills a bounded event list and is retried when a signal interrupts it.
#pragma once

#include "rift_foundation/runtime/owned_fd.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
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

// Anything with a file descriptor can be registered: channels, timers, sockets.
template <class E>
concept Evented = requires(const E& e) {
  { e.poll_fd() } -> std::convertible_to<int>;
};

class Poll {
 public:
  // Fails only when the kernel refuses a new epoll instance.
  static Result<Poll, IoError> create();

  Result<void, IoError> register_fd(int fd, Token token, Interest interest, PollOpt opt);
  // Re-arms a registration; a still-ready descriptor is reported again.
  Result<void, IoError> reregister_fd(int fd, Token token, Interest interest, PollOpt opt);
  Result<void, IoError> deregister_fd(int fd);

  template <Evented E>
  Result<void, IoError> register_(const E& e, Token token, Interest interest, PollOpt opt) {
    return register_fd(e.poll_fd(), token, interest, opt);
  }
  template <Evented E>
  Result<void, IoError> reregister(const E& e, Token token, Interest interest, PollOpt opt) {
    return reregister_fd(e.poll_fd(), token, interest, opt);
  }
  template <Evented E>
  Result<void, IoError> deregister(const E& e) {
    return deregister_fd(e.poll_fd());
  }

  // Waits until at least one registration is ready or the timeout (none:
  // forever) has passed, filling at most events.capacity() events.
  Result<std::size_t, IoError> poll(Events& events,
                                    std::optional<std::chrono::milliseconds> timeout = std::nullopt);

 private:
  explicit Poll(int fd) : fd_(fd) {}
  OwnedFd fd_;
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

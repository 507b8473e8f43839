// Channels that signal readiness: unbounded FIFO queues with any number of
// senders and one receiver, whose receiving end is registered on a Poll.
// The receiver is ready exactly while the queue holds a message or the last
// sender has gone; a send that makes it ready puts its token on the ready
// list of the poll it is registered on (waking that poll only if it may be
// asleep), and re-registering a ready receiver makes the poll report its
// token again: a reader that takes one message per event and re-registers
// never strands a message. Disconnection is reported only once every queued
// message has been taken. A channel holds no descriptor of its own.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include "rift_foundation/component_error.hpp"
#include "rift_foundation/result.hpp"
#include "rift_foundation/runtime/poll.hpp"

namespace rift_foundation::runtime {

namespace detail {

// The channel's lock (in the link) guards the queue, the counts and the
// registration.
template <class T>
struct ChannelState : ChannelLink {
  std::deque<T> queue;
  std::size_t senders = 1;
  bool receiver_alive = true;
};

}  // namespace detail

template <class T>
class Sender;
template <class T>
class Receiver;
template <class T>
using ChannelEnds = std::pair<Sender<T>, Receiver<T>>;
template <class T>
Result<ChannelEnds<T>, IoError> channel();

template <class T>
using SendError = component_error::SendError<T>;

template <class T>
class Sender {
 public:
  Sender(const Sender& o) : state_(o.state_) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender o) noexcept {
    std::swap(state_, o.state_);
    return *this;
  }
  ~Sender() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    // The receiver learns of the disconnection as of a message.
    if (--state_->senders == 0 && state_->receiver_alive && state_->queue.empty()) state_->raise();
  }

  // Never blocks and never enters the kernel unless the receiver's poll may
  // be asleep. Fails only when the receiver is gone (the message comes
  // back). A moved-from sender reaches no receiver and reports Disconnected.
  Result<void, SendError<T>> send(T message) const {
    if (!state_) return err(SendError<T>{component_error::Disconnected<T>{std::move(message)}});
    std::unique_lock lock(state_->mutex);
    if (!state_->receiver_alive) {
      lock.unlock();
      return err(SendError<T>{component_error::Disconnected<T>{std::move(message)}});
    }
    const bool was_empty = state_->queue.empty();
    state_->queue.push_back(std::move(message));
    if (was_empty) state_->raise();
    return {};
  }

 private:
  friend Result<ChannelEnds<T>, IoError> channel<T>();
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver o) noexcept {
    std::swap(state_, o.state_);
    return *this;
  }
  Receiver(const Receiver&) = delete;
  ~Receiver() {
    if (!state_) return;
    std::deque<T> dropped;
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
    dropped.swap(state_->queue);
    // A registration left behind on some poll must not keep reporting.
    state_->lower();
    state_->detach();
  }

  // The oldest message, or Empty, or Disconnected once every sender is gone
  // and nothing is left.
  Result<T, RecvFailure> try_recv() {
    std::lock_guard lock(state_->mutex);
    if (!state_->queue.empty()) {
      T message = std::move(state_->queue.front());
      state_->queue.pop_front();
      if (state_->queue.empty() && state_->senders > 0) state_->lower();
      return message;
    }
    return err(state_->senders == 0 ? RecvFailure::Disconnected : RecvFailure::Empty);
  }

  // What the poll it is registered on shares with it.
  detail::ChannelLink& poll_link() const { return *state_; }

 private:
  friend Result<ChannelEnds<T>, IoError> channel<T>();
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::ChannelState<T>> state_;
};

// A new channel. It needs no descriptor and does not fail; the result is
// kept for the callers written when it did.
template <class T>
Result<ChannelEnds<T>, IoError> channel() {
  auto state = std::make_shared<detail::ChannelState<T>>();
  return ChannelEnds<T>{Sender<T>(state), Receiver<T>(state)};
}

}  // namespace rift_foundation::runtime

// Channels that signal readiness: unbounded FIFO queues with any number of
// senders and one receiver, whose receiving end is registered on a Poll.
// The receiver's descriptor (an eventfd) is readable exactly while the queue
// holds a message or the last sender has gone, so re-registering a ready
// receiver makes the poll report its token again: a reader that takes one
// message per event and re-registers never strands a message. Disconnection
// is reported only once every queued message has been taken.
#pragma once

#include "rift_foundation/runtime/owned_fd.hpp"

#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include "rift_foundation/component_error.hpp"
#include "rift_foundation/result.hpp"

namespace rift_foundation::runtime {

namespace detail {

// An eventfd that is raised (readable) or lowered (not readable).
class Signal {
 public:
  // Fails when the kernel refuses a descriptor.
  static Result<Signal, IoError> create();
  Result<void, IoError> raise();
  void lower();
  int fd() const { return fd_.get(); }

 private:
  explicit Signal(OwnedFd fd) : fd_(std::move(fd)) {}
  OwnedFd fd_;
};

template <class T>
struct ChannelState {
  explicit ChannelState(Signal s) : signal(std::move(s)) {}
  std::mutex mutex;
  std::deque<T> queue;
  std::size_t senders = 1;
  bool receiver_alive = true;
  Signal signal;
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
    if (--state_->senders == 0 && state_->receiver_alive && state_->queue.empty()) {
      // The receiver learns of the disconnection through the same signal;
      // nobody is left to report a failure to.
      (void)state_->signal.raise();
    }
  }

  // Never blocks. Fails when the receiver is gone (the message comes back)
  // or when the readiness signal cannot be raised (the message is not queued).
  // A moved-from sender reaches no receiver and reports Disconnected.
  Result<void, SendError<T>> send(T message) const {
    if (!state_) return err(SendError<T>{component_error::Disconnected<T>{std::move(message)}});
    std::unique_lock lock(state_->mutex);
    if (!state_->receiver_alive) {
      lock.unlock();
      return err(SendError<T>{component_error::Disconnected<T>{std::move(message)}});
    }
    const bool was_empty = state_->queue.empty();
    state_->queue.push_back(std::move(message));
    if (was_empty) {
      if (auto r = state_->signal.raise(); !r.ok()) {
        state_->queue.pop_back();
        return err(SendError<T>{std::move(r).error()});
      }
    }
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
    state_->signal.lower();
  }

  // The oldest message, or Empty, or Disconnected once every sender is gone
  // and nothing is left.
  Result<T, RecvFailure> try_recv() {
    std::lock_guard lock(state_->mutex);
    if (!state_->queue.empty()) {
      T message = std::move(state_->queue.front());
      state_->queue.pop_front();
      if (state_->queue.empty() && state_->senders > 0) state_->signal.lower();
      return message;
    }
    return err(state_->senders == 0 ? RecvFailure::Disconnected : RecvFailure::Empty);
  }

  int poll_fd() const { return state_->signal.fd(); }

 private:
  friend Result<ChannelEnds<T>, IoError> channel<T>();
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::ChannelState<T>> state_;
};

// A new channel; fails when the kernel refuses its readiness descriptor.
template <class T>
Result<ChannelEnds<T>, IoError> channel() {
  auto signal = detail::Signal::create();
  if (!signal.ok()) return err(std::move(signal).error());
  auto state = std::make_shared<detail::ChannelState<T>>(std::move(signal).value());
  return ChannelEnds<T>{Sender<T>(state), Receiver<T>(state)};
}

}  // namespace rift_foundation::runtime

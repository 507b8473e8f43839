// Reading channels on poll tokens. recv_on_token takes at most one message
// per reported event and re-arms the channel, so a channel that still holds
// messages is reported again at the next wait; a disconnected channel is
// deregistered and reported once. idle_until_quit is the idle phase of a
// component thread: it drains every input channel, throwing messages away,
// until the node's channel delivers Quit.
//
// Message types provide a static name() label; the node's message type is
// recognised as Quit through an is_quit(const N&) function found by ADL.
#pragma once

#include <functional>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "rift_foundation/component_error.hpp"
#include "rift_foundation/runtime/channel.hpp"
#include "rift_foundation/runtime/fatal.hpp"
#include "rift_foundation/runtime/log.hpp"
#include "rift_foundation/runtime/poll.hpp"

namespace rift_foundation::miochannelread {

using runtime::Logger;
using runtime::Poll;
using runtime::Receiver;
using runtime::Token;

inline constexpr runtime::Interest CHANNEL_INTEREST = runtime::Interest::read();
inline constexpr runtime::PollOpt CHANNEL_OPT = runtime::PollOpt::edge_triggered();

// What one read gave: the message taken (if any), and the failure to report
// after it has been handled: ChannelRecvError(Disconnected) once the
// channel is deregistered, or CannotMIORegister when re-arming failed. A
// message is delivered even when re-arming after it failed.
template <class T, class M = NoMessage>
struct ChannelRead {
  std::optional<T> message;
  std::optional<ComponentError<M>> error;
};

template <class M = NoMessage, class T>
ChannelRead<T, M> recv_on_token(const Logger& log, Token token, Receiver<T>& rx, Poll& poll,
                                std::optional<std::string_view> name = std::nullopt) {
  ChannelRead<T, M> out;
  auto received = rx.try_recv();
  if (!received.ok() && received.error() == RecvFailure::Disconnected) {
    (void)poll.deregister(rx);
    log.crit("recv_on_token: {}/{} disconnected", name.value_or(T::name()), T::name());
    out.error = ComponentError<M>::recv(RecvFailure::Disconnected);
    return out;
  }
  if (received.ok()) out.message.emplace(std::move(received).value());
  if (auto r = poll.reregister(rx, token, CHANNEL_INTEREST, CHANNEL_OPT); !r.ok()) {
    out.error = ComponentError<M>(component_error::CannotMIORegister{std::move(r).error()});
  }
  return out;
}

// A channel drained during the idle phase.
class OnIdleRecv {
 public:
  virtual ~OnIdleRecv() = default;
  virtual void on_idle_recv(const Logger& log, Poll& poll, Token token) = 0;
};

// The idle handling of one receiver named txname: one message (if any) is
// dropped and the receiver re-armed; a disconnected one is deregistered.
template <class T>
void on_idle_recv(Receiver<T>& rx, std::string_view txname, const Logger& log, Poll& poll, Token token) {
  auto received = rx.try_recv();
  if (!received.ok() && received.error() == RecvFailure::Disconnected) {
    log.debug("on idle recv {} closed early", txname);
    (void)poll.deregister(rx);
    return;
  }
  if (auto r = poll.reregister(rx, token, CHANNEL_INTEREST, CHANNEL_OPT); !r.ok()) {
    log.debug("cannot reregister on idle recv {}: {}", txname, r.error().to_string());
  }
}

// Token -> the channel registered under it; the map only refers to them.
using IdleHandlers = std::unordered_map<Token, std::reference_wrapper<OnIdleRecv>>;

inline constexpr std::size_t IDLE_EVENTS = 10;

template <class M = NoMessage, class N>
ComponentError<M> idle_until_quit(const Logger& log, Poll& poll, Token node_token, Receiver<N>& node_rx,
                                  IdleHandlers& handlers) {
  runtime::Events events(IDLE_EVENTS);
  for (;;) {
    if (auto r = poll.poll(events); !r.ok()) runtime::fatal("idle_until_quit: poll failed: " + r.error().to_string());
    for (const auto& event : events) {
      if (event.token == node_token) {
        auto read = recv_on_token<M>(log, node_token, node_rx, poll);
        if (read.message && is_quit(*read.message)) return component_error::NormalExit{};
        if (read.error) return std::move(*read.error);
      } else if (auto h = handlers.find(event.token); h != handlers.end()) {
        h->second.get().on_idle_recv(log, poll, event.token);
      }
    }
  }
}

}  // namespace rift_foundation::miochannelread

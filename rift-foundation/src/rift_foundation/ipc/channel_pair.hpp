// One thread's half of a link to another thread: the sending end of its own
// direction, the receiving end of the other, and a name for each side. The
// message types name themselves (IPCName); the node-bound ones also tell
// their idle answer apart (IsIdle2Node).
#pragma once

#include <concepts>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "rift_foundation/miochannelread.hpp"
#include "rift_foundation/runtime/channel.hpp"

namespace rift_foundation::ipc {

// A message type that crosses a link names its sender with a static label.
template <class M>
concept IPCName = requires {
  { M::name() } -> std::convertible_to<std::string_view>;
};

// A message type that a component sends to the node tells whether a message
// is its idle answer to MoveToIdle; the message is consumed either way.
template <class M>
concept IsIdle2Node = requires(M m) {
  { M::is_idle2node(std::move(m)) } -> std::same_as<bool>;
};

template <IPCName TX, IPCName RX>
class ChannelPair final : public miochannelread::OnIdleRecv {
 public:
  // An absent name becomes the label of the message type of that side.
  ChannelPair(runtime::Sender<TX> tx, runtime::Receiver<RX> rx, std::optional<std::string> txname = std::nullopt,
              std::optional<std::string> rxname = std::nullopt)
      : tx_(std::move(tx)),
        rx_(std::move(rx)),
        txname_(txname ? std::move(*txname) : std::string(TX::name())),
        rxname_(rxname ? std::move(*rxname) : std::string(RX::name())) {}
  ChannelPair(ChannelPair&&) noexcept = default;
  ChannelPair& operator=(ChannelPair&&) noexcept = default;

  const runtime::Sender<TX>& tx() const { return tx_; }
  runtime::Receiver<RX>& rx() { return rx_; }
  const runtime::Receiver<RX>& rx() const { return rx_; }
  const std::string& txname() const { return txname_; }
  const std::string& rxname() const { return rxname_; }

  // The idle phase drops what arrives and re-arms the receiver.
  void on_idle_recv(const runtime::Logger& log, runtime::Poll& poll, runtime::Token token) override {
    miochannelread::on_idle_recv(rx_, txname_, log, poll, token);
  }

  // "txname->rxname"; the channel ends are never printed.
  std::string to_string() const { return txname_ + "->" + rxname_; }

 private:
  runtime::Sender<TX> tx_;
  runtime::Receiver<RX> rx_;
  std::string txname_;
  std::string rxname_;
};

template <IPCName A, IPCName B>
using LinkPair = std::pair<ChannelPair<A, B>, ChannelPair<B, A>>;

// Both halves of a new link: the first owned by the side sending A, the
// second by the side sending B. Absent names become the labels. Fails when
// the kernel refuses a channel's descriptor.
template <IPCName A, IPCName B>
Result<LinkPair<A, B>, IoError> link_pair(std::optional<std::string> aname = std::nullopt,
                                          std::optional<std::string> bname = std::nullopt) {
  auto a = runtime::channel<A>();
  if (!a.ok()) return err(std::move(a).error());
  auto b = runtime::channel<B>();
  if (!b.ok()) return err(std::move(b).error());
  auto [a_tx, a_rx] = std::move(a).value();
  auto [b_tx, b_rx] = std::move(b).value();
  std::optional<std::string> aname2 = aname;
  std::optional<std::string> bname2 = bname;
  return LinkPair<A, B>{ChannelPair<A, B>(std::move(a_tx), std::move(b_rx), std::move(aname), std::move(bname)),
                        ChannelPair<B, A>(std::move(b_tx), std::move(a_rx), std::move(bname2), std::move(aname2))};
}

}  // namespace rift_foundation::ipc

template <class TX, class RX>
struct fmt::formatter<rift_foundation::ipc::ChannelPair<TX, RX>> : fmt::formatter<std::string_view> {
  auto format(const rift_foundation::ipc::ChannelPair<TX, RX>& p, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(p.to_string(), ctx);
  }
};

// A receiver of ZTP's best offers (the LSDB, the node, south prefix
// origination or a peer): its channel pair and whether it is still up. The
// kinds differ only in the messages they send back to ZTP; the state machine
// sees them all through ZTPClient, the ZTP thread reads each through its
// typed ZTPClientOf.
#pragma once

#include <string>
#include <utility>

#include "rift_foundation/ipc/channel_pair.hpp"
#include "rift_foundation/ipc/messages.hpp"
#include "rift_foundation/runtime/channel.hpp"

namespace rift_ztp {

using rift_foundation::ipc::FromZTPIPCMessage;

class ZTPClient {
 public:
  ZTPClient() = default;
  ZTPClient(const ZTPClient&) = delete;
  ZTPClient& operator=(const ZTPClient&) = delete;
  virtual ~ZTPClient() = default;

  void mark_down() { up_ = false; }
  bool is_up() const { return up_; }
  virtual const rift_foundation::runtime::Sender<FromZTPIPCMessage>& sender() const = 0;
  // The name of the receiving side.
  virtual const std::string& rxname() const = 0;

 private:
  bool up_ = true;
};

template <class RX>
class ZTPClientOf final : public ZTPClient {
 public:
  using Channel = rift_foundation::ipc::ChannelPair<FromZTPIPCMessage, RX>;

  explicit ZTPClientOf(Channel channel) : channel_(std::move(channel)) {}

  const rift_foundation::runtime::Sender<FromZTPIPCMessage>& sender() const override { return channel_.tx(); }
  const std::string& rxname() const override { return channel_.rxname(); }
  Channel& channel() { return channel_; }

 private:
  Channel channel_;
};

}  // namespace rift_ztp

// The node's ends of its links to its components, filled by the component
// start-up. The LSDB and ZTP links are shared with the peering machines.
#pragma once

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "rift_foundation/ipc/channel_pair.hpp"
#include "rift_foundation/ipc/messages.hpp"
#include "rift_foundation/runtime/channel.hpp"
#include "rift_foundation/runtime/poll.hpp"
#include "rift_node/nodepeering.hpp"

namespace rift_node {

namespace ipc = rift_foundation::ipc;

struct SubsystemChannels {
  std::shared_ptr<nodepeering::NodeLSDBChannels> lsdb;
  std::shared_ptr<nodepeering::NodeZTPChannels> ztp;
  std::optional<ipc::ChannelPair<ipc::FromNodeIPCMessage, ipc::FromFREIPCMessage>> fre;
  std::optional<ipc::ChannelPair<ipc::FromNodeIPCMessage, ipc::FromSPFIPCMessage>> spf;
  std::optional<ipc::ChannelPair<ipc::FromNodeIPCMessage, ipc::FromSPOIPCMessage>> spo;
  std::optional<ipc::ChannelPair<ipc::FromNodeIPCMessage, ipc::FromLSDBOnRedisIPCMessage>> lsdbp;
  std::optional<ipc::ChannelPair<ipc::FromNodeIPCMessage, ipc::FromRIBOnRedisIPCMessage>> ribp;
  std::optional<ipc::ChannelPair<ipc::FromNodeIPCMessage, ipc::FromRIBIPCMessage>> rib;
};

// A running thread's poll token and the node's sender to it.
using ThreadChannel = std::pair<rift_foundation::runtime::Token, rift_foundation::runtime::Sender<ipc::FromNodeIPCMessage>>;

}  // namespace rift_node

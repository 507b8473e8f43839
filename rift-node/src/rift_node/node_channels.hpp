// The node loop's maps of open channels: its sender to every running
// component and peer thread by poll token, and the context of every
// configuration connection whose request is not answered yet.
#pragma once

#include <map>
#include <unordered_map>

#include "rift_foundation/ipc/messages.hpp"
#include "rift_foundation/runtime/channel.hpp"
#include "rift_foundation/runtime/poll.hpp"
#include "rift_node/thrift_config.hpp"

namespace rift_node {

using ThreadChannels = std::unordered_map<rift_foundation::runtime::Token,
                                          rift_foundation::runtime::Sender<rift_foundation::ipc::FromNodeIPCMessage>>;
using ThriftConfigThreadChannels = std::map<thrift_config::ThriftConfigTaskID, thrift_config::ThriftConfigTaskContext>;

}  // namespace rift_node

// A single node configured and inspected only through its two Thrift
// services: start runs it on a scoped thread and returns once the node
// takes commands; stop asks it to stop.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "rift_foundation/ipc/messages.hpp"
#include "rift_foundation/models/redispublisher/redis_url.hpp"
#include "rift_foundation/result.hpp"
#include "rift_foundation/runtime/channel.hpp"
#include "rift_foundation/runtime/log.hpp"
#include "rift_node/thread_scope.hpp"

namespace rift_node::standalone {

namespace ipc = rift_foundation::ipc;
namespace runtime = rift_foundation::runtime;

// Spawns the node thread in `scope` and waits, polling every 100 ms, until
// the node reports that it takes commands. The node's thread ends without
// a result text after a normal end, else with "node creation failed with
// <error>" or "node exited with <error>". A node that ends before it is
// ready gives "cannot receive ready to receive from node: Disconnected";
// the scope still joins its thread.
rift_foundation::Result<ScopedThread, std::string> start(
    ThreadScope& scope, const runtime::Logger& logger,
    std::optional<rift_foundation::models::redispublisher::RedisUrl> redis_url,
    runtime::Receiver<ipc::FromTopologyIPCMessage> node_commands, runtime::Sender<ipc::FromNodeIPCMessage> node_answers,
    runtime::Receiver<ipc::FromNodeIPCMessage> answers, std::optional<uint16_t> state_port,
    std::optional<uint16_t> config_port);

// Sends the node StopNode; fails when the node has already ended.
rift_foundation::Result<void, runtime::SendError<ipc::FromTopologyIPCMessage>> stop(
    const runtime::Sender<ipc::FromTopologyIPCMessage>& commands);

}  // namespace rift_node::standalone

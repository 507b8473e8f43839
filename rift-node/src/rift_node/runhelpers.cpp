/*
 * Carries out a link request from the node's main loop. It finds the peer behind a local link id
 * through the thrift context and feeds a start or stop to that peer's machine in the peer table.
 * It then answers the requesting configuration task once with the outcome. A failure at any step
 * is logged and turns the answer into INTERNALERROR rather than stopping the node.
 */
#include "rift_node/runhelpers.hpp"

#include <utility>

#include "rift_foundation/ipc/messages.hpp"
#include "rift_foundation/models/services.hpp"
#include "rift_foundation/runtime/fatal.hpp"

namespace rift_node::runhelpers {

namespace {

namespace services = rift_foundation::models::services;
using rift_foundation::ipc::FromNodeIPCMessage;
using rift_foundation::ipc::Node2ThriftConfigurationServer;
using Answer = Node2ThriftConfigurationServer;

// The requester's answer: the link id, or INTERNALERROR on any failure.
FromNodeIPCMessage answer(LinkAction action, int32_t link_id, bool succeeded) {
  services::LinkStartResult result =
      succeeded ? services::LinkStartResult{services::LinkStartResult::Linkid{link_id}}
                : services::LinkStartResult{services::ServiceError{services::ServiceErrorCode::INTERNALERROR}};
  // DESTROY falls through to the last line, so any action other than START or STOP is answered as
  // a destroy.
  if (action == LinkAction::START) return Answer{Answer::LinkStartResult{{std::move(result)}}};
  if (action == LinkAction::STOP) return Answer{Answer::LinkStopResult{{std::move(result)}}};
  return Answer{Answer::LinkDestroyResult{{std::move(result)}}};
}

}  // namespace

ActionNames link_action_names() {
  return {{LinkAction::START, "START"},
          {LinkAction::STOP, "STOP"},
          {LinkAction::DESTROY, "DESTROY"},
          {LinkAction::MAX, "MAX"}};
}

std::string_view action_name(const ActionNames& names, LinkAction action) {
  auto found = names.find(action);
  return found == names.end() ? std::string_view("unknown") : std::string_view(found->second);
}

std::optional<UniqueSystemID> link_operation(const thrift_context::NodeThriftContext& context,
                                             ThriftConfigThreadChannels& thriftconfigthreadchannels,
                                             PeerTable& peers, const rift_foundation::runtime::Logger& log,
                                             LinkAction action, int32_t link_id,
                                             std::optional<thrift_config::ThriftConfigTaskID> requester,
                                             const ActionNames& names) {
  // MAX only marks the end of the enum and is not an operation.
  RIFT_ASSERT(action != LinkAction::MAX);
  const std::string_view name = action_name(names, action);
  std::optional<UniqueSystemID> peer_id;
  bool succeeded = false;

  if (auto interface = context.peer_by_link_id(link_id); !interface) {
    log.error("peer with local id {} not found", link_id);
  } else {
    // peer_id is set from here on, so the caller gets it back even when the peer table has no
    // entry or the machine refuses the start or stop.
    peer_id = interface->with([](const rift_foundation::interface::Interface& i) { return i.id(); });
    if (auto peer = peers.find(*peer_id); peer == peers.end()) {
      log.error("peer with global token Some({}) not found", peer_id->debug());
    } else {
      // A destroy stops the interface first; the caller then removes the peer.
      auto fed = action == LinkAction::START ? peer->second.start_interface() : peer->second.stop_interface();
      if (!fed.ok()) {
        log.error("peer {} problem {}", name, fed.error().to_string());
      } else {
        succeeded = true;
      }
    }
  }

  if (requester) {
    // extract removes the task's entry, so a requester is answered at most once; a task already
    // gone gets no answer and nothing is logged.
    if (auto task = thriftconfigthreadchannels.extract(*requester)) {
      if (!task.mapped().answers().send(answer(action, link_id, succeeded)).ok()) {
        log.error("cannot send link {} status to thrift config task", name);
      }
    }
  }
  return peer_id;
}

}  // namespace rift_node::runhelpers

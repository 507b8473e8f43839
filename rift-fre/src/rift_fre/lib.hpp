// The flood-reduction thread of a node: asks the LSDB for node TIEs once its
// machine is ready, feeds change notices and hold-down expiries to the
// machine, arms and cancels the hold-down on the machine's request, and takes
// part in the node's two-phase shutdown (MoveToIdle, then Quit).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "rift_extended_structures/uniqueid.hpp"
#include "rift_foundation/component_error.hpp"
#include "rift_foundation/ipc/messages.hpp"
#include "rift_foundation/runtime/channel.hpp"
#include "rift_foundation/runtime/log.hpp"
#include "rift_foundation/runtime/poll.hpp"
#include "rift_foundation/runtime/poll_timer.hpp"
#include "rift_fre/fsm.hpp"

namespace rift_fre {

using rift_extended_structures::uniqueid::UniqueSystemID;
using rift_foundation::ipc::FromFRE_FSMMessage;
using rift_foundation::ipc::FromFREIPCMessage;
using rift_foundation::ipc::FromLSDBIPCMessage;
using rift_foundation::ipc::FromNodeIPCMessage;
using fsm::SharedFloodReduction;

using FREError = rift_foundation::ComponentError<FromFREIPCMessage>;

// The node TIEs the thread asks the LSDB for: South, then North.
rift_foundation::ties::TIEFilter flood_election_filter();

class FRE {
 public:
  // Fails with IOError when the poll, the machine's channel or the timer
  // cannot get a descriptor.
  static rift_foundation::Result<FRE, FREError> create(
      const rift_foundation::runtime::Logger& log, std::string name, uint64_t own_systemid,
      SharedFloodReduction flood_reduction, rift_foundation::runtime::Sender<FromFREIPCMessage> to_node,
      rift_foundation::runtime::Receiver<FromNodeIPCMessage> from_node,
      rift_foundation::runtime::Sender<FromFREIPCMessage> to_lsdb,
      rift_foundation::runtime::Receiver<FromLSDBIPCMessage> from_lsdb, bool dump_statistics);

  static constexpr std::string_view name() { return "FLOOD_REDUCE"; }

  // Runs until the node's Quit; NormalExit or the error that ended the run.
  FREError run() &&;

  // The loop's handling of one message of the machine and of one expired
  // timeout; none while the loop goes on.
  std::optional<FREError> on_fsm_message(FromFRE_FSMMessage message);
  std::optional<FREError> on_timeout(UniqueSystemID payload);

  bool holddown_armed() const { return holddown_.has_value(); }
  const fsm::FRE_FSM& machine() const { return machine_; }

 private:
  using NodeLink = rift_foundation::ipc::ChannelPair<FromFREIPCMessage, FromNodeIPCMessage>;
  using LSDBLink = rift_foundation::ipc::ChannelPair<FromFREIPCMessage, FromLSDBIPCMessage>;
  using Timer = rift_foundation::runtime::PollTimer<UniqueSystemID>;

  FRE(rift_foundation::runtime::Logger log, std::string name, NodeLink node, LSDBLink lsdb,
      fsm::FRE_FSM machine, rift_foundation::runtime::Receiver<FromFRE_FSMMessage> from_fsm,
      rift_foundation::runtime::Poll poll, Timer timer, bool dump_statistics);

  std::optional<FREError> loop();
  std::optional<FREError> on_timer();
  std::optional<FREError> on_fsm_channel();
  std::optional<FREError> on_node();
  std::optional<FREError> on_lsdb();
  // A failed event: the machine is stopped and the run ends.
  FREError fsm_failed(const fsm::FSMError& error);
  void cancel_holddown();
  void stop_machine();

  rift_foundation::runtime::Logger log_;
  std::string name_;
  NodeLink node_;
  LSDBLink lsdb_;
  fsm::FRE_FSM machine_;
  rift_foundation::runtime::Receiver<FromFRE_FSMMessage> from_fsm_;
  rift_foundation::runtime::Poll poll_;
  Timer timer_;
  std::optional<rift_foundation::runtime::Timeout> holddown_;
  bool dump_statistics_;
  // Marks this thread's hold-down timeouts.
  UniqueSystemID holddown_payload_;
  rift_foundation::runtime::Token timer_token_{};
  rift_foundation::runtime::Token node_token_{};
  rift_foundation::runtime::Token lsdb_token_{};
  rift_foundation::runtime::Token fsm_token_{};
};

}  // namespace rift_fre

// The LSDB's view of one peer: a small machine that follows the peer from
// creation through adjacency up and down to idle and quit, remembers what the
// LSDB needs of an up peer (the neighbour record, its level, the TIE filter
// the peer sent) and confirms creation and idling to the node.
#pragma once

#include <cstdint>
#include <map>
#include <tuple>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "rift_foundation/component_error.hpp"
#include "rift_foundation/flat_containers.hpp"
#include "rift_foundation/interface.hpp"
#include "rift_foundation/ipc/messages.hpp"
#include "rift_foundation/miochannelread.hpp"
#include "rift_foundation/models/encoding.hpp"
#include "rift_foundation/routes.hpp"
#include "rift_foundation/runtime/fsm.hpp"
#include "rift_foundation/runtime/log.hpp"
#include "rift_foundation/runtime/poll.hpp"
#include "rift_foundation/ties.hpp"

namespace rift_lsdb::lsdbpeering {

namespace ipc = rift_foundation::ipc;
namespace runtime = rift_foundation::runtime;
namespace encoding = rift_foundation::models::encoding;
using rift_extended_structures::uniqueid::UniqueSystemID;
namespace miochannelread = rift_foundation::miochannelread;
using rift_foundation::ComponentError;
using rift_foundation::Result;
using rift_foundation::interface::Neighbor;
using rift_foundation::routes::WeakAsyncObjectRef;
using rift_foundation::ties::TIEFilter;

enum class PeeringStates : uint8_t { Init = 0, Started = 1, PeerIsUp = 2, PeerIsDown = 3, Idled = 4, Quit = 5 };
enum class PeeringEvents : uint8_t {
  None = 0,
  Start = 1,
  PeerUp = 2,
  PeerNeighborChange = 3,
  PeerDown = 4,
  Idle = 5,
  Quit = 6
};
enum class PeeringErrors : uint8_t { WrongTransitionArgumentType = 0, CannotSendIdleToNode = 1, CannotSendCreateToNode = 2 };

std::string_view to_string(PeeringStates s);
std::string_view to_string(PeeringEvents e);
std::string_view to_string(PeeringErrors e);

// The arguments that travel with PeerUp and PeerNeighborChange.
struct PeerUpArgument {
  std::optional<TIEFilter> filter;
  WeakAsyncObjectRef<Neighbor> neighbor;
};
struct PeerNeighborChangeArgument {
  WeakAsyncObjectRef<Neighbor> neighbor;
};
using PeeringTransitionArguments = std::variant<PeerUpArgument, PeerNeighborChangeArgument>;

// What the machine remembers of its peer. In every state but PeerIsUp the
// neighbour, its level and the filter are none.
struct PeeringFSMExtendedState {
  UniqueSystemID id;
  runtime::Sender<ipc::FromLSDBIPCMessage> tx_to_node;
  std::optional<WeakAsyncObjectRef<Neighbor>> remote_weakref;
  std::optional<uint16_t> last_level;
  std::optional<TIEFilter> tie_filter;
  runtime::Logger log;
};

using PeeringFSM =
    runtime::StateMachine<PeeringStates, PeeringEvents, PeeringTransitionArguments, PeeringFSMExtendedState, PeeringErrors>;
using PeeringFSMError = PeeringFSM::Error;
using PeerChannels = ipc::ChannelPair<ipc::FromLSDBIPCMessage, ipc::FromPeerIPCMessage>;

// The neighbour's system id and the link ids of the adjacency as its record
// names them: (system id, remote link id, local link id).
using NeighborLinkIDs = std::tuple<uint64_t, uint32_t, uint32_t>;

class LSDBPeering {
 public:
  // Builds the machine and starts it, which tells the node PeerCreated2Node;
  // a node that is already gone is fatal.
  LSDBPeering(const runtime::Logger& log, UniqueSystemID id, PeerChannels channels,
              runtime::Sender<ipc::FromLSDBIPCMessage> tx_to_node, std::string name);

  Result<void, PeeringFSMError> peer_up(WeakAsyncObjectRef<Neighbor> neighbor, std::optional<TIEFilter> filter);
  Result<void, PeeringFSMError> peer_neighbor_change(WeakAsyncObjectRef<Neighbor> neighbor);
  Result<void, PeeringFSMError> peer_down();
  Result<void, PeeringFSMError> idle();
  Result<void, PeeringFSMError> quit();

  bool is_up() const { return fsm_.state() == PeeringStates::PeerIsUp; }
  PeeringStates state() const { return fsm_.state(); }

  // One read of the peer's channel; none in Idled, where the channel is left alone.
  miochannelread::ChannelRead<ipc::FromPeerIPCMessage> recv(runtime::Poll& poll, runtime::Token token);

  const std::optional<WeakAsyncObjectRef<Neighbor>>& remote_weakref() const {
    return fsm_.extended().remote_weakref;
  }
  std::optional<uint16_t> last_level() const { return fsm_.extended().last_level; }
  const std::optional<TIEFilter>& tie_filter() const { return fsm_.extended().tie_filter; }
  PeerChannels& channels() { return channels_; }
  const PeerChannels& channels() const { return channels_; }
  const std::string& name() const { return fsm_.name(); }
  UniqueSystemID id() const { return id_; }
  // The transition table, for inspection and drawing.
  const PeeringFSM& fsm() const { return fsm_; }

 private:
  PeerChannels channels_;
  runtime::Logger log_;
  UniqueSystemID id_;
  PeeringFSM fsm_;
};

// The neighbour as an entry of the own node TIE; none once its record is
// gone, and no entry (only its system id) while its level is undefined.
std::optional<std::pair<uint64_t, std::optional<encoding::NodeNeighborsTIEElement>>> neighbor_tie_element(
    const WeakAsyncObjectRef<Neighbor>& neighbor,
    const std::map<uint64_t, rift_foundation::FlatSet<encoding::LinkIDPair>>& link_ids);

// None once the record is gone; present but empty while the neighbour has
// not told its link id for this node.
std::optional<std::optional<NeighborLinkIDs>> neighbor_link_ids(const WeakAsyncObjectRef<Neighbor>& neighbor);

}  // namespace rift_lsdb::lsdbpeering

template <class T>
  requires(std::is_same_v<T, rift_lsdb::lsdbpeering::PeeringStates> ||
           std::is_same_v<T, rift_lsdb::lsdbpeering::PeeringEvents> ||
           std::is_same_v<T, rift_lsdb::lsdbpeering::PeeringErrors>)
struct fmt::formatter<T> : fmt::formatter<std::string_view> {
  auto format(T v, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(rift_lsdb::lsdbpeering::to_string(v), ctx);
  }
};

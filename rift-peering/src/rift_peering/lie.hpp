// The LIE state machine of one link: it sends a LIE every tick, takes in the
// neighbour's LIEs, walks Init -> OneWay -> TwoWay -> ThreeWay, tells its
// peer thread when the adjacency comes up, changes or goes down, and hands
// every level offer of the neighbour on towards ZTP.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "rift_foundation/component_error.hpp"
#include "rift_foundation/interface.hpp"
#include "rift_foundation/ipc/messages.hpp"
#include "rift_foundation/models/encoding.hpp"
#include "rift_foundation/models/statistics.hpp"
#include "rift_foundation/net.hpp"
#include "rift_foundation/result.hpp"
#include "rift_foundation/routes.hpp"
#include "rift_foundation/runtime/channel.hpp"
#include "rift_foundation/runtime/fsm.hpp"
#include "rift_foundation/runtime/log.hpp"
#include "rift_foundation/thrift/packet_buffer.hpp"

namespace rift_peering::lie {

using rift_foundation::IoError;
using rift_foundation::Result;
using rift_foundation::interface::Interface;
using rift_foundation::interface::Neighbor;
using rift_foundation::ipc::FromLIE_FSMMessage;
using rift_foundation::ipc::ZTPBestOffer;
using rift_foundation::ipc::ZTPUpdatedOffer;
using rift_foundation::models::statistics::LIEStatistics;
using rift_foundation::net::SocketAddrV4;
using rift_foundation::runtime::Logger;
using rift_foundation::thrift::PacketBuffer;

using NeighborRef = rift_foundation::routes::AsyncObjectRef<Neighbor>;
using WeakNeighborRef = rift_foundation::routes::WeakAsyncObjectRef<Neighbor>;

enum class LieStates : uint8_t { Init = 0, OneWay = 1, TwoWay = 2, ThreeWay = 3 };

enum class LieEvents : uint8_t {
  None = 0,
  Start,
  Stop,
  TimerTick,
  LevelChanged,
  HALChanged,
  HATChanged,
  HALSChanged,
  LieRcvd,
  NewNeighbor,
  ValidReflection,
  NeighborDroppedReflection,
  NeighborChangedLevel,
  UnacceptableHeader,
  NeighborChangedMinorFields,
  HoldtimeExpired,
  MultipleNeighbors,
  LIECorrupt,
  SendLie,
  UpdateZTPOffer,
};
inline constexpr std::size_t LIE_EVENT_COUNT = 20;

enum class LieErrors : uint8_t {
  CannotFormatLie = 0,
  WrongTransitionArgumentType = 1,
  CannotEnterThreeWayWithoutNeighbor = 2,
  CannotExitThreeWayWithoutPreviousNeighbor = 3,
  CannotProcessChangeWithoutNeighbor = 4,
  CannotEnterThreeWayWithoutLevel = 5,
  CannotSendtoPeering = 6,
};

std::string_view to_string(LieStates s);
std::string_view to_string(LieEvents e);
std::string_view to_string(LieErrors e);

// Neighbour holdtime when no neighbour is held, in seconds.
inline constexpr uint32_t DEFAULT_HOLDTIME = 3;
inline constexpr std::size_t LIE_BUFFER_CAPACITY = 512;

// The value that travels with an event.
struct PacketArgument {
  SocketAddrV4 from;
  std::shared_ptr<PacketBuffer> buffer;
};
struct LevelArgument {
  std::optional<uint16_t> level;
};
struct HALSystemsArgument {
  std::set<uint64_t> systems;
};
struct OfferArgument {
  ZTPUpdatedOffer offer;
};
using LieEventArgument = std::variant<PacketArgument, LevelArgument, HALSystemsArgument, OfferArgument>;

// Puts one encoded LIE on the wire; the peer binds it to its transmit
// socket, tests capture the bytes.
using LieTransmit = std::function<Result<void, IoError>(std::span<const uint8_t>, const SocketAddrV4&)>;

struct LieFSMExtendedState {
  LieFSMExtendedState(const Logger& logger, Neighbor self, LieTransmit transmit,
                      rift_foundation::runtime::Sender<FromLIE_FSMMessage> channel, SocketAddrV4 tx_addr);

  Logger log;
  Logger extensive_log;
  // This end of the link; the LIEs are built from it.
  Neighbor myself;
  std::set<uint64_t> hal_systems;
  // The last encoded LIE, sent again as long as nothing in it changed.
  PacketBuffer binarypacket = PacketBuffer::with_capacity(LIE_BUFFER_CAPACITY);
  std::optional<NeighborRef> previous_neighbor;
  std::optional<NeighborRef> neighbor;
  LieTransmit lie_socket;
  rift_foundation::runtime::Sender<FromLIE_FSMMessage> peer_channel;
  std::size_t binarypacket_capacity = LIE_BUFFER_CAPACITY;
  LIEStatistics statistics;
  SocketAddrV4 lie_tx_addr;
  uint32_t timer_tics = 0;
  std::optional<uint32_t> last_holdtime_refresh_tic;
  std::optional<uint16_t> hal;
  std::optional<uint16_t> hat;
  bool rebuildbinarypacket = true;
  // The engine queues raised events without arguments: the offer of each
  // raised UpdateZTPOffer waits here, in raising order, for its event.
  std::deque<ZTPUpdatedOffer> raised_offers;
};

using LieEngine = rift_foundation::runtime::StateMachine<LieStates, LieEvents, LieEventArgument,
                                                         LieFSMExtendedState, LieErrors>;
using LieFSMError = LieEngine::Error;
using Raised = LieEngine::Raised;
using ActionResult = LieEngine::ActionResult;

class LieFSM {
 public:
  static constexpr std::string_view NAME = "LIE";

  LieFSM(const Logger& log, const std::string& interface_name,
         rift_foundation::runtime::Sender<FromLIE_FSMMessage> peer_channel, LieTransmit lie_socket,
         uint64_t own_systemid, std::optional<bool> flood_reduction,
         std::optional<rift_foundation::models::encoding::LeafIndications> leaf_indications,
         const Interface& intf);

  Result<void, LieFSMError> start();
  Result<void, LieFSMError> stop();
  Result<void, LieFSMError> timer_tick();
  Result<void, LieFSMError> lie_received(std::shared_ptr<PacketBuffer> datagram, const SocketAddrV4& from);
  // Queues one event per value that differs from what the machine knows,
  // runs them, and returns how many were queued.
  Result<std::size_t, LieFSMError> ztp_update(const ZTPBestOffer& offer);

  LIEStatistics statistics() const { return engine_.extended().statistics; }
  std::optional<uint16_t> defined_level() const { return engine_.extended().myself.level; }
  LieStates state() const { return engine_.state(); }
  const LieFSMExtendedState& extended() const { return engine_.extended(); }
  LieEngine& engine() { return engine_; }

 private:
  LieEngine engine_;
};

// A record with every field unset or zero under the given identifier.
Neighbor empty_neighbor(rift_extended_structures::uniqueid::UniqueSystemID id);

// ---- reception -------------------------------------------------------------

// The action for LieRcvd: decodes and checks one datagram, keeps the
// neighbour record up to date and returns the events it saw.
ActionResult process_lie(LieFSMExtendedState& ext, LieEvents event, std::optional<LieEventArgument> arg,
                         LieStates state);
void change_neighbor(LieFSMExtendedState& ext, NeighborRef next);
void clear_neighbor(LieFSMExtendedState& ext);
NeighborRef neighbor_from_lie(const rift_foundation::models::encoding::PacketHeader& header,
                              const rift_foundation::models::encoding::LIEPacket& lie, const SocketAddrV4& from,
                              uint32_t cost, int32_t bandwidth, uint32_t local_linkid);
// Appends the reflection events; returns (rebuild, clear).
std::pair<bool, bool> check_reflection(const LieFSMExtendedState& ext, LieStates state, uint64_t own_systemid,
                                       uint32_t own_linkid, const rift_foundation::models::encoding::LIEPacket& lie,
                                       Raised& events);

// ---- sending ---------------------------------------------------------------

// Sends the stored LIE, encoding it afresh only when asked to.
ActionResult sendlie(LieFSMExtendedState& ext, LieEvents event, LieStates state);

}  // namespace rift_peering::lie

template <class E>
  requires(std::is_same_v<E, rift_peering::lie::LieStates> || std::is_same_v<E, rift_peering::lie::LieEvents> ||
           std::is_same_v<E, rift_peering::lie::LieErrors>)
struct fmt::formatter<E> : fmt::formatter<std::string_view> {
  auto format(E e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(rift_peering::lie::to_string(e), ctx);
  }
};

// The flooding state machine of one three-way adjacency: it mirrors what the
// LSDB floods to this neighbour, exchanges TIEs, TIDEs and TIREs with it over
// unicast UDP, suggests newer TIEs (and sequence-number bumps of the node's
// own TIEs) to the LSDB, and paces, retransmits and scopes what it sends.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "rift_foundation/interface.hpp"
#include "rift_foundation/ipc/messages.hpp"
#include "rift_foundation/models/encoding.hpp"
#include "rift_foundation/models/statistics.hpp"
#include "rift_foundation/net.hpp"
#include "rift_foundation/result.hpp"
#include "rift_foundation/runtime/channel.hpp"
#include "rift_foundation/runtime/fsm.hpp"
#include "rift_foundation/runtime/log.hpp"
#include "rift_foundation/runtime/timer_wheel.hpp"
#include "rift_foundation/shared_slot.hpp"
#include "rift_foundation/thrift/packet_buffer.hpp"
#include "rift_foundation/ties.hpp"

namespace rift_peering::flood {

namespace enc = rift_foundation::models::encoding;
namespace ties = rift_foundation::ties;
using rift_foundation::IoError;
using rift_foundation::Result;
using rift_foundation::interface::Neighbor;
using rift_foundation::ipc::FromPeerIPCMessage;
using rift_foundation::models::statistics::FloodingStatistics;
using rift_foundation::net::SocketAddrV4;
using rift_foundation::runtime::Logger;
using ties::TIEID;
using ties::TIEKeyWithLifetime;
using ties::TIEWeakAsyncRef;

enum class FloodFSMStates : uint8_t { Init = 0, InitialLSDBSync = 1, ReceivingAndSending = 2 };

enum class FloodFSMEvents : uint8_t {
  None = 0,
  Start,
  LSDBEOF,
  TimerTick,
  HundredMilliTimerTick,
  ProcessLSDBTIEChanges,
  ProcessLSDBTIEExpiry,
  ProcessTIEPacket,
  ProcessTIDEPacket,
  ProcessTIREPacket,
  DrainQueues,
  Stop,
};
inline constexpr std::size_t FLOOD_EVENT_COUNT = 12;

enum class FloodFSMErrors : uint8_t {
  CannotBindFloodSocket = 0,
  WrongTransitionArgumentType = 1,
  ProtocolErrorMisorderedElements = 2,
  CannotSendSNP = 3,
  CannotSendTIE = 4,
  CannotTurnSNP2Binary = 5,
  CannotSend2LSDB = 6,
  None = 7,
};

std::string_view to_string(FloodFSMStates s);
std::string_view to_string(FloodFSMEvents e);
std::string_view to_string(FloodFSMErrors e);

inline constexpr std::chrono::seconds RETRANSMIT_INTERVAL{1};
inline constexpr uint64_t TIDE_INTERVAL_TICS = 2;
inline constexpr std::size_t MAX_TIDE_HEADERS = 32;
inline constexpr std::size_t MAX_TIRE_HEADERS = 32;
inline constexpr uint16_t INITIAL_PACING_LIMIT = 100;
inline constexpr uint16_t MIN_PACING_LIMIT = 10;
inline constexpr std::size_t TX_BUFFER_CAPACITY = 1024;

// The ends of the TIE ID order that TIDE ranges use.
TIEID min_tieid();
TIEID max_tieid();

using ChangedTIEs = std::vector<TIEWeakAsyncRef>;
using FloodEventArgument = std::variant<enc::TIDEPacket, enc::TIREPacket, enc::TIEPacket, ChangedTIEs>;

// Puts one encoded flooding packet on the wire; the peer binds it to its
// flooding transmit socket, tables and the benchmark wire machines together.
using FloodTransmit = std::function<Result<std::size_t, IoError>(std::span<const uint8_t>, const SocketAddrV4&)>;

// What the machine is built from.
struct FloodFSMConfig {
  std::string name = {};
  uint64_t own_system_id = 0;
  uint16_t own_level = 0;
  bool scope_off = false;
  bool no_flood_reduction = false;
  Neighbor neighbor;
  FloodTransmit transmit = {};
  rift_foundation::runtime::Sender<FromPeerIPCMessage> lsdb_sender;
  std::shared_ptr<FloodingStatistics> statistics = nullptr;
  rift_foundation::SharedFloodReduction flood_reduction_view = nullptr;
  // The monotonic clock that ages TIE lifetimes; none: the steady clock.
  std::function<ties::Instant()> clock = {};
};

// Why a flooding state machine could not be built.
struct FloodCreationError {
  std::string reason;
  const std::string& to_string() const { return reason; }
};

// One mirrored TIE: the key as the LSDB announced it and its entry.
struct MirroredTIE {
  TIEKeyWithLifetime key;
  ties::WeakTIEEntry entry;
};

struct FloodFSMExtendedState {
  FloodFSMExtendedState(const Logger& flood_log, FloodFSMConfig config);

  Logger log;
  Logger io_log;
  Logger msglog;
  FloodTransmit transmit;
  std::unordered_set<TIEID> tx_queue;
  std::unordered_map<TIEID, TIEKeyWithLifetime> ack_queue;
  // The entries of ack_queue whose TIE the mirror holds in the same or a
  // newer version, so that asking for them never scans the whole queue.
  std::unordered_set<TIEID> ackable;
  std::unordered_set<TIEID> req_queue;
  rift_foundation::runtime::TimerWheel<TIEID> rtx_queue{rift_foundation::runtime::Resolution::HundredMillis,
                                                        rift_foundation::runtime::Resolution::Second};
  std::map<TIEID, MirroredTIE> lsdb_mirror;
  ties::NodeTIECache node_tie_cache;
  bool scope_filtering = true;
  TIEID last_tide_end = min_tieid();
  std::optional<uint64_t> tics_2_tide;
  std::optional<TIEID> next_tide_id;
  uint64_t own_system_id = 0;
  uint16_t own_level = 0;
  Neighbor neighbor;
  rift_foundation::runtime::Sender<FromPeerIPCMessage> lsdb_sender;
  rift_foundation::thrift::PacketBuffer tx_buffer =
      rift_foundation::thrift::PacketBuffer::with_capacity(TX_BUFFER_CAPACITY);
  std::shared_ptr<FloodingStatistics> statistics;
  rift_foundation::SharedFloodReduction flood_reduction_view;
  bool no_flood_reduction = false;
  uint16_t sent_in_tick = 0;
  uint16_t pacing_limit = INITIAL_PACING_LIMIT;
  std::function<ties::Instant()> clock;

  ties::Instant now() const { return clock ? clock() : ties::MonotonicClock::now(); }
  // North when the neighbour's level is above ours, South otherwise.
  ties::CompassDirection neighbor_direction() const;
  bool has_ackable_entry() const { return !ackable.empty(); }
  // Re-judges whether the acknowledgement queued for `id` can go out.
  void update_ackable(const TIEID& id);
  void set_ack(const TIEID& id, const TIEKeyWithLifetime& key);
  void remove_ack(const TIEID& id);
  void remove_from_all_queues(const TIEID& id);
  void put_on_tx_queue(const TIEKeyWithLifetime& key, std::string_view label);
  void put_on_req_queue(const TIEID& id);
  bool flood_scope_allows(ties::CompassDirection towards, const TIEID& id, std::string_view label);
  bool request_scope_allows(ties::CompassDirection towards, const TIEID& id) const;
  // Mirrors one LSDB change; true when it entered the mirror.
  bool mirror(const TIEWeakAsyncRef& change);
};

using FloodEngine = rift_foundation::runtime::StateMachine<FloodFSMStates, FloodFSMEvents, FloodEventArgument,
                                                           FloodFSMExtendedState, FloodFSMErrors>;
using FloodFSMError = FloodEngine::Error;
using FloodResult = Result<bool, FloodFSMError>;

class FloodFSM {
 public:
  // Builds the machine in Init. A neighbour without a level or without a
  // flooding port cannot be flooded to.
  static Result<std::unique_ptr<FloodFSM>, FloodCreationError> create(const Logger& log, FloodFSMConfig config);

  // Each feeds one event, runs the machine until its queue is empty and
  // answers queues_need_draining.
  FloodResult start() { return feed(FloodFSMEvents::Start); }
  FloodResult stop() { return feed(FloodFSMEvents::Stop); }
  FloodResult lsdb_eof() { return feed(FloodFSMEvents::LSDBEOF); }
  FloodResult timer_tick() { return feed(FloodFSMEvents::TimerTick); }
  FloodResult hundred_milli_tick() { return feed(FloodFSMEvents::HundredMilliTimerTick); }
  FloodResult drain_queues() { return feed(FloodFSMEvents::DrainQueues); }
  FloodResult lsdb_tie_changes(ChangedTIEs changes) {
    return feed(FloodFSMEvents::ProcessLSDBTIEChanges, FloodEventArgument(std::move(changes)));
  }
  FloodResult feed(FloodFSMEvents event, std::optional<FloodEventArgument> arg = std::nullopt);

  // One datagram from the flooding receive socket and its source.
  FloodResult receive(std::span<const uint8_t> datagram, const SocketAddrV4& from);

  // The budget of this 100 ms is not used up and a queue holds work.
  bool queues_need_draining() const;

  // A changed neighbour record (its flooding port, for one) replaces the copy.
  void neighbor_changed(const Neighbor& neighbor) { engine_.extended().neighbor = neighbor; }

  const std::string& name() const { return engine_.name(); }
  FloodFSMStates state() const { return engine_.state(); }
  FloodFSMExtendedState& extended() { return engine_.extended(); }
  const FloodFSMExtendedState& extended() const { return engine_.extended(); }

 private:
  FloodFSM(const Logger& log, std::string name, FloodFSMExtendedState ext);
  FloodEngine engine_;
};

// ---- actions ----------------------------------------------------------------

using FloodActionResult = FloodEngine::ActionResult;
using OptArg = std::optional<FloodEventArgument>;

FloodActionResult process_lsdbtiechanges_in_initial_lsdbsync(FloodFSMExtendedState& ext, FloodFSMEvents event,
                                                             OptArg arg, FloodFSMStates state);
FloodActionResult process_lsdbtiechanges_in_receiving_and_sending(FloodFSMExtendedState& ext, FloodFSMEvents event,
                                                                  OptArg arg, FloodFSMStates state);
FloodActionResult process_tiepacket_in_all(FloodFSMExtendedState& ext, FloodFSMEvents event, OptArg arg,
                                           FloodFSMStates state);
FloodActionResult process_tidepacket_in_all(FloodFSMExtendedState& ext, FloodFSMEvents event, OptArg arg,
                                            FloodFSMStates state);
FloodActionResult process_tirepacket_in_all(FloodFSMExtendedState& ext, FloodFSMEvents event, OptArg arg,
                                            FloodFSMStates state);
FloodActionResult drain_queues_in_receiving_and_sending(FloodFSMExtendedState& ext, FloodFSMEvents event, OptArg arg,
                                                        FloodFSMStates state);
FloodActionResult timer_short_in_receiving_and_sending(FloodFSMExtendedState& ext, FloodFSMEvents event, OptArg arg,
                                                       FloodFSMStates state);
FloodActionResult timer_tick_in_receiving_and_sending(FloodFSMExtendedState& ext, FloodFSMEvents event, OptArg arg,
                                                      FloodFSMStates state);

}  // namespace rift_peering::flood

template <class E>
  requires(std::is_same_v<E, rift_peering::flood::FloodFSMStates> ||
           std::is_same_v<E, rift_peering::flood::FloodFSMEvents> ||
           std::is_same_v<E, rift_peering::flood::FloodFSMErrors>)
struct fmt::formatter<E> : fmt::formatter<std::string_view> {
  auto format(E e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(rift_peering::flood::to_string(e), ctx);
  }
};

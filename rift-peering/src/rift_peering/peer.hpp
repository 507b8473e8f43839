// The peer thread of one interface: it owns the interface's LIE sockets and
// LIE state machine and, while the adjacency is three-way, the flooding
// sockets. The node, the LSDB and ZTP reach it through channels only; it
// tells them of the adjacency and hands the neighbour's level offers to ZTP.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "rift_extended_structures/uniqueid.hpp"
#include "rift_foundation/models/redispublisher/shared_connection.hpp"
#include "rift_foundation/component_error.hpp"
#include "rift_foundation/enum_array.hpp"
#include "rift_foundation/interface.hpp"
#include "rift_foundation/ipc.hpp"
#include "rift_foundation/models/redispublisher/connection.hpp"
#include "rift_foundation/models/statistics.hpp"
#include "rift_foundation/net.hpp"
#include "rift_foundation/routes.hpp"
#include "rift_foundation/runtime/log.hpp"
#include "rift_foundation/runtime/poll.hpp"
#include "rift_foundation/runtime/poll_timer.hpp"
#include "rift_foundation/ties.hpp"
#include "rift_foundation/shared_slot.hpp"
#include "rift_peering/flood.hpp"
#include "rift_peering/lie.hpp"

namespace rift_peering::peer {

using rift_extended_structures::uniqueid::LocalIDGenerator;
using rift_extended_structures::uniqueid::UniqueSystemID;
using rift_foundation::interface::Interface;
using rift_foundation::ipc::FromLIE_FSMMessage;
using rift_foundation::ipc::FromLSDBIPCMessage;
using rift_foundation::ipc::FromNodeIPCMessage;
using rift_foundation::ipc::FromPeerIPCMessage;
using rift_foundation::ipc::FromZTPIPCMessage;
using rift_foundation::models::statistics::FloodingStatistics;
using rift_foundation::models::statistics::PeerStatistics;
using rift_foundation::runtime::Logger;
using rift_foundation::runtime::Token;

using PeerError = rift_foundation::ComponentError<FromPeerIPCMessage>;
using NodeChannel = rift_foundation::ipc::ChannelPair<FromPeerIPCMessage, FromNodeIPCMessage>;
using LSDBChannel = rift_foundation::ipc::ChannelPair<FromPeerIPCMessage, FromLSDBIPCMessage>;
using ZTPChannel = rift_foundation::ipc::ChannelPair<FromPeerIPCMessage, FromZTPIPCMessage>;
// The node's Redis connection, shared by its components under one lock.
using SharedRedis = rift_foundation::models::redispublisher::SharedRedisConnection;
// The peer's statistics as the node's state service reads them.
using SharedPeerStatistics = std::shared_ptr<rift_foundation::ties::Locked<PeerStatistics>>;

// The slots of a peer's poll tokens.
enum class PeerTokens : uint8_t {
  Reserved0 = 0,
  TIMERS = 1,
  LIETIMER = 2,
  NODE = 3,
  LSDB = 4,
  ZTP = 5,
  LIEFSM = 6,
  LIERX = 7,
  FLOODRX = 8,
  Reserved9 = 9,
  HUNDREDMILLITIMER = 10,
  STATSTIMER = 11,
};
inline constexpr std::size_t PEER_TOKEN_COUNT = 12;
using PeerSubSystemsTokens = rift_foundation::EnumArray<PeerTokens, Token, PEER_TOKEN_COUNT>;

// The process-wide circular generator of peer poll tokens, [1, 4097).
const LocalIDGenerator& PEERLocalTokens();
// Every slot filled: one draw into all, then one fresh draw per slot.
PeerSubSystemsTokens draw_peer_tokens();

inline constexpr std::chrono::nanoseconds HUNDRED_MILLIS = std::chrono::milliseconds(100);
inline constexpr std::chrono::nanoseconds FIRST_TIMEOUT = std::chrono::milliseconds(10);
inline constexpr std::chrono::nanoseconds LIE_INTERVAL = std::chrono::seconds(1);
inline constexpr std::chrono::nanoseconds STATISTICS_INTERVAL = std::chrono::milliseconds(1100);
inline constexpr std::size_t MAX_DATAGRAM = 65000;
inline constexpr std::size_t POLL_EVENTS = 128;

// What the peer's event loop did, for the debug printout.
struct DebugStructs {
  uint32_t flood_pdus_rcvd = 0;
  uint32_t flood_drains = 0;
  uint32_t from_timer_edges = 0;
  uint32_t hundred_milli_tics = 0;
  uint32_t lie_tics = 0;
  uint32_t flood_rx_readable_edges = 0;
  uint32_t flood_tx_writable_edges = 0;
  uint32_t from_node_edges = 0;
  uint32_t from_lsdb_edges = 0;
  uint32_t from_ztp_edges = 0;
  uint32_t from_ztp_defined_level_offers = 0;
  uint64_t event_polls = 0;
  uint64_t total_events_polled = 0;
  uint64_t max_events_polled = 0;
  uint64_t started_flood_fsm = 0;
  uint64_t couldnt_start_flood_fsm = 0;

  static constexpr std::string_view debug_name = "DebugStructs";
  static constexpr auto debug_fields() {
    using D = DebugStructs;
    using rift_foundation::ipc::dfield;
    return std::tuple{dfield("flood_pdus_rcvd", &D::flood_pdus_rcvd),
                      dfield("flood_drains", &D::flood_drains),
                      dfield("from_timer_edges", &D::from_timer_edges),
                      dfield("hundred_milli_tics", &D::hundred_milli_tics),
                      dfield("lie_tics", &D::lie_tics),
                      dfield("flood_rx_readable_edges", &D::flood_rx_readable_edges),
                      dfield("flood_tx_writable_edges", &D::flood_tx_writable_edges),
                      dfield("from_node_edges", &D::from_node_edges),
                      dfield("from_lsdb_edges", &D::from_lsdb_edges),
                      dfield("from_ztp_edges", &D::from_ztp_edges),
                      dfield("from_ztp_defined_level_offers", &D::from_ztp_defined_level_offers),
                      dfield("event_polls", &D::event_polls),
                      dfield("total_events_polled", &D::total_events_polled),
                      dfield("max_events_polled", &D::max_events_polled),
                      dfield("started_flood_fsm", &D::started_flood_fsm),
                      dfield("couldnt_start_flood_fsm", &D::couldnt_start_flood_fsm)};
  }
};

// A one-line record printed one field per line: "Name {\n    a: 1,\n ...}".
std::string alternate_form(const std::string& one_line);

// Values the node hands through to the two state machines.
struct PeerOptions {
  bool print_debug_statistics = false;
  // Flooding applies its scope only while this is clear.
  bool flood_scope_off = false;
  // For the flooding state machine: present and false turns flood reduction off.
  std::optional<bool> flood_reduction = std::nullopt;
  // The LIE state machine's capabilities.
  std::optional<bool> lie_flood_reduction = std::nullopt;
  std::optional<rift_foundation::models::encoding::LeafIndications> leaf_indications = std::nullopt;
  // The node's flood-reduction result; none: nothing is reduced.
  rift_foundation::SharedFloodReduction flood_reduction_view = nullptr;
};

class Peer {
 public:
  static std::string_view name() { return "PEERING"; }

  // Binds and joins the LIE sockets and builds the LIE state machine; the
  // first failure is returned after its critical log line.
  static rift_foundation::Result<std::unique_ptr<Peer>, PeerError> create(
      const Logger& node_log, uint64_t systemid, const rift_foundation::routes::AsyncObjectRef<Interface>& intf,
      UniqueSystemID id, NodeChannel node, LSDBChannel lsdb, ZTPChannel ztp, SharedRedis redis,
      std::optional<std::string> statistics_prefix, SharedPeerStatistics statistics, PeerOptions options);

  // Runs the thread until Quit after MoveToIdle (NormalExit) or an error.
  PeerError run() &&;

  UniqueSystemID id() const { return id_; }

 private:
  // Tests reach single handlers through it, for events that real sockets
  // cannot order on demand.
  friend struct PeerInternals;

  Peer(NodeChannel node, LSDBChannel lsdb, ZTPChannel ztp);

  using PeerResult = rift_foundation::Result<void, PeerError>;

  PeerResult start_run();
  PeerError loop();
  PeerError idle();
  void finish(const PeerError& result);

  PeerResult handle(const rift_foundation::runtime::Event& event);
  PeerResult handle_timer(Token state);
  PeerResult handle_node();
  PeerResult handle_ztp();
  PeerResult handle_lsdb();
  PeerResult handle_lie_notification();
  PeerResult read_lie_socket();
  PeerResult read_flood_socket();
  PeerResult stop_fsms();
  PeerResult statistics_tick();
  void update_flood_tx_registration();

  // How a flooding start went.
  struct FloodStart {
    bool started = false;
    // Why it failed, when the cause may last (a port another program
    // holds, a socket or the flooding machine that cannot be made).
    std::optional<std::string> failure;
  };
  PeerResult adjacency_up(const lie::WeakNeighborRef& n);
  // An error when the process is out of descriptors, which ends the peer.
  rift_foundation::Result<FloodStart, PeerError> start_flooding(const lie::WeakNeighborRef& n, uint16_t level);
  // After a failed start: the LIE machine stays stopped for a number of LIE
  // ticks that grows with the failures of the episode, up to the hold time.
  void hold_down_after(const std::string& failure);
  // A LIE tick of the hold-down: the LIE machine starts again when it ends.
  PeerResult hold_down_tick();
  PeerResult adjacency_down();
  void close_flood_sockets();
  // The adjacency messages' receivers, in the order they are told: the LSDB,
  // the node, ZTP.
  std::array<const rift_foundation::runtime::Sender<FromPeerIPCMessage>*, 3> clients() const;
  template <class M>
  PeerResult send_to_clients(const M& message, std::string_view what);

  PeerResult lie_failure(const lie::LieFSMError& e) const;
  PeerResult flood_failure(const flood::FloodFSMError& e) const;
  // Feeds DrainQueues when the flooding queues ask for it.
  PeerResult drain_if_needed();

  Logger log_ = Logger::discard();
  Logger messaging_log_ = Logger::discard();
  Logger io_log_ = Logger::discard();
  Logger flood_log_ = Logger::discard();
  UniqueSystemID id_{0};
  std::string name_;
  uint64_t systemid_ = 0;
  NodeChannel node_;
  LSDBChannel lsdb_;
  ZTPChannel ztp_;
  std::optional<rift_foundation::runtime::Receiver<FromLIE_FSMMessage>> lie_notifications_;
  std::unique_ptr<lie::LieFSM> lie_;
  std::optional<rift_foundation::net::UdpSocket> lie_rx_socket_;
  std::unique_ptr<flood::FloodFSM> flood_;
  std::shared_ptr<rift_foundation::net::UdpSocket> flood_tx_socket_;
  std::optional<rift_foundation::net::UdpSocket> flood_rx_socket_;
  Token flood_tx_token_{0};
  std::optional<rift_foundation::runtime::Poll> poll_;
  std::optional<rift_foundation::runtime::PollTimer<Token>> timer_;
  PeerSubSystemsTokens tokens_{"PeerSubSystemsTokens"};
  SharedRedis redis_;
  std::string statistics_prefix_;
  std::string statistics_key_;
  std::string statistics_channel_;
  SharedPeerStatistics statistics_;
  std::shared_ptr<FloodingStatistics> flood_statistics_ = std::make_shared<FloodingStatistics>();
  rift_foundation::models::statistics::MilliSecsTimeStamp started_;
  DebugStructs debug_;
  rift_foundation::net::SocketAddrV4 flood_server_addr_;
  bool flood_tx_registered_ = false;
  // Failed flooding starts since the last successful one (or the last stop
  // of the interface): a cause that lasts is logged once, when it begins,
  // and once when the start succeeds again.
  uint32_t flood_start_failures_ = 0;
  // LIE ticks left before the held-down LIE machine starts again. Two ends
  // on loopback rebuild an adjacency within microseconds: without this a
  // lasting failure would be retried thousands of times a second.
  std::optional<uint32_t> lie_restart_in_;
  PeerOptions options_;
  std::chrono::system_clock::time_point pass_time_;
  std::vector<uint8_t> datagram_ = std::vector<uint8_t>(MAX_DATAGRAM, 0);
};

}  // namespace rift_peering::peer

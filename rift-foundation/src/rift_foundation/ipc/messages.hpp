// The messages that the threads of a node exchange over their channel pairs.
// Each channel carries one enumeration named after its sender; where a
// sender talks to several kinds of receiver the first level names the
// receiver (X2Y: from X to Y) and wraps an inner enumeration of that name.
// An enumeration holds a std::variant `value` whose index is the variant's
// number; its payloads are small structs. Messages are moved, never copied.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "rift_extended_structures/uniqueid.hpp"
#include "rift_foundation/delta.hpp"
#include "rift_foundation/interface.hpp"
#include "rift_foundation/ipc/channel_pair.hpp"
#include "rift_foundation/ipc/debug.hpp"
#include "rift_foundation/models/encoding.hpp"
#include "rift_foundation/models/services.hpp"
#include "rift_foundation/models/statistics.hpp"
#include "rift_foundation/routes.hpp"
#include "rift_foundation/ties.hpp"

namespace rift_foundation::ipc {

namespace detail {
// True when X is exactly one of the listed alternatives. The enumeration's forwarding constructor
// tests it after stripping const and references, so it takes the alternatives themselves and never
// competes with the move constructor, whose argument is the enumeration itself.
template <class X, class... A>
concept one_of = (std::is_same_v<X, A> || ...);
}  // namespace detail

// The variant member of an enumeration, built implicitly from any of its
// alternatives, with typed access.
#define RIFT_IPC_ENUMERATION(Self, ...)                                                      \
  std::variant<__VA_ARGS__> value;                                                           \
  template <class X>                                                                         \
    requires ::rift_foundation::ipc::detail::one_of<std::remove_cvref_t<X>, __VA_ARGS__>    \
  Self(X&& x) : value(std::forward<X>(x)) {} /* NOLINT: implicit from an alternative */      \
  template <class X>                                                                         \
  bool is() const {                                                                          \
    return std::holds_alternative<X>(value);                                                 \
  }                                                                                          \
  template <class X>                                                                         \
  const X* get() const {                                                                     \
    return std::get_if<X>(&value);                                                           \
  }                                                                                          \
  template <class X>                                                                         \
  X* get() {                                                                                 \
    return std::get_if<X>(&value);                                                           \
  }

using interface::Interface;
using models::encoding::IPPrefixType;
using models::encoding::LeafIndications;
using models::encoding::NodeCapabilities;
using models::encoding::RouteType;
using rift_extended_structures::uniqueid::UniqueSystemID;
using routes::AsyncObjectRef;
using routes::WeakAsyncObjectRef;
using ties::CompassDirection;
using ties::TIEKey;
using ties::TIEKeyWithLifetime;
using ties::TIEWeakAsyncRef;

// Per-peer requests of the node to the LSDB and ZTP, and their answers.
struct PeerCreated2Node {
  // std::tie returns a tuple of references to the payload fields, so printing copies nothing; this
  // prints as PeerCreated2Node followed by the peer ID in parentheses.
  static constexpr std::string_view debug_name = "PeerCreated2Node";
  UniqueSystemID peer;
  auto debug_payload() const { return std::tie(peer); }
};
// The per-peer idle answer, a different type from the component-wide Idle2Node that the
// is_idle2node functions test for.
struct PeerIdle2Node {
  static constexpr std::string_view debug_name = "PeerIdle2Node";
  UniqueSystemID peer;
  auto debug_payload() const { return std::tie(peer); }
};
// Node2LSDB and Node2ZTP alias this same type, so both receivers get an identical message.
struct MovePeerToIdle {
  static constexpr std::string_view debug_name = "MovePeerToIdle";
  UniqueSystemID peer;
  auto debug_payload() const { return std::tie(peer); }
};
struct QuitPeer {
  static constexpr std::string_view debug_name = "QuitPeer";
  UniqueSystemID peer;
  auto debug_payload() const { return std::tie(peer); }
};
// Declared ahead so CreatePeer can name the peer's message type; the Node2LSDB and Node2ZTP
// aliases below instantiate CreatePeer after FromPeerIPCMessage is complete.
struct FromPeerIPCMessage;
// A component's half (sending Tx) of its link to a new peer.
template <class Tx>
struct CreatePeer {
  static constexpr std::string_view debug_name = "CreatePeer";
  std::string name = {};
  UniqueSystemID peer;
  // ChannelPair declares only move operations, so this member makes CreatePeer, and every
  // enumeration that can hold it, move-only.
  ChannelPair<Tx, FromPeerIPCMessage> channel;
  // The channel prints through its to_string as "txname->rxname", never its channel ends; the name
  // prints quoted.
  auto debug_payload() const { return std::tie(name, peer, channel); }
};

// Alternatives without payload that several enumerations share.
struct Idle2Node {
  static constexpr std::string_view debug_name = "Idle2Node";
};
struct MoveToIdle {
  static constexpr std::string_view debug_name = "MoveToIdle";
};
struct Quit {
  static constexpr std::string_view debug_name = "Quit";
};
// Node2ThriftConfigurationServer and Configure alias this one type.
struct Nothing {
  static constexpr std::string_view debug_name = "Nothing";
};

// A snapshot of the LSDB's TIE keys in one direction.
struct LSDBSnap {
  static constexpr std::string_view debug_name = "LSDBSnap";
  CompassDirection direction;
  std::vector<TIEKeyWithLifetime> keys;
  auto debug_payload() const { return std::tie(direction, keys); }
};

using PrefixWithMetric = std::pair<IPPrefixType, uint32_t>;

// ---- level offers ----------------------------------------------------------

// One neighbour's level offer, built by a peer's LIE state machine for ZTP.
struct ZTPUpdatedOffer {
  uint64_t donor = 0;
  std::optional<uint16_t> level = std::nullopt;
  // How long the offer holds; ZTP arms an expiry when present.
  std::optional<std::chrono::nanoseconds> duration = std::nullopt;
  bool threeway = false;
  bool southbound = false;

  static constexpr std::string_view debug_name = "ZTPUpdatedOffer";
  // Prints as ZTPUpdatedOffer { donor: .., level: .., duration: .., threeway: .., southbound: ..
  // }, with level and duration as Some(..) or None and a present duration as Duration { secs,
  // nanos }.
  static constexpr auto debug_fields() {
    using O = ZTPUpdatedOffer;
    return std::tuple{dfield("donor", &O::donor), dfield("level", &O::level), dfield("duration", &O::duration),
                      dfield("threeway", &O::threeway), dfield("southbound", &O::southbound)};
  }
  // The defaulted equality compares all five fields, duration included, so two offers that differ
  // only in how long they hold are unequal.
  friend bool operator==(const ZTPUpdatedOffer&, const ZTPUpdatedOffer&) = default;
};

// The result of zero-touch provisioning. The list of systems offering the
// HAL is immutable once built; every copy of the offer shares it.
struct ZTPBestOffer {
  using Systems = std::shared_ptr<const std::vector<uint64_t>>;

  std::optional<uint16_t> derived_level = std::nullopt;
  std::optional<uint16_t> hal = std::nullopt;
  std::optional<uint16_t> hat = std::nullopt;
  // Defaulting through no_systems() gives a default-built offer a non-null pointer to the shared
  // empty list, without an allocation of its own.
  Systems hal_systems = no_systems();

  // Built once in a function-local static and handed to every caller.
  static Systems no_systems();
  // Moves the list into a new shared const vector; the offer and all its copies then point at that
  // one list.
  static Systems systems(std::vector<uint64_t> ids) {
    return std::make_shared<const std::vector<uint64_t>>(std::move(ids));
  }

  static constexpr std::string_view debug_name = "ZTPBestOffer";
  // hal_systems prints as a plain bracketed list, because a shared pointer prints its pointee.
  static constexpr auto debug_fields() {
    using O = ZTPBestOffer;
    return std::tuple{dfield("derived_level", &O::derived_level), dfield("hal", &O::hal), dfield("hat", &O::hat),
                      dfield("hal_systems", &O::hal_systems)};
  }
};

// ---- peer ("PEER") ------------------------------------------------------------

// A peer tells the node, the LSDB and ZTP about its adjacency.
struct Peer2Client {
  static constexpr std::string_view debug_name = "Peer2Client";
  struct PeerUp {
    static constexpr std::string_view debug_name = "PeerUp";
    WeakAsyncObjectRef<interface::Neighbor> neighbor;
    std::optional<ties::TIEFilter> filter = std::nullopt;
    auto debug_payload() const { return std::tie(neighbor, filter); }
  };
  struct PeerRemoteChanged {
    static constexpr std::string_view debug_name = "PeerRemoteChanged";
    WeakAsyncObjectRef<interface::Neighbor> neighbor;
    auto debug_payload() const { return std::tie(neighbor); }
  };
  struct PeerOffersLevel {
    static constexpr std::string_view debug_name = "PeerOffersLevel";
    ZTPUpdatedOffer offer;
    auto debug_payload() const { return std::tie(offer); }
  };
  struct PeerDown {
    static constexpr std::string_view debug_name = "PeerDown";
  };
  // The variant indexes follow this order: PeerUp 0, PeerRemoteChanged 1, PeerOffersLevel 2,
  // PeerDown 3. A Peer2Client converts implicitly from any of them, e.g. Peer2Client m =
  // Peer2Client::PeerDown{}.
  RIFT_IPC_ENUMERATION(Peer2Client, PeerUp, PeerRemoteChanged, PeerOffersLevel, PeerDown)
};

// TIEs a peer offers the LSDB.
struct Peer2LSDB {
  static constexpr std::string_view debug_name = "Peer2LSDB";
  struct TIEChangeSuggestion {
    static constexpr std::string_view debug_name = "TIEChangeSuggestion";
    ties::SuggestedNewTIE tie;
    auto debug_payload() const { return std::tie(tie); }
  };
  struct TIESuggestSeqNrBump {
    static constexpr std::string_view debug_name = "TIESuggestSeqNrBump";
    TIEKey key;
    auto debug_payload() const { return std::tie(key); }
  };
  RIFT_IPC_ENUMERATION(Peer2LSDB, TIEChangeSuggestion, TIESuggestSeqNrBump)
};

// Peer2Client and Peer2LSDB are nested enumerations, so they print with their own names, e.g.
// Peer2LSDB(TIESuggestSeqNrBump(..)); the whole message prints without the PEER label.
struct FromPeerIPCMessage {
  // A ChannelPair takes this label for its peer side when no name is given, so a default link
  // prints as e.g. PEER->LSDB.
  static constexpr std::string_view name() { return "PEER"; }
  // Only a top-level Idle2Node counts. The IsIdle2Node concept calls this with a moved message,
  // which binds to the const reference here.
  static bool is_idle2node(const FromPeerIPCMessage& m) { return m.is<Idle2Node>(); }
  RIFT_IPC_ENUMERATION(FromPeerIPCMessage, Peer2Client, Peer2LSDB, Idle2Node)
};

// What a peer's LIE state machine tells its peer thread.
struct FromLIE_FSMMessage {
  struct AdjUp {
    static constexpr std::string_view debug_name = "AdjUp";
    WeakAsyncObjectRef<interface::Neighbor> neighbor;
    auto debug_payload() const { return std::tie(neighbor); }
  };
  struct AdjChanged {
    static constexpr std::string_view debug_name = "AdjChanged";
    WeakAsyncObjectRef<interface::Neighbor> neighbor;
    auto debug_payload() const { return std::tie(neighbor); }
  };
  struct AdjDown {
    static constexpr std::string_view debug_name = "AdjDown";
    WeakAsyncObjectRef<interface::Neighbor> neighbor;
    auto debug_payload() const { return std::tie(neighbor); }
  };
  // Shares its name with ipc::ZTPUpdatedOffer, so inside this struct the payload type must be
  // written qualified, as on the next lines.
  struct ZTPUpdatedOffer {
    static constexpr std::string_view debug_name = "ZTPUpdatedOffer";
    ipc::ZTPUpdatedOffer offer;
    auto debug_payload() const { return std::tie(offer); }
  };
  // name() but no is_idle2node: the type meets IPCName and not IsIdle2Node. Having no debug_name,
  // it prints only as its active alternative.
  static constexpr std::string_view name() { return "LIE"; }
  RIFT_IPC_ENUMERATION(FromLIE_FSMMessage, AdjUp, AdjChanged, AdjDown, ZTPUpdatedOffer)
};

// ---- LSDB ("LSDB") ------------------------------------------------------------

// Change notices to every client of the LSDB.
struct LSDB2Client {
  static constexpr std::string_view debug_name = "LSDB2Client";
  struct TIEsChanged {
    static constexpr std::string_view debug_name = "TIEsChanged";
    std::vector<TIEWeakAsyncRef> ties;
    auto debug_payload() const { return std::tie(ties); }
  };
  struct TIEsExpired {
    static constexpr std::string_view debug_name = "TIEsExpired";
    std::vector<TIEWeakAsyncRef> ties;
    auto debug_payload() const { return std::tie(ties); }
  };
  struct TIEsEOF {
    static constexpr std::string_view debug_name = "TIEsEOF";
  };
  RIFT_IPC_ENUMERATION(LSDB2Client, TIEsChanged, TIEsExpired, TIEsEOF)
};

// The LSDB's answers to the node.
struct LSDB2Node {
  static constexpr std::string_view debug_name = "LSDB2Node";
  using PeerCreated2Node = ipc::PeerCreated2Node;
  using PeerIdle2Node = ipc::PeerIdle2Node;
  using LSDBSnap = ipc::LSDBSnap;
  using Idle2Node = ipc::Idle2Node;
  // Through the aliases these alternatives are the shared ipc types, so the Idle2Node inside an
  // LSDB2Node is the same type as the bare one, which is_idle2node below relies on.
  RIFT_IPC_ENUMERATION(LSDB2Node, PeerCreated2Node, PeerIdle2Node, LSDBSnap, Idle2Node)
};

struct FromLSDBIPCMessage {
  // Each top enumeration that reports statistics defines its own Statistics struct, so this type
  // and FromNodeIPCMessage::Statistics are distinct types with different payloads.
  struct Statistics {
    static constexpr std::string_view debug_name = "Statistics";
    models::statistics::DatabaseStatisticsMap statistics;
    auto debug_payload() const { return std::tie(statistics); }
  };
  static constexpr std::string_view name() { return "LSDB"; }
  // The LSDB's idle answer is nested: true only when the message holds an LSDB2Node and that holds
  // Idle2Node; a client notice or statistics gives false. Such an answer prints as
  // LSDB2Node(Idle2Node).
  static bool is_idle2node(const FromLSDBIPCMessage& m) {
    const auto* node = m.get<LSDB2Node>();
    return node && node->is<LSDB2Node::Idle2Node>();
  }
  RIFT_IPC_ENUMERATION(FromLSDBIPCMessage, LSDB2Client, LSDB2Node, Statistics)
};

// ---- ZTP ("ZTP") ----------------------------------------------------------------

// ZTP's best offer to its clients.
struct ZTP2Client {
  static constexpr std::string_view debug_name = "ZTP2Client";
  struct ZTPOffersLevelsChanged {
    static constexpr std::string_view debug_name = "ZTPOffersLevelsChanged";
    ZTPBestOffer offer;
    auto debug_payload() const { return std::tie(offer); }
  };
  RIFT_IPC_ENUMERATION(ZTP2Client, ZTPOffersLevelsChanged)
};

// ZTP's answers to the node.
struct ZTP2Node {
  static constexpr std::string_view debug_name = "ZTP2Node";
  using PeerCreated2Node = ipc::PeerCreated2Node;
  using PeerIdle2Node = ipc::PeerIdle2Node;
  using Idle2Node = ipc::Idle2Node;
  // The same answers as LSDB2Node except the snapshot.
  RIFT_IPC_ENUMERATION(ZTP2Node, PeerCreated2Node, PeerIdle2Node, Idle2Node)
};

struct FromZTPIPCMessage {
  static constexpr std::string_view name() { return "ZTP"; }
  // The same nested test as the LSDB's: true only for a ZTP2Node holding Idle2Node, false for any
  // ZTP2Client offer.
  static bool is_idle2node(const FromZTPIPCMessage& m) {
    const auto* node = m.get<ZTP2Node>();
    return node && node->is<ZTP2Node::Idle2Node>();
  }
  RIFT_IPC_ENUMERATION(FromZTPIPCMessage, ZTP2Client, ZTP2Node)
};

// ---- node ("NODE") ------------------------------------------------------------

// The node starts and stops a peer's interface.
struct Node2Peering {
  static constexpr std::string_view debug_name = "Node2Peering";
  struct StopInterface {
    static constexpr std::string_view debug_name = "StopInterface";
  };
  struct StartInterface {
    static constexpr std::string_view debug_name = "StartInterface";
  };
  RIFT_IPC_ENUMERATION(Node2Peering, StopInterface, StartInterface)
};

// The node tells its starter it takes commands.
struct Node2Topology {
  static constexpr std::string_view debug_name = "Node2Topology";
  struct NodeReady2Receive {
    static constexpr std::string_view debug_name = "NodeReady2Receive";
  };
  RIFT_IPC_ENUMERATION(Node2Topology, NodeReady2Receive)
};

// The node's requests to the LSDB.
struct Node2LSDB {
  static constexpr std::string_view debug_name = "Node2LSDB";
  // The LSDB's half of its link to a new peer.
  using CreatePeer = ipc::CreatePeer<FromLSDBIPCMessage>;
  using MovePeerToIdle = ipc::MovePeerToIdle;
  using QuitPeer = ipc::QuitPeer;
  struct SnapLSDB {
    static constexpr std::string_view debug_name = "SnapLSDB";
    CompassDirection direction;
    auto debug_payload() const { return std::tie(direction); }
  };
  struct LSDBAddLocalNorthBoundPrefixes {
    static constexpr std::string_view debug_name = "LSDBAddLocalNorthBoundPrefixes";
    std::vector<PrefixWithMetric> prefixes;
    auto debug_payload() const { return std::tie(prefixes); }
  };
  struct LSDBDelLocalNorthBoundPrefixes {
    static constexpr std::string_view debug_name = "LSDBDelLocalNorthBoundPrefixes";
    std::vector<IPPrefixType> prefixes;
    auto debug_payload() const { return std::tie(prefixes); }
  };
  // The CreatePeer here holds the LSDB's half of the peer link, a channel that sends
  // FromLSDBIPCMessage and receives FromPeerIPCMessage; it makes Node2LSDB, and so
  // FromNodeIPCMessage, move-only.
  RIFT_IPC_ENUMERATION(Node2LSDB, CreatePeer, MovePeerToIdle, QuitPeer, SnapLSDB, LSDBAddLocalNorthBoundPrefixes,
                       LSDBDelLocalNorthBoundPrefixes)
};

// The node's requests to ZTP.
struct Node2ZTP {
  static constexpr std::string_view debug_name = "Node2ZTP";
  // ZTP's half of its link to a new peer.
  using CreatePeer = ipc::CreatePeer<FromZTPIPCMessage>;
  using MovePeerToIdle = ipc::MovePeerToIdle;
  using QuitPeer = ipc::QuitPeer;
  // None: no level configured.
  struct LevelReConfigured {
    static constexpr std::string_view debug_name = "LevelReConfigured";
    std::optional<uint16_t> level = std::nullopt;
    auto debug_payload() const { return std::tie(level); }
  };
  struct NodeFlagsReConfigured {
    static constexpr std::string_view debug_name = "NodeFlagsReConfigured";
    std::optional<LeafIndications> leaf_indications = std::nullopt;
    auto debug_payload() const { return std::tie(leaf_indications); }
  };
  // The CreatePeer here holds ZTP's half, sending FromZTPIPCMessage. It has the same debug_name as
  // Node2LSDB's, so a log tells the two apart only by the enclosing name, Node2ZTP(CreatePeer(..))
  // or Node2LSDB(CreatePeer(..)).
  RIFT_IPC_ENUMERATION(Node2ZTP, CreatePeer, MovePeerToIdle, QuitPeer, LevelReConfigured, NodeFlagsReConfigured)
};

// The node's requests to the RIB.
struct Node2RIB {
  static constexpr std::string_view debug_name = "Node2RIB";
  struct SnapRoutes {
    static constexpr std::string_view debug_name = "SnapRoutes";
  };
  struct RIBAddLocalInterfacePrefixes {
    static constexpr std::string_view debug_name = "RIBAddLocalInterfacePrefixes";
    std::vector<IPPrefixType> prefixes;
    auto debug_payload() const { return std::tie(prefixes); }
  };
  struct RIBDelLocalInterfacePrefixes {
    static constexpr std::string_view debug_name = "RIBDelLocalInterfacePrefixes";
    std::vector<IPPrefixType> prefixes;
    auto debug_payload() const { return std::tie(prefixes); }
  };
  RIFT_IPC_ENUMERATION(Node2RIB, SnapRoutes, RIBAddLocalInterfacePrefixes, RIBDelLocalInterfacePrefixes)
};

// The node's answers to the configuration service's requests.
struct Node2ThriftConfigurationServer {
  static constexpr std::string_view debug_name = "Node2ThriftConfigurationServer";
  // Answer has no debug_name, so by itself it meets no printing concept; each derived answer adds
  // its name and inherits debug_payload, printing as Name(result).
  template <class R>
  struct Answer {
    R result;
    auto debug_payload() const { return std::tie(result); }
  };
  // The derived answers are aggregates with a base, so they are built as
  // NodeCreationResult{{result}}, the inner braces initialising Answer.
  struct NodeCreationResult : Answer<models::services::NodeCreationResult> {
    static constexpr std::string_view debug_name = "NodeCreationResult";
  };
  // Modification and destruction carry the creation result type, as LinkStopResult and
  // LinkDestroyResult carry the start result type; the alternative, not the payload type, tells
  // these answers apart.
  struct NodeModificationResult : Answer<models::services::NodeCreationResult> {
    static constexpr std::string_view debug_name = "NodeModificationResult";
  };
  struct NodeDestructionResult : Answer<models::services::NodeCreationResult> {
    static constexpr std::string_view debug_name = "NodeDestructionResult";
  };
  struct LinkCreationResult : Answer<models::services::LinkCreationResult> {
    static constexpr std::string_view debug_name = "LinkCreationResult";
  };
  struct LinkStartResult : Answer<models::services::LinkStartResult> {
    static constexpr std::string_view debug_name = "LinkStartResult";
  };
  struct LinkPropertyChangeResult : Answer<models::services::LinkPropertyChangeResult> {
    static constexpr std::string_view debug_name = "LinkPropertyChangeResult";
  };
  struct LinkStopResult : Answer<models::services::LinkStartResult> {
    static constexpr std::string_view debug_name = "LinkStopResult";
  };
  struct LinkDestroyResult : Answer<models::services::LinkStartResult> {
    static constexpr std::string_view debug_name = "LinkDestroyResult";
  };
  using Nothing = ipc::Nothing;
  RIFT_IPC_ENUMERATION(Node2ThriftConfigurationServer, NodeCreationResult, NodeModificationResult,
                       NodeDestructionResult, LinkCreationResult, LinkStartResult, LinkPropertyChangeResult,
                       LinkStopResult, LinkDestroyResult, Nothing)
};

// Everything the node sends.
struct FromNodeIPCMessage {
  using LSDBSnap = ipc::LSDBSnap;
  using MoveToIdle = ipc::MoveToIdle;
  using Quit = ipc::Quit;
  // Distinct from FromLSDBIPCMessage::Statistics: it carries node statistics.
  struct Statistics {
    static constexpr std::string_view debug_name = "Statistics";
    models::statistics::NodeStatistics statistics;
    auto debug_payload() const { return std::tie(statistics); }
  };
  static constexpr std::string_view name() { return "NODE"; }
  // LSDBSnap, MoveToIdle, Quit and Statistics sit at the top level and print bare, while each
  // Node2.. alternative prints its name around its inner message, e.g. Node2RIB(SnapRoutes).
  RIFT_IPC_ENUMERATION(FromNodeIPCMessage, Node2Peering, Node2Topology, Node2LSDB, Node2ZTP, Node2RIB,
                       Node2ThriftConfigurationServer, LSDBSnap, MoveToIdle, Quit, Statistics)
};

// The idle phase of every component ends on the node's Quit.
inline bool is_quit(const FromNodeIPCMessage& m) { return m.is<Quit>(); }

// ---- configuration, topology ("TOPOLOGY", "TOPOLOGY_CLIENT") -------------------

// A request to configure a node: from the topology runner, the standalone
// stop and the configuration service, whose request channel carries it bare
// (label "THRIFT CONFIGURATION SERVER").
struct Configure {
  static constexpr std::string_view debug_name = "Configure";
  // Configure declares both debug_name and name(): sent bare on the configuration service's
  // channel it prints as its active alternative, e.g. StopNode; inside FromTopologyIPCMessage it
  // prints as Configure(StopNode).
  static constexpr std::string_view name() { return "THRIFT CONFIGURATION SERVER"; }
  struct StartNode {
    static constexpr std::string_view debug_name = "StartNode";
    std::string name = {};
    std::optional<uint16_t> level = std::nullopt;
    uint64_t systemid = 0;
    std::optional<NodeCapabilities> capabilities = std::nullopt;
    auto debug_payload() const { return std::tie(name, level, systemid, capabilities); }
  };
  struct StopNode {
    static constexpr std::string_view debug_name = "StopNode";
  };
  struct CreatePeeringFromInterface {
    static constexpr std::string_view debug_name = "CreatePeeringFromInterface";
    AsyncObjectRef<Interface> intf;
    auto debug_payload() const { return std::tie(intf); }
  };
  struct CreatePeeringFromParameters {
    static constexpr std::string_view debug_name = "CreatePeeringFromParameters";
    models::services::LinkCreationParameters parameters;
    auto debug_payload() const { return std::tie(parameters); }
  };
  struct StartPeering {
    static constexpr std::string_view debug_name = "StartPeering";
    int32_t linkid = 0;
    auto debug_payload() const { return std::tie(linkid); }
  };
  struct StopPeering {
    static constexpr std::string_view debug_name = "StopPeering";
    int32_t linkid = 0;
    auto debug_payload() const { return std::tie(linkid); }
  };
  struct DestroyPeering {
    static constexpr std::string_view debug_name = "DestroyPeering";
    int32_t linkid = 0;
    auto debug_payload() const { return std::tie(linkid); }
  };
  using Nothing = ipc::Nothing;
  RIFT_IPC_ENUMERATION(Configure, StartNode, StopNode, CreatePeeringFromInterface, CreatePeeringFromParameters,
                       StartPeering, StopPeering, DestroyPeering, Nothing)
};

using FromThriftConfigurationServerIPCMessage = Configure;

// From the topology runner (or standalone starter) to a node, and the
// collected dump from the topology runner to the main thread.
struct FromTopologyIPCMessage {
  using Configure = ipc::Configure;
  // This type, Node2LSDB::SnapLSDB and FromTopologyClientIPCMessage::SnapLSDB are three distinct
  // types whose printed names are the same.
  struct SnapLSDB {
    static constexpr std::string_view debug_name = "SnapLSDB";
    CompassDirection direction;
    auto debug_payload() const { return std::tie(direction); }
  };
  // The collected dump: per node its system ID, the direction and the keys.
  struct LSDBSnap {
    static constexpr std::string_view debug_name = "LSDBSnap";
    // Each entry prints as a tuple, (systemid, direction, [keys]), inside the outer bracketed
    // list.
    std::vector<std::tuple<uint64_t, CompassDirection, std::vector<TIEKeyWithLifetime>>> snaps;
    auto debug_payload() const { return std::tie(snaps); }
  };
  struct LSDBAddLocalNorthBoundPrefixes {
    static constexpr std::string_view debug_name = "LSDBAddLocalNorthBoundPrefixes";
    std::vector<PrefixWithMetric> prefixes;
    // The flag prints as a second payload value, e.g. LSDBAddLocalNorthBoundPrefixes([(prefix,
    // metric), ..], false).
    bool install_interface_routes = false;
    auto debug_payload() const { return std::tie(prefixes, install_interface_routes); }
  };
  struct LSDBDelLocalNorthBoundPrefixes {
    static constexpr std::string_view debug_name = "LSDBDelLocalNorthBoundPrefixes";
    std::vector<IPPrefixType> prefixes;
    bool install_interface_routes = false;
    auto debug_payload() const { return std::tie(prefixes, install_interface_routes); }
  };
  static constexpr std::string_view name() { return "TOPOLOGY"; }
  RIFT_IPC_ENUMERATION(FromTopologyIPCMessage, Configure, SnapLSDB, LSDBSnap, LSDBAddLocalNorthBoundPrefixes,
                       LSDBDelLocalNorthBoundPrefixes)
};

// From the main thread (and console) to the topology runner.
struct FromTopologyClientIPCMessage {
  using Quit = ipc::Quit;
  struct DestroyPeerings {
    static constexpr std::string_view debug_name = "DestroyPeerings";
    uint64_t systemid = 0;
    std::string interface_prefix = {};
    auto debug_payload() const { return std::tie(systemid, interface_prefix); }
  };
  struct CreateAndStartPeerings {
    static constexpr std::string_view debug_name = "CreateAndStartPeerings";
    uint64_t systemid = 0;
    std::string interface_prefix = {};
    auto debug_payload() const { return std::tie(systemid, interface_prefix); }
  };
  // None: every node.
  struct SnapLSDB {
    static constexpr std::string_view debug_name = "SnapLSDB";
    std::optional<uint64_t> optnode = std::nullopt;
    auto debug_payload() const { return std::tie(optnode); }
  };
  static constexpr std::string_view name() { return "TOPOLOGY_CLIENT"; }
  // Quit here is the shared ipc::Quit, the same type FromNodeIPCMessage carries.
  RIFT_IPC_ENUMERATION(FromTopologyClientIPCMessage, Quit, DestroyPeerings, CreateAndStartPeerings, SnapLSDB)
};

// ---- SPF ("SPF") ------------------------------------------------------------------

// One route download transaction from SPF to the RIB, in sending order.
struct SPF2RIB {
  static constexpr std::string_view debug_name = "SPF2RIB";
  struct RoutesDownloadStart {
    static constexpr std::string_view debug_name = "RoutesDownloadStart";
    CompassDirection direction;
    RouteType route_type;
    auto debug_payload() const { return std::tie(direction, route_type); }
  };
  // Keyed by composite next-hop number.
  struct RoutesDownloadNextHops {
    static constexpr std::string_view debug_name = "RoutesDownloadNextHops";
    delta::DeltaCompareVec<int64_t, routes::SharedLinksPerSystem> deltas;
    auto debug_payload() const { return std::tie(deltas); }
  };
  struct RoutesDownloadPrefixes {
    static constexpr std::string_view debug_name = "RoutesDownloadPrefixes";
    delta::DeltaCompareVec<IPPrefixType, routes::CompositeNextHopsWithTotalMetrics> deltas;
    auto debug_payload() const { return std::tie(deltas); }
  };
  struct RoutesDownloadEnd {
    static constexpr std::string_view debug_name = "RoutesDownloadEnd";
  };
  RIFT_IPC_ENUMERATION(SPF2RIB, RoutesDownloadStart, RoutesDownloadNextHops, RoutesDownloadPrefixes,
                       RoutesDownloadEnd)
};

struct FromSPFIPCMessage {
  struct SPFUp {
    static constexpr std::string_view debug_name = "SPFUp";
  };
  static constexpr std::string_view name() { return "SPF"; }
  // SPF2RIB is a nested enumeration, so a download step prints as
  // SPF2RIB(RoutesDownloadStart(..)); the idle test matches only a top-level Idle2Node.
  static bool is_idle2node(const FromSPFIPCMessage& m) { return m.is<Idle2Node>(); }
  RIFT_IPC_ENUMERATION(FromSPFIPCMessage, SPFUp, SPF2RIB, Idle2Node)
};

// ---- RIB ("RIB") ------------------------------------------------------------------

// A changed prefix with its active route; none: the prefix left the RIB.
using RouteChange = std::pair<IPPrefixType, std::optional<routes::Route>>;
// A changed composite next hop; none: it is gone.
using NextHopChange = std::pair<int64_t, std::optional<routes::CompositeNextHop>>;

// From the RIB: changes to its persistence thread, RIBUp to SPF, the idle
// answer to the node. RIBDown and NextHopsResync hold their places in the
// numbering; nothing sends them.
struct FromRIBIPCMessage {
  // Each change prints as a pair, (prefix, Some(route)) or (prefix, None).
  struct RoutesChanged {
    static constexpr std::string_view debug_name = "RoutesChanged";
    std::vector<RouteChange> routes;
    auto debug_payload() const { return std::tie(routes); }
  };
  struct NextHopsChanged {
    static constexpr std::string_view debug_name = "NextHopsChanged";
    std::vector<NextHopChange> nexthops;
    auto debug_payload() const { return std::tie(nexthops); }
  };
  struct RIBStatistics {
    static constexpr std::string_view debug_name = "RIBStatistics";
    models::statistics::RoutingTableStatistics statistics;
    auto debug_payload() const { return std::tie(statistics); }
  };
  struct RIBUp {
    static constexpr std::string_view debug_name = "RIBUp";
  };
  struct RIBDown {
    static constexpr std::string_view debug_name = "RIBDown";
  };
  struct NextHopsResync {
    static constexpr std::string_view debug_name = "NextHopsResync";
    std::vector<NextHopChange> nexthops;
    auto debug_payload() const { return std::tie(nexthops); }
  };
  static constexpr std::string_view name() { return "RIB"; }
  // A plain top-level Idle2Node, unlike the LSDB and ZTP, whose idle answers are wrapped in their
  // Node enumerations.
  static bool is_idle2node(const FromRIBIPCMessage& m) { return m.is<Idle2Node>(); }
  // Keeping RIBDown and NextHopsResync in the list leaves Idle2Node at index 6.
  RIFT_IPC_ENUMERATION(FromRIBIPCMessage, RoutesChanged, NextHopsChanged, RIBStatistics, RIBUp, RIBDown,
                       NextHopsResync, Idle2Node)
};

// ---- persistence, SPO, flood reduction ---------------------------------------------

struct FromRIBOnRedisIPCMessage {
  struct RIBOnRedisUp {
    static constexpr std::string_view debug_name = "RIBOnRedisUp";
  };
  static constexpr std::string_view name() { return "RIB_ON_REDIS"; }
  static bool is_idle2node(const FromRIBOnRedisIPCMessage& m) { return m.is<Idle2Node>(); }
  RIFT_IPC_ENUMERATION(FromRIBOnRedisIPCMessage, RIBOnRedisUp, Idle2Node)
};

struct FromLSDBOnRedisIPCMessage {
  struct PersistencyUp {
    static constexpr std::string_view debug_name = "PersistencyUp";
  };
  static constexpr std::string_view name() { return "LSDB_ON_REDIS"; }
  static bool is_idle2node(const FromLSDBOnRedisIPCMessage& m) { return m.is<Idle2Node>(); }
  RIFT_IPC_ENUMERATION(FromLSDBOnRedisIPCMessage, PersistencyUp, Idle2Node)
};

struct FromSPOIPCMessage {
  struct SPOUp {
    static constexpr std::string_view debug_name = "SPOUp";
    ties::TIEFilter filter;
    auto debug_payload() const { return std::tie(filter); }
  };
  struct SouthPrefixesTransactionStart {
    static constexpr std::string_view debug_name = "SouthPrefixesTransactionStart";
  };
  // Prefix to optional metric.
  struct SouthPrefixesDiff {
    static constexpr std::string_view debug_name = "SouthPrefixesDiff";
    delta::DeltaCompareVec<IPPrefixType, uint32_t> deltas;
    auto debug_payload() const { return std::tie(deltas); }
  };
  struct SouthPrefixesTransactionEnd {
    static constexpr std::string_view debug_name = "SouthPrefixesTransactionEnd";
  };
  // A ChannelPair takes this label for the SPO side when no name is given, so its default link
  // names print with it.
  static constexpr std::string_view name() { return "SOUTHBOUND_PREFIX_GENERATION"; }
  static bool is_idle2node(const FromSPOIPCMessage& m) { return m.is<Idle2Node>(); }
  RIFT_IPC_ENUMERATION(FromSPOIPCMessage, SPOUp, SouthPrefixesTransactionStart, SouthPrefixesDiff,
                       SouthPrefixesTransactionEnd, Idle2Node)
};

struct FromFREIPCMessage {
  struct FloodElectionUp {
    static constexpr std::string_view debug_name = "FloodElectionUp";
    ties::TIEFilter filter;
    auto debug_payload() const { return std::tie(filter); }
  };
  static constexpr std::string_view name() { return "FRE"; }
  static bool is_idle2node(const FromFREIPCMessage& m) { return m.is<Idle2Node>(); }
  RIFT_IPC_ENUMERATION(FromFREIPCMessage, FloodElectionUp, Idle2Node)
};

// From the flood-reduction state machine to its own thread's loop: arm or
// cancel the hold-down, and ask the LSDB for node TIEs.
struct FromFRE_FSMMessage {
  struct StartShortTimer {
    static constexpr std::string_view debug_name = "StartShortTimer";
    // Prints as Duration { secs: .., nanos: .. }.
    std::chrono::nanoseconds duration;
    auto debug_payload() const { return std::tie(duration); }
  };
  struct StopShortTimer {
    static constexpr std::string_view debug_name = "StopShortTimer";
  };
  struct ReadyToSync {
    static constexpr std::string_view debug_name = "ReadyToSync";
  };
  // No is_idle2node: these messages go only to the flood-reduction thread's own loop, and none of
  // them is the node's idle answer.
  static constexpr std::string_view name() { return "FRE_FSM"; }
  RIFT_IPC_ENUMERATION(FromFRE_FSMMessage, StartShortTimer, StopShortTimer, ReadyToSync)
};

#undef RIFT_IPC_ENUMERATION

}  // namespace rift_foundation::ipc

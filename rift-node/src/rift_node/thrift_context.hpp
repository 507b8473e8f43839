// What a node shares with its operational-state service: the node's status,
// the statistics of the node and its components, one entry per link and the
// headers of the TIEs the node holds. Every record sits behind a lock of its
// own and is shared by reference count: the node and its component threads
// write, the state service's connections read through copies of the context.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "rift_extended_structures/uniqueid.hpp"
#include "rift_foundation/component_error.hpp"
#include "rift_foundation/flat_containers.hpp"
#include "rift_foundation/interface.hpp"
#include "rift_foundation/models/encoding.hpp"
#include "rift_foundation/models/state_service.hpp"
#include "rift_foundation/models/statistics.hpp"
#include "rift_foundation/result.hpp"
#include "rift_foundation/routes.hpp"
#include "rift_foundation/runtime/log.hpp"
#include "rift_foundation/rw_locked.hpp"
#include "rift_foundation/ties.hpp"

namespace rift_node::thrift_context {

namespace statistics = rift_foundation::models::statistics;
using rift_extended_structures::uniqueid::UniqueSystemID;
using rift_foundation::ComponentError;
using rift_foundation::FlatMap;
using rift_foundation::FlatSet;
using rift_foundation::Result;
using rift_foundation::RwLocked;
using rift_foundation::SharedRwLocked;
using rift_foundation::interface::Interface;
using rift_foundation::models::encoding::NodeCapabilities;
using rift_foundation::models::services::LinkStatus;
using rift_foundation::models::services::NodeStatus;
using rift_foundation::routes::AsyncObjectRef;
using rift_foundation::routes::WeakAsyncObjectRef;
using rift_foundation::runtime::Logger;

// The statistics record a peer thread keeps and the state service reads
// (the peer's own type: its thread locks it for every update).
using SharedPeerStatistics = std::shared_ptr<rift_foundation::ties::Locked<statistics::PeerStatistics>>;

// The TIE header map: what the LSDB last reported for each TIE, in the
// order the state service answers in.
using TIEHeaderMap = std::map<rift_foundation::ties::TIEID, rift_foundation::ties::TIEWeakAsyncRef>;
// TIE changes the node collected since the last hand-over to the context.
using PendingTIERemovals = std::unordered_set<rift_foundation::ties::TIEID>;
using PendingTIEChanges = std::unordered_map<rift_foundation::ties::TIEID, rift_foundation::ties::TIEWeakAsyncRef>;

// One link as the state service sees it; its members are set when it is made
// and never replaced.
class PeerThriftContext {
 public:
  PeerThriftContext(UniqueSystemID peer_id, int32_t link_id, SharedPeerStatistics statistics, LinkStatus linkstatus,
                    AsyncObjectRef<Interface> interface)
      : peer_id_(peer_id),
        link_id_(link_id),
        statistics_(std::move(statistics)),
        linkstatus_(std::move(linkstatus)),
        interface_(std::move(interface)) {}

  // The interface's id.
  UniqueSystemID peer_id() const { return peer_id_; }
  // The interface's local link id.
  int32_t link_id() const { return link_id_; }
  // The record the peer thread updates.
  const SharedPeerStatistics& statistics() const { return statistics_; }
  RwLocked<LinkStatus>& linkstatus() { return linkstatus_; }
  const RwLocked<LinkStatus>& linkstatus() const { return linkstatus_; }
  // The interface record the peer thread holds.
  const AsyncObjectRef<Interface>& interface() const { return interface_; }

 private:
  UniqueSystemID peer_id_;
  int32_t link_id_;
  SharedPeerStatistics statistics_;
  RwLocked<LinkStatus> linkstatus_;
  AsyncObjectRef<Interface> interface_;
};

using SharedPeerThriftContext = std::shared_ptr<PeerThriftContext>;
// The link map: local link id to the link's entry.
using PeersByLinkID = std::unordered_map<int32_t, SharedPeerThriftContext>;
// Peer id (the interface's id) to the link's entry.
using PeersByToken = std::unordered_map<uint64_t, SharedPeerThriftContext>;

// The initial status of a link, from its interface and the capabilities the
// node announces on it: down, no neighbour.
LinkStatus initial_link_status(const Interface& interface, const NodeCapabilities& capabilities);

class NodeThriftContext {
 public:
  // A context that logs nothing, with server instance 0, nothing known of
  // the node and every record at its initial value.
  NodeThriftContext();
  NodeThriftContext(Logger logger, uint64_t server_instance, NodeStatus status, statistics::NodeStatistics stats);
  // Copies share every record.
  NodeThriftContext(const NodeThriftContext&) = default;
  NodeThriftContext& operator=(const NodeThriftContext&) = default;

  const Logger& logger() const { return logger_; }
  uint64_t server_instance() const { return server_instance_; }

  const SharedRwLocked<NodeStatus>& nodestatus() const { return nodestatus_; }
  const SharedRwLocked<statistics::NodeStatistics>& nodestatistics() const { return nodestatistics_; }
  const SharedRwLocked<statistics::SPFStatisticsMap>& spfstatistics() const { return spfstatistics_; }
  const SharedRwLocked<statistics::DatabaseStatisticsMap>& lsdbstatistics() const { return lsdbstatistics_; }
  const SharedRwLocked<statistics::SPOStatistics>& spostatistics() const { return spostatistics_; }
  const SharedRwLocked<statistics::ZTPStatistics>& ztpstatistics() const { return ztpstatistics_; }
  const SharedRwLocked<statistics::RoutingTableStatistics>& routingtablestatistics() const {
    return routingtablestatistics_;
  }
  const SharedRwLocked<PeersByLinkID>& peersbylinkid() const { return peersbylinkid_; }
  const SharedRwLocked<TIEHeaderMap>& tieheaders() const { return tieheaders_; }

  // Applies and empties the node's pending TIE changes when the header map
  // is free at this instant; otherwise both stay for the next hand-over.
  void update_tie_headers(PendingTIERemovals& removals, PendingTIEChanges& changes) const;

  // Enters a link in both maps with its initial status, announcing
  // `capabilities`. A peer id or local link id already in use is refused
  // with ElementAlreadyExists and changes nothing.
  Result<void, ComponentError<>> add_peer(const AsyncObjectRef<Interface>& interface, SharedPeerStatistics stats,
                                          const NodeCapabilities& capabilities) const;
  // The interface of the link with this local link id.
  std::optional<AsyncObjectRef<Interface>> peer_by_link_id(int32_t link_id) const;
  // Takes the link out of both maps; an unknown peer id changes nothing.
  // Readers that already hold the entry finish with it.
  void remove_peer(UniqueSystemID peer_id) const;
  // Records the link up with the neighbour's fields (as far as the record
  // still exists), or down without a neighbour.
  // NoSuchElement("peer thrift context") for an unknown peer id.
  Result<void, ComponentError<>> set_peer_status(
      UniqueSystemID peer_id,
      const std::optional<WeakAsyncObjectRef<rift_foundation::interface::Neighbor>>& neighbor) const;

  // The links a link query is about: the given ids ascending, or every link
  // of the map when none are given.
  std::vector<int32_t> requested_link_ids(const std::optional<FlatSet<int32_t>>& links) const;

  // These work under a read lock of the link map that the caller holds. Ids
  // without a link are skipped.
  static FlatMap<int32_t, LinkStatus> links_status(const std::vector<int32_t>& link_ids, const PeersByLinkID& links);
  static FlatMap<int32_t, statistics::PeerStatistics> links_statistics(const std::vector<int32_t>& link_ids,
                                                                      const PeersByLinkID& links);
  // Interface name to link id of the links whose name begins with `prefix`;
  // of two links with one name, the one visited later.
  static FlatMap<std::string, int32_t> link_ids_with_prefix(const PeersByLinkID& links, std::string_view prefix);

 private:
  Logger logger_;
  uint64_t server_instance_;
  SharedRwLocked<NodeStatus> nodestatus_;
  SharedRwLocked<statistics::NodeStatistics> nodestatistics_;
  SharedRwLocked<statistics::SPFStatisticsMap> spfstatistics_;
  SharedRwLocked<statistics::DatabaseStatisticsMap> lsdbstatistics_;
  SharedRwLocked<statistics::SPOStatistics> spostatistics_;
  SharedRwLocked<statistics::ZTPStatistics> ztpstatistics_;
  SharedRwLocked<statistics::RoutingTableStatistics> routingtablestatistics_;
  SharedRwLocked<PeersByToken> peersbytoken_;
  SharedRwLocked<PeersByLinkID> peersbylinkid_;
  SharedRwLocked<TIEHeaderMap> tieheaders_;
};

}  // namespace rift_node::thrift_context

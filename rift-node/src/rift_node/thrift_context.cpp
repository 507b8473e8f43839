/*
 * Maintains the shared records of NodeThriftContext. The constructor puts each record behind its
 * own shared lock, and add_peer and remove_peer keep the peer-id map and the link-id map in step,
 * with one entry shared by both. set_peer_status rewrites one link's status, and
 * update_tie_headers moves the node's pending TIE changes into the header map. The static helpers
 * copy per-link values out of a link map that the caller already holds read-locked, so one query
 * sees one view of the links. Entries are shared pointers, so a reader that copied one keeps a
 * live object after the maps drop it.
 */
#include "rift_node/thrift_context.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace rift_node::thrift_context {

namespace ce = rift_foundation::component_error;
namespace encoding = rift_foundation::models::encoding;
using rift_foundation::err;
using rift_foundation::make_shared_rw_locked;

// Only the interface's name, LIE transmit address and port, flood port and the given capabilities
// are set; up and every neighbour field keep the LinkStatus defaults.
LinkStatus initial_link_status(const Interface& interface, const NodeCapabilities& capabilities) {
  LinkStatus status;
  status.name = interface.parameters().interface_name;
  status.lie_tx_address = encoding::IPAddressType{static_cast<int32_t>(interface.lie_tx_addr().ip)};
  status.lie_tx_port = static_cast<int16_t>(interface.lie_tx_addr().port);
  status.flood_port = static_cast<int16_t>(interface.flood_server_addr().port);
  status.capabilities = capabilities;
  return status;
}

NodeThriftContext::NodeThriftContext()
    : NodeThriftContext(Logger::discard(), 0, NodeStatus{.flags = encoding::NodeFlags{false}}, {}) {}

// Only the node status and node statistics take given values; every other record starts
// default-constructed, each in a lock of its own.
NodeThriftContext::NodeThriftContext(Logger logger, uint64_t server_instance, NodeStatus status,
                                     statistics::NodeStatistics stats)
    : logger_(std::move(logger)),
      server_instance_(server_instance),
      nodestatus_(make_shared_rw_locked<NodeStatus>(std::move(status))),
      nodestatistics_(make_shared_rw_locked<statistics::NodeStatistics>(std::move(stats))),
      spfstatistics_(make_shared_rw_locked<statistics::SPFStatisticsMap>()),
      lsdbstatistics_(make_shared_rw_locked<statistics::DatabaseStatisticsMap>()),
      spostatistics_(make_shared_rw_locked<statistics::SPOStatistics>()),
      ztpstatistics_(make_shared_rw_locked<statistics::ZTPStatistics>()),
      routingtablestatistics_(make_shared_rw_locked<statistics::RoutingTableStatistics>()),
      peersbytoken_(make_shared_rw_locked<PeersByToken>()),
      peersbylinkid_(make_shared_rw_locked<PeersByLinkID>()),
      tieheaders_(make_shared_rw_locked<TIEHeaderMap>()) {}

void NodeThriftContext::update_tie_headers(PendingTIERemovals& removals, PendingTIEChanges& changes) const {
  // try_write runs the lambda only when the lock is free at once, and the node's containers are
  // cleared only inside it, after they were applied, so a failed attempt loses nothing.
  tieheaders_->try_write([&](TIEHeaderMap& headers) {
    // Removals go first, so a TIE that is both removed and changed ends up present with its new
    // reference.
    for (const auto& id : removals) headers.erase(id);
    removals.clear();
    for (auto& [id, ref] : changes) headers.insert_or_assign(id, std::move(ref));
    changes.clear();
  });
}

Result<void, ComponentError<>> NodeThriftContext::add_peer(const AsyncObjectRef<Interface>& interface,
                                                           SharedPeerStatistics stats,
                                                           const NodeCapabilities& capabilities) const {
  struct Read {
    UniqueSystemID peer_id;
    int32_t link_id;
    LinkStatus status;
  };
  // The id, link id and initial status are read in one with() call, so all three come from the
  // same state of the interface.
  auto read = interface.with([&](const Interface& intf) {
    return Read{intf.id(), intf.local_link_id(), initial_link_status(intf, capabilities)};
  });
  auto entry = std::make_shared<PeerThriftContext>(read.peer_id, read.link_id, std::move(stats),
                                                   std::move(read.status), interface);

  // try_emplace leaves an existing entry untouched and reports false, and that false becomes the
  // refusal.
  const bool peer_taken = !peersbytoken_->write(
      [&](PeersByToken& peers) { return peers.try_emplace(read.peer_id.raw(), entry).second; });
  if (peer_taken)
    return err(ComponentError<>(
        ce::ElementAlreadyExists{fmt::format("peer {} already in thrift context", read.peer_id.to_string())}));
  // The two maps are locked one after the other, never together, so between the insertions the
  // entry is in the token map but not yet in the link map.
  const bool link_taken = !peersbylinkid_->write(
      [&](PeersByLinkID& links) { return links.try_emplace(read.link_id, entry).second; });
  if (link_taken) {
    // Undoes the first insertion so that a link-id clash leaves the token map as it was.
    peersbytoken_->write([&](PeersByToken& peers) { peers.erase(read.peer_id.raw()); });
    return err(ComponentError<>(ce::ElementAlreadyExists{fmt::format("link id {} already in use", read.link_id)}));
  }
  return {};
}

// The link map's read lock is held only while the entry's interface reference is returned.
std::optional<AsyncObjectRef<Interface>> NodeThriftContext::peer_by_link_id(int32_t link_id) const {
  auto links = peersbylinkid_->lock_read();
  auto it = links->find(link_id);
  if (it == links->end()) return std::nullopt;
  return it->second->interface();
}

void NodeThriftContext::remove_peer(UniqueSystemID peer_id) const {
  std::optional<int32_t> link_id;
  {
    // The link id is looked up under a read lock first; the entry is then searched again under
    // each write lock, because it may be gone by then.
    auto peers = peersbytoken_->lock_read();
    auto it = peers->find(peer_id.raw());
    if (it == peers->end()) return;
    // The link id comes from the interface, not from the id stored in the entry.
    link_id = it->second->interface().with([](const Interface& intf) { return intf.local_link_id(); });
  }
  // Released outside the map locks: a reader may still hold the entry.
  SharedPeerThriftContext by_token;
  SharedPeerThriftContext by_link;
  peersbytoken_->write([&](PeersByToken& peers) {
    if (auto it = peers.find(peer_id.raw()); it != peers.end()) {
      by_token = std::move(it->second);
      peers.erase(it);
    }
  });
  peersbylinkid_->write([&](PeersByLinkID& links) {
    // The peer-id check keeps a link id that another peer holds now from being removed along with
    // this peer.
    if (auto it = links.find(*link_id); it != links.end() && it->second->peer_id() == peer_id) {
      by_link = std::move(it->second);
      links.erase(it);
    }
  });
}

Result<void, ComponentError<>> NodeThriftContext::set_peer_status(
    UniqueSystemID peer_id,
    const std::optional<WeakAsyncObjectRef<rift_foundation::interface::Neighbor>>& neighbor) const {
  // The token map's write lock is held for the whole update, so remove_peer cannot take the entry
  // out while its status is rewritten.
  auto peers = peersbytoken_->lock_write();
  auto it = peers->find(peer_id.raw());
  if (it == peers->end()) return err(ComponentError<>(ce::NoSuchElement{"peer thrift context"}));
  it->second->linkstatus().write([&](LinkStatus& status) {
    // Every neighbour field is reset first, so a down link or a neighbour record that has gone
    // keeps none of the old values.
    status.up = false;
    status.neighbor.reset();
    status.neighbor_level.reset();
    status.neighbor_flood_port.reset();
    status.neighbor_pod.reset();
    status.neighbor_nonce.reset();
    status.neighbor_capabilities.reset();
    if (!neighbor) return;
    status.up = true;
    auto record = neighbor->upgrade();
    // The weak reference no longer resolves: the link is recorded up but without neighbour fields.
    if (!record) return;
    record->with([&](const rift_foundation::interface::Neighbor& n) {
      status.neighbor = encoding::Neighbor{static_cast<int64_t>(n.systemid), static_cast<int32_t>(n.local_linkid)};
      // Optional neighbour fields the record lacks stay unset.
      if (n.level) status.neighbor_level = static_cast<int16_t>(*n.level);
      status.neighbor_flood_port = static_cast<int16_t>(n.flood_address.port);
      if (n.pod) status.neighbor_pod = static_cast<int32_t>(*n.pod);
      if (n.nonce) status.neighbor_nonce = static_cast<int64_t>(*n.nonce);
      status.neighbor_capabilities = n.capabilities;
    });
  });
  return {};
}

std::vector<int32_t> NodeThriftContext::requested_link_ids(const std::optional<FlatSet<int32_t>>& links) const {
  // Given ids come out in the set's order. Otherwise the map's keys come in unordered_map order,
  // copied under a read lock that is released on return, so the caller locks the map again and
  // links may change in between.
  if (links) return std::vector<int32_t>(links->begin(), links->end());
  auto map = peersbylinkid_->lock_read();
  std::vector<int32_t> ids;
  ids.reserve(map->size());
  for (const auto& entry : *map) ids.push_back(entry.first);
  return ids;
}

namespace {

template <class V, class Copy>
FlatMap<int32_t, V> copy_per_link(const std::vector<int32_t>& link_ids, const PeersByLinkID& links, Copy&& copy) {
  FlatMap<int32_t, V> out;
  for (int32_t id : link_ids) {
    auto it = links.find(id);
    if (it == links.end()) continue;
    out.insert_or_assign(id, copy(*it->second));
  }
  return out;
}

}  // namespace

FlatMap<int32_t, LinkStatus> NodeThriftContext::links_status(const std::vector<int32_t>& link_ids,
                                                             const PeersByLinkID& links) {
  // Each status is copied under its link's own lock, inside the caller's lock on the map.
  return copy_per_link<LinkStatus>(link_ids, links,
                                   [](const PeerThriftContext& peer) { return peer.linkstatus().read(); });
}

FlatMap<int32_t, statistics::PeerStatistics> NodeThriftContext::links_statistics(const std::vector<int32_t>& link_ids,
                                                                                const PeersByLinkID& links) {
  // Statistics are copied under the peer record's lock, which the peer thread also takes for its
  // updates.
  return copy_per_link<statistics::PeerStatistics>(link_ids, links, [](const PeerThriftContext& peer) {
    return peer.statistics()->with([](const statistics::PeerStatistics& s) { return s; });
  });
}

FlatMap<std::string, int32_t> NodeThriftContext::link_ids_with_prefix(const PeersByLinkID& links,
                                                                      std::string_view prefix) {
  FlatMap<std::string, int32_t> out;
  for (const auto& [id, peer] : links) {
    auto name = peer->interface().with([](const Interface& intf) { return intf.parameters().interface_name; });
    if (std::string_view(name).starts_with(prefix)) out.insert_or_assign(std::move(name), id);
  }
  return out;
}

}  // namespace rift_node::thrift_context

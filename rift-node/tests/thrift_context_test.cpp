// The node's Thrift context: link entries as the node adds, updates and
// removes them, the link queries over them and the TIE header map.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "rift_node/thrift_context.hpp"

namespace {

using namespace rift_node::thrift_context;
namespace encoding = rift_foundation::models::encoding;
namespace ties = rift_foundation::ties;
using rift_foundation::interface::Neighbor;
using rift_foundation::models::services::LinkCreationParameters;

// The default ports come back in a link's status as lie_tx_port (20001) and flood_port (20002).
AsyncObjectRef<Interface> make_interface(std::string name, int32_t link_id, int16_t lie_tx_port = 20001,
                                         int16_t tie_rx_port = 20002) {
  auto intf = Interface::create(LinkCreationParameters{.interface_name = std::move(name),
                                                       .local_link_id = link_id,
                                                       .lie_tx_port = lie_tx_port,
                                                       .tie_rx_port = tie_rx_port});
  EXPECT_TRUE(intf.ok());
  return AsyncObjectRef<Interface>::from(std::move(intf).value());
}

// Links::add passes the link id as started_secs, so each peer's statistics differ.
SharedPeerStatistics make_statistics(int64_t started_secs = 0) {
  statistics::PeerStatistics stats;
  stats.started.secs = started_secs;
  return std::make_shared<ties::Locked<statistics::PeerStatistics>>(stats);
}

const NodeCapabilities DEFAULT_CAPS = NodeCapabilities::default_capabilities();

// A node context with links added as the node adds them.
struct Links {
  // 77 is the server instance; CopiesShareEveryRecord reads it back through a copy.
  NodeThriftContext context{Logger::discard(), 77, NodeStatus{}, {}};

  AsyncObjectRef<Interface> add(std::string name, int32_t link_id,
                                const NodeCapabilities& caps = DEFAULT_CAPS) {
    auto intf = make_interface(std::move(name), link_id);
    // add expects the peer to be accepted; the refusal tests call add_peer directly instead.
    EXPECT_TRUE(context.add_peer(intf, make_statistics(link_id), caps).ok());
    return intf;
  }
  // nullopt asks for every link; a set asks for only those of its ids that are known (see the "one
  // known and one unknown id" and "an empty set" cases).
  FlatMap<int32_t, LinkStatus> status(const std::optional<FlatSet<int32_t>>& ids = std::nullopt) const {
    auto requested = context.requested_link_ids(ids);
    auto map = context.peersbylinkid()->lock_read();
    return NodeThriftContext::links_status(requested, *map);
  }
  FlatMap<std::string, int32_t> names(std::string_view prefix) const {
    auto map = context.peersbylinkid()->lock_read();
    return NodeThriftContext::link_ids_with_prefix(*map, prefix);
  }
};

// Each table row builds a fresh context, so every row sees exactly one link.
TEST(NodeThriftContext, NewLinkReportsItsInterfaceAndTheNodeCapabilities) {
  // The link announces the node's own capabilities, whatever they are.
  const std::vector<NodeCapabilities> table = {
      DEFAULT_CAPS,
      {false, std::nullopt},
      {true, encoding::LeafIndications::LEAF_ONLY_AND_LEAF_2_LEAF_PROCEDURES},
  };
  for (const auto& caps : table) {
    Links links;
    links.add("eth0", 5, caps);
    auto status = links.status();
    ASSERT_EQ(status.size(), 1u);
    const LinkStatus& s = *status.get(5);
    EXPECT_EQ(s.name, "eth0");
    EXPECT_FALSE(s.up);
    // A new link reports loopback as its LIE transmit address, as an int32, with no neighbour
    // fields until a status with a neighbour is set.
    EXPECT_EQ(s.lie_tx_address, encoding::IPAddressType{static_cast<int32_t>(rift_foundation::net::LOOPBACK_V4)});
    EXPECT_EQ(s.lie_tx_port, 20001);
    EXPECT_EQ(s.flood_port, 20002);
    EXPECT_EQ(s.pod, 0);
    EXPECT_EQ(s.nonce, 0);
    EXPECT_EQ(s.capabilities, caps);
    EXPECT_FALSE(s.neighbor || s.neighbor_level || s.neighbor_flood_port || s.neighbor_pod || s.neighbor_nonce ||
                 s.neighbor_capabilities);
  }
}

// A second add with a peer id or link id already taken must be refused as ElementAlreadyExists and
// must leave the one existing entry alone.
TEST(NodeThriftContext, APeerIdOrLinkIdInUseIsRefusedAndChangesNothing) {
  Links links;
  auto first = links.add("eth0", 5);
  // The same interface again: its peer id is taken.
  auto again = links.context.add_peer(first, make_statistics(), DEFAULT_CAPS);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().kind(), ComponentError<>::Kind::ElementAlreadyExists);
  // Another interface with the same link id.
  auto clash = links.context.add_peer(make_interface("eth1", 5), make_statistics(), DEFAULT_CAPS);
  ASSERT_FALSE(clash.ok());
  EXPECT_EQ(clash.error().kind(), ComponentError<>::Kind::ElementAlreadyExists);
  EXPECT_EQ(links.context.peersbylinkid()->read().size(), 1u);
  EXPECT_EQ(links.status().get(5)->name, "eth0");
  // The refused interface left no entry behind under its peer id.
  links.context.remove_peer(first.id());
  EXPECT_TRUE(links.status().empty());
  EXPECT_FALSE(links.context.peer_by_link_id(5));
}

// peer_by_link_id returns the interface registered under that link id; an unknown id yields
// nothing.
TEST(NodeThriftContext, PeerByLinkIdAndRemoval) {
  Links links;
  auto a = links.add("eth0", 5);
  links.add("eth1", 6);
  auto found = links.context.peer_by_link_id(5);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->id(), a.id());
  EXPECT_FALSE(links.context.peer_by_link_id(7));

  links.context.remove_peer(a.id());
  EXPECT_FALSE(links.context.peer_by_link_id(5));
  EXPECT_EQ(links.status().size(), 1u);
  // Removing an unknown peer changes nothing.
  links.context.remove_peer(a.id());
  EXPECT_EQ(links.status().size(), 1u);
}

// A link with no neighbour prints only its name and up or down; missing neighbour optionals print
// as -1.
std::string summary(const LinkStatus& s) {
  std::string out = s.name + (s.up ? " up" : " down");
  if (s.neighbor)
    out += fmt::format(" nbr {}/{} level {} flood {} pod {} nonce {} caps {}", s.neighbor->originator,
                       s.neighbor->remote_id, s.neighbor_level.value_or(-1), s.neighbor_flood_port.value_or(-1),
                       s.neighbor_pod.value_or(-1), s.neighbor_nonce.value_or(-1),
                       rift_foundation::thrift::to_debug_string(s.neighbor_capabilities));
  return out;
}

std::string summary(const FlatMap<int32_t, LinkStatus>& links) {
  std::string out;
  for (const auto& [id, s] : links) out += (out.empty() ? "" : "; ") + fmt::format("{}: {}", id, summary(s));
  return out.empty() ? "none" : out;
}

// These values come back in a link's status: systemid 99 as the neighbour's originator,
// local_linkid 4097 as its remote_id, and port 30000 as the flood port.
AsyncObjectRef<Neighbor> live_neighbor() {
  Neighbor n{.id = UniqueSystemID::next(),
             .systemid = 99,
             .flood_address = rift_foundation::net::SocketAddrV4::loopback(30000),
             .level = 1,
             .local_linkid = 4097,
             .pod = 2,
             .nonce = 77,
             .capabilities = NodeCapabilities{true, std::nullopt}};
  return AsyncObjectRef<Neighbor>::create(n);
}

// A south node TIE key; seqnr is not part of the key's id, so tie(2,2) and tie(2,3) share one id
// and replace each other.
ties::TIEWeakAsyncRef tie(uint64_t originator, uint32_t seqnr) {
  return {ties::TIEKeyWithLifetime::make(ties::CompassDirection::South, originator, encoding::TIETypeType::NODETIETYPE,
                                         0, seqnr, 600),
          {}};
}

// Lists each header as originator#sequence-number, or "none" for an empty map.
std::string headers(const TIEHeaderMap& map) {
  std::string out;
  for (const auto& [id, ref] : map) out += fmt::format("{}{}#{}", out.empty() ? "" : " ", id.originator(), ref.key().seq_nr());
  return out.empty() ? "none" : out;
}

// Each case runs operations on a fresh node context with links eth0 (5) and
// eth1 (6) and tells what the queries answer afterwards.
TEST(NodeThriftContext, OperationSequences) {
  // Built anew for each case, so no case sees another's changes.
  struct Fixture {
    Links links;
    AsyncObjectRef<Interface> eth0 = links.add("eth0", 5);
    AsyncObjectRef<Interface> eth1 = links.add("eth1", 6);
  };
  struct Case {
    std::string what;
    std::function<std::string(Fixture&)> run;
    std::string expected;
  };
  const std::vector<Case> table = {
      {"new links, every link", [](Fixture& f) { return summary(f.links.status()); }, "5: eth0 down; 6: eth1 down"},
      {"one known and one unknown id", [](Fixture& f) { return summary(f.links.status(FlatSet<int32_t>{6, 42})); },
       "6: eth1 down"},
      {"an empty set", [](Fixture& f) { return summary(f.links.status(FlatSet<int32_t>{})); }, "none"},
      {"up with a live neighbour",
       [](Fixture& f) {
         auto n = live_neighbor();
         EXPECT_TRUE(f.links.context.set_peer_status(f.eth0.id(), n.downgrade()).ok());
         return summary(f.links.status());
       },
       "5: eth0 up nbr 99/4097 level 1 flood 30000 pod 2 nonce 77 caps Some(NodeCapabilities { flood_reduction: "
       "Some(true), leaf_indications: None }); 6: eth1 down"},
      {"up with the neighbour record gone",
       [](Fixture& f) {
         // Only a weak reference outlives this statement, so the link reports up but can show no
         // neighbour fields.
         auto weak = live_neighbor().downgrade();
         EXPECT_TRUE(f.links.context.set_peer_status(f.eth0.id(), weak).ok());
         return summary(f.links.status());
       },
       "5: eth0 up; 6: eth1 down"},
      {"up, then down",
       [](Fixture& f) {
         auto n = live_neighbor();
         EXPECT_TRUE(f.links.context.set_peer_status(f.eth1.id(), n.downgrade()).ok());
         // nullopt takes the link down again and clears its neighbour.
         EXPECT_TRUE(f.links.context.set_peer_status(f.eth1.id(), std::nullopt).ok());
         return summary(f.links.status());
       },
       "5: eth0 down; 6: eth1 down"},
      {"status of an unknown peer",
       [](Fixture& f) {
         auto n = live_neighbor();
         // UniqueSystemID(1) belongs to no peer here, so the call fails with NoSuchElement and
         // both links stay as they were.
         auto r = f.links.context.set_peer_status(UniqueSystemID(1), n.downgrade());
         return (r.ok() ? std::string("ok") : r.error().debug()) + " / " + summary(f.links.status());
       },
       "NoSuchElement(\"peer thrift context\") / 5: eth0 down; 6: eth1 down"},
      {"removed while a query holds the entry",
       [](Fixture& f) {
         // A copy of the map taken before removal still shows eth0 (link 5), while the live map no
         // longer does.
         const PeersByLinkID held = f.links.context.peersbylinkid()->read();
         f.links.context.remove_peer(f.eth0.id());
         return summary(NodeThriftContext::links_status({5, 6}, held)) + " / " + summary(f.links.status());
       },
       "5: eth0 down; 6: eth1 down / 6: eth1 down"},
      {"two links with one name",
       [](Fixture& f) {
         // A third link named eth0, as link 7; the name map keeps one id per name, and eth0 must
         // resolve to the id the loop below finds last other than 6.
         f.links.add("eth0", 7);
         int32_t later = 0;
         const auto map = f.links.context.peersbylinkid()->lock_read();
         for (const auto& [id, peer] : *map)
           if (id != 6) later = id;
         auto names = NodeThriftContext::link_ids_with_prefix(*map, "");
         return fmt::format("{} names, eth0 {}", names.size(), *names.get("eth0") == later ? "later" : "earlier");
       },
       "2 names, eth0 later"},
      {"name prefixes",
       [](Fixture& f) {
         // The empty prefix matches both names, "eth1" one, "wlan" none.
         return fmt::format("{} {} {}", f.links.names("").size(), f.links.names("eth1").size(),
                            f.links.names("wlan").size());
       },
       "2 1 0"},
      {"pending TIE changes drained when the map is free",
       [](Fixture& f) {
         // The first hand-over applies two changes; the second removes originator 1 and applies
         // sequence 2 then 3 for originator 2, leaving 2#3 and both pending sets emptied.
         PendingTIERemovals removals;
         PendingTIEChanges changes;
         changes.insert_or_assign(tie(1, 1).key().id(), tie(1, 1));
         changes.insert_or_assign(tie(2, 1).key().id(), tie(2, 1));
         f.links.context.update_tie_headers(removals, changes);
         // Removed once, changed twice before the next hand-over.
         removals.insert(tie(1, 1).key().id());
         changes.insert_or_assign(tie(2, 2).key().id(), tie(2, 2));
         changes.insert_or_assign(tie(2, 3).key().id(), tie(2, 3));
         f.links.context.update_tie_headers(removals, changes);
         return fmt::format("{} / pending {}", headers(f.links.context.tieheaders()->read()),
                            removals.size() + changes.size());
       },
       "2#3 / pending 0"},
      {"pending TIE changes kept while a reader holds the map",
       [](Fixture& f) {
         // While a reader holds the header map, the update leaves the map untouched and keeps both
         // pending entries; once the reader is gone, removing the unknown originator 9 has no
         // effect and 3#1 is added.
         PendingTIERemovals removals{tie(9, 1).key().id()};
         PendingTIEChanges changes;
         changes.insert_or_assign(tie(3, 1).key().id(), tie(3, 1));
         std::string during;
         {
           auto reading = f.links.context.tieheaders()->lock_read();
           f.links.context.update_tie_headers(removals, changes);
           during = fmt::format("{} / pending {}", headers(*reading), removals.size() + changes.size());
         }
         f.links.context.update_tie_headers(removals, changes);
         return fmt::format("{} // {} / pending {}", during, headers(f.links.context.tieheaders()->read()),
                            removals.size() + changes.size());
       },
       "none / pending 2 // 3#1 / pending 0"},
  };
  for (const auto& c : table) {
    Fixture f;
    EXPECT_EQ(c.run(f), c.expected) << c.what;
  }
}

// A copy shares the records of the context it was copied from: writes made through node after the
// copy are visible through copy.
TEST(NodeThriftContext, CopiesShareEveryRecord) {
  NodeThriftContext node(Logger::discard(), 77, NodeStatus{}, {});
  const NodeThriftContext copy = node;
  node.nodestatus()->write([](NodeStatus& s) { s.systemid = 3; });
  node.ztpstatistics()->write([](statistics::ZTPStatistics& s) { s.level_changes = 2; });
  ASSERT_TRUE(node.add_peer(make_interface("eth0", 5), make_statistics(), DEFAULT_CAPS).ok());
  EXPECT_EQ(copy.server_instance(), 77u);
  EXPECT_EQ(copy.nodestatus()->read().systemid, 3);
  EXPECT_EQ(copy.ztpstatistics()->read().level_changes, 2);
  EXPECT_TRUE(copy.peer_by_link_id(5));

  // A default context: nothing known, the overload flag false.
  const NodeThriftContext fresh;
  EXPECT_EQ(fresh.server_instance(), 0u);
  EXPECT_EQ(fresh.nodestatus()->read(), (NodeStatus{.flags = encoding::NodeFlags{false}}));
  EXPECT_TRUE(fresh.peersbylinkid()->read().empty());
}

}  // namespace

// The node's Thrift context: link entries as the node adds, updates and
// removes them, the link queries over them and the TIE header map.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "rift_node/thrift_context.hpp"

namespace {

using namespace rift_node::thrift_context;
namespace encoding = rift_foundation::models::encoding;
namespace ties = rift_foundation::ties;
using rift_foundation::interface::Neighbor;
using rift_foundation::models::services::LinkCreationParameters;

AsyncObjectRef<Interface> make_interface(std::string name, int32_t link_id, int16_t lie_tx_port = 20001,
                                         int16_t tie_rx_port = 20002) {
  auto intf = Interface::create(LinkCreationParameters{.interface_name = std::move(name),
                                                       .local_link_id = link_id,
                                                       .lie_tx_port = lie_tx_port,
                                                       .tie_rx_port = tie_rx_port});
  EXPECT_TRUE(intf.ok());
  return AsyncObjectRef<Interface>::from(std::move(intf).value());
}

SharedPeerStatistics make_statistics(int64_t started_secs = 0) {
  statistics::PeerStatistics stats;
  stats.started.secs = started_secs;
  return std::make_shared<ties::Locked<statistics::PeerStatistics>>(stats);
}

const NodeCapabilities DEFAULT_CAPS = NodeCapabilities::default_capabilities();

// A node context with links added as the node adds them.
struct Links {
  NodeThriftContext context{Logger::discard(), 77, NodeStatus{}, {}};

  AsyncObjectRef<Interface> add(std::string name, int32_t link_id,
                                const NodeCapabilities& caps = DEFAULT_CAPS) {
    auto intf = make_interface(std::move(name), link_id);
    EXPECT_TRUE(context.add_peer(intf, make_statistics(link_id), caps).ok());
    return intf;
  }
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

}  // namespace

// Single handlers of a peer that is built but not run.
#include <gtest/gtest.h>

#include "rift_peering/peer.hpp"
#include "support/log_capture.hpp"

namespace rift_peering::peer {
struct PeerInternals {
  static rift_foundation::Result<void, PeerError> flood_rx_ready(Peer& p) { return p.read_flood_socket(); }
  static const DebugStructs& debug(const Peer& p) { return p.debug_; }
};
}  // namespace rift_peering::peer

namespace {

using namespace rift_foundation::ipc;
using rift_peering::peer::Peer;
using rift_peering::peer::PeerInternals;

template <class T>
rift_foundation::runtime::ChannelEnds<T> ends() {
  auto c = rift_foundation::runtime::channel<T>();
  EXPECT_TRUE(c.ok());
  return std::move(c).value();
}

}  // namespace

// A flooding readiness left in the poll batch of the adjacency-down that
// closed the socket: nothing is read, counted or sent, and the thread goes on.
TEST(PeerHandlers, FloodingReadinessWithoutASocketIsIgnored) {
  rift_test::LogCapture logs{rift_foundation::runtime::Level::Debug};
  rift_foundation::models::services::LinkCreationParameters params;
  params.interface_name = "if0";
  params.local_link_id = 7;
  auto intf = rift_foundation::interface::Interface::create(params);
  ASSERT_TRUE(intf.ok());
  auto node_in = ends<FromNodeIPCMessage>();
  auto lsdb_in = ends<FromLSDBIPCMessage>();
  auto ztp_in = ends<FromZTPIPCMessage>();
  auto node_out = ends<FromPeerIPCMessage>();
  auto lsdb_out = ends<FromPeerIPCMessage>();
  auto ztp_out = ends<FromPeerIPCMessage>();
  auto peer = Peer::create(
      logs.logger(), 100, rift_foundation::routes::AsyncObjectRef<rift_foundation::interface::Interface>::from(*intf),
      rift_extended_structures::uniqueid::UniqueSystemID::next(),
      rift_peering::peer::NodeChannel(std::move(node_out.first), std::move(node_in.second)),
      rift_peering::peer::LSDBChannel(std::move(lsdb_out.first), std::move(lsdb_in.second)),
      rift_peering::peer::ZTPChannel(std::move(ztp_out.first), std::move(ztp_in.second)), nullptr, std::nullopt,
      std::make_shared<rift_foundation::ties::Locked<rift_foundation::models::statistics::PeerStatistics>>(), {});
  ASSERT_TRUE(peer.ok()) << peer.error().display();
  EXPECT_TRUE(PeerInternals::flood_rx_ready(**peer).ok());
  EXPECT_EQ(PeerInternals::debug(**peer).flood_rx_readable_edges, 0u);
  EXPECT_EQ(PeerInternals::debug(**peer).flood_pdus_rcvd, 0u);
  for (auto* rx : {&node_out.second, &lsdb_out.second, &ztp_out.second}) EXPECT_FALSE(rx->try_recv().ok());
  bool logged = false;
  for (const auto& l : logs.bodies()) logged |= l.rfind("DEBG flood rx readiness without a socket ignored", 0) == 0;
  EXPECT_TRUE(logged);
}

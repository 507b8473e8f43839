// Single handlers of a peer that is built but not run.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "rift_peering/peer.hpp"
#include "support/fake_neighbor.hpp"
#include "support/log_capture.hpp"

namespace rift_peering::peer {
struct PeerInternals {
  static rift_foundation::Result<void, PeerError> flood_rx_ready(Peer& p) { return p.read_flood_socket(); }
  static rift_foundation::Result<void, PeerError> adjacency_up(Peer& p, const lie::WeakNeighborRef& n) {
    return p.adjacency_up(n);
  }
  static void give_level(Peer& p, uint16_t level) {
    rift_foundation::ipc::ZTPBestOffer offer;
    offer.derived_level = level;
    ASSERT_TRUE(p.lie_->ztp_update(offer).ok());
  }
  static const DebugStructs& debug(const Peer& p) { return p.debug_; }
  static rift_foundation::Result<void, PeerError> lie_tick(Peer& p) { return p.hold_down_tick(); }
  static rift_foundation::Result<void, PeerError> stop(Peer& p) { return p.stop_fsms(); }
  static std::optional<uint32_t> restart_in(const Peer& p) { return p.lie_restart_in_; }
  static lie::LieStates lie_state(const Peer& p) { return p.lie_->state(); }
};
}  // namespace rift_peering::peer

// This file's own names, apart from those of the test files it may share a
// unity batch with.
namespace peer_handlers_test {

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

// A peer that is built but not run, with the far ends of its channels.
struct Built {
  Built() {
    rift_foundation::models::services::LinkCreationParameters params;
    params.interface_name = "if0";
    params.local_link_id = 7;
    params.lie_rx_port = static_cast<int16_t>(rift_test::free_udp_port());
    params.lie_tx_port = static_cast<int16_t>(rift_test::free_udp_port());
    params.tie_rx_port = static_cast<int16_t>(flood_port);
    auto intf = rift_foundation::interface::Interface::create(params);
    EXPECT_TRUE(intf.ok());
    auto node_in = ends<FromNodeIPCMessage>();
    auto lsdb_in = ends<FromLSDBIPCMessage>();
    auto ztp_in = ends<FromZTPIPCMessage>();
    auto node_out = ends<FromPeerIPCMessage>();
    auto lsdb_out = ends<FromPeerIPCMessage>();
    auto ztp_out = ends<FromPeerIPCMessage>();
    auto created = Peer::create(
        logs.logger(), 100, rift_foundation::routes::AsyncObjectRef<rift_foundation::interface::Interface>::from(*intf),
        rift_extended_structures::uniqueid::UniqueSystemID::next(),
        rift_peering::peer::NodeChannel(std::move(node_out.first), std::move(node_in.second)),
        rift_peering::peer::LSDBChannel(std::move(lsdb_out.first), std::move(lsdb_in.second)),
        rift_peering::peer::ZTPChannel(std::move(ztp_out.first), std::move(ztp_in.second)), nullptr, std::nullopt,
        std::make_shared<rift_foundation::ties::Locked<rift_foundation::models::statistics::PeerStatistics>>(), {});
    EXPECT_TRUE(created.ok());
    peer = std::move(created).value();
    keep = {std::move(node_in.first), std::move(lsdb_in.first), std::move(ztp_in.first)};
    out.push_back(std::move(node_out.second));
    out.push_back(std::move(lsdb_out.second));
    out.push_back(std::move(ztp_out.second));
  }

  bool nothing_sent() {
    for (auto& rx : out)
      if (rx.try_recv().ok()) return false;
    return true;
  }
  bool logged(const std::string& prefix) const { return count(prefix) > 0; }
  std::size_t count(const std::string& prefix) const {
    std::size_t n = 0;
    for (const auto& l : logs.bodies())
      if (l.rfind(prefix, 0) == 0) ++n;
    return n;
  }

  rift_test::LogCapture logs{rift_foundation::runtime::Level::Debug};
  uint16_t flood_port = rift_test::free_udp_port();
  std::unique_ptr<Peer> peer;
  std::optional<std::tuple<rift_foundation::runtime::Sender<FromNodeIPCMessage>,
                           rift_foundation::runtime::Sender<FromLSDBIPCMessage>,
                           rift_foundation::runtime::Sender<FromZTPIPCMessage>>>
      keep;
  std::vector<rift_foundation::runtime::Receiver<FromPeerIPCMessage>> out;
};

}  // namespace

// A flooding machine that cannot be built is a failed start: the error line,
// the sockets released, no PeerUp, the count, and the adjacency built anew.
TEST(PeerHandlers, AFloodingMachineThatCannotBeBuiltFailsTheStart) {
  Built b;
  ASSERT_TRUE(b.peer);
  PeerInternals::give_level(*b.peer, 1);
  rift_foundation::interface::Neighbor n{.id = rift_extended_structures::uniqueid::UniqueSystemID(5),
                                         .flood_address = rift_foundation::net::SocketAddrV4::loopback(7001)};
  n.systemid = 200;  // and no level
  auto record = rift_foundation::routes::AsyncObjectRef<rift_foundation::interface::Neighbor>::create(n);
  EXPECT_TRUE(PeerInternals::adjacency_up(*b.peer, record.downgrade()).ok());
  EXPECT_TRUE(b.logged("ERRO cannot create flood FSM: neighbor 200 has no level"));
  EXPECT_EQ(PeerInternals::debug(*b.peer).couldnt_start_flood_fsm, 1u);
  EXPECT_EQ(PeerInternals::debug(*b.peer).started_flood_fsm, 0u);
  EXPECT_TRUE(b.nothing_sent());
  // The receive port was never bound, and the LIE machine went through Init.
  EXPECT_TRUE(rift_foundation::net::bind_udp_socket(rift_foundation::net::SocketAddrV4::loopback(b.flood_port)).ok());
  EXPECT_TRUE(b.logged("DEBG if0 processing OneWay --Stop--> Init") || b.logged("DEBG if0 processing Init --Stop--> Init"));
}

// A flooding port another program holds fails every start: the LIE machine
// is stopped and stays so for one LIE tick, then two, then the hold time of
// three; the failure is logged once, at error level, and the start that
// succeeds once the port is free once, with the attempts.
TEST(PeerHandlers, AFloodingPortHeldElsewhereHoldsTheAdjacencyDownForGrowingTicks) {
  Built b;
  ASSERT_TRUE(b.peer);
  PeerInternals::give_level(*b.peer, 1);
  rift_foundation::interface::Neighbor n{.id = rift_extended_structures::uniqueid::UniqueSystemID(5),
                                         .flood_address = rift_foundation::net::SocketAddrV4::loopback(7001)};
  n.systemid = 200;
  n.level = 0;
  auto record = rift_foundation::routes::AsyncObjectRef<rift_foundation::interface::Neighbor>::create(n);
  std::optional<rift_foundation::net::UdpSocket> squatter;
  {
    auto bound = rift_foundation::net::bind_udp_socket(rift_foundation::net::SocketAddrV4::loopback(b.flood_port));
    ASSERT_TRUE(bound.ok());
    squatter.emplace(std::move(bound).value());
  }
  using rift_peering::lie::LieStates;
  const uint32_t hold_down[] = {1, 2, 3, 3};
  for (uint32_t ticks : hold_down) {
    SCOPED_TRACE(ticks);
    ASSERT_TRUE(PeerInternals::adjacency_up(*b.peer, record.downgrade()).ok());
    EXPECT_EQ(PeerInternals::restart_in(*b.peer), std::optional<uint32_t>(ticks));
    for (uint32_t t = 1; t < ticks; ++t) {
      ASSERT_TRUE(PeerInternals::lie_tick(*b.peer).ok());
      EXPECT_EQ(PeerInternals::lie_state(*b.peer), LieStates::Init);
    }
    ASSERT_TRUE(PeerInternals::lie_tick(*b.peer).ok());
    EXPECT_EQ(PeerInternals::lie_state(*b.peer), LieStates::OneWay);
    EXPECT_EQ(PeerInternals::restart_in(*b.peer), std::nullopt);
  }
  const std::string taken = "cannot bind flood rx socket Address already in use (os error 98)";
  const std::string error =
      "ERRO " + taken + "; flooding on if0 (port " + std::to_string(b.flood_port) + ") cannot start";
  EXPECT_EQ(b.count(error), 1u);
  EXPECT_EQ(b.count("ERRO"), 1u);
  EXPECT_EQ(b.count("DEBG " + taken + "; flooding start attempt "), 3u);
  EXPECT_EQ(PeerInternals::debug(*b.peer).couldnt_start_flood_fsm, 4u);
  EXPECT_TRUE(b.nothing_sent());

  // An interface stopped while held down stays stopped, and its next
  // failure begins a new episode.
  ASSERT_TRUE(PeerInternals::adjacency_up(*b.peer, record.downgrade()).ok());
  ASSERT_TRUE(PeerInternals::stop(*b.peer).ok());
  EXPECT_EQ(PeerInternals::restart_in(*b.peer), std::nullopt);
  for (int t = 0; t < 4; ++t) ASSERT_TRUE(PeerInternals::lie_tick(*b.peer).ok());
  EXPECT_EQ(PeerInternals::lie_state(*b.peer), LieStates::Init);
  ASSERT_TRUE(PeerInternals::adjacency_up(*b.peer, record.downgrade()).ok());
  EXPECT_EQ(PeerInternals::restart_in(*b.peer), std::optional<uint32_t>(1));
  EXPECT_EQ(b.count(error), 2u);

  squatter.reset();
  ASSERT_TRUE(PeerInternals::lie_tick(*b.peer).ok());
  ASSERT_TRUE(PeerInternals::adjacency_up(*b.peer, record.downgrade()).ok());
  EXPECT_EQ(PeerInternals::debug(*b.peer).started_flood_fsm, 1u);
  EXPECT_EQ(b.count("INFO flooding on if0 started after 2 attempts"), 1u);
  EXPECT_EQ(PeerInternals::restart_in(*b.peer), std::nullopt);
  EXPECT_EQ(b.count("ERRO"), 2u);
}

// A flooding readiness left in the poll batch of the adjacency-down that
// closed the socket: nothing is read, counted or sent, and the thread goes on.
TEST(PeerHandlers, FloodingReadinessWithoutASocketIsIgnored) {
  Built b;
  ASSERT_TRUE(b.peer);
  EXPECT_TRUE(PeerInternals::flood_rx_ready(*b.peer).ok());
  EXPECT_EQ(PeerInternals::debug(*b.peer).flood_rx_readable_edges, 0u);
  EXPECT_EQ(PeerInternals::debug(*b.peer).flood_pdus_rcvd, 0u);
  EXPECT_TRUE(b.nothing_sent());
  EXPECT_TRUE(b.logged("DEBG flood rx readiness without a socket ignored"));
}

}  // namespace peer_handlers_test

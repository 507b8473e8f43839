// Two real peer threads meeting over loopback UDP.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "support/fake_neighbor.hpp"
#include "support/peer_harness.hpp"

// This file's own names, apart from those of the test files it may share a
// unity batch with.
namespace two_peers_threaded_test {

namespace {

using namespace std::chrono_literals;
using rift_foundation::ipc::FromPeerIPCMessage;
using rift_foundation::ipc::Idle2Node;
using rift_foundation::ipc::Peer2Client;
using rift_test::client_of;
using rift_test::is_client;
using rift_test::PeerHarness;

// Filters for the await and next calls: each is true only for a client message of that PeerUp or
// PeerDown kind.
bool peer_up(const FromPeerIPCMessage& m) { return is_client<Peer2Client::PeerUp>(m); }
bool peer_down(const FromPeerIPCMessage& m) { return is_client<Peer2Client::PeerDown>(m); }

// The system ID of the neighbour a PeerUp names, read through its reference.
std::optional<uint64_t> neighbour_of(const rift_test::Delivered& d) {
  // Yields nullopt when the message is not a PeerUp or when its neighbour can no longer be
  // upgraded, and nullopt never equals a system ID in the checks below.
  const auto* up = client_of<Peer2Client::PeerUp>(d.message);
  if (!up) return std::nullopt;
  auto strong = up->neighbor.upgrade();
  if (!strong) return std::nullopt;
  return strong->with([](const rift_foundation::interface::Neighbor& n) { return n.systemid; });
}

// The LSDB, node and ZTP consumers must each see their own PeerUp naming the other side within 15
// seconds; a failed ASSERT here returns only from this helper, so the test itself goes on.
void expect_up_everywhere(PeerHarness& p, uint64_t other) {
  auto lsdb = p.await_lsdb(peer_up, 15s);
  auto node = p.await_node(peer_up, 15s);
  auto ztp = p.await_ztp(peer_up, 15s);
  ASSERT_TRUE(lsdb && node && ztp);
  EXPECT_EQ(neighbour_of(*lsdb), other);
  EXPECT_EQ(neighbour_of(*node), other);
  EXPECT_EQ(neighbour_of(*ztp), other);
}

}  // namespace

TEST(TwoPeers, FormAdjacencyLoseItAndFormItAgain) {
  // Counted outside the inner scope, so the final check runs after both harnesses have been
  // destroyed.
  const std::size_t descriptors_before = rift_test::open_descriptors();
  {
    const uint16_t a_rx = rift_test::free_udp_port();
    const uint16_t b_rx = rift_test::free_udp_port();
    // Each side sends its LIEs to the other side's receive port, crossing the two paths over
    // loopback, while the flood ports stay separate.
    PeerHarness a({.name = "a0", .systemid = 1001, .local_link_id = 11,
                   .ports = {.lie_rx = a_rx, .lie_tx = b_rx, .flood = rift_test::free_udp_port()}});
    PeerHarness b({.name = "b0", .systemid = 1002, .local_link_id = 22,
                   .ports = {.lie_rx = b_rx, .lie_tx = a_rx, .flood = rift_test::free_udp_port()}});
    a.offer_level(1);
    b.offer_level(0);
    a.start_interface();
    b.start_interface();

    expect_up_everywhere(a, 1002);
    expect_up_everywhere(b, 1001);
    // Only an offer marked three-way satisfies the wait.
    auto offer = a.await_ztp(
        [](const FromPeerIPCMessage& m) {
          const auto* o = client_of<Peer2Client::PeerOffersLevel>(m);
          return o && o->offer.threeway;
        },
        5s);
    ASSERT_TRUE(offer.has_value());
    const auto& o = client_of<Peer2Client::PeerOffersLevel>(offer->message)->offer;
    EXPECT_EQ(o.donor, 1002u);
    EXPECT_EQ(o.level, std::optional<uint16_t>(0));
    EXPECT_TRUE(o.southbound);

    // A's last LIE no longer reflects B: B leaves three-way at once and falls
    // to one-way when the holdtime runs out.
    const auto stopped = std::chrono::steady_clock::now();
    a.stop_interface();
    ASSERT_TRUE(a.await_node(peer_down, 5s).has_value());
    auto b_down = b.await_node(peer_down, 5s);
    ASSERT_TRUE(b_down.has_value());
    EXPECT_LT(b_down->at - stopped, 2500ms);
    const auto expired = [&] {
      return !b.lines_starting("DEBG b0 processing TwoWay --HoldtimeExpired--> OneWay").empty();
    };
    // Polls B's log every 20 ms, for up to 15 seconds after the stop.
    const auto deadline = stopped + 15s;
    while (!expired() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(expired());
    const auto fell = std::chrono::steady_clock::now() - stopped;
    // More than 2 seconds must pass before the one-way log line, which shows that the fall
    // followed the holdtime and not the stop itself.
    EXPECT_GT(fell, 2s);

    // Restarting A's interface on the same ports must bring the adjacency up again for all three
    // consumers on both sides.
    a.start_interface();
    expect_up_everywhere(a, 1002);
    expect_up_everywhere(b, 1001);

    // Each peer in turn is sent to idle, checked for a single reply, then told to quit and joined;
    // join must report NormalExit.
    for (auto* p : {&a, &b}) {
      p->send_node(rift_foundation::ipc::MoveToIdle{});
      auto idle = p->await_node([](const FromPeerIPCMessage& m) { return m.is<Idle2Node>(); }, 10s);
      ASSERT_TRUE(idle.has_value());
      // Exactly one idle answer, and nothing after it.
      EXPECT_FALSE(p->next_node(300ms).has_value());
      p->send_node(rift_foundation::ipc::Quit{});
      EXPECT_EQ(p->join().kind(), rift_peering::peer::PeerError::NormalExit);
    }
  }
  // Every descriptor the two harnesses opened must have been closed again.
  EXPECT_EQ(rift_test::open_descriptors(), descriptors_before);
}

}  // namespace two_peers_threaded_test

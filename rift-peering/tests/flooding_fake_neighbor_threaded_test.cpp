// A real peer thread with a real LSDB thread behind it, flooding with the
// fake neighbour over loopback UDP.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "rift_peering/flood.hpp"
#include "support/fake_neighbor.hpp"
#include "support/flood_packets.hpp"
#include "support/lsdb_thread.hpp"
#include "support/peer_harness.hpp"

// This file's own names, apart from those of the test files it may share a
// unity batch with.
namespace flooding_fake_neighbor_threaded_test {

namespace {

using namespace std::chrono_literals;
namespace enc = rift_foundation::models::encoding;
using rift_foundation::ipc::FromPeerIPCMessage;
using rift_foundation::ipc::Peer2Client;
using rift_foundation::ties::CompassDirection;
using rift_foundation::ties::TIEID;
using rift_peering::flood::max_tieid;
using rift_peering::flood::min_tieid;
using rift_test::content_of;
using rift_test::FakeNeighbor;
using rift_test::flood_envelope;
using rift_test::is_client;
using rift_test::reflects;
using rift_test::wire_header;
using rift_test::wire_id;
using Type = enc::TIETypeType;
using Received = FakeNeighbor::Received;
constexpr auto SOUTH = CompassDirection::South;

constexpr int64_t NODE = 100;
constexpr int32_t NODE_LINK = 7;
constexpr int64_t FAKE = 200;
const enc::Neighbor REFLECT{NODE, NODE_LINK};
// A TIE of another node that the node's LSDB holds from the start.
constexpr uint64_t HELD = 888;
constexpr uint32_t HELD_SEQ = 5;

bool peer_up(const FromPeerIPCMessage& m) { return is_client<Peer2Client::PeerUp>(m); }

// The node at level 1 with the fake at level 0 on its link; flooding scope
// off, so that the node sends the fake everything.
struct FloodLink {
  FloodLink()
      : lie_rx(rift_test::free_udp_port()),
        lie_tx(rift_test::free_udp_port()),
        flood(rift_test::free_udp_port()),
        fake_flood_port(rift_test::free_udp_port()),
        lsdb(NODE, 1),
        peer({.systemid = NODE,
              .local_link_id = NODE_LINK,
              .ports = {lie_rx, lie_tx, flood},
              .peer = {.print_debug_statistics = true, .flood_scope_off = true},
              .lsdb_link = lsdb.link_peer("if0")}),
        lie(lie_tx, lie_rx),
        fake(fake_flood_port, flood),
        announced_port(fake_flood_port) {
    lsdb.inject(SOUTH, HELD, Type::PREFIXTIETYPE, 1, HELD_SEQ);
    peer.offer_level(1);
    peer.start_interface();
  }

  rift_test::LieFields fields(std::optional<enc::Neighbor> neighbor) const {
    return {.sender = FAKE, .level = 0, .flood_port = static_cast<int16_t>(fake_flood_port), .neighbor = neighbor};
  }

  // Three-way, then the node's first TIDE (its flooding is past the LSDB's
  // initial contents).
  void up() {
    ASSERT_TRUE(lie.ok() && fake.ok());
    ASSERT_TRUE(lie.next_after(0, 3s).has_value());
    const auto seen = lie.count();
    lie.send_lie(fields(std::nullopt));
    ASSERT_TRUE(lie.wait_for(
        [&](const std::vector<Received>& r) {
          for (std::size_t i = seen; i < r.size(); ++i)
            if (reflects(r[i], FAKE)) return true;
          return false;
        },
        3s));
    lie.send_lie(fields(REFLECT));
    ASSERT_TRUE(peer.await_node(peer_up, 5s).has_value());
    // LIEs go on for as long as the link lives, announcing the current port.
    keepalive = std::thread([this] {
      while (!stop) {
        auto f = fields(REFLECT);
        f.flood_port = static_cast<int16_t>(announced_port.load());
        lie.send_lie(f);
        std::this_thread::sleep_for(300ms);
      }
    });
    ASSERT_TRUE(first<enc::TIDEPacket>(0, [](const enc::TIDEPacket&) { return true; }, 5s).has_value());
  }

  void send(enc::PacketContent c, int64_t sender = FAKE) const { fake.send_packet(flood_envelope(sender, 0, std::move(c))); }
  void send_empty_tide() const { send({rift_test::tide_packet(min_tieid().to_thrift(), max_tieid().to_thrift(), {})}); }

  // The first packet of kind P from index `from` on for which `match` holds.
  template <class P, class F>
  std::optional<std::pair<Received, P>> first(std::size_t from, F match, std::chrono::milliseconds limit,
                                              const FakeNeighbor* on = nullptr) const {
    const FakeNeighbor& f = on ? *on : fake;
    std::optional<std::pair<Received, P>> found;
    f.wait_for(
        [&](const std::vector<Received>& r) {
          for (std::size_t i = from; i < r.size(); ++i) {
            const auto* p = content_of<P>(r[i]);
            if (p && match(*p)) {
              found.emplace(r[i], *p);
              return true;
            }
          }
          return false;
        },
        limit);
    return found;
  }

  ~FloodLink() {
    stop = true;
    if (keepalive.joinable()) keepalive.join();
  }

  uint16_t lie_rx, lie_tx, flood, fake_flood_port;
  rift_test::LsdbThread lsdb;
  rift_test::PeerHarness peer;
  FakeNeighbor lie;
  FakeNeighbor fake;
  std::atomic<uint16_t> announced_port;
  std::atomic<bool> stop{false};
  std::thread keepalive;
};

auto tie_with(const TIEID& id, std::optional<uint32_t> seq = std::nullopt) {
  return [id, seq](const enc::TIEPacket& t) {
    return t.header.tieid == id.to_thrift() && (!seq || t.header.seq_nr == static_cast<int32_t>(*seq));
  };
}
auto tire_with(const TIEID& id) {
  return [id](const enc::TIREPacket& t) {
    for (const auto& h : t.headers)
      if (h.tieid == id.to_thrift()) return true;
    return false;
  };
}

}  // namespace

TEST(FloodingFakeNeighbor, RetransmitsAnUnacknowledgedTIEUntilItIsAcknowledged) {
  testing::internal::CaptureStdout();
  {
    FloodLink l;
    l.up();
    const TIEID held(SOUTH, HELD, Type::PREFIXTIETYPE, 1);
    // A TIDE whose gap covers the node's TIEs brings them.
    const auto seen = l.fake.count();
    l.send_empty_tide();
    auto sent = l.first<enc::TIEPacket>(seen, tie_with(held, HELD_SEQ), 5s);
    ASSERT_TRUE(sent.has_value());
    // The fake drops it without acknowledging: it comes again about 1 s later.
    const auto again = l.first<enc::TIEPacket>(l.fake.count(), tie_with(held, HELD_SEQ), 5s);
    ASSERT_TRUE(again.has_value());
    const auto gap = again->first.at - sent->first.at;
    EXPECT_GE(gap, 900ms);
    EXPECT_LE(gap, 2s);

    // A TIRE with the same version acknowledges it: no further copies.
    l.send({rift_test::tire_packet({again->second.header})});
    const auto acked = FakeNeighbor::Clock::now();
    std::this_thread::sleep_for(2500ms);
    for (const auto& r : l.fake.received()) {
      const auto* t = content_of<enc::TIEPacket>(r);
      if (t && tie_with(held, HELD_SEQ)(*t)) {
        EXPECT_LT(r.at, acked + 100ms);
      }
    }
    EXPECT_EQ(l.peer.shut_down().kind(), rift_peering::peer::PeerError::NormalExit);
  }
  const std::string printed = testing::internal::GetCapturedStdout();
  const auto at = printed.find("ties_retransmitted: ");
  ASSERT_NE(at, std::string::npos);
  EXPECT_GE(std::stoi(printed.substr(at + 20)), 1);
}

TEST(FloodingFakeNeighbor, AnswersTIDEsAndTIEs) {
  FloodLink l;
  l.up();
  const TIEID held(SOUTH, HELD, Type::PREFIXTIETYPE, 1);

  // A TIDE listing a TIE that the node lacks brings a request.
  const TIEID missing(SOUTH, 777, Type::NODETIETYPE, 1);
  auto seen = l.fake.count();
  l.send({rift_test::tide_packet(min_tieid().to_thrift(), max_tieid().to_thrift(),
                                 {wire_header(missing.to_thrift(), 3)})});
  auto request = l.first<enc::TIREPacket>(seen, tire_with(missing), 5s);
  ASSERT_TRUE(request.has_value());
  for (const auto& h : request->second.headers) {
    EXPECT_EQ(h.seq_nr, 0);
    EXPECT_EQ(h.lifetime, 0);
  }

  // An older TIE brings the node's newer one back.
  seen = l.fake.count();
  l.send({rift_test::tie_packet(wire_header(held.to_thrift(), HELD_SEQ - 2))});
  EXPECT_TRUE(l.first<enc::TIEPacket>(seen, tie_with(held, HELD_SEQ), 5s).has_value());

  // The node's own TIE, returned with a higher number, is bumped by the LSDB
  // past that number and flooded again.
  const TIEID own(SOUTH, NODE, Type::NODETIETYPE, 0);
  seen = l.fake.count();
  l.send_empty_tide();
  auto current = l.first<enc::TIEPacket>(seen, tie_with(own), 5s);
  ASSERT_TRUE(current.has_value());
  const auto returned = static_cast<uint32_t>(current->second.header.seq_nr) + 10;
  seen = l.fake.count();
  l.send({rift_test::tie_packet(wire_header(own.to_thrift(), returned), 1)});
  EXPECT_TRUE(l.first<enc::TIEPacket>(seen, tie_with(own, returned + 1), 5s).has_value());

  // A TIE whose header sender is not the fake is dropped: no acknowledgement,
  // and the LSDB never hears of it. The same TIE from the fake is taken.
  const TIEID foreign(SOUTH, 4444, Type::PREFIXTIETYPE, 1);
  seen = l.fake.count();
  l.send({rift_test::tie_packet(wire_header(foreign.to_thrift(), 1))}, 999);
  EXPECT_FALSE(l.first<enc::TIREPacket>(seen, tire_with(foreign), 1500ms).has_value());
  auto holds = [&] {
    auto keys = l.lsdb.keys();
    return keys && std::any_of(keys->begin(), keys->end(), [&](const auto& k) { return k.id == foreign; });
  };
  EXPECT_FALSE(holds());
  l.send({rift_test::tie_packet(wire_header(foreign.to_thrift(), 1))});
  EXPECT_TRUE(l.first<enc::TIREPacket>(seen, tire_with(foreign), 5s).has_value());
  EXPECT_TRUE(holds());
  EXPECT_TRUE(l.peer.running());
}

TEST(FloodingFakeNeighbor, FollowsTheNeighbourToANewFloodingPort) {
  FloodLink l;
  l.up();
  const uint16_t moved_port = rift_test::free_udp_port();
  FakeNeighbor moved(moved_port, l.flood);
  ASSERT_TRUE(moved.ok());
  l.announced_port = moved_port;
  ASSERT_TRUE(l.peer.await_node([](const FromPeerIPCMessage& m) { return is_client<Peer2Client::PeerRemoteChanged>(m); },
                                5s)
                  .has_value());
  l.send_empty_tide();
  const TIEID held(SOUTH, HELD, Type::PREFIXTIETYPE, 1);
  EXPECT_TRUE(l.first<enc::TIEPacket>(0, tie_with(held), 5s, &moved).has_value());
}

}  // namespace flooding_fake_neighbor_threaded_test

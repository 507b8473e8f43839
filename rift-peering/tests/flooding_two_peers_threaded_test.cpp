// Two real peer threads flooding to each other over loopback UDP, each with a
// real LSDB thread behind it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <tuple>

#include "rift_foundation/models/redispublisher/value.hpp"
#include "support/fake_neighbor.hpp"
#include "support/lsdb_thread.hpp"
#include "support/peer_harness.hpp"
#include "support/redis_server.hpp"

// This file's own names, apart from those of the test files it may share a
// unity batch with.
namespace flooding_two_peers_threaded_test {

namespace {

using namespace std::chrono_literals;
using rift_foundation::ipc::FromPeerIPCMessage;
using rift_foundation::ipc::Peer2Client;
using rift_foundation::ties::CompassDirection;
using rift_foundation::ties::TIEKey;
using rift_test::is_client;
using rift_test::LsdbThread;
using rift_test::PeerHarness;
using Type = rift_foundation::models::encoding::TIETypeType;
constexpr auto SOUTH = CompassDirection::South;
constexpr auto NORTH = CompassDirection::North;

constexpr uint64_t A_ID = 1001;
constexpr uint64_t B_ID = 1002;
constexpr uint32_t INJECTED = 20;  // per originator; 40 per side, more than one TIDE

bool peer_up(const FromPeerIPCMessage& m) { return is_client<Peer2Client::PeerUp>(m); }
bool peer_down(const FromPeerIPCMessage& m) { return is_client<Peer2Client::PeerDown>(m); }

// One side of the link: its LSDB thread and its peer thread.
struct Side {
  Side(std::string name, uint64_t systemid, uint16_t level, int32_t link, rift_test::PeerPorts ports, bool scope_off,
       rift_peering::peer::SharedRedis redis = nullptr)
      : lsdb(systemid, level),
        peer({.name = name,
              .systemid = systemid,
              .local_link_id = link,
              .ports = ports,
              .redis = std::move(redis),
              .peer = {.flood_scope_off = scope_off},
              .lsdb_link = lsdb.link_peer(name)}),
        level(level) {}

  void inject(CompassDirection dir, uint64_t originator) {
    for (uint32_t nr = 1; nr <= INJECTED; ++nr) lsdb.inject(dir, originator, Type::PREFIXTIETYPE, nr, 3);
  }
  void start() {
    peer.offer_level(level);
    peer.start_interface();
  }

  LsdbThread lsdb;
  PeerHarness peer;
  uint16_t level;
};

struct Link {
  explicit Link(bool scope_off, uint16_t a_level, uint16_t b_level, rift_peering::peer::SharedRedis redis = nullptr)
      : a_rx(rift_test::free_udp_port()),
        b_rx(rift_test::free_udp_port()),
        a("a0", A_ID, a_level, 11, {a_rx, b_rx, rift_test::free_udp_port()}, scope_off),
        b("b0", B_ID, b_level, 22, {b_rx, a_rx, rift_test::free_udp_port()}, scope_off, std::move(redis)) {}

  void up() {
    a.start();
    b.start();
    ASSERT_TRUE(a.peer.await_node(peer_up, 15s).has_value());
    ASSERT_TRUE(b.peer.await_node(peer_up, 15s).has_value());
  }

  uint16_t a_rx, b_rx;
  Side a, b;
};

using IdClass = std::tuple<CompassDirection, uint64_t, Type>;

// How many TIEs of each (direction, originator, type) the LSDB holds.
std::map<IdClass, int> classes(const std::vector<TIEKey>& keys) {
  std::map<IdClass, int> out;
  for (const auto& k : keys) out[{k.id.dir(), k.id.originator(), k.id.tietype().value}] += 1;
  return out;
}

// Polls `done` on the LSDB's keys until it holds or the time is up.
template <class F>
bool eventually(F done, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(200ms);
  }
  return done();
}

}  // namespace

TEST(FloodingTwoPeers, WithoutScopeBothLSDBsEndUpWithTheSameTIEs) {
  Link link(true, 1, 0);
  link.a.inject(NORTH, 5001);
  link.a.inject(SOUTH, 5002);
  link.b.inject(SOUTH, 6001);
  link.b.inject(NORTH, 6002);
  link.up();
  std::vector<TIEKey> a_keys, b_keys;
  const bool same = eventually(
      [&] {
        auto a = link.a.lsdb.keys();
        auto b = link.b.lsdb.keys();
        if (!a || !b) return false;
        a_keys = *a;
        b_keys = *b;
        return a_keys == b_keys && a_keys.size() >= 4 * INJECTED + 4;
      },
      30s);
  EXPECT_TRUE(same) << a_keys.size() << " vs " << b_keys.size();
  auto held = classes(a_keys);
  for (uint64_t o : {5001, 5002, 6001, 6002}) {
    const auto dir = (o == 5001 || o == 6002) ? NORTH : SOUTH;
    EXPECT_EQ((held[{dir, o, Type::PREFIXTIETYPE}]), static_cast<int>(INJECTED)) << o;
  }
  for (uint64_t o : {A_ID, B_ID})
    for (auto dir : {SOUTH, NORTH}) EXPECT_EQ((held[{dir, o, Type::NODETIETYPE}]), 1) << o;
}

TEST(FloodingTwoPeers, WithScopeALeafAndASpineGetWhatTheScopeLetsThrough) {
  Link link(false, 0, 1);  // A is the leaf, B the spine above it
  link.a.inject(NORTH, 5001);
  link.a.inject(SOUTH, 5002);
  link.b.inject(SOUTH, 6001);
  link.b.inject(NORTH, 6002);
  link.up();
  const int n = static_cast<int>(INJECTED);
  // (direction, originator, type) -> count held by the leaf A, by the spine B.
  const std::map<IdClass, std::pair<int, int>> table = {
      {{SOUTH, A_ID, Type::NODETIETYPE}, {1, 0}},  // own node S-TIE at the lower level
      {{NORTH, A_ID, Type::NODETIETYPE}, {1, 1}},  // North TIEs go north
      {{SOUTH, B_ID, Type::NODETIETYPE}, {1, 1}},  // the spine's own S-TIEs go south
      {{NORTH, B_ID, Type::NODETIETYPE}, {0, 1}},
      {{NORTH, 5001, Type::PREFIXTIETYPE}, {n, n}},
      {{SOUTH, 5002, Type::PREFIXTIETYPE}, {n, 0}},  // others' S-TIEs do not go north
      {{SOUTH, 6001, Type::PREFIXTIETYPE}, {0, n}},  // only own S-TIEs go south
      {{NORTH, 6002, Type::PREFIXTIETYPE}, {0, n}},
  };
  std::map<IdClass, int> expect_a, expect_b;
  for (const auto& [c, counts] : table) {
    if (counts.first) expect_a[c] = counts.first;
    if (counts.second) expect_b[c] = counts.second;
  }
  std::map<IdClass, int> held_a, held_b;
  auto matches = [&] {
    auto a = link.a.lsdb.keys();
    auto b = link.b.lsdb.keys();
    if (!a || !b) return false;
    held_a = classes(*a);
    held_b = classes(*b);
    return held_a == expect_a && held_b == expect_b;
  };
  EXPECT_TRUE(eventually(matches, 30s));
  // Nothing more comes through a few TIDE passes later.
  std::this_thread::sleep_for(4s);
  EXPECT_TRUE(matches());
  EXPECT_EQ(held_a, expect_a);
  EXPECT_EQ(held_b, expect_b);
}

TEST(FloodingTwoPeers, ASecondFloodingStartRestartsTheCounters) {
  rift_test::RedisServer server;
  if (!server.running()) GTEST_SKIP() << "no redis-server";
  auto conn = server.connect();
  ASSERT_TRUE(conn.ok());
  auto shared = rift_foundation::models::redispublisher::share_connection(std::move(conn).value()).value();
  Link link(true, 1, 0, shared);
  link.a.inject(NORTH, 5001);
  link.a.inject(SOUTH, 5002);
  link.up();
  auto flooding = [&] {
    return link.b.peer.statistics()->with(
        [](const auto& s) { return s.flooding.value_or(rift_foundation::models::statistics::FloodingStatistics{}); });
  };
  ASSERT_TRUE(eventually([&] { return flooding().ties_received >= 2 * static_cast<int64_t>(INJECTED); }, 30s));

  link.a.peer.stop_interface();
  ASSERT_TRUE(link.b.peer.await_node(peer_down, 10s).has_value());
  link.a.peer.start_interface();
  ASSERT_TRUE(link.b.peer.await_node(peer_up, 15s).has_value());
  // B holds every TIE already: the new adjacency brings only re-originated own TIEs.
  EXPECT_TRUE(eventually(
      [&] {
        const auto s = flooding();
        return s.ties_received < static_cast<int64_t>(INJECTED) && s.tides_received > 0;
      },
      10s));
}

}  // namespace flooding_two_peers_threaded_test

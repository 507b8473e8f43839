// The peer's statistics publication into a real Redis server, and its
// debug printout.
#include <gtest/gtest.h>
#include <hiredis/hiredis.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "rift_foundation/models/redispublisher/value.hpp"
#include "support/fake_neighbor.hpp"
#include "support/held_connection.hpp"
#include "support/peer_harness.hpp"
#include "support/redis_server.hpp"

namespace {

using namespace std::chrono_literals;
namespace redis = rift_foundation::models::redispublisher;
using rift_test::PeerHarness;

struct Message {
  std::chrono::steady_clock::time_point at;
  std::string text;
};

// Publications with their arrival times, until `n` came or the time is up.
std::vector<Message> collect(rift_test::RedisSubscriber& subscriber, std::size_t n, std::chrono::milliseconds limit) {
  std::vector<Message> out;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (out.size() < n && std::chrono::steady_clock::now() < deadline && subscriber.ok()) {
    if (auto text = subscriber.next_message()) out.push_back({std::chrono::steady_clock::now(), std::move(*text)});
  }
  return out;
}

PeerHarness::Options options(rift_peering::peer::SharedRedis redis) {
  return {.ports = {rift_test::free_udp_port(), rift_test::free_udp_port(), rift_test::free_udp_port()},
          .redis = std::move(redis)};
}

// Starts the peer's interface at level 1; true once the fake neighbour has
// received four LIEs from it.
bool started_and_sent_four_lies(PeerHarness& peer, rift_test::FakeNeighbor& fake) {
  peer.offer_level(1);
  peer.start_interface();
  return fake.wait_for(
      [](const std::vector<rift_test::FakeNeighbor::Received>& r) {
        return std::count_if(r.begin(), r.end(), [](const auto& d) { return rift_test::lie_of(d) != nullptr; }) >= 4;
      },
      20s);
}

// A real server, the node's shared connection to it and a subscriber to
// the peers' statistics channel.
class PeerStatisticsInRedis : public testing::Test {
 protected:
  void SetUp() override {
    if (!server.running()) GTEST_SKIP() << "no redis-server";
    auto conn = server.connect();
    ASSERT_TRUE(conn.ok());
    shared = redis::share_connection(std::move(conn).value()).value();
    subscriber.emplace(server.port(), channel, 200ms);
  }

  const std::string channel = "7#STATSPEERSTATS:PUBLISHER";
  rift_test::RedisServer server;
  redis::SharedRedisConnection shared;
  std::optional<rift_test::RedisSubscriber> subscriber;
};

TEST_F(PeerStatisticsInRedis, PublishedAfterEachWriteEveryTickAndAHalf) {
  rift_test::RedisMonitor monitor(server.port());
  ASSERT_TRUE(monitor.ok());

  const auto started = std::chrono::steady_clock::now();
  PeerHarness peer(options(shared));
  const std::string key = fmt::format("7#{}/PEERSTATS", peer.id().raw());
  auto messages = collect(*subscriber, 3, 30s);
  ASSERT_EQ(messages.size(), 3u);
  // The first pass comes right after the start, the others an interval
  // (1.1 s) apart. A publication arrives when the node's writer gets to it,
  // which may lag its pass by a varying time, so the lower bound is taken
  // over two intervals with room for that lag; it still catches passes that
  // come back to back. The upper bounds only catch a stalled timer, so they
  // leave room for a loaded machine.
  EXPECT_LT(messages[0].at - started, 10s);
  EXPECT_GT(messages[2].at - messages[0].at, 1500ms);
  for (std::size_t i = 0; i < messages.size(); ++i) {
    EXPECT_EQ(messages[i].text, key);
    if (i > 0) {
      EXPECT_LT(messages[i].at - messages[i - 1].at, 10s);
    }
  }
  EXPECT_EQ(peer.shut_down().kind(), rift_peering::peer::PeerError::NormalExit);
  shared->flush();

  // Every PUBLISH follows a write of the key.
  auto writer = server.connect();
  ASSERT_TRUE(writer.ok());
  const auto commands = monitor.take(*writer);
  bool written = false;
  int publishes = 0;
  for (const auto& c : commands) {
    if (c.empty()) continue;
    if (c[0] == "PUBLISH") {
      EXPECT_TRUE(written) << rift_test::render(c);
      EXPECT_EQ(c, (rift_test::Command{"PUBLISH", channel, key}));
      written = false;
      ++publishes;
    } else if (c.size() > 1 && c[1].rfind(key, 0) == 0) {
      written = true;
    }
  }
  EXPECT_GE(publishes, 3);
  auto stored = redis::read_from_redis<rift_foundation::models::statistics::PeerStatistics>(*writer, key);
  ASSERT_TRUE(stored.ok());
  ASSERT_TRUE(stored->has_value());
  peer.statistics()->with([&](const auto& shared_record) { EXPECT_EQ(**stored, shared_record); });
  EXPECT_NE(peer.statistics()->with([](const auto& r) { return r.started.secs; }), 0);
}

// Without a Redis connection the statistics pass leaves the shared record
// alone. The pass is due 10 ms after the start, with the first LIE tick; the
// fourth LIE comes two ticks later, when the pass has run.
TEST(PeerStatistics, NoRedisAndTheRecordStaysAsCreated) {
  auto o = options(nullptr);
  rift_test::FakeNeighbor fake(o.ports.lie_tx, o.ports.lie_rx);
  ASSERT_TRUE(fake.ok());
  PeerHarness peer(o);
  ASSERT_TRUE(started_and_sent_four_lies(peer, fake));
  peer.statistics()->with(
      [](const auto& r) { EXPECT_EQ(r, rift_foundation::models::statistics::PeerStatistics{}); });
  EXPECT_EQ(peer.shut_down().kind(), rift_peering::peer::PeerError::NormalExit);
  peer.statistics()->with(
      [](const auto& r) { EXPECT_EQ(r, rift_foundation::models::statistics::PeerStatistics{}); });
}

// While another thread holds the node's connection (or the server is slow
// to answer) the peer goes on: its LIEs keep coming, and its record is
// written once the connection is free.
TEST_F(PeerStatisticsInRedis, AHeldConnectionHoldsUpNoLieAndTheRecordFollows) {
  auto o = options(shared);
  rift_test::FakeNeighbor fake(o.ports.lie_tx, o.ports.lie_rx);
  ASSERT_TRUE(fake.ok());
  std::optional<rift_test::HeldConnection> held(std::in_place, shared);
  PeerHarness peer(o);
  // The first pass is due 10 ms after the start, the fourth LIE two LIE
  // ticks after it.
  EXPECT_TRUE(started_and_sent_four_lies(peer, fake));
  held.reset();
  const auto messages = collect(*subscriber, 1, 30s);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].text, fmt::format("7#{}/PEERSTATS", peer.id().raw()));
  EXPECT_EQ(peer.shut_down().kind(), rift_peering::peer::PeerError::NormalExit);
}

TEST(PeerStatistics, DebugPrintoutHasItsThreeBlocks) {
  auto o = options(nullptr);
  o.peer.print_debug_statistics = true;
  testing::internal::CaptureStdout();
  {
    PeerHarness peer(o);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(peer.shut_down().kind(), rift_peering::peer::PeerError::NormalExit);
  }
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Peering debug stats for if0 @ UniqueSystemID("), std::string::npos) << out;
  EXPECT_NE(out.find("):\nDebugStructs {\n    flood_pdus_rcvd: 0,\n"), std::string::npos) << out;
  EXPECT_NE(out.find("LIE stats for if0 @ UniqueSystemID("), std::string::npos);
  EXPECT_NE(out.find("):\nLIEStatistics {\n    three_way_ups: 0,\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Flood stats for if0 @ UniqueSystemID("), std::string::npos);
  EXPECT_NE(out.find("):\nFloodingStatistics {\n"), std::string::npos) << out;
}

}  // namespace

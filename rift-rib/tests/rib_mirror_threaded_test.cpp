// The RIB thread and its Redis mirror on threads of their own, wired as a
// node wires them, against a real redis-server: what SPF downloads ends up
// in Redis keys that a subscriber hears of.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "support/held_connection.hpp"
#include "support/mirror_harness.hpp"
#include "support/redis_server.hpp"
#include "support/rib_harness.hpp"
#include "support/rib_values.hpp"

namespace {

using namespace rift_test;
namespace ipc = rift_foundation::ipc;
namespace rp = rift_foundation::models::redispublisher;
using rift_foundation::models::encoding::RouteType;
using rift_foundation::ties::CompassDirection;
using rift_rib::RIBError;
using rift_rib::redispersistence::RIBOnRedis;
using rift_rib::redispersistence::RIBOnRedisError;

TEST(RibAndMirror, DownloadsReachRedisAndQuitEndsBoth) {
  RedisServer server;
  ASSERT_TRUE(server.running());
  auto shared = server.connect();
  ASSERT_TRUE(shared.ok());
  RedisSubscriber routes_sub(server.port(), route_channel());
  RedisSubscriber stats_sub(server.port(), stats_channel());
  ASSERT_TRUE(routes_sub.ok() && stats_sub.ok());

  // The mirror takes the RIB's end of their link; the RIB the other.
  RibHarness rib(rp::share_connection(std::move(shared).value()).value());
  // The mirror's own log capture, kept apart from the RIB harness's log so that both can be read
  // on their own.
  LogCapture mirror_logs;
  // Four channels wire the mirror as a node would: the mirror gets the sending ends of to_node and
  // to_rib and the receiving ends of from_node and from_rib, and the test keeps the other end of
  // each.
  auto to_node = rift_foundation::runtime::channel<ipc::FromRIBOnRedisIPCMessage>().value();
  auto from_node = rift_foundation::runtime::channel<ipc::FromNodeIPCMessage>().value();
  auto to_rib = rift_foundation::runtime::channel<ipc::FromRIBOnRedisIPCMessage>().value();
  auto from_rib = rift_foundation::runtime::channel<ipc::FromRIBIPCMessage>().value();
  auto created = RIBOnRedis::create(rift_rib::redispersistence::RIBOnRedisArgs{
      mirror_logs.logger(), "rib1", server.url(), STATS_PREFIX, KEY_PREFIX, std::move(to_node.first),
      std::move(from_node.second), std::move(to_rib.first), std::move(from_rib.second), route_channel(),
      nexthop_channel(), stats_channel()});
  ASSERT_TRUE(created.ok());
  std::promise<RIBOnRedisError> mirror_done;
  auto mirror_exit = mirror_done.get_future();
  // The lambda takes the mirror by move because run() consumes it, and it passes the exit value
  // through the promise so that the test can check how the mirror ended after the join.
  std::thread mirror([m = std::move(created).value(), done = std::move(mirror_done)]() mutable {
    done.set_value(std::move(m).run());
  });
  // Nothing is downloaded until the mirror reports RIBOnRedisUp on its link to the RIB.
  auto up = recv_within(to_rib.second, PATIENCE);
  ASSERT_TRUE(up.has_value() && up->is<ipc::FromRIBOnRedisIPCMessage::RIBOnRedisUp>());

  // What the RIB hands its mirror goes on to the mirror's thread.
  std::thread relay([&rib, &tx = from_rib.first]() {
    // The relay stops once 3 seconds pass with no message or once the mirror's channel refuses a
    // send. After the RIB shuts down, the join below can therefore take up to 3 seconds.
    while (auto m = recv_within(rib.mirror->rx(), std::chrono::milliseconds(3000))) {
      if (!tx.send(std::move(*m)).ok()) return;
    }
  });

  rib.to_spf_end_expect_up();
  // One complete transaction of start, next hop 7, prefix and end, given in the order the RIB's
  // state machine accepts.
  rib.download(ipc::SPF2RIB::RoutesDownloadStart{CompassDirection::North, RouteType::NORTHPREFIX});
  rib.download(ipc::SPF2RIB::RoutesDownloadNextHops{nexthop_deltas({{7, ADDED, links({{2, {1}}})}})});
  rib.download(ipc::SPF2RIB::RoutesDownloadPrefixes{prefix_deltas({{v4(0, 0, 0, 0, 0), ADDED, hops({{7, 2}})}})});
  rib.download(ipc::SPF2RIB::RoutesDownloadEnd{});

  // Redis pub/sub keeps no backlog, so the subscribers were opened before the download. Next hops
  // have no subscriber here, so their key is checked with EXISTS on a fresh connection instead.
  EXPECT_EQ(routes_sub.next_message(), route_key(v4(0, 0, 0, 0, 0)));
  auto check = server.connect();
  ASSERT_TRUE(check.ok());
  auto found = check->command({"EXISTS", nexthop_key(7)});
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found->integer, 1);
  EXPECT_EQ(stats_sub.next_message(), stats_key());

  // Shutdown runs in order: the RIB first, then the relay once it goes quiet, then the mirror,
  // which must answer MoveToIdle with Idle2Node before Quit ends its run.
  EXPECT_EQ(rib.shut_down().kind(), RIBError::NormalExit);
  relay.join();
  ASSERT_TRUE(from_node.first.send(ipc::MoveToIdle{}).ok());
  auto idle = recv_within(to_node.second, PATIENCE);
  ASSERT_TRUE(idle.has_value() && idle->is<ipc::Idle2Node>());
  ASSERT_TRUE(from_node.first.send(ipc::Quit{}).ok());
  mirror.join();
  EXPECT_EQ(mirror_exit.get().kind(), RIBOnRedisError::NormalExit);
}

// The RIB hands routes, next hops and statistics to its own mirror thread:
// while another thread of the node holds the node's connection, a download
// is still handed over at once.
TEST(RibAndMirror, HandOverNeverWaitsForTheNodesConnection) {
  RedisServer server;
  ASSERT_TRUE(server.running());
  auto shared = server.connect();
  ASSERT_TRUE(shared.ok());
  const auto connection = rp::share_connection(std::move(shared).value()).value();
  RibHarness rib(connection);
  rib.to_spf_end_expect_up();

  // The connection stays held until release(), so both changes below must arrive while another
  // thread holds it. If the hand-over waited on the connection, next_change would come back empty
  // and the assertion would fail.
  HeldConnection held(connection);
  rib.download(ipc::SPF2RIB::RoutesDownloadStart{CompassDirection::North, RouteType::NORTHPREFIX});
  rib.download(ipc::SPF2RIB::RoutesDownloadNextHops{nexthop_deltas({{7, ADDED, links({{2, {1}}})}})});
  rib.download(ipc::SPF2RIB::RoutesDownloadPrefixes{prefix_deltas({{v4(0, 0, 0, 0, 0), ADDED, hops({{7, 2}})}})});
  rib.download(ipc::SPF2RIB::RoutesDownloadEnd{});
  const auto first = rib.next_change();
  const auto second = rib.next_change();
  held.release();
  ASSERT_TRUE(first.has_value() && second.has_value()) << "no hand-over while the connection was held";
  // Next hops and routes are accepted in either order.
  EXPECT_TRUE(first->is<ipc::FromRIBIPCMessage::NextHopsChanged>() ||
              second->is<ipc::FromRIBIPCMessage::NextHopsChanged>());
  EXPECT_TRUE(first->is<ipc::FromRIBIPCMessage::RoutesChanged>() ||
              second->is<ipc::FromRIBIPCMessage::RoutesChanged>());
  EXPECT_EQ(rib.shut_down().kind(), RIBError::NormalExit);
}

}  // namespace

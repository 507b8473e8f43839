// The SPF and RIB threads linked as a node links them: the RIB's up notice
// starts SPF, and SPF's downloads become the RIB's routes, which it hands
// to its Redis mirror's end (held here).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <thread>

#include "rift_rib/lib.hpp"
#include "rift_spf/lib.hpp"
#include "support/redis_server.hpp"
#include "support/spf_harness.hpp"

namespace {

using namespace std::chrono_literals;
using namespace rift_test::fabric;
using rift_foundation::ipc::FromLSDBIPCMessage;
using rift_foundation::ipc::FromNodeIPCMessage;
using rift_foundation::ipc::FromRIBIPCMessage;
using rift_foundation::ipc::FromRIBOnRedisIPCMessage;
using rift_foundation::ipc::FromSPFIPCMessage;
using rift_foundation::ipc::link_pair;
using rift_foundation::ipc::LSDB2Client;
using rift_spf_test::prefix_text;
using rift_spf_test::v4;
namespace ipc = rift_foundation::ipc;

constexpr auto PATIENCE = 10s;

template <class T>
std::optional<T> wait_recv(rift_foundation::runtime::Receiver<T>& rx) {
  const auto until = std::chrono::steady_clock::now() + PATIENCE;
  while (std::chrono::steady_clock::now() < until) {
    auto m = rx.try_recv();
    if (m.ok()) return std::move(m).value();
    if (m.error() == rift_foundation::RecvFailure::Disconnected) return std::nullopt;
    std::this_thread::sleep_for(1ms);
  }
  return std::nullopt;
}

// As the node stops its threads: every one idles before any quits.
template <class Other>
void move_to_idle(ipc::ChannelPair<FromNodeIPCMessage, Other>& node) {
  ASSERT_TRUE(node.tx().send(ipc::MoveToIdle{}).ok());
  auto idle = wait_recv(node.rx());
  EXPECT_TRUE(idle && Other::is_idle2node(std::move(*idle)));
}

TEST(SpfAndRib, DownloadsBecomeRoutes) {
  rift_test::RedisServer server;
  ASSERT_TRUE(server.running());
  auto conn = server.connect();
  ASSERT_TRUE(conn.ok());
  rift_test::LogCapture log(rift_foundation::runtime::Level::Info);

  auto spf_rib = std::move(link_pair<FromSPFIPCMessage, FromRIBIPCMessage>()).value();
  auto spf_node = std::move(link_pair<FromNodeIPCMessage, FromSPFIPCMessage>()).value();
  auto spf_lsdb = std::move(link_pair<FromLSDBIPCMessage, FromSPFIPCMessage>()).value();
  auto rib_node = std::move(link_pair<FromNodeIPCMessage, FromRIBIPCMessage>()).value();
  auto rib_mirror = std::move(link_pair<FromRIBIPCMessage, FromRIBOnRedisIPCMessage>()).value();

  auto rib = rift_rib::RIB::create(
      log.logger(),
      rift_rib::RIB::Options{"rib1", 1, nullptr,
                             rift_foundation::models::redispublisher::share_connection(std::move(conn).value())},
      std::move(rib_node.second), std::move(spf_rib.second), std::move(rib_mirror.first));
  ASSERT_TRUE(rib.ok());
  auto spf = rift_spf::SPF::create(log.logger(), rift_spf::SPF::Options{"spf1", 1}, std::move(spf_node.second),
                                   std::move(spf_lsdb.second), std::move(spf_rib.first));
  ASSERT_TRUE(spf.ok());
  std::thread rib_thread([r = std::move(rib).value()]() mutable { (void)std::move(r).run(); });
  std::thread spf_thread([s = std::move(spf).value()]() mutable { (void)std::move(s).run(); });

  // Leaf 1 under spines 11 and 12; each spine advertises a /24 northwards.
  FabricBuilder fabric;
  fabric.node(1, 0);
  fabric.node(11, 1);
  fabric.node(12, 1);
  fabric.link(1, 11);
  fabric.link(1, 12);
  fabric.at(11).south_prefixes = {{v4(0x0a000b00, 24), 1}};
  fabric.at(12).south_prefixes = {{v4(0x0a000c00, 24), 3}};
  TIEStore store = fabric.build();

  auto& lsdb = spf_lsdb.first;
  auto up = wait_recv(lsdb.rx());
  ASSERT_TRUE(up && up->is<FromSPFIPCMessage::SPFUp>());
  ASSERT_TRUE(lsdb.tx().send(FromLSDBIPCMessage(LSDB2Client(LSDB2Client::TIEsChanged{store.refs()}))).ok());
  ASSERT_TRUE(lsdb.tx().send(FromLSDBIPCMessage(LSDB2Client(LSDB2Client::TIEsEOF{}))).ok());
  ASSERT_TRUE(lsdb.tx().send(FromLSDBIPCMessage(LSDB2Client(LSDB2Client::TIEsChanged{{}}))).ok());

  // prefix -> (route type, metric of each next hop)
  std::map<std::string, std::pair<enc::RouteType, std::vector<int32_t>>> routes;
  while (routes.size() < 2) {
    auto m = wait_recv(rib_mirror.second.rx());
    ASSERT_TRUE(m.has_value()) << "no routes from the RIB";
    auto* changed = m->get<FromRIBIPCMessage::RoutesChanged>();
    if (!changed) continue;
    for (const auto& [prefix, route] : changed->routes) {
      ASSERT_TRUE(route.has_value());
      std::vector<int32_t> metrics;
      for (const auto& nh : route->nexthops) metrics.push_back(nh.metric);
      routes[prefix_text(prefix)] = {route->type_, metrics};
    }
  }
  const std::map<std::string, std::pair<enc::RouteType, std::vector<int32_t>>> expected = {
      {"10.0.11.0/24", {enc::RouteType::NORTHPREFIX, {2}}},
      {"10.0.12.0/24", {enc::RouteType::NORTHPREFIX, {4}}},
  };
  EXPECT_EQ(routes, expected);

  move_to_idle(spf_node.first);
  move_to_idle(rib_node.first);
  ASSERT_TRUE(spf_node.first.tx().send(ipc::Quit{}).ok());
  ASSERT_TRUE(rib_node.first.tx().send(ipc::Quit{}).ok());
  spf_thread.join();
  rib_thread.join();
  EXPECT_THAT(log.bodies(), testing::Not(testing::Contains(testing::HasSubstr("CRIT"))));
  EXPECT_THAT(log.bodies(), testing::Not(testing::Contains(testing::HasSubstr("ERRO"))));
}

}  // namespace

// The SPF and RIB threads linked as a node links them: the RIB's up notice
// starts SPF, and SPF's downloads become the RIB's routes, which it hands
// to its Redis mirror's end (held here).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <thread>

#include "rift_rib/lib.hpp"
#include "rift_spf/lib.hpp"
#include "support/redis_server.hpp"
#include "support/spf_harness.hpp"

// This file's own names, apart from those of the test files it may share a
// unity batch with.
namespace spf_rib_threaded_test {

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

// prefix -> (route type, metric of each next hop)
using Routes = std::map<std::string, std::pair<enc::RouteType, std::vector<int32_t>>>;

// One node's SPF and RIB threads, fed by the test as the LSDB, their routes
// read at the RIB's Redis mirror end.
class Linked {
 public:
  explicit Linked(uint64_t systemid) {
    EXPECT_TRUE(server_.running());
    auto conn = server_.connect();
    EXPECT_TRUE(conn.ok());
    if (!conn.ok()) return;
    auto rib = rift_rib::RIB::create(
        log_.logger(),
        rift_rib::RIB::Options{"rib1", systemid, nullptr,
                               rift_foundation::models::redispublisher::share_connection(std::move(conn).value()).value()},
        std::move(rib_node_.second), std::move(spf_rib_.second), std::move(rib_mirror_.first));
    EXPECT_TRUE(rib.ok());
    auto spf = rift_spf::SPF::create(log_.logger(), rift_spf::SPF::Options{"spf1", systemid},
                                     std::move(spf_node_.second), std::move(spf_lsdb_.second),
                                     std::move(spf_rib_.first));
    EXPECT_TRUE(spf.ok());
    if (!rib.ok() || !spf.ok()) return;
    rib_thread_ = std::thread([r = std::move(rib).value()]() mutable { (void)std::move(r).run(); });
    spf_thread_ = std::thread([s = std::move(spf).value()]() mutable { (void)std::move(s).run(); });
  }

  ~Linked() {
    if (!rib_thread_.joinable()) return;
    move_to_idle(spf_node_.first);
    move_to_idle(rib_node_.first);
    EXPECT_TRUE(spf_node_.first.tx().send(ipc::Quit{}).ok());
    EXPECT_TRUE(rib_node_.first.tx().send(ipc::Quit{}).ok());
    spf_thread_.join();
    rib_thread_.join();
    EXPECT_THAT(log_.bodies(), testing::Not(testing::Contains(testing::HasSubstr("CRIT"))));
    EXPECT_THAT(log_.bodies(), testing::Not(testing::Contains(testing::HasSubstr("ERRO"))));
  }

  bool running() const { return rib_thread_.joinable(); }

  // The LSDB's part: once SPF is up, every TIE of the fabric, then the end
  // of the initial sync and a change that triggers the run.
  void feed(FabricBuilder& fabric) {
    store_ = fabric.build();
    auto& lsdb = spf_lsdb_.first;
    auto up = wait_recv(lsdb.rx());
    ASSERT_TRUE(up && up->is<FromSPFIPCMessage::SPFUp>());
    ASSERT_TRUE(lsdb.tx().send(FromLSDBIPCMessage(LSDB2Client(LSDB2Client::TIEsChanged{store_.refs()}))).ok());
    ASSERT_TRUE(lsdb.tx().send(FromLSDBIPCMessage(LSDB2Client(LSDB2Client::TIEsEOF{}))).ok());
    ASSERT_TRUE(lsdb.tx().send(FromLSDBIPCMessage(LSDB2Client(LSDB2Client::TIEsChanged{{}}))).ok());
  }

  // The routes handed to the mirror, the latest record of each prefix,
  // until `done` holds for them.
  void collect(Routes& routes, const std::function<bool(const Routes&)>& done) {
    while (!done(routes)) {
      auto m = wait_recv(rib_mirror_.second.rx());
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
  }

 private:
  rift_test::RedisServer server_;
  rift_test::LogCapture log_{rift_foundation::runtime::Level::Info};
  ipc::LinkPair<FromSPFIPCMessage, FromRIBIPCMessage> spf_rib_ =
      std::move(link_pair<FromSPFIPCMessage, FromRIBIPCMessage>()).value();
  ipc::LinkPair<FromNodeIPCMessage, FromSPFIPCMessage> spf_node_ =
      std::move(link_pair<FromNodeIPCMessage, FromSPFIPCMessage>()).value();
  ipc::LinkPair<FromLSDBIPCMessage, FromSPFIPCMessage> spf_lsdb_ =
      std::move(link_pair<FromLSDBIPCMessage, FromSPFIPCMessage>()).value();
  ipc::LinkPair<FromNodeIPCMessage, FromRIBIPCMessage> rib_node_ =
      std::move(link_pair<FromNodeIPCMessage, FromRIBIPCMessage>()).value();
  ipc::LinkPair<FromRIBIPCMessage, FromRIBOnRedisIPCMessage> rib_mirror_ =
      std::move(link_pair<FromRIBIPCMessage, FromRIBOnRedisIPCMessage>()).value();
  TIEStore store_;
  std::thread rib_thread_;
  std::thread spf_thread_;
};

TEST(SpfAndRib, DownloadsBecomeRoutes) {
  Linked node(1);
  ASSERT_TRUE(node.running());
  // Leaf 1 under spines 11 and 12; each spine advertises a /24 southwards.
  FabricBuilder fabric;
  fabric.node(1, 0);
  fabric.node(11, 1);
  fabric.node(12, 1);
  fabric.link(1, 11);
  fabric.link(1, 12);
  fabric.at(11).south_prefixes = {{v4(0x0a000b00, 24), 1}};
  fabric.at(12).south_prefixes = {{v4(0x0a000c00, 24), 3}};
  node.feed(fabric);

  Routes routes;
  node.collect(routes, [](const Routes& r) { return r.size() == 2; });
  const Routes expected = {
      {"10.0.11.0/24", {enc::RouteType::SOUTHPREFIX, {2}}},
      {"10.0.12.0/24", {enc::RouteType::SOUTHPREFIX, {4}}},
  };
  EXPECT_EQ(routes, expected);
}

// Spine 11 between leaf 1, which owns 10.0.1.0/24, and top 21, which
// disaggregates the same prefix southwards at a lower cost: the route down
// to the leaf stays the active one, or the spine would send the leaf's
// packets back up to the top, which sends them down to the spine.
TEST(SpfAndRib, RouteTowardsPrefixBelowWinsOverRouteFromAbove) {
  Linked node(11);
  ASSERT_TRUE(node.running());
  FabricBuilder fabric;
  fabric.node(1, 0);
  fabric.node(11, 1);
  fabric.node(21, 2);
  fabric.link(1, 11);
  fabric.link(11, 21);
  fabric.at(1).north_prefixes = {{v4(0x0a000100, 24), 5}};
  fabric.at(21).south_prefixes = {{v4(0x0a000100, 24), 1}, {v4(0, 0), 1}};
  node.feed(fabric);

  // The default comes with the North run's download, which also holds the
  // prefix from above: by then both slots of the prefix are filled.
  Routes routes;
  node.collect(routes, [](const Routes& r) { return r.contains("0.0.0.0/0"); });
  const Routes expected = {
      {"0.0.0.0/0", {enc::RouteType::SOUTHPREFIX, {2}}},
      {"10.0.1.0/24", {enc::RouteType::NORTHPREFIX, {6}}},
  };
  EXPECT_EQ(routes, expected);
}

}  // namespace

}  // namespace spf_rib_threaded_test

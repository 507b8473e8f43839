// The RIB thread through its channels: start-up, downloads and their
// hand-over to the Redis mirror, statistics, failures and shutdown.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/redis_server.hpp"
#include "support/rib_harness.hpp"
#include "support/rib_values.hpp"

namespace {

using namespace rift_test;
namespace ipc = rift_foundation::ipc;
namespace rp = rift_foundation::models::redispublisher;
using rift_foundation::models::encoding::AddressFamilyType;
using rift_foundation::models::encoding::RouteType;
using rift_foundation::ties::CompassDirection;
using rift_rib::RIBError;
using FromRIB = ipc::FromRIBIPCMessage;
using SPF2RIB = ipc::SPF2RIB;

// These helpers wrap delta lists into the SPF2RIB messages that the tests feed through download().
SPF2RIB start_south() { return SPF2RIB::RoutesDownloadStart{CompassDirection::South, RouteType::SOUTHPREFIX}; }
SPF2RIB end_download() { return SPF2RIB::RoutesDownloadEnd{}; }
SPF2RIB prefixes(std::vector<PrefixChange> changes) {
  return SPF2RIB::RoutesDownloadPrefixes{prefix_deltas(std::move(changes))};
}
SPF2RIB nexthops(std::vector<NextHopChange> changes) {
  return SPF2RIB::RoutesDownloadNextHops{nexthop_deltas(std::move(changes))};
}

// A node's shared Redis connection to a server of the test's own; the RIB
// sends nothing on it, its presence switches the hand-over on.
class RibThreadTest : public testing::Test {
 protected:
  // The helper uses EXPECT rather than ASSERT because gtest's ASSERT macros can only be used in
  // functions returning void.
  rift_rib::SharedRedis redis() {
    EXPECT_TRUE(server.running());
    auto conn = server.connect();
    EXPECT_TRUE(conn.ok());
    return rp::share_connection(std::move(conn).value()).value();
  }
  RedisServer server;
};

// After start-up, a second SPFUp only logs a warning. Matching the WARN count to that line's count
// shows that no other warning was logged.
TEST_F(RibThreadTest, UpAfterStartAndSPFUpOnlyWarns) {
  RibHarness h;
  h.to_spf_end_expect_up();
  ASSERT_TRUE(h.spf->tx().send(ipc::FromSPFIPCMessage::SPFUp{}).ok());
  ASSERT_TRUE(h.wait_for_line("unexpected SPF Up notification"));
  EXPECT_EQ(h.shut_down().kind(), RIBError::NormalExit);
  EXPECT_EQ(h.count_lines("WARN"), h.count_lines("unexpected SPF Up notification"));
}

TEST_F(RibThreadTest, WithRedisEachAppliedDownloadIsHandedOver) {
  RibHarness h(redis());
  h.to_spf_end_expect_up();
  h.from_node(ipc::Node2RIB{ipc::Node2RIB::RIBAddLocalInterfacePrefixes{{v4(10, 0, 1, 7, 24)}}});
  h.download(start_south());
  h.download(nexthops({{7, ADDED, links({{2, {1}}})}, {8, ADDED, links({{3, {2}}})}}));
  h.download(prefixes({{v4(10, 0, 1, 0, 24), ADDED, hops({{7, 2}})}, {v4(10, 0, 2, 9, 24), ADDED, hops({{8, 2}})}}));
  h.download(prefixes({{v4(10, 0, 3, 0, 24), DELETED}}));
  h.download(end_download());

  auto first = h.next_change();
  ASSERT_TRUE(first.has_value());
  // Next hops come first, as one change with both ids, 7 and 8.
  auto* hops_changed = first->get<FromRIB::NextHopsChanged>();
  ASSERT_NE(hops_changed, nullptr);
  ASSERT_EQ(hops_changed->nexthops.size(), 2u);
  for (const auto& [id, nexthop] : hops_changed->nexthops) {
    ASSERT_TRUE(nexthop.has_value());
    EXPECT_EQ(nexthop->id, id);
  }

  auto second = h.next_change();
  ASSERT_TRUE(second.has_value());
  auto* routes = second->get<FromRIB::RoutesChanged>();
  ASSERT_NE(routes, nullptr);
  ASSERT_EQ(routes->routes.size(), 2u);
  for (const auto& [prefix, route] : routes->routes) {
    ASSERT_TRUE(route.has_value());
    EXPECT_EQ(route->prefix, prefix);
    // The interface route is the active one of its prefix.
    EXPECT_EQ(route->type_, prefix == v4(10, 0, 1, 0, 24) ? RouteType::LOCALPREFIX : RouteType::SOUTHPREFIX);
    if (prefix != v4(10, 0, 1, 0, 24)) {
      EXPECT_EQ(prefix, v4(10, 0, 2, 0, 24));
    }
  }

  auto third = h.next_change();
  ASSERT_TRUE(third.has_value());
  routes = third->get<FromRIB::RoutesChanged>();
  ASSERT_NE(routes, nullptr);
  ASSERT_EQ(routes->routes.size(), 1u);
  EXPECT_EQ(routes->routes[0].first, v4(10, 0, 3, 0, 24));
  EXPECT_FALSE(routes->routes[0].second.has_value());

  EXPECT_EQ(h.shut_down().kind(), RIBError::NormalExit);
  // Once the RIB is shut down, no further change arrives.
  EXPECT_FALSE(h.next_change(std::chrono::milliseconds(100)).has_value());
}

// Without a shared connection nothing is handed over, and the shared statistics stay at their
// default.
TEST_F(RibThreadTest, WithoutRedisNothingReachesTheMirror) {
  RibHarness h;
  h.to_spf_end_expect_up();
  h.download(start_south());
  h.download(nexthops({{7, ADDED, links({{2, {1}}})}}));
  h.download(prefixes({{v4(10, 0, 1, 0, 24), ADDED, hops({{7, 2}})}}));
  h.download(end_download());
  // Past the first statistics pass, one tick of the RIB's timer.
  EXPECT_FALSE(recv_within(h.mirror->rx(), std::chrono::milliseconds(1500)).has_value());
  EXPECT_EQ(h.shared->read(), rift_foundation::models::statistics::RoutingTableStatistics{});
  EXPECT_EQ(h.shut_down().kind(), RIBError::NormalExit);
}

// After the RIB answers MoveToIdle, it takes in downloads without failing and hands none of them
// over, and Quit then ends it normally.
TEST_F(RibThreadTest, DownloadsAfterMoveToIdleAreDrained) {
  RibHarness h(redis());
  h.to_spf_end_expect_up();
  h.from_node(ipc::MoveToIdle{});
  auto idle = recv_within(h.node->rx(), PATIENCE);
  ASSERT_TRUE(idle.has_value() && idle->is<ipc::Idle2Node>());
  h.download(start_south());
  h.download(nexthops({{7, ADDED, links({{2, {1}}})}}));
  h.download(prefixes({{v4(10, 0, 1, 0, 24), ADDED, hops({{7, 2}})}}));
  h.download(end_download());
  h.from_node(ipc::Quit{});
  EXPECT_EQ(h.join().kind(), RIBError::NormalExit);
  EXPECT_FALSE(h.next_change(std::chrono::milliseconds(100)).has_value());
}

// Each case's last download is the failing step: the thread ends on it and
// closes its channels, so nothing can follow it.
struct FailingCase {
  // The name labels the case through SCOPED_TRACE.
  std::string name;
  std::vector<SPF2RIB> downloads;
  // The expected display text of the RIBError, which must also appear once in the log after
  // "finished with ".
  std::string error;
};

// Each case gets a fresh harness, because the RIB thread ends by itself on the failing step and is
// only joined. The three failures are prefixes sent while Idle, a second transaction start, and a
// next hop added without its links.
TEST_F(RibThreadTest, AFailingMachineStepEndsTheThreadAndHandsNothingOver) {
  std::vector<FailingCase> cases;
  cases.push_back({"prefixes outside a transaction",
                   {},
                   "FSM rib1 Error: NoTransition(ProcessPrefixDeltas, Idle)"});
  cases.back().downloads.push_back(prefixes({{v4(10, 0, 1, 0, 24), ADDED, hops({{7, 2}})}}));
  cases.push_back({"a second transaction start",
                   {},
                   "FSM rib1 Error: InternalError(TransactionStartReceived, ProcessingDeltas, CannotStartTransaction)"});
  cases.back().downloads.push_back(start_south());
  cases.back().downloads.push_back(start_south());
  cases.push_back({"a next hop without its links",
                   {},
                   "FSM rib1 Error: InternalError(ProcessNextHopDeltas, ProcessingDeltas, DefectDeltaList)"});
  cases.back().downloads.push_back(start_south());
  cases.back().downloads.push_back(nexthops({{7, ADDED}}));
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    RibHarness h(redis());
    h.to_spf_end_expect_up();
    for (auto& d : c.downloads) h.download(std::move(d));
    auto result = h.join();
    EXPECT_EQ(result.kind(), RIBError::FSMError);
    EXPECT_EQ(result.display(), c.error);
    EXPECT_EQ(h.count_lines("finished with " + c.error), 1u);
    EXPECT_FALSE(h.next_change(std::chrono::milliseconds(100)).has_value());
  }
}

// SnapRoutes, the interface-prefix deletion and even Quit are all logged as unexpected here, three
// lines in all, and the thread keeps running until shut_down.
TEST_F(RibThreadTest, UnexpectedNodeMessagesAreLoggedAndTheThreadGoesOn) {
  RibHarness h;
  h.to_spf_end_expect_up();
  h.from_node(ipc::Node2RIB{ipc::Node2RIB::SnapRoutes{}});
  h.from_node(ipc::Node2RIB{ipc::Node2RIB::RIBDelLocalInterfacePrefixes{{v4(10, 0, 1, 0, 24)}}});
  h.from_node(ipc::Quit{});
  ASSERT_TRUE(h.wait_for_line("unexpected message from node: Quit: "));
  EXPECT_EQ(h.count_lines("unexpected message from node: "), 3u);
  EXPECT_EQ(h.shut_down().kind(), RIBError::NormalExit);
}

TEST_F(RibThreadTest, StatisticsAreRepublishedAfterAPassLostToAReader) {
  RibHarness h(redis());
  // The read lock sits in an optional so that reset() can drop it partway through the test. While
  // it is held, the RIB's statistics write fails and is logged.
  std::optional reader{h.shared->lock_read()};
  h.to_spf_end_expect_up();
  ASSERT_TRUE(h.wait_for_line("cannot write statistics "));
  // A pass that could not write publishes nothing.
  EXPECT_FALSE(h.next_statistics(std::chrono::milliseconds(100)).has_value());
  reader.reset();

  // Once the reader is gone, a later pass publishes, with 0 IPv4 prefixes, and the same value is
  // in the shared statistics.
  auto stats = h.next_statistics();
  ASSERT_TRUE(stats.has_value());
  EXPECT_EQ(stats->per_af_statistics.get(AddressFamilyType::IPV4)->currentprefixes, 0);
  EXPECT_EQ(h.shared->read(), *stats);
  EXPECT_EQ(h.shut_down().kind(), RIBError::NormalExit);
}

TEST_F(RibThreadTest, UnchangedStatisticsArePublishedOnce) {
  RibHarness h(redis());
  h.to_spf_end_expect_up();
  ASSERT_TRUE(h.next_statistics().has_value());
  // Two more passes see nothing new.
  EXPECT_FALSE(h.next_statistics(std::chrono::milliseconds(2500)).has_value());
  h.from_node(ipc::Node2RIB{ipc::Node2RIB::RIBAddLocalInterfacePrefixes{{v4(10, 0, 1, 0, 24)}}});
  auto changed = h.next_statistics();
  ASSERT_TRUE(changed.has_value());
  EXPECT_EQ(changed->per_af_statistics.get(AddressFamilyType::IPV4)->currentprefixes, 1);
  EXPECT_EQ(h.shut_down().kind(), RIBError::NormalExit);
}

TEST_F(RibThreadTest, DumpOfAnEmptyRibOnExit) {
  testing::internal::CaptureStdout();
  {
    // The harness is built with no Redis connection and with the dump on exit. The inner scope
    // ends the harness before stdout capture stops, so the dump is included in out.
    RibHarness h(nullptr, true);
    h.to_spf_end_expect_up();
    EXPECT_EQ(h.shut_down().kind(), RIBError::NormalExit);
  }
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.rfind("RIB stats for rib1\nRoutingTableStatistics { ", 0), 0u) << out;
  // The dump holds an empty routing table between "<" and ">", followed by a next-hop table.
  const std::string tables = "\nRIB routing table for rib1\n<\n\n>\nRIB nexthops for rib1\n<\n";
  const auto at = out.find(tables);
  ASSERT_NE(at, std::string::npos) << out;
  const std::string rest = out.substr(at + tables.size());
  EXPECT_NE(rest.find(" LinksPerSystemWithDistance({4097: (0, LinkIDSet { links: {} })})\n>\n"), std::string::npos)
      << rest;
  // The next-hop table holds a single entry with an empty link set. Its newline falls three
  // characters from the end, before ">\n", so nothing follows the closing ">".
  EXPECT_EQ(rest.find('\n'), rest.size() - 3) << rest;
}

}  // namespace

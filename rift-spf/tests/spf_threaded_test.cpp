/*
 * Runs the SPF thread of leaf 1 against channel ends the test itself holds for the node, the LSDB
 * and the RIB, and checks its life from start to quit through what it sends, prints and logs. Each
 * test calls start to create SPF and run it on its own thread, then sync to send RIBUp and, once
 * SPFUp reaches the LSDB end, every TIE of the fabric and the end of synchronisation. Download
 * transactions are then read at the RIB end. stop idles the thread, waits for Idle2Node, sends
 * Quit, joins and returns what run() gave; TearDown does the same without checks for a thread a
 * test left running. The Redis tests watch a local server's commands and a subscription to see
 * when statistics are written and published.
 */
#include "rift_spf/lib.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/redis_server.hpp"
#include "support/spf_harness.hpp"

namespace rift_spf {
// This file's own names, apart from those of the test files it may share a
// unity batch with.
namespace spf_threaded_test {

namespace {

using rift_foundation::ipc::FromLSDBIPCMessage;
using rift_foundation::ipc::FromNodeIPCMessage;
using rift_foundation::ipc::FromRIBIPCMessage;
using rift_foundation::ipc::link_pair;
using rift_foundation::ipc::LSDB2Client;
using rift_foundation::ipc::MoveToIdle;
using rift_foundation::ipc::Quit;
using rift_foundation::runtime::Receiver;
using rift_spf_test::transactions;
using rift_spf_test::v4;
using testing::Contains;
using testing::HasSubstr;
using testing::Not;
using namespace std::chrono_literals;
using namespace rift_test::fabric;
namespace redispublisher = rift_foundation::models::redispublisher;

// Waiting for another thread is the one place where these tests take real
// time; the limit only bounds a failure.
constexpr auto PATIENCE = 10s;

// Polls once a millisecond. It returns nullopt when the sending side disconnects or when PATIENCE
// runs out, so a silent thread fails the test after 10 s instead of hanging it.
template <class T>
std::optional<T> wait_recv(Receiver<T>& rx) {
  const auto until = std::chrono::steady_clock::now() + PATIENCE;
  while (std::chrono::steady_clock::now() < until) {
    auto m = rx.try_recv();
    if (m.ok()) return std::move(m).value();
    if (m.error() == rift_foundation::RecvFailure::Disconnected) return std::nullopt;
    std::this_thread::sleep_for(1ms);
  }
  return std::nullopt;
}

// The SPF thread of leaf 1 with the node's, the LSDB's and the RIB's ends
// of its channels. Leaf 1 sits under spines 11 and 12, which advertise one
// /24 each northwards.
struct SpfThread : testing::Test {
  // Debug level, so the DEBG lines that the tests look for are captured.
  rift_test::LogCapture capture{rift_foundation::runtime::Level::Debug};
  // Optional because the test's ends exist only after start, and because an end can then be reset
  // to close it, as RIBGoneEndsTheThreadWithItsError does with rib.
  std::optional<ChannelPair<FromNodeIPCMessage, FromSPFIPCMessage>> node;
  std::optional<ChannelPair<FromLSDBIPCMessage, FromSPFIPCMessage>> lsdb;
  std::optional<ChannelPair<FromRIBIPCMessage, FromSPFIPCMessage>> rib;
  // start hands this to SPF through its options; tests read it to see whether SPF updated the
  // shared copy.
  std::shared_ptr<SharedSPFStatistics> statistics = std::make_shared<SharedSPFStatistics>();
  std::thread thread;
  // The thread lambda fills this with what run() returns; tests read it only after join.
  std::optional<SPFError> result;
  FabricBuilder fabric;
  // Owns the TIE entries that the refs sent to SPF point at, so it outlives the thread's use of
  // them.
  TIEStore store;

  SpfThread() {
    fabric.node(1, 0);
    fabric.node(11, 1);
    fabric.node(12, 1);
    fabric.link(1, 11);
    fabric.link(1, 12);
    fabric.at(11).south_prefixes = {{v4(0x0a000b00, 24), 1}};
    fabric.at(12).south_prefixes = {{v4(0x0a000c00, 24), 1}};
    // Built once per test; change_prefixes_of_11 later replaces single entries in it.
    store = fabric.build();
  }

  void start(SPF::Options options) {
    // Overrides what the test passed, so every test runs SPF as system 1, the leaf.
    options.own_system_id = 1;
    options.shared_stats = statistics;
    auto n = std::move(link_pair<FromNodeIPCMessage, FromSPFIPCMessage>()).value();
    auto l = std::move(link_pair<FromLSDBIPCMessage, FromSPFIPCMessage>()).value();
    auto r = std::move(link_pair<FromRIBIPCMessage, FromSPFIPCMessage>()).value();
    // The first end of each pair stays with the test, and the second goes to SPF.
    node.emplace(std::move(n.first));
    lsdb.emplace(std::move(l.first));
    rib.emplace(std::move(r.first));
    auto spf = SPF::create(capture.logger(), std::move(options), std::move(n.second), std::move(l.second),
                           std::move(r.second));
    ASSERT_TRUE(spf.ok());
    // The lambda captures this in order to write result, so the fixture must outlive the thread;
    // stop or TearDown joins it first.
    thread = std::thread([this, s = std::move(spf).value()]() mutable { result.emplace(std::move(s).run()); });
  }
  void TearDown() override {
    // Send results are ignored here because the thread may already have ended on an error, and
    // then the sends can fail.
    if (thread.joinable()) {
      (void)node->tx().send(MoveToIdle{});
      (void)node->tx().send(Quit{});
      thread.join();
    }
  }
  SPFError stop() {
    EXPECT_TRUE(node->tx().send(MoveToIdle{}).ok());
    auto idle = wait_recv(node->rx());
    // Quit is sent only after Idle2Node comes back, in the order the node uses.
    EXPECT_TRUE(idle && idle->is<rift_foundation::ipc::Idle2Node>());
    EXPECT_TRUE(node->tx().send(Quit{}).ok());
    thread.join();
    // run() has returned by the join, so result holds a value.
    return std::move(*result);
  }

  void tell_lsdb(LSDB2Client m) { ASSERT_TRUE(lsdb->tx().send(FromLSDBIPCMessage(std::move(m))).ok()); }
  // RIBUp, then the LSDB's synchronisation once SPF is up.
  void sync() {
    // SPFUp is awaited only after RIBUp is sent; the TIEs go to SPF only after SPFUp arrives.
    ASSERT_TRUE(rib->tx().send(FromRIBIPCMessage::RIBUp{}).ok());
    auto up = wait_recv(lsdb->rx());
    ASSERT_TRUE(up && up->is<FromSPFIPCMessage::SPFUp>());
    tell_lsdb(LSDB2Client::TIEsChanged{store.refs()});
    tell_lsdb(LSDB2Client::TIEsEOF{});
  }
  // A notice of spine 11's prefix TIE with the given prefixes.
  void change_prefixes_of_11(std::vector<std::pair<enc::IPPrefixType, int32_t>> prefixes) {
    // The builder is updated too, so fabric and store stay in step for a later change.
    fabric.at(11).south_prefixes = std::move(prefixes);
    enc::PrefixTIEElement element;
    // insert_or_assign means a prefix listed twice keeps its last metric.
    for (const auto& [p, m] : fabric.at(11).south_prefixes) element.prefixes.insert_or_assign(p, enc::PrefixAttributes{m});
    // replace stores a new version of spine 11's South prefix TIE, and the notice carries only the
    // ref to that one entry.
    tell_lsdb(LSDB2Client::TIEsChanged{{store.replace(ties::TIEID(CompassDirection::South, 11, PREFIXTIE, 1),
                                                       enc::TIEElement::prefixes(std::move(element)))}});
  }
  // One download transaction as the RIB receives it.
  std::vector<FromSPFIPCMessage> transaction() {
    std::vector<FromSPFIPCMessage> out;
    // Stops after RoutesDownloadEnd, or when wait_recv gives up. A partial list is then returned,
    // and transactions() reports the missing end.
    while (auto m = wait_recv(rib->rx())) {
      const bool end = m->is<rift_foundation::ipc::SPF2RIB>() &&
                       m->get<rift_foundation::ipc::SPF2RIB>()->is<rift_foundation::ipc::SPF2RIB::RoutesDownloadEnd>();
      out.push_back(std::move(*m));
      if (end) break;
    }
    return out;
  }
};

TEST_F(SpfThread, RunsAfterSynchronisationAndIdlesUntilQuit) {
  testing::internal::CaptureStdout();
  // Stdout is captured because the thread prints its statistics there on exit, as checked below.
  start(SPF::Options{"spf-test", 0, nullptr, std::nullopt, nullptr, true, false});
  sync();
  tell_lsdb(LSDB2Client::TIEsChanged{{}});
  // One North transaction with two prefixes, the /24 advertised by each spine.
  auto t = transactions(transaction());
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].direction, CompassDirection::North);
  EXPECT_EQ(t[0].prefixes.size(), 2u);

  // Right after the download: most likely while the hold-down is armed.
  ASSERT_TRUE(node->tx().send(MoveToIdle{}).ok());
  auto idle = wait_recv(node->rx());
  ASSERT_TRUE(idle && idle->is<rift_foundation::ipc::Idle2Node>());
  // Drained, never fed to the stopped machine.
  change_prefixes_of_11({{v4(0x0a000d00, 24), 1}});
  // The prefix change and this RIBUp arrive while idle; "spf_runs: 1" below shows that they
  // brought no second run.
  ASSERT_TRUE(rib->tx().send(FromRIBIPCMessage::RIBUp{}).ok());
  ASSERT_TRUE(node->tx().send(Quit{}).ok());
  thread.join();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(result->kind(), SPFError::NormalExit);
  // rfind at position 0 tests that the output begins with the header.
  EXPECT_EQ(out.rfind("SPF Stats for spf-test\n", 0), 0u) << out;
  EXPECT_THAT(out, HasSubstr("spf_runs: 1"));
  auto bodies = capture.bodies();
  EXPECT_THAT(bodies, Contains(HasSubstr("DEBG received MoveToIdle from node")));
  EXPECT_THAT(bodies, Contains(HasSubstr("DEBG normal exit: idling until receiving quit")));
  EXPECT_THAT(bodies, Contains(HasSubstr("DEBG received EOF from lsdb")));
  EXPECT_THAT(bodies, Contains(HasSubstr("DEBG 8 tie change(s) from node")));
  // The notice of 8 TIEs lists its first 5.
  auto listed = std::find_if(bodies.begin(), bodies.end(), [](const std::string& l) {
    return l.find("DEBG [TIEWeakAsyncRef") != std::string::npos;
  });
  ASSERT_NE(listed, bodies.end());
  std::size_t refs = 0;
  // Each search restarts one character past the last match, so every "TIEWeakAsyncRef {" in the
  // line is counted once.
  for (auto at = listed->find("TIEWeakAsyncRef {"); at != std::string::npos; at = listed->find("TIEWeakAsyncRef {", at + 1)) ++refs;
  EXPECT_EQ(refs, 5u);
  EXPECT_THAT(bodies, Not(Contains(HasSubstr("CRIT"))));
  // Without Redis the shared statistics are left alone.
  EXPECT_TRUE(statistics->read().content.empty());
}

TEST_F(SpfThread, NoticesAfterTheHoldDownBringOneMoreRun) {
  start(SPF::Options{"spf-test"});
  sync();
  tell_lsdb(LSDB2Client::TIEsChanged{{}});
  (void)transaction();
  // Spine 11's /24 moves to metric 4, then 5. The leaf sees one more than that, as in the first
  // fabric, where metric 1 became 2: so the notices give 5, then 6.
  change_prefixes_of_11({{v4(0x0a000b00, 24), 4}});
  // The first version stays alive, as for a reader holding it: whichever
  // notice a run reads, its reference resolves.
  const auto first = store.entries().at(ties::TIEID(CompassDirection::South, 11, PREFIXTIE, 1));
  change_prefixes_of_11({{v4(0x0a000b00, 24), 5}});
  // Both notices usually fall into one hold-down and bring one run; on a
  // slow machine the first may come after it and bring a run of its own.
  uint32_t metric = 0;
  // A second transaction is read only if the first showed 5, the run that saw only the first
  // notice.
  for (int i = 0; i < 2 && metric != 6; ++i) {
    auto t = transactions(transaction());
    ASSERT_EQ(t.size(), 1u);
    ASSERT_EQ(t[0].prefixes.size(), 1u);
    const auto& value = t[0].prefixes.at("10.0.11.0/24").value;
    ASSERT_TRUE(value && value->metrics.size() == 1u);
    metric = value->metrics.begin()->second;
  }
  EXPECT_EQ(metric, 6u);
  EXPECT_EQ(stop().kind(), SPFError::NormalExit);
}

// Messages this thread is never sent are logged and dropped.
TEST_F(SpfThread, UnexpectedMessagesAreDropped) {
  start(SPF::Options{"spf-test"});
  // Quit without MoveToIdle, RIBDown and TIEsExpired are all unexpected in these states: each is
  // logged as CRIT and dropped, and the thread goes on to sync and run below.
  ASSERT_TRUE(node->tx().send(Quit{}).ok());
  ASSERT_TRUE(rib->tx().send(FromRIBIPCMessage::RIBDown{}).ok());
  tell_lsdb(LSDB2Client::TIEsExpired{{}});
  sync();
  tell_lsdb(LSDB2Client::TIEsChanged{{}});
  EXPECT_EQ(transactions(transaction()).size(), 1u);
  EXPECT_EQ(stop().kind(), SPFError::NormalExit);
  auto bodies = capture.bodies();
  EXPECT_THAT(bodies, Contains(HasSubstr("CRIT unexpected message Quit from node dropped")));
  EXPECT_THAT(bodies, Contains(HasSubstr("CRIT unexpected message RIBDown from rib dropped")));
  EXPECT_THAT(bodies, Contains(HasSubstr("CRIT unexpected message LSDB2Client(TIEsExpired")));
}

TEST_F(SpfThread, RIBGoneEndsTheThreadWithItsError) {
  testing::internal::CaptureStdout();
  start(SPF::Options{"spf-test", 0, nullptr, std::nullopt, nullptr, true, false});
  sync();
  // The RIB's receiving end goes; its sending end stays.
  const auto rib_tx = rib->tx();
  rib.reset();
  tell_lsdb(LSDB2Client::TIEsChanged{{}});
  thread.join();
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(result);
  // The failed download ends run() with an FSM error and the statistics are still printed, as
  // checked below.
  EXPECT_EQ(result->kind(), SPFError::FSMError);
  EXPECT_THAT(result->debug(), HasSubstr("InternalError(DownloadRIB, RIBDownloading, CannotCommunicateWithRIB)"));
  EXPECT_EQ(out.rfind("SPF Stats for spf-test\n", 0), 0u) << out;
  EXPECT_THAT(capture.bodies(), Contains(HasSubstr("CRIT InternalError(DownloadRIB, RIBDownloading, CannotCommunicateWithRIB)")));
  EXPECT_THAT(capture.bodies(), Contains(HasSubstr("ERRO finished with")));
}

// ---- statistics in Redis -------------------------------------------------------

// Writes touching the statistics key, and publishes, in order; the fields of
// one record form one write.
std::vector<std::string> statistics_traffic(const std::vector<rift_test::Command>& commands, const std::string& key) {
  // Turns each command into "PUBLISH <channel> <message>", or into "write" when its second word
  // starts with key. unique then merges runs of equal entries, so HSET key a, HSET key b, PUBLISH
  // becomes "write", "PUBLISH …".
  std::vector<std::string> out;
  for (const auto& c : commands) {
    if (c.empty()) continue;
    // The command name is matched in either case.
    if (c[0] == "PUBLISH" || c[0] == "publish") {
      out.push_back("PUBLISH " + c[1] + " " + c[2]);
    } else if (c.size() > 1 && c[1].rfind(key, 0) == 0) {
      out.push_back("write");
    }
  }
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

TEST_F(SpfThread, StatisticsAreWrittenAndPublishedOnlyWhenTheyChange) {
  rift_test::RedisServer server;
  ASSERT_TRUE(server.running());
  auto conn = server.connect();
  ASSERT_TRUE(conn.ok());
  auto writer = server.connect();
  ASSERT_TRUE(writer.ok());
  // The monitor records the server's commands; take(*writer) returns those seen so far.
  rift_test::RedisMonitor monitor(server.port());
  ASSERT_TRUE(monitor.ok());
  const std::string key = "7#SPFSTATS";
  const std::string channel = "7#STATSSPFSTATS:PUBLISHER";
  rift_test::RedisSubscriber subscriber(server.port(), channel, PATIENCE);
  ASSERT_TRUE(subscriber.ok());

  // The third option gives SPF a Redis connection, which turns on statistics publishing.
  start(SPF::Options{"spf-test", 0, redispublisher::share_connection(std::move(conn).value()).value()});
  sync();
  tell_lsdb(LSDB2Client::TIEsChanged{{}});
  (void)transaction();
  // Each publication carries the statistics key as its message.
  EXPECT_EQ(subscriber.next_message(), key);
  EXPECT_EQ(statistics_traffic(monitor.take(*writer), key),
            (std::vector<std::string>{"write", "PUBLISH " + channel + " " + key}));

  // Two passes without a change write nothing.
  std::this_thread::sleep_for(2500ms);
  // The sleep leaves time for statistics passes; with nothing changed, none of them may write.
  EXPECT_EQ(statistics_traffic(monitor.take(*writer), key), std::vector<std::string>{});

  tell_lsdb(LSDB2Client::TIEsChanged{{}});
  EXPECT_EQ(subscriber.next_message(), key);
  EXPECT_EQ(statistics_traffic(monitor.take(*writer), key),
            (std::vector<std::string>{"write", "PUBLISH " + channel + " " + key}));
  // The shared copy follows the publication.
  const auto until = std::chrono::steady_clock::now() + PATIENCE;
  int64_t runs = 0;
  while (std::chrono::steady_clock::now() < until && runs != 2) {
    const auto shared = statistics->read();
    // get returns null until North statistics exist.
    if (auto* s = shared.content.get(enc::TieDirectionType::NORTH)) runs = s->spf_runs;
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(stop().kind(), SPFError::NormalExit);
  EXPECT_THAT(capture.bodies(), Contains(HasSubstr("DEBG SPF statistics publishing on " + channel)));
  EXPECT_THAT(capture.bodies(), Not(Contains(HasSubstr("ERRO"))));
}

TEST_F(SpfThread, WithoutRedisThereIsNoRedisTraffic) {
  rift_test::RedisServer server;
  ASSERT_TRUE(server.running());
  auto writer = server.connect();
  ASSERT_TRUE(writer.ok());
  rift_test::RedisMonitor monitor(server.port());
  ASSERT_TRUE(monitor.ok());
  start(SPF::Options{"spf-test"});
  sync();
  tell_lsdb(LSDB2Client::TIEsChanged{{}});
  (void)transaction();
  // Gives any statistics pass time to show up; with no connection in the options, the monitor must
  // see nothing.
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(stop().kind(), SPFError::NormalExit);
  EXPECT_TRUE(monitor.take(*writer).empty());
}

}  // namespace
}  // namespace rift_spf

}  // namespace spf_threaded_test

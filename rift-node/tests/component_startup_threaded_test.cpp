// Component start-up with stub components at the node's table of
// constructors: real channels, a real poll and, where a Redis connection is
// needed, a real redis-server.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "rift_foundation/models/redispublisher/shared_connection.hpp"
#include "rift_node/redis_prefixes.hpp"
#include "rift_node/runhelpers_startup.hpp"
#include "support/log_capture.hpp"
#include "support/redis_server.hpp"
#include "support/stub_components.hpp"

namespace {

namespace ipc = rift_foundation::ipc;
namespace runtime = rift_foundation::runtime;
namespace redispublisher = rift_foundation::models::redispublisher;
using rift_foundation::models::encoding::LeafIndications;
using rift_foundation::models::encoding::NodeCapabilities;
using rift_node::NodeSubSystemsTokensIndex;
using rift_node::runhelpers::ComponentKind;
using rift_node::runhelpers::NodeError;
using rift_node::runhelpers::Started;
using rift_node_test::StubBehaviour;
using rift_node_test::StubPlan;
using rift_node_test::Stubs;

// Defaults for most tests: systemid 10 shows up as 0000000a in the Redis channel names checked
// below, level 24 as LevelReConfigured(Some(24)), and a null redis means the node has no Redis
// connection.
struct NodeIdentity {
  std::string name = "leaf1";
  std::optional<uint16_t> level = 24;
  uint64_t systemid = 10;
  std::optional<NodeCapabilities> capabilities = std::nullopt;
  redispublisher::SharedRedisConnection redis = nullptr;
};

// What a node holds around its start-up: poll, tokens, scope, thread list.
class StartupTest : public ::testing::Test {
 protected:
  // Runs even after a failed assertion, so component threads are told to quit and joined before
  // the fixture's members go.
  void TearDown() override { stop_threads(); }

  // Starts the eight components from the stub constructor table with the fixture's poll, tokens,
  // scope and thread list, logging under a child logger tagged with the node name; both prefixes
  // come from the systemid, and each run gets a new, empty flood reduction slot.
  rift_foundation::Result<Started, NodeError> start(const NodeIdentity& id) {
    const auto statistics_prefix = rift_node::node_statistics_prefix(id.systemid);
    const auto encoding_prefix = rift_node::node_encoding_prefix(id.systemid);
    return rift_node::runhelpers::start_components(rift_node::runhelpers::StartupInputs{
        node_log, scope, *poll, tokens, threads, id.name, id.level, id.systemid, id.capabilities, false, false,
        context,
        statistics_prefix, encoding_prefix, capture.logger().child("nodeid", id.name), std::nullopt, id.redis,
        std::make_shared<rift_foundation::SharedSlot<rift_foundation::FloodReductionSet>>(), ctors});
  }

  // Quit to every component, then every thread joined.
  void stop_threads() {
    // started is empty when start-up failed or a test already stopped, so only the join runs then;
    // a send to a component that already ended is ignored.
    if (started) {
      for (auto& [token, sender] : started->thread_channels) (void)sender.send(ipc::Quit{});
    }
    scope.join_all();
    // threads is kept so a test can still read each end after the stop; the looped tests clear it
    // themselves.
    started.reset();
  }

  std::vector<std::string> registry_names() const {
    std::vector<std::string> names;
    for (const auto& t : threads) names.emplace_back(t.name);
    return names;
  }

  // Bodies are whole formatted lines with their level tag, such as "DEBG registering SPF on ...".
  std::vector<std::string> bodies_containing(std::string_view text) const {
    std::vector<std::string> out;
    for (auto& b : capture.bodies()) {
      if (b.find(text) != std::string::npos) out.push_back(b);
    }
    return out;
  }

  // Debug level, so the DEBG registration and publishing lines are captured.
  rift_test::LogCapture capture{runtime::Level::Debug};
  runtime::Logger node_log = capture.logger();
  std::optional<runtime::Poll> poll{runtime::Poll::create().value()};
  // Fresh process-wide identifiers, so expected log lines are built from these tokens rather than
  // from fixed numbers.
  rift_node::NodeSubSystemsTokens tokens = rift_node::make_node_tokens();
  rift_node::thrift_context::NodeThriftContext context;
  Stubs stubs;
  rift_node::runhelpers::Constructors ctors = stubs.constructors();
  // Declared after what the threads use: joined before it goes.
  rift_node::ThreadScope scope;
  rift_node::runhelpers::ThreadList threads;
  std::optional<Started> started;
};

// Formats a token the way the registration log lines print it.
std::string token_text(runtime::Token t) { return fmt::format("{}", t); }

TEST_F(StartupTest, RegistersStartsInOrderAndTellsZTPLevelThenFlags) {
  auto result = start(NodeIdentity{});
  ASSERT_TRUE(result.ok()) << result.error().debug();
  started = std::move(result).value();

  using I = NodeSubSystemsTokensIndex;
  // Poll registration follows its own order, SPF first and FRE last, and SPO registers under the
  // label SOUTHBOUND_PREFIX_GENERATION; TIC, MAIN, TIMERS and the two timer tokens are not
  // registered here.
  std::vector<std::string> expected_registrations;
  for (auto [label, index] : std::vector<std::pair<std::string, I>>{{"SPF", I::SPF},
                                                                    {"SOUTHBOUND_PREFIX_GENERATION", I::SPO},
                                                                    {"RIB", I::RIB},
                                                                    {"LSDB", I::LSDB},
                                                                    {"ZTP", I::ZTP},
                                                                    {"LSDB_ON_REDIS", I::LSDBPERSISTENCY},
                                                                    {"RIB_ON_REDIS", I::RIBPERSISTENCY},
                                                                    {"FRE", I::FRE}}) {
    expected_registrations.push_back("DEBG registering " + label + " on " + token_text(tokens[index]));
  }
  EXPECT_EQ(bodies_containing("registering "), expected_registrations);

  // Threads are recorded in spawn order, which differs from both the registration order above and
  // the thread channel order checked below.
  EXPECT_EQ(registry_names(),
            (std::vector<std::string>{"LSDB", "ZERO TOUCH PROVISIONING", "SPF", "SOUTH PREFIX ORIGINATION",
                                      "FLOOD_REDUCE", "RIBOnRedis", "RIB", "LSDBOnRedis"}));

  // Waits for both ZTP messages: the level comes first, then the flags, which are None when no
  // capabilities are given.
  ASSERT_TRUE(stubs.wait_received(ComponentKind::ZTP, 2));
  EXPECT_EQ(stubs.received(ComponentKind::ZTP),
            (std::vector<std::string>{"Node2ZTP(LevelReConfigured(Some(24)))",
                                      "Node2ZTP(NodeFlagsReConfigured(None))"}));
  // ZTP's three links are labelled from its own side: to the node, to LSDB and to SPO.
  EXPECT_EQ(stubs.ztp_labels(),
            (std::vector<std::string>{"ZERO TOUCH PROVISIONING->leaf1", "ZERO TOUCH PROVISIONING->LSDB",
                                      "ZERO TOUCH PROVISIONING->SOUTH PREFIX ORIGINATION"}));

  // The node's ends and the thread channel list.
  auto& ch = started->channels;
  EXPECT_EQ(ch.lsdb->to_string(), "leaf1->LSDB");
  EXPECT_EQ(ch.ztp->to_string(), "leaf1->ZERO TOUCH PROVISIONING");
  EXPECT_EQ(ch.spf->to_string(), "leaf1->SPF");
  EXPECT_EQ(ch.spo->to_string(), "leaf1->SOUTH PREFIX ORIGINATION");
  EXPECT_EQ(ch.rib->to_string(), "leaf1->RIB");
  EXPECT_EQ(ch.fre->to_string(), "leaf1->FLOOD_REDUCE");
  EXPECT_EQ(ch.lsdbp->to_string(), "leaf1->LSDB_ON_REDIS");
  EXPECT_EQ(ch.ribp->to_string(), "leaf1->RIB_ON_REDIS");
  // The order is pinned because stop_threads sends Quit to the components in this order.
  std::vector<runtime::Token> order;
  for (const auto& [token, sender] : started->thread_channels) order.push_back(token);
  EXPECT_EQ(order, (std::vector<runtime::Token>{tokens[I::LSDB], tokens[I::ZTP], tokens[I::SPF], tokens[I::SPO],
                                                tokens[I::RIB], tokens[I::FRE], tokens[I::LSDBPERSISTENCY],
                                                tokens[I::RIBPERSISTENCY]}));

  // Each component's idle answer reaches the node on that component's
  // token: every link is wired to the component it names.
  for (auto& [token, sender] : started->thread_channels) ASSERT_TRUE(sender.send(ipc::MoveToIdle{}).ok());
  // Token values of components that answered; a set, so repeated events for one component never
  // count twice toward the eight.
  std::set<uint64_t> idle;
  runtime::Events events(16);
  while (idle.size() < 8) {
    // Each poll waits up to 10 seconds; no events after that means some component never answered.
    ASSERT_TRUE(poll->poll(events, std::chrono::seconds(10)).ok());
    ASSERT_FALSE(events.empty()) << "not every component answered";
    for (const auto& e : events) {
      // Reads the one pending message on a component's link to the node and checks that it is the
      // idle answer; the message type comes from the receiver, so one lambda serves all eight
      // links.
      auto idle_from = [&](auto& rx) {
        auto m = rx.try_recv();
        ASSERT_TRUE(m.ok());
        EXPECT_TRUE(std::remove_cvref_t<decltype(*m)>::is_idle2node(std::move(*m)));
        idle.insert(e.token.value);
      };
      // The event's token picks the receiver, so an answer arriving on another component's token
      // would find this receiver empty and fail the try_recv check.
      if (e.token == tokens[I::LSDB]) idle_from(ch.lsdb->rx());
      else if (e.token == tokens[I::ZTP]) idle_from(ch.ztp->rx());
      else if (e.token == tokens[I::SPF]) idle_from(ch.spf->rx());
      else if (e.token == tokens[I::SPO]) idle_from(ch.spo->rx());
      else if (e.token == tokens[I::RIB]) idle_from(ch.rib->rx());
      else if (e.token == tokens[I::FRE]) idle_from(ch.fre->rx());
      else if (e.token == tokens[I::LSDBPERSISTENCY]) idle_from(started->channels.lsdbp->rx());
      else if (e.token == tokens[I::RIBPERSISTENCY]) idle_from(started->channels.ribp->rx());
      else ADD_FAILURE() << "unexpected " << token_text(e.token);
    }
  }
  // After the scope has joined every thread, join on a handle returns its recorded end: after
  // Quit, a normal end with no result text.
  stop_threads();
  for (auto& t : threads) {
    EXPECT_FALSE(t.handle.join().abnormal) << t.name;
    EXPECT_FALSE(t.handle.join().result.has_value()) << t.name;
  }
}

TEST_F(StartupTest, LeafIndicationsOfTheCapabilitiesReachZTP) {
  struct Case {
    std::optional<NodeCapabilities> capabilities;
    std::optional<uint16_t> level;
    std::vector<std::string> received;
  };
  // Level 0 with leaf-only flags gives Some in both messages; no level and no leaf indication give
  // None in both.
  const std::vector<Case> cases = {
      {NodeCapabilities{true, LeafIndications::LEAF_ONLY_AND_LEAF_2_LEAF_PROCEDURES}, 0,
       {"Node2ZTP(LevelReConfigured(Some(0)))",
        "Node2ZTP(NodeFlagsReConfigured(Some(LEAF_ONLY_AND_LEAF_2_LEAF_PROCEDURES)))"}},
      {NodeCapabilities{false, std::nullopt}, std::nullopt,
       {"Node2ZTP(LevelReConfigured(None))", "Node2ZTP(NodeFlagsReConfigured(None))"}},
  };
  // Each case starts a new node on the same poll, tokens and scope with its own Stubs;
  // stop_threads leaves threads filled, so it is cleared before the next case.
  for (const auto& c : cases) {
    Stubs local;
    ctors = local.constructors();
    NodeIdentity id;
    id.capabilities = c.capabilities;
    id.level = c.level;
    auto result = start(id);
    ASSERT_TRUE(result.ok());
    started = std::move(result).value();
    ASSERT_TRUE(local.wait_received(ComponentKind::ZTP, 2));
    EXPECT_EQ(local.received(ComponentKind::ZTP), c.received);
    stop_threads();
    threads.clear();
  }
}

TEST_F(StartupTest, PublishChannelsAreLoggedOnlyWithARedisConnection) {
  rift_test::RedisServer server;
  ASSERT_TRUE(server.running());
  auto connection = server.connect();
  ASSERT_TRUE(connection.ok());
  // true comes first because that case moves the connection out; the false case leaves id.redis
  // null.
  for (bool with_redis : {true, false}) {
    Stubs local;
    ctors = local.constructors();
    rift_test::LogCapture run_capture{runtime::Level::Debug};
    NodeIdentity id;
    if (with_redis) id.redis = redispublisher::share_connection(std::move(connection).value()).value();
    const auto statistics_prefix = rift_node::node_statistics_prefix(id.systemid);
    const auto encoding_prefix = rift_node::node_encoding_prefix(id.systemid);
    // Started directly rather than through start(), so this run logs to its own capture and passes
    // no flood reduction slot.
    auto result = rift_node::runhelpers::start_components(rift_node::runhelpers::StartupInputs{
        node_log, scope, *poll, tokens, threads, id.name, id.level, id.systemid, id.capabilities, false, false,
        context, statistics_prefix, encoding_prefix,
        run_capture.logger().child("nodeid", id.name), std::nullopt, id.redis, nullptr, ctors});
    ASSERT_TRUE(result.ok());
    started = std::move(result).value();
    std::vector<std::string> publishing;
    for (auto& b : run_capture.bodies()) {
      if (b.find("publishing on") != std::string::npos) publishing.push_back(b);
    }
    // With Redis, the RIB logs three publish channels and the LSDB two, each named from systemid
    // 10 as 0000000a and tagged with the nodeid and subsystem fields.
    if (with_redis) {
      EXPECT_EQ(publishing,
                (std::vector<std::string>{
                    "DEBG Routes publishing on 9#0000000a/ROUTE:PUBLISHER, nodeid: leaf1, subsystem: rib, "
                    "extensive: redis",
                    "DEBG NextHop publishing on 9#0000000a/NHOP:PUBLISHER, nodeid: leaf1, subsystem: rib, "
                    "extensive: redis",
                    "DEBG RIB statistics publishing on 7#0000000a/STATSRTTABLESTATS:PUBLISHER, nodeid: leaf1, "
                    "subsystem: rib, extensive: redis",
                    "DEBG TIEs publishing on 9#0000000a/LSDB:PUBLISHER, nodeid: leaf1, subsystem: lsdb, extensive: "
                    "redis",
                    "DEBG LSDB statistics publishing on 7#0000000a/STATSDBSTATS:PUBLISHER, nodeid: leaf1, "
                    "subsystem: lsdb, extensive: redis"}));
    } else {
      EXPECT_TRUE(publishing.empty());
    }
    // The persistence threads are given the same channel names either way.
    ASSERT_TRUE(local.wait_constructed(8));
    auto notes = local.start_notes();
    EXPECT_EQ(notes[ComponentKind::RIBOnRedis],
              "leaf1 9#0000000a/ROUTE:PUBLISHER 9#0000000a/NHOP:PUBLISHER 7#0000000a/STATSRTTABLESTATS:PUBLISHER");
    EXPECT_EQ(notes[ComponentKind::LSDBOnRedis], "leaf1 9#0000000a/LSDB:PUBLISHER 7#0000000a/STATSDBSTATS:PUBLISHER");
    // The RIB is given only the two prefixes, with nothing appended.
    EXPECT_EQ(notes[ComponentKind::RIB], "leaf1 7#0000000a/ 9#0000000a/");
    stop_threads();
    threads.clear();
  }
}

// A failed send to ZTP is reported only after all eight threads were spawned, and the other
// components then end on their closed links.
TEST_F(StartupTest, AZTPLinkGoneBeforeTheLevelIsSentFailsAfterAllThreadsRun) {
  rift_test::RedisServer server;
  ASSERT_TRUE(server.running());
  auto connection = server.connect();
  ASSERT_TRUE(connection.ok());
  NodeIdentity id;
  id.redis = redispublisher::share_connection(std::move(connection).value()).value();

  // ZTP drops its ends on its own thread while the start-up waits for the
  // Redis connection's lock, which the test holds.
  std::mutex m;
  std::condition_variable cv;
  bool ztp_gone = false;
  StubPlan plan;
  plan.behaviour = StubBehaviour::FailConstruct;
  // The stub drops its link ends before its construction fails, so the node's send of the level
  // finds ZTP's side disconnected.
  plan.drop_ends_first = true;
  plan.failure = {"gone", "gone"};
  // Runs on ZTP's thread just before it fails and wakes the wait below.
  plan.before_construct = [&] {
    std::lock_guard lock(m);
    ztp_gone = true;
    cv.notify_all();
  };
  stubs.plan(ComponentKind::ZTP, plan);

  std::optional<rift_foundation::Result<Started, NodeError>> result;
  std::thread node_thread;
  // While the test holds the Redis connection's lock, start-up cannot finish, so ZTP is sure to
  // have dropped its ends before the level is sent.
  id.redis->with([&](redispublisher::RedisConnection&) {
    // result is written on the node thread and read only after the join below.
    node_thread = std::thread([&] { result.emplace(start(id)); });
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return ztp_gone; }));
  });
  node_thread.join();
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->ok());
  EXPECT_EQ(result->error().kind(), NodeError::SendError);
  EXPECT_EQ(result->error().debug(), "SendError(Disconnected)");
  // All eight threads were recorded before the failure surfaced.
  EXPECT_EQ(threads.size(), 8u);
  // The node's ends went with the failed result: the others find their node
  // links closed and end.
  scope.join_all();
  std::vector<ComponentKind> constructed = stubs.constructed();
  // Threads construct in any order, so the list is sorted before comparing; the expected list is
  // written in ComponentKind order.
  std::sort(constructed.begin(), constructed.end());
  EXPECT_EQ(constructed, (std::vector<ComponentKind>{ComponentKind::LSDB, ComponentKind::ZTP, ComponentKind::SPF,
                                                     ComponentKind::SPO, ComponentKind::FRE,
                                                     ComponentKind::RIBOnRedis, ComponentKind::RIB,
                                                     ComponentKind::LSDBOnRedis}));
  for (auto& t : threads) {
    const auto& end = t.handle.join();
    ASSERT_TRUE(end.result.has_value()) << t.name;
    // Only ZTP's thread ends with a creation failure, whose text carries the plan's failure
    // message.
    if (t.name == "ZERO TOUCH PROVISIONING") {
      EXPECT_EQ(*end.result, "ZERO TOUCH PROVISIONING creation failed gone");
    } else {
      EXPECT_EQ(*end.result, std::string(t.name) + " exited with Channel receive error receiving on a closed channel");
    }
  }
}

// A peer reports under its interface's name: a stub peer that cannot be
// built (refused before any thread, not logged), one whose thread ends with
// a Redis error, one that idles and quits.
TEST(PeerThread, ReportsUnderTheInterfaceName) {
  // result is the expected end or creation failure text; logged says whether exactly one ERRO line
  // with that text is expected.
  struct Case {
    StubPlan plan;
    std::optional<std::string> result;
    bool logged;
  };
  // Passed through failure_of to become the plan's failure, it shows in the end text as
  // RedisError("gone").
  rift_foundation::ComponentError<> redis_error = rift_foundation::component_error::RedisError{"gone"};
  const std::vector<Case> cases = {
      {StubPlan{StubBehaviour::FailConstruct, {"Cannot allocate", "AllocationError"}, {}, false},
       "eth0: creation failed Cannot allocate", false},
      {StubPlan{StubBehaviour::EndEarly, rift_node::runhelpers::failure_of(redis_error), {}, false},
       "eth0: peer eth0 exited with RedisError(\"gone\")", true},
      {StubPlan{StubBehaviour::AnswerIdle, {}, {}, false}, std::nullopt, false},
  };
  for (const auto& c : cases) {
    rift_test::LogCapture capture;
    Stubs stubs;
    stubs.plan(ComponentKind::Peer, c.plan);
    const auto ctors = stubs.constructors();
    rift_foundation::models::services::LinkCreationParameters parameters;
    parameters.interface_name = "eth0";
    parameters.local_link_id = 7;
    auto intf = rift_foundation::routes::AsyncObjectRef<rift_foundation::interface::Interface>::from(
        rift_foundation::interface::Interface::create(parameters).value());
    // The test keeps to_peer and from_peer, so it can drive the peer and read its answers the way
    // the node would.
    auto [to_node, from_peer] = runtime::channel<ipc::FromPeerIPCMessage>().value();
    auto [to_peer, from_node] = runtime::channel<ipc::FromNodeIPCMessage>().value();
    auto lsdb = ipc::link_pair<ipc::FromPeerIPCMessage, ipc::FromLSDBIPCMessage>().value();
    auto ztp = ipc::link_pair<ipc::FromPeerIPCMessage, ipc::FromZTPIPCMessage>().value();
    rift_node::ThreadScope scope;
    // The peer is built through the stub table with systemid 10 and the interface's id, but is not
    // yet spawned.
    auto constructed = ctors.peer(
        rift_node::runhelpers::PeerStart{capture.logger(), 10, intf.id(), nullptr, nullptr, std::nullopt, false,
                                         NodeCapabilities::default_capabilities(), false, intf, nullptr,
                                         std::string("leaf1"),
                                         {std::move(to_node), std::move(from_node)},
                                         std::move(lsdb.first), std::move(ztp.first)});
    std::optional<std::string> result;
    if (!constructed.ok()) {
      // A refused construction is turned straight into its report text; no thread is spawned.
      result = rift_node::runhelpers::peer_creation_failure("eth0", constructed.error());
    } else {
      auto handle =
          rift_node::runhelpers::spawn_peer(scope, capture.logger(), "leaf1", "eth0", std::move(constructed).value()).value();
      // The idling peer ends only on Quit; waiting until the stub has recorded MoveToIdle keeps
      // that message ahead of the Quit.
      if (c.plan.behaviour == StubBehaviour::AnswerIdle) {
        ASSERT_TRUE(to_peer.send(ipc::MoveToIdle{}).ok());
        ASSERT_TRUE(stubs.wait_received(ComponentKind::Peer, 1));
        ASSERT_TRUE(to_peer.send(ipc::Quit{}).ok());
      }
      // A thread that ends with an error text still ends normally, so abnormal stays false in
      // every case.
      const auto& end = handle.join();
      EXPECT_FALSE(end.abnormal);
      result = end.result;
    }
    EXPECT_EQ(result, c.result);
    const auto bodies = capture.bodies();
    EXPECT_EQ(bodies.size(), c.logged ? 1u : 0u);
    // The guard keeps bodies[0] from being read when the count check above already failed.
    if (c.logged && !bodies.empty()) {
      EXPECT_EQ(bodies[0], "ERRO " + *c.result);
    }
    if (c.plan.behaviour == StubBehaviour::AnswerIdle) {
      // The idle answer is still queued on from_peer, since nothing read it during the run.
      auto idle = from_peer.try_recv();
      ASSERT_TRUE(idle.ok());
      EXPECT_TRUE(ipc::FromPeerIPCMessage::is_idle2node(std::move(*idle)));
    }
  }
}

}  // namespace

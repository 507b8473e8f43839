// The node's main loop and its two-phase shutdown with stub components and
// peers at the node's table of constructors: real channels, a real poll
// and real threads; the test is the node's starter and, where it needs to,
// speaks for the LSDB, ZTP or a peer on links it holds.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "rift_foundation/interface.hpp"
#include "rift_foundation/thrift_server.hpp"
#include "support/log_capture.hpp"
#include "support/loop_node.hpp"
#include "support/stub_components.hpp"

namespace {

using namespace std::chrono_literals;
namespace ce = rift_foundation::component_error;
namespace ipc = rift_foundation::ipc;
namespace runtime = rift_foundation::runtime;
namespace ties = rift_foundation::ties;
using rift_foundation::interface::Interface;
using rift_node::runhelpers::ComponentKind;
using rift_node::runhelpers::Constructed;
using rift_node::runhelpers::Constructors;
using rift_node::runhelpers::Failure;
using rift_node_test::HeldLinks;
using rift_node_test::LoopNode;
using rift_node_test::StubBehaviour;
using rift_node_test::StubPlan;
using rift_node_test::Stubs;
using NodeError = rift_foundation::ComponentError<>;
using IfRef = rift_foundation::routes::AsyncObjectRef<Interface>;

const std::vector<ComponentKind> COMPONENTS = {
    ComponentKind::LSDB, ComponentKind::ZTP,        ComponentKind::SPF, ComponentKind::SPO,
    ComponentKind::FRE,  ComponentKind::RIBOnRedis, ComponentKind::RIB, ComponentKind::LSDBOnRedis};

IfRef interface_named(std::string name) {
  rift_foundation::models::services::LinkCreationParameters p;
  p.interface_name = std::move(name);
  auto created = Interface::create(std::move(p));
  EXPECT_TRUE(created.ok());
  return IfRef::from(std::move(created).value());
}

Constructed construct_failure(std::string text) { return rift_foundation::err(Failure{text, text}); }

class NodeLoopTest : public ::testing::Test {
 protected:
  // Runs the node and waits until it is ready to receive.
  void run(Constructors table) {
    ctors = std::move(table);
    LoopNode::Options options;
    options.logger = capture.logger();
    options.state_port = state_port;
    node.emplace(options, ctors);
    auto ready = node->next_answer();
    ASSERT_TRUE(ready.has_value());
    EXPECT_EQ(fmt::format("{}", *ready), "Node2Topology(NodeReady2Receive)");
  }
  void run() { run(held.wrap(stubs.constructors())); }

  void start_components() {
    node->start_node("x", 10);
    ASSERT_TRUE(stubs.wait_constructed(8));
  }

  IfRef create_peer(std::string name = "eth0") {
    IfRef intf = interface_named(std::move(name));
    node->send(ipc::Configure{ipc::Configure::CreatePeeringFromInterface{intf}});
    return intf;
  }

  std::size_t count(ComponentKind kind, std::string_view message) const {
    const auto received = stubs.received(kind);
    return static_cast<std::size_t>(std::count(received.begin(), received.end(), std::string(message)));
  }

  std::vector<std::string> bodies_containing(std::string_view text) const {
    std::vector<std::string> out;
    for (auto& b : capture.bodies())
      if (b.find(text) != std::string::npos) out.push_back(b);
    return out;
  }

  // Waits (up to 10 s) for a log line containing `text`.
  bool wait_log(std::string_view text) const {
    for (int i = 0; i < 1000; ++i) {
      if (!bodies_containing(text).empty()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // Every component got MoveToIdle once, then Quit once as its last message.
  void expect_idled_and_quit(const std::vector<ComponentKind>& kinds) const {
    for (const auto kind : kinds) {
      EXPECT_EQ(count(kind, "MoveToIdle"), 1u) << static_cast<int>(kind);
      EXPECT_EQ(count(kind, "Quit"), 1u) << static_cast<int>(kind);
      const auto received = stubs.received(kind);
      if (!received.empty()) {
        EXPECT_EQ(received.back(), "Quit");
      }
    }
  }

  rift_test::LogCapture capture{runtime::Level::Debug};
  std::optional<uint16_t> state_port;
  Stubs stubs;
  HeldLinks held;
  Constructors ctors;
  std::optional<LoopNode> node;
};

TEST_F(NodeLoopTest, ANodeStoppedBeforeStartNodeWaitsForNothing) {
  run();
  node->stop_node();
  EXPECT_EQ(node->end_text(), "NormalExit");
  EXPECT_TRUE(stubs.constructed().empty());
  EXPECT_TRUE(bodies_containing("waiting for all idles").empty());
  EXPECT_EQ(bodies_containing("starting 2 phase shutdown for 0 threads on res Err(NormalExit)").size(), 1u);
}

TEST_F(NodeLoopTest, StartNodeStartsTheComponentsAndAllIdleGiveOneQuitEach) {
  run();
  start_components();
  // Peer creation is refused before StartNode only; here it is accepted.
  node->stop_node();
  EXPECT_EQ(node->end_text(), "NormalExit");
  expect_idled_and_quit(COMPONENTS);
  EXPECT_EQ(count(ComponentKind::ZTP, "Node2ZTP(LevelReConfigured(Some(1)))"), 1u);
  EXPECT_EQ(bodies_containing("stopped all subsystems and halted: Err(NormalExit)").size(), 1u);
  EXPECT_TRUE(bodies_containing("Thread ").empty());
}

TEST_F(NodeLoopTest, ASecondStartNodeFromTheStarterEndsTheNodeThroughTheShutdown) {
  run();
  start_components();
  node->start_node("x", 11);
  const std::string error = NodeError(ce::StartupError{"Node x already started"}).debug();
  EXPECT_EQ(node->end_text(), error);
  expect_idled_and_quit(COMPONENTS);
  EXPECT_EQ(stubs.constructed().size(), 8u);
  EXPECT_EQ(bodies_containing("finished unexpectedly with " + error).size(), 1u);
  EXPECT_EQ(bodies_containing("starting 2 phase shutdown for 8 threads on res Err(" + error + ")").size(), 1u);
}

TEST_F(NodeLoopTest, AVanishedStarterStopsTheNodeWithItsReceiveError) {
  run();
  start_components();
  node->drop_commands();
  EXPECT_EQ(node->end_text(), "ChannelRecvError(Disconnected)");
  expect_idled_and_quit(COMPONENTS);
}

TEST_F(NodeLoopTest, PrefixesWithAClosedRIBLinkStopTheNodeAndTheLSDBIsNotTold) {
  Constructors table = held.wrap(stubs.constructors());
  // The RIB is gone, but its link toward the node stays open.
  table.rib = [this](rift_node::runhelpers::RIBStart s) {
    held.keep(s.node.tx);
    return construct_failure("gone");
  };
  run(std::move(table));
  node->start_node("x", 10);
  ASSERT_TRUE(wait_log("RIB creation failed gone"));
  const auto prefix = rift_foundation::models::encoding::IPPrefixType::v4(0x0a000000, 24);
  node->send(ipc::FromTopologyIPCMessage::LSDBAddLocalNorthBoundPrefixes{{{prefix, 1}}, false});
  EXPECT_EQ(node->end_text(), "SendError(Disconnected)");
  EXPECT_EQ(bodies_containing("finished unexpectedly with SendError(Disconnected)").size(), 1u);
  for (const auto& m : stubs.received(ComponentKind::LSDB)) {
    EXPECT_EQ(m.find("LSDBAddLocalNorthBoundPrefixes"), std::string::npos);
  }
  EXPECT_EQ(bodies_containing("Thread RIB exited with RIB creation failed gone").size(), 1u);
}

TEST_F(NodeLoopTest, PeerOffersLevelIsLoggedCriticalAndChangesNothing) {
  run();
  start_components();
  const IfRef intf = create_peer();
  ASSERT_TRUE(held.wait_peer(intf.id()));
  ASSERT_TRUE(held.from_peer(intf.id(), ipc::Peer2Client{ipc::Peer2Client::PeerOffersLevel{ipc::ZTPUpdatedOffer{}}}));
  ASSERT_TRUE(wait_log("unexpected message Peer2Client(PeerOffersLevel("));
  node->stop_node();
  EXPECT_EQ(node->end_text(), "NormalExit");
  const auto lines = bodies_containing("unexpected message");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("CRIT ", 0), 0u) << lines[0];
  EXPECT_TRUE(bodies_containing("received internal message PeerUpChangeFromPeer").empty());
}

TEST_F(NodeLoopTest, EachEventOfABatchHasItsInternalEventsExecutedBeforeTheNext) {
  state_port = rift_node_test::free_port();
  run();
  start_components();
  const auto lsdb_peer = rift_extended_structures::uniqueid::UniqueSystemID::next();
  const auto ztp_peer = rift_extended_structures::uniqueid::UniqueSystemID::next();
  {
    // The node blocks in the accept of a state connection on the node
    // statistics, which the test holds: both messages are ready when it
    // polls next.
    auto guard = node->context().nodestatistics()->lock_read();
    auto client =
        rift_foundation::thrift_server::TcpStream::connect(rift_foundation::net::SocketAddrV4::loopback(*state_port));
    ASSERT_TRUE(client.ok());
    std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(held.from_lsdb(ipc::LSDB2Node{ipc::PeerCreated2Node{lsdb_peer}}));
    ASSERT_TRUE(held.from_ztp(ipc::ZTP2Node{ipc::PeerCreated2Node{ztp_peer}}));
  }
  ASSERT_TRUE(wait_log("received internal message PeerCreatedFromZTP"));
  ASSERT_TRUE(wait_log("received internal message PeerCreatedFromLSDB"));
  std::vector<std::string> sequence;
  for (const auto& b : capture.bodies()) {
    for (const auto* text :
         {"received LSDB2Node(PeerCreated2Node", "received ZTP2Node(PeerCreated2Node",
          "received internal message PeerCreatedFromLSDB", "received internal message PeerCreatedFromZTP"}) {
      if (b.find(text) != std::string::npos) sequence.emplace_back(text);
    }
  }
  ASSERT_EQ(sequence.size(), 4u);
  // Each message is followed by its own internal event.
  const bool lsdb_first = sequence[0].find("LSDB") != std::string::npos;
  EXPECT_EQ(sequence,
            (lsdb_first ? std::vector<std::string>{"received LSDB2Node(PeerCreated2Node",
                                                   "received internal message PeerCreatedFromLSDB",
                                                   "received ZTP2Node(PeerCreated2Node",
                                                   "received internal message PeerCreatedFromZTP"}
                        : std::vector<std::string>{
                              "received ZTP2Node(PeerCreated2Node", "received internal message PeerCreatedFromZTP",
                              "received LSDB2Node(PeerCreated2Node", "received internal message PeerCreatedFromLSDB"}));
  node->stop_node();
  EXPECT_EQ(node->end_text(), "NormalExit");
}

// A component's message that arrives in the batch of StopNode is skipped
// with the rest of the batch; its idle answer, queued behind it, must
// still be seen.
TEST_F(NodeLoopTest, AnIdleAnswerBehindAMessageSkippedWithTheLastBatchIsSeen) {
  state_port = rift_node_test::free_port();
  run();
  start_components();
  {
    auto guard = node->context().nodestatistics()->lock_read();
    auto client =
        rift_foundation::thrift_server::TcpStream::connect(rift_foundation::net::SocketAddrV4::loopback(*state_port));
    ASSERT_TRUE(client.ok());
    std::this_thread::sleep_for(200ms);
    node->stop_node();
    ASSERT_TRUE(held.from_ztp(ipc::ZTP2Client{ipc::ZTP2Client::ZTPOffersLevelsChanged{ipc::ZTPBestOffer{}}}));
  }
  EXPECT_EQ(node->end_text(), "NormalExit");
  EXPECT_TRUE(bodies_containing("Waiting for Idles expired").empty());
  expect_idled_and_quit(COMPONENTS);
}

ties::TIEWeakAsyncRef tie(uint64_t originator, uint32_t seqnr) {
  return {ties::TIEKeyWithLifetime::make(ties::CompassDirection::South, originator, ties::NODETIE, 1, seqnr, 600), {}};
}

TEST_F(NodeLoopTest, ATIEChangedThenExpiredEndsRemovedAndOneExpiredThenChangedEndsPresent) {
  state_port = rift_node_test::free_port();
  run();
  start_components();
  const auto headers = [&] {
    std::map<uint64_t, uint32_t> out;
    for (const auto& [id, ref] : node->context().tieheaders()->read()) out[id.originator()] = ref.key().key().seqnr;
    return out;
  };
  // Each state connection hands the collected changes to the header map.
  const auto hand_over_until = [&](std::map<uint64_t, uint32_t> expected) {
    for (int i = 0; i < 200; ++i) {
      auto client =
          rift_foundation::thrift_server::TcpStream::connect(rift_foundation::net::SocketAddrV4::loopback(*state_port));
      EXPECT_TRUE(client.ok());
      std::this_thread::sleep_for(20ms);
      if (headers() == expected) return true;
    }
    return false;
  };
  ASSERT_TRUE(held.from_lsdb(ipc::LSDB2Client{ipc::LSDB2Client::TIEsChanged{{tie(1, 1), tie(2, 1)}}}));
  ASSERT_TRUE(hand_over_until({{1, 1}, {2, 1}}));
  ASSERT_TRUE(held.from_lsdb(ipc::LSDB2Client{ipc::LSDB2Client::TIEsChanged{{tie(1, 2)}}}));
  ASSERT_TRUE(held.from_lsdb(ipc::LSDB2Client{ipc::LSDB2Client::TIEsExpired{{tie(1, 2)}}}));
  ASSERT_TRUE(held.from_lsdb(ipc::LSDB2Client{ipc::LSDB2Client::TIEsExpired{{tie(2, 1)}}}));
  ASSERT_TRUE(held.from_lsdb(ipc::LSDB2Client{ipc::LSDB2Client::TIEsChanged{{tie(2, 3)}}}));
  EXPECT_TRUE(hand_over_until({{2, 3}}));
  node->stop_node();
  EXPECT_EQ(node->end_text(), "NormalExit");
}

TEST_F(NodeLoopTest, OneSilentPeerIsQuitAfterTheLastResortTimer) {
  StubPlan silent;
  silent.behaviour = StubBehaviour::NeverAnswer;
  stubs.plan(ComponentKind::Peer, silent);
  run();
  start_components();
  const IfRef intf = create_peer();
  ASSERT_TRUE(held.wait_peer(intf.id()));
  const auto started = std::chrono::steady_clock::now();
  node->stop_node();
  // Read while the node waits for the silent peer: logged and dropped.
  node->stop_node();
  EXPECT_EQ(node->end_text(std::chrono::seconds(30)), "NormalExit");
  EXPECT_EQ(bodies_containing("unexpected message from topology on IDLE Configure(StopNode)").size(), 1u);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 3s);
  EXPECT_EQ(
      bodies_containing("Waiting for Idles expired, hard node shutdown with 1 peers not responding to Idle").size(),
      1u);
  auto with_peer = COMPONENTS;
  with_peer.push_back(ComponentKind::Peer);
  expect_idled_and_quit(with_peer);
}

TEST_F(NodeLoopTest, AComponentWhoseLinkIsClosedCountsAsIdle) {
  Constructors table = held.wrap(stubs.constructors());
  table.spf = [this](rift_node::runhelpers::SPFStart s) {
    held.keep(s.node.tx);
    return construct_failure("gone");
  };
  run(std::move(table));
  node->start_node("x", 10);
  ASSERT_TRUE(stubs.wait_constructed(7));
  ASSERT_TRUE(wait_log("SPF creation failed gone"));
  node->stop_node();
  EXPECT_EQ(node->end_text(), "NormalExit");
  EXPECT_EQ(bodies_containing("cannot send MoveToIdle to Token(").size(), 1u);
  EXPECT_EQ(bodies_containing(", Disconnected").size(), 1u);
  EXPECT_TRUE(bodies_containing("Waiting for Idles expired").empty());
  EXPECT_EQ(bodies_containing("Thread SPF exited with SPF creation failed gone").size(), 1u);
}

// The peer's links to the node, held by the test in place of a peer thread.
struct HeldPeer {
  std::mutex mutex;
  std::optional<rift_node::runhelpers::Ends<ipc::FromPeerIPCMessage, ipc::FromNodeIPCMessage>> ends;
};

TEST_F(NodeLoopTest, APeerEndingDuringTheWaitCountsAsIdle) {
  auto peer = std::make_shared<HeldPeer>();
  Constructors table = stubs.constructors();
  table.peer = [peer](rift_node::runhelpers::PeerStart s) {
    std::lock_guard lock(peer->mutex);
    peer->ends.emplace(std::move(s.node));
    return construct_failure("held");
  };
  run(std::move(table));
  start_components();
  create_peer();
  for (int i = 0; i < 1000; ++i) {
    std::lock_guard lock(peer->mutex);
    if (peer->ends) break;
    std::this_thread::sleep_for(10ms);
  }
  node->stop_node();
  bool idled = false;
  for (int i = 0; i < 1000 && !idled; ++i) {
    {
      std::lock_guard lock(peer->mutex);
      ASSERT_TRUE(peer->ends.has_value());
      for (auto m = peer->ends->rx.try_recv(); m.ok(); m = peer->ends->rx.try_recv()) idled |= m->is<ipc::MoveToIdle>();
    }
    if (!idled) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(idled);
  {
    std::lock_guard lock(peer->mutex);
    peer->ends.reset();
  }
  EXPECT_EQ(node->end_text(), "NormalExit");
  EXPECT_EQ(bodies_containing("recv_idle: disconnected PEERING").size(), 1u);
  EXPECT_TRUE(bodies_containing("Waiting for Idles expired").empty());
}

TEST_F(NodeLoopTest, APeeringMachineFailingOnCreateStopsTheNodeAndJoinsEveryThread) {
  Constructors table = held.wrap(stubs.constructors());
  // The LSDB is gone (CreatePeer cannot reach it), its link to the node stays.
  table.lsdb = [this](rift_node::runhelpers::LSDBStart s) {
    held.keep(s.node.tx);
    return construct_failure("gone");
  };
  run(std::move(table));
  node->start_node("x", 10);
  ASSERT_TRUE(stubs.wait_constructed(7));
  ASSERT_TRUE(wait_log("LSDB creation failed gone"));
  create_peer();
  const std::string error =
      NodeError(ce::FSMError{"eth0", "InternalError(PeerCreateInterface, Init, CannotSendCreate)"}).debug();
  EXPECT_EQ(node->end_text(), error);
  const auto constructed = stubs.constructed();
  EXPECT_EQ(std::count(constructed.begin(), constructed.end(), ComponentKind::Peer), 0);
  expect_idled_and_quit({ComponentKind::ZTP, ComponentKind::SPF, ComponentKind::SPO, ComponentKind::FRE,
                         ComponentKind::RIBOnRedis, ComponentKind::RIB, ComponentKind::LSDBOnRedis});
}

TEST_F(NodeLoopTest, APeeringMachineFailingOnDestroyStopsTheNodeAndJoinsEveryThread) {
  Constructors table = held.wrap(stubs.constructors());
  // The peer thread is gone, its link to the node stays open.
  table.peer = [this](rift_node::runhelpers::PeerStart s) {
    held.keep(s.node.tx);
    return construct_failure("gone");
  };
  run(std::move(table));
  start_components();
  const IfRef intf = create_peer();
  const int32_t link = intf.with([](const Interface& i) { return i.local_link_id(); });
  ASSERT_TRUE(stubs.wait_received(ComponentKind::LSDB, 1));
  ASSERT_TRUE(held.from_lsdb(ipc::LSDB2Node{ipc::PeerCreated2Node{intf.id()}}));
  ASSERT_TRUE(held.from_ztp(ipc::ZTP2Node{ipc::PeerCreated2Node{intf.id()}}));
  ASSERT_TRUE(wait_log("received internal message PeerCreatedFromLSDB"));
  ASSERT_TRUE(wait_log("received internal message PeerCreatedFromZTP"));
  node->send(ipc::Configure{ipc::Configure::DestroyPeering{link}});
  const std::string error = NodeError(ce::FSMError{"eth0", "InternalError(None, IdlesSent, CannotSendIdle)"}).debug();
  EXPECT_EQ(node->end_text(), error);
  expect_idled_and_quit(COMPONENTS);
  EXPECT_EQ(bodies_containing("Thread PEERING exited with eth0: creation failed gone").size(), 1u);
}

TEST(NodeLoopTwoNodes, AComponentEndingEarlyStopsOnlyItsNode) {
  rift_test::LogCapture capture_a{runtime::Level::Debug};
  rift_test::LogCapture capture_b{runtime::Level::Debug};
  Stubs stubs_a;
  Stubs stubs_b;
  StubPlan early;
  early.behaviour = StubBehaviour::EndEarly;
  early.failure = Failure{"boom", "boom"};
  stubs_a.plan(ComponentKind::SPF, early);
  const Constructors table_a = stubs_a.constructors();
  const Constructors table_b = stubs_b.constructors();
  LoopNode::Options options_a;
  options_a.logger = capture_a.logger();
  LoopNode::Options options_b;
  options_b.logger = capture_b.logger();
  LoopNode a(options_a, table_a);
  LoopNode b(options_b, table_b);
  ASSERT_TRUE(a.next_answer().has_value());
  ASSERT_TRUE(b.next_answer().has_value());
  b.start_node("b", 2);
  ASSERT_TRUE(stubs_b.wait_constructed(8));
  a.start_node("a", 1);
  EXPECT_EQ(a.end_text(), "ChannelRecvError(Disconnected)");
  bool critical = false;
  for (const auto& line : capture_a.bodies())
    critical |=
        line.find("CRIT") == 0 && line.find("is not supposed to send or close channel: SPF") != std::string::npos;
  EXPECT_TRUE(critical);
  // The other node runs on and still takes commands.
  EXPECT_FALSE(b.wait_end(0s).has_value());
  b.stop_node();
  EXPECT_EQ(b.end_text(), "NormalExit");
}

}  // namespace

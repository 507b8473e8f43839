// The node's main loop and its two-phase shutdown with stub components and
// peers at the node's table of constructors: real channels, a real poll
// and real threads; the test is the node's starter and, where it needs to,
// speaks for the LSDB, ZTP or a peer on links it holds.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "rift_foundation/interface.hpp"
#include "rift_foundation/thrift_server.hpp"
#include "support/free_port.hpp"
#include "support/log_capture.hpp"
#include "support/loop_node.hpp"
#include "support/redis_server.hpp"
#include "support/stub_components.hpp"

// This file's own names, apart from those of the test files it may share a
// unity batch with.
namespace node_loop_threaded_test {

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

// A peer built and started that ends at once with `text`: the node refuses
// a link whose peer cannot be built, so a peer gone early is one that ran.
class EndsAtOnce final : public rift_node::runhelpers::Runnable {
 public:
  explicit EndsAtOnce(std::string text) : text_(std::move(text)) {}
  std::optional<Failure> run() override { return Failure{text_, text_}; }

 private:
  std::string text_;
};

Constructed construct_ending(std::string text) {
  return std::unique_ptr<rift_node::runhelpers::Runnable>(std::make_unique<EndsAtOnce>(std::move(text)));
}

// The sockets open in this process now.
std::set<std::string> open_sockets() {
  std::set<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ignored;
    const std::string target = std::filesystem::read_symlink(entry.path(), ignored).string();
    if (target.rfind("socket:", 0) == 0) out.insert(target);
  }
  return out;
}

class NodeLoopTest : public ::testing::Test {
 protected:
  // Runs the node and waits until it is ready to receive.
  void run(Constructors table) {
    ctors = std::move(table);
    LoopNode::Options options;
    options.logger = capture.logger();
    options.state_port = state_port;
    options.redis_url = redis_url;
    options.refuse = refuse;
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

  // Connects to the state service while the test holds the node statistics
  // (`guard`), and returns once the node has accepted the connection (its
  // server end is open in this process too): the node then waits for the
  // statistics, and whatever the test makes readable meanwhile is reported
  // to it together, in one batch of its next poll.
  rift_foundation::thrift_server::TcpStream hold_in_state_accept() {
    const auto before = open_sockets();
    auto client =
        rift_foundation::thrift_server::TcpStream::connect(rift_foundation::net::SocketAddrV4::loopback(*state_port));
    EXPECT_TRUE(client.ok());
    const auto new_sockets = [&] {
      std::size_t n = 0;
      for (const auto& socket : open_sockets()) n += before.contains(socket) ? 0 : 1;
      return n;
    };
    bool accepted = false;
    for (int i = 0; i < 1000 && !accepted; ++i) {
      accepted = new_sockets() == 2;  // the test's end and the node's
      if (!accepted) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(accepted);
    return std::move(client).value();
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
  std::optional<rift_node::RedisUrl> redis_url;
  std::function<std::optional<rift_foundation::IoError>(rift_node::Refusable)> refuse;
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
  state_port = rift_test::free_tcp_port();
  run();
  start_components();
  const auto lsdb_peer = rift_extended_structures::uniqueid::UniqueSystemID::next();
  const auto ztp_peer = rift_extended_structures::uniqueid::UniqueSystemID::next();
  {
    auto guard = node->context().nodestatistics()->lock_read();
    const auto client = hold_in_state_accept();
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
  state_port = rift_test::free_tcp_port();
  run();
  start_components();
  {
    auto guard = node->context().nodestatistics()->lock_read();
    const auto client = hold_in_state_accept();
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
  state_port = rift_test::free_tcp_port();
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
    return construct_ending("held");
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
  // The peer is built, and its thread started, before the machine is fed;
  // it ends with the node.
  const auto constructed = stubs.constructed();
  EXPECT_EQ(std::count(constructed.begin(), constructed.end(), ComponentKind::Peer), 1);
  expect_idled_and_quit({ComponentKind::ZTP, ComponentKind::SPF, ComponentKind::SPO, ComponentKind::FRE,
                         ComponentKind::RIBOnRedis, ComponentKind::RIB, ComponentKind::LSDBOnRedis});
}

TEST_F(NodeLoopTest, APeeringMachineFailingOnDestroyStopsTheNodeAndJoinsEveryThread) {
  Constructors table = held.wrap(stubs.constructors());
  // The peer thread is gone, its link to the node stays open.
  std::promise<void> peer_dropped;
  std::future<void> peer_gone = peer_dropped.get_future();
  table.peer = [this, dropped = std::make_shared<std::promise<void>>(std::move(peer_dropped))](
                   rift_node::runhelpers::PeerStart s) {
    held.keep(s.node.tx);
    // The node's messages to the peer fail only from here on.
    { auto receiver = std::move(s.node.rx); }
    dropped->set_value();
    return construct_ending("gone");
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
  ASSERT_TRUE(peer_gone.wait_for(std::chrono::seconds(20)) == std::future_status::ready);
  node->send(ipc::Configure{ipc::Configure::DestroyPeering{link}});
  const std::string error = NodeError(ce::FSMError{"eth0", "InternalError(None, IdlesSent, CannotSendIdle)"}).debug();
  EXPECT_EQ(node->end_text(), error);
  expect_idled_and_quit(COMPONENTS);
  EXPECT_EQ(bodies_containing("Thread PEERING exited with eth0: peer eth0 exited with gone").size(), 1u);
}

// ZTP's start-up messages fail once its thread has dropped its link: the
// node has started eight threads and joins them all, with the send failure
// as its result.
TEST_F(NodeLoopTest, AZTPLinkGoneBeforeItsLevelIsSentStopsTheNodeAndJoinsEveryThread) {
  rift_test::RedisServer server;
  ASSERT_TRUE(server.running());
  redis_url = rift_node::RedisUrl::parse(server.url()).value();
  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool ztp_gone = false;
  };
  auto gate = std::make_shared<Gate>();
  StubPlan plan;
  plan.behaviour = StubBehaviour::FailConstruct;
  plan.drop_ends_first = true;
  plan.failure = Failure{"gone", "gone"};
  plan.before_construct = [gate] {
    std::lock_guard lock(gate->mutex);
    gate->ztp_gone = true;
    gate->changed.notify_all();
  };
  stubs.plan(ComponentKind::ZTP, plan);
  run();
  // With a Redis connection the start-up logs the RIB's publishing channels
  // after it has started ZTP and before it tells ZTP the level: there the
  // node's thread waits until ZTP has dropped its ends.
  capture.drain().set_filter([gate](runtime::Level, const runtime::KeyValues& pairs) {
    const bool rib_channels = std::find(pairs.begin(), pairs.end(), runtime::KeyValue{"subsystem", "rib"}) !=
                              pairs.end();
    if (rib_channels) {
      std::unique_lock lock(gate->mutex);
      gate->changed.wait_for(lock, 10s, [&] { return gate->ztp_gone; });
    }
    return true;
  });
  node->start_node("x", 10);
  EXPECT_EQ(node->end_text(), "SendError(Disconnected)");
  capture.drain().set_filter({});
  EXPECT_EQ(stubs.constructed().size(), 8u);
  EXPECT_EQ(bodies_containing("internal event processing error: SendError(Disconnected)").size(), 1u);
  EXPECT_EQ(bodies_containing("starting 2 phase shutdown for 0 threads on res Err(SendError(Disconnected))").size(),
            1u);
  EXPECT_EQ(bodies_containing("Thread ZERO TOUCH PROVISIONING exited with ZERO TOUCH PROVISIONING creation failed gone")
                .size(),
            1u);
  // The others found their link to the node closed.
  const auto closed = bodies_containing("exited with Channel receive error receiving on a closed channel");
  EXPECT_EQ(std::count_if(closed.begin(), closed.end(),
                          [](const std::string& b) { return b.find("Thread ") != std::string::npos; }),
            7);
  EXPECT_EQ(bodies_containing("stopped all subsystems and halted: Err(SendError(Disconnected))").size(), 1u);
}

TEST_F(NodeLoopTest, ANodeTimerRefusedAtStartEndsTheNodeBeforeItIsReady) {
  refuse = [](rift_node::Refusable what) -> std::optional<rift_foundation::IoError> {
    if (what != rift_node::Refusable::GarbageCollectionTimer) return std::nullopt;
    return rift_foundation::IoError::from_errno(EINVAL);
  };
  ctors = stubs.constructors();
  LoopNode::Options options;
  options.logger = capture.logger();
  options.refuse = refuse;
  node.emplace(options, ctors);
  EXPECT_FALSE(node->next_answer().has_value());
  EXPECT_EQ(node->end_text(), "TimerError");
  EXPECT_TRUE(stubs.constructed().empty());
}

// A node whose Redis writer thread the system refuses does not start: its
// components would otherwise wait for Redis themselves. It ends before it
// is ready, with the refusal and the thread limit as its result.
TEST_F(NodeLoopTest, ARefusedRedisWriterThreadEndsTheNodeBeforeItIsReady) {
  rift_test::RedisServer server;
  ASSERT_TRUE(server.running());
  ctors = stubs.constructors();
  LoopNode::Options options;
  options.logger = capture.logger();
  options.redis_url = rift_node::RedisUrl::parse(server.url()).value();
  options.refuse = [](rift_node::Refusable what) -> std::optional<rift_foundation::IoError> {
    if (what != rift_node::Refusable::StatisticsWriter) return std::nullopt;
    return rift_foundation::IoError::from_errno(EAGAIN);
  };
  node.emplace(options, ctors);
  EXPECT_FALSE(node->next_answer().has_value());
  EXPECT_EQ(node->end_text(), NodeError(ce::StartupError{rift_node::thread_refused("the statistics writer", EAGAIN)})
                                  .debug());
  EXPECT_NE(node->end_text().value_or("").find("thread limit (RLIMIT_NPROC)"), std::string::npos);
  EXPECT_TRUE(stubs.constructed().empty());
}

// A refused arming of the node timer once the components run: what the
// test does then, and how the node ends.
struct TimerRefusal {
  std::string name;
  rift_node::Refusable what;
  // The arming of `what` refused (1: the first).
  int refused;
  std::function<void(LoopNode&)> then;
  std::string result;
  std::string line;
};

class TimerRefusalTest : public NodeLoopTest, public ::testing::WithParamInterface<TimerRefusal> {};

TEST_P(TimerRefusalTest, EveryThreadIsQuitAndJoinedAndTheErrorIsTheResult) {
  const TimerRefusal& c = GetParam();
  auto armings = std::make_shared<std::atomic<int>>(0);
  refuse = [c, armings](rift_node::Refusable what) -> std::optional<rift_foundation::IoError> {
    if (what != c.what || armings->fetch_add(1) + 1 < c.refused) return std::nullopt;
    return rift_foundation::IoError::from_errno(EINVAL);
  };
  run();
  start_components();
  c.then(*node);
  EXPECT_EQ(node->end_text(), c.result);
  EXPECT_EQ(bodies_containing(c.line).size(), 1u);
  expect_idled_and_quit(COMPONENTS);
  EXPECT_EQ(bodies_containing("stopped all subsystems and halted: Err(" + c.result + ")").size(), 1u);
  if (c.what == rift_node::Refusable::LastResortTimer) {
    EXPECT_TRUE(bodies_containing("waiting for all idles").empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    NodeLoop, TimerRefusalTest,
    ::testing::Values(
        // The garbage-collection timer fires after 5 s and cannot be armed again.
        TimerRefusal{"GarbageCollectionRearmed", rift_node::Refusable::GarbageCollectionTimer, 2, [](LoopNode&) {},
                     "TimerError", "finished unexpectedly with TimerError"},
        TimerRefusal{"LastResortOnStop", rift_node::Refusable::LastResortTimer, 1,
                     [](LoopNode& n) { n.stop_node(); }, "TimerError",
                     "cannot arm the last resort timer, quitting all threads without waiting for idles"},
        TimerRefusal{"LastResortAfterAFailure", rift_node::Refusable::LastResortTimer, 1,
                     [](LoopNode& n) { n.start_node("x", 11); },
                     NodeError(ce::StartupError{"Node x already started"}).debug(),
                     "cannot arm the last resort timer, quitting all threads without waiting for idles"}),
    [](const ::testing::TestParamInfo<TimerRefusal>& info) { return info.param.name; });

// A link of the starter's that the system refuses stops the node with one
// line naming the node, the link and the failure: the starter learns of it
// only from the node's end. Its peer was built and is dropped unstarted.
TEST_F(NodeLoopTest, AStarterLinkWhoseChannelCannotBeRegisteredStopsTheNodeWithoutItsThread) {
  refuse = [](rift_node::Refusable what) -> std::optional<rift_foundation::IoError> {
    if (what != rift_node::Refusable::PeerRegistration) return std::nullopt;
    return rift_foundation::IoError::from_errno(ENOSPC);
  };
  run();
  start_components();
  create_peer("eth0");
  const std::string line = "node x: link eth0 not created: registration problem: No space left on device (os error 28)";
  EXPECT_EQ(node->end_text(), NodeError(ce::StartupError{line}).debug());
  // Logged once as it happens, and once more as the node's result.
  EXPECT_EQ(bodies_containing("ERRO " + line).size(), 1u);
  EXPECT_EQ(bodies_containing("ERRO internal event processing error: " + NodeError(ce::StartupError{line}).debug())
                .size(),
            1u);
  const auto constructed = stubs.constructed();
  EXPECT_EQ(std::count(constructed.begin(), constructed.end(), ComponentKind::Peer), 1);
  // Only the eight components were told to go idle; the LSDB never heard of eth0.
  EXPECT_EQ(bodies_containing("starting 2 phase shutdown for 8 threads").size(), 1u);
  for (const auto& m : stubs.received(ComponentKind::LSDB)) EXPECT_EQ(m.find("CreatePeer("), std::string::npos) << m;
  EXPECT_TRUE(bodies_containing("Waiting for Idles expired").empty());
}

// The run of a peer stub that, once quit, ends with an error text: the
// node logs it when it joins the thread.
class EndingWithText final : public rift_node::runhelpers::Runnable {
 public:
  explicit EndingWithText(std::unique_ptr<Runnable> stub) : stub_(std::move(stub)) {}
  std::optional<Failure> run() override {
    if (auto failed = stub_->run()) return failed;
    return Failure{"after quit", "after quit"};
  }

 private:
  std::unique_ptr<Runnable> stub_;
};

// A destroyed peer goes idle with the LSDB and ZTP, quits and is collected:
// its thread is joined at the collection after its end, while the node runs
// on, and the shutdown has nothing of it left to join.
TEST_F(NodeLoopTest, ACollectedPeersThreadIsJoinedWhileTheNodeRunsOn) {
  Constructors table = held.wrap(stubs.constructors());
  table.peer = [inner = table.peer](rift_node::runhelpers::PeerStart s) -> Constructed {
    auto constructed = inner(std::move(s));
    if (!constructed.ok()) return constructed;
    return std::unique_ptr<rift_node::runhelpers::Runnable>(
        std::make_unique<EndingWithText>(std::move(constructed).value()));
  };
  run(std::move(table));
  start_components();
  const IfRef intf = create_peer();
  const int32_t link = intf.with([](const Interface& i) { return i.local_link_id(); });
  ASSERT_TRUE(held.wait_peer(intf.id()));
  ASSERT_TRUE(held.from_lsdb(ipc::LSDB2Node{ipc::PeerCreated2Node{intf.id()}}));
  ASSERT_TRUE(held.from_ztp(ipc::ZTP2Node{ipc::PeerCreated2Node{intf.id()}}));
  ASSERT_TRUE(wait_log("received internal message PeerCreatedFromLSDB"));
  ASSERT_TRUE(wait_log("received internal message PeerCreatedFromZTP"));
  node->send(ipc::Configure{ipc::Configure::DestroyPeering{link}});
  // The LSDB and ZTP confirm only what they were asked.
  const auto asked = [&] {
    return count(ComponentKind::LSDB, fmt::format("Node2LSDB(MovePeerToIdle({}))", intf.id().debug())) == 1 &&
           count(ComponentKind::ZTP, fmt::format("Node2ZTP(MovePeerToIdle({}))", intf.id().debug())) == 1;
  };
  for (int i = 0; i < 2000 && !asked(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(asked()) << fmt::format("{}", fmt::join(stubs.received(ComponentKind::LSDB), " | "));
  ASSERT_TRUE(held.from_lsdb(ipc::LSDB2Node{ipc::PeerIdle2Node{intf.id()}}));
  ASSERT_TRUE(held.from_ztp(ipc::ZTP2Node{ipc::PeerIdle2Node{intf.id()}}));
  ASSERT_TRUE(wait_log("sent quit and scheduled for garbage collection"));

  const std::string joined = "Thread PEERING exited with eth0: peer eth0 exited with after quit";
  bool seen = false;
  // Collections come every 5 seconds.
  for (int i = 0; i < 3000 && !seen; ++i) {
    seen = !bodies_containing(joined).empty();
    if (!seen) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(seen);
  EXPECT_FALSE(node->wait_end(0s).has_value());
  node->stop_node();
  EXPECT_EQ(node->end_text(), "NormalExit");
  EXPECT_EQ(bodies_containing(joined).size(), 1u);
  EXPECT_EQ(bodies_containing("starting 2 phase shutdown for 8 threads").size(), 1u);
  expect_idled_and_quit(COMPONENTS);
}

// A peer's message read when its channel cannot be re-armed is handled, and
// then the failure stops the node: the channel would never report the
// peer's next message (its idle among them).
TEST_F(NodeLoopTest, APeersChannelThatCannotBeRearmedStopsTheNodeAfterItsMessage) {
  refuse = [](rift_node::Refusable what) -> std::optional<rift_foundation::IoError> {
    if (what != rift_node::Refusable::PeerRearm) return std::nullopt;
    return rift_foundation::IoError::from_errno(ENOMEM);
  };
  run();
  start_components();
  const IfRef intf = create_peer();
  ASSERT_TRUE(held.wait_peer(intf.id()));
  ASSERT_TRUE(held.from_peer(intf.id(), ipc::Peer2Client{ipc::Peer2Client::PeerDown{}}));
  const std::string error =
      NodeError(ce::CannotMIORegister{rift_foundation::IoError::from_errno(ENOMEM)}).debug();
  EXPECT_EQ(node->end_text(), error);
  EXPECT_EQ(bodies_containing("received from peer eth0 Peer2Client(PeerDown)").size(), 1u);
  EXPECT_EQ(bodies_containing("finished unexpectedly with " + error).size(), 1u);
  auto with_peer = COMPONENTS;
  with_peer.push_back(ComponentKind::Peer);
  expect_idled_and_quit(with_peer);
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

}  // namespace node_loop_threaded_test

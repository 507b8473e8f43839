/*
 * Tests the FRE as a whole in three ways: on its own thread against the test's ends of its four
 * channels, with its handlers called directly, and with the shared published set read by several
 * threads while a machine replaces it. The threaded tests reach the FRE only through the channels
 * and the shared slot, and end it with the node's two-phase shutdown, MoveToIdle then Quit. The
 * thread writes result, so tests read it only after join.
 */
#include "rift_fre/lib.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "support/fabric_builder.hpp"
#include "support/log_capture.hpp"

namespace {

using namespace rift_fre;
using namespace rift_test::fabric;
using rift_foundation::ipc::to_debug_string;
using rift_foundation::runtime::Receiver;
using rift_foundation::runtime::Sender;
namespace ipc = rift_foundation::ipc;
namespace runtime = rift_foundation::runtime;
using Set = std::set<uint64_t>;

// Generous: only a hung thread takes this long.
constexpr auto PATIENCE = std::chrono::seconds(20);

// Returns a message that is already queued without waiting; otherwise it waits on a private poll
// for the time left and tries again. With a limit of 0 it makes one try and returns nullopt, which
// the tests use to check that nothing was sent. A poll that returns early or fails just leads to
// another try.
template <class T>
std::optional<T> recv_within(Receiver<T>& rx, std::chrono::milliseconds limit = PATIENCE) {
  auto poll = runtime::Poll::create();
  auto r = poll->register_(rx, runtime::Token{1}, runtime::Interest::read(), runtime::PollOpt::level_triggered());
  EXPECT_TRUE(r.ok());
  runtime::Events events(1);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (auto m = rx.try_recv(); m.ok()) return std::move(m).value();
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    (void)poll->poll(events, left);
  }
}

template <class T>
runtime::ChannelEnds<T> ends() {
  // These tests assume channel creation succeeds, so value() is taken unchecked.
  return std::move(runtime::channel<T>()).value();
}

// The thread with the node's and the LSDB's ends of its channels. Fabric:
// leaf 1 under spines 2, 3 and 5, all under top 7; the thread is spine 5.
class Thread : public ::testing::Test {
 protected:
  // The FRE gets one end of each of four channels and the fixture keeps the other. The fixture
  // sends on node and lsdb as those peers and reads what the FRE sends from from_fre_to_node and
  // from_fre_to_lsdb. The FRE runs as spine 5 named fre5; the thread owns it and stores what run
  // returns.
  void start(bool dump_statistics = false) {
    auto [node_tx, node_rx] = ends<ipc::FromNodeIPCMessage>();
    auto [to_node_tx, to_node_rx] = ends<FromFREIPCMessage>();
    auto [lsdb_tx, lsdb_rx] = ends<ipc::FromLSDBIPCMessage>();
    auto [to_lsdb_tx, to_lsdb_rx] = ends<FromFREIPCMessage>();
    node.emplace(std::move(node_tx));
    from_fre_to_node.emplace(std::move(to_node_rx));
    lsdb.emplace(std::move(lsdb_tx));
    from_fre_to_lsdb.emplace(std::move(to_lsdb_rx));
    auto fre = FRE::create(log.logger(), "fre5", 5, slot, std::move(to_node_tx), std::move(node_rx),
                           std::move(to_lsdb_tx), std::move(lsdb_rx), dump_statistics);
    ASSERT_TRUE(fre.ok());
    thread = std::thread([this, f = std::move(fre).value()]() mutable { result.emplace(std::move(f).run()); });
  }
  // A thread still running is shut down the way the node does it, MoveToIdle then Quit. Send
  // results are ignored because the run may already have ended on its own.
  void TearDown() override {
    if (thread.joinable()) {
      (void)node->send(ipc::MoveToIdle{});
      (void)node->send(ipc::Quit{});
      thread.join();
    }
  }
  void join() { thread.join(); }

  void lsdb_sends(ipc::LSDB2Client m) { ASSERT_TRUE(lsdb->send(ipc::FromLSDBIPCMessage(std::move(m))).ok()); }
  // Waits for the FRE's FloodElectionUp before answering, then sends every TIE and the EOF.
  // Changes that arrive before EOF start no election, so nothing is published after sync until
  // change is called.
  void sync() {
    fabric.node(1, 0);
    for (uint64_t s : {2, 3, 5}) fabric.node(s, 1);
    fabric.node(7, 2);
    for (uint64_t s : {2, 3, 5}) {
      fabric.link(1, s);
      fabric.link(s, 7);
    }
    store = fabric.build();
    auto up = recv_within(*from_fre_to_lsdb);
    ASSERT_TRUE(up && up->is<FromFREIPCMessage::FloodElectionUp>());
    lsdb_sends(ipc::LSDB2Client::TIEsChanged{store.refs()});
    lsdb_sends(ipc::LSDB2Client::TIEsEOF{});
  }
  // Sends one change: id's South node TIE, replaced in the store by one built from the fabric as
  // it is now.
  void change(uint64_t id) {
    auto tieid = ties::TIEID(CompassDirection::South, id, ties::NODETIE, 0);
    lsdb_sends(ipc::LSDB2Client::TIEsChanged{{store.replace(tieid, enc::TIEElement::node(fabric.node_element(id)))}});
  }
  // Waits until the thread has published something.
  std::shared_ptr<const Set> await_published() {
    // Checks the slot every 2 ms and returns nullptr once PATIENCE runs out.
    const auto deadline = std::chrono::steady_clock::now() + PATIENCE;
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto s = slot->load()) return s;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return nullptr;
  }

  // Debug level, so the test can capture the debug line "received Move to Idle".
  rift_test::LogCapture log{runtime::Level::Debug};
  // Shared with the FRE's machine; the tests read published sets from it.
  SharedFloodReduction slot = std::make_shared<rift_foundation::SharedSlot<Set>>();
  std::optional<Sender<ipc::FromNodeIPCMessage>> node;
  std::optional<Receiver<FromFREIPCMessage>> from_fre_to_node;
  std::optional<Sender<ipc::FromLSDBIPCMessage>> lsdb;
  std::optional<Receiver<FromFREIPCMessage>> from_fre_to_lsdb;
  std::optional<FREError> result;
  std::thread thread;
  FabricBuilder fabric;
  TIEStore store;
};

// The filter is compared entry by entry, so South before North is part of what is tested.
TEST_F(Thread, AsksTheLSDBForNodeTIEsSouthThenNorth) {
  start();
  auto up = recv_within(*from_fre_to_lsdb);
  ASSERT_TRUE(up);
  const auto* election_up = up->get<FromFREIPCMessage::FloodElectionUp>();
  ASSERT_TRUE(election_up);
  const std::vector<ties::TIEFilterEntry> expected = {{ties::NODETIE, CompassDirection::South},
                                                      {ties::NODETIE, CompassDirection::North}};
  EXPECT_EQ(election_up->filter.entries(), expected);
}

// change(2) arms the hold-down, and MoveToIdle must cancel it. After 300 ms, well past the 100 ms
// hold-down, the node has received nothing beyond Idle2Node. The run still ends with NormalExit
// and keeps the published set.
TEST_F(Thread, MoveToIdleWithArmedHoldDownIdlesUntilQuit) {
  testing::internal::CaptureStdout();
  start(true);
  sync();
  change(2);
  auto published = await_published();
  ASSERT_TRUE(published);
  EXPECT_EQ(published->count(1), 1u) << "spines 2 and 3 lead leaf 1's TIEs";

  ASSERT_TRUE(node->send(ipc::MoveToIdle{}).ok());
  auto idle = recv_within(*from_fre_to_node);
  ASSERT_TRUE(idle);
  EXPECT_TRUE(FromFREIPCMessage::is_idle2node(std::move(*idle)));
  // Drained, never fed: the stopped machine would refuse a change.
  change(3);
  lsdb_sends(ipc::LSDB2Client::TIEsEOF{});
  // Longer than the hold-down: a tick still armed would reach the machine.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(recv_within(*from_fre_to_node, std::chrono::milliseconds(0)));
  ASSERT_TRUE(node->send(ipc::Quit{}).ok());
  join();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->kind(), FREError::NormalExit) << result->debug();
  EXPECT_EQ(slot->load(), published) << "the published set stays";

  const std::string out = testing::internal::GetCapturedStdout();
  // One election ran, from change(2); the change sent while idle added none, and the statistics
  // come out once, at the end of run.
  EXPECT_EQ(out.find("FRE stats for fre5\nStats {\n    runs: 1,\n"), 0u) << out;
  EXPECT_EQ(out.find("FRE stats for", 1), std::string::npos) << "printed once";
  auto lines = log.bodies();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const auto& l) {
    return l.starts_with("DEBG received Move to Idle from node");
  }));
}

// Expiries never reach the machine: a later change still elects with leaf 1 in the published set.
TEST_F(Thread, ExpiriesAreDroppedWithAWarning) {
  start();
  sync();
  lsdb_sends(ipc::LSDB2Client::TIEsExpired{store.refs()});
  // Read after the expiries: the election shows they were handled.
  change(2);
  ASSERT_TRUE(await_published());
  ASSERT_TRUE(node->send(ipc::MoveToIdle{}).ok());
  ASSERT_TRUE(recv_within(*from_fre_to_node));
  ASSERT_TRUE(node->send(ipc::Quit{}).ok());
  join();
  EXPECT_EQ(result->kind(), FREError::NormalExit) << result->debug();
  auto lines = log.bodies();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                          [](const auto& l) { return l.starts_with("WARN dropped 10 expired tie(s) from lsdb"); }));
  ASSERT_TRUE(slot->load());
  EXPECT_EQ(slot->load()->count(1), 1u) << "the index kept every node TIE";
}

// Dropping the test's LSDB sender makes the FRE's receive fail. The run ends on its own with
// ChannelRecvError, skips the idle phase, logs the error and still prints statistics with no
// election run, so join needs no Quit.
TEST_F(Thread, ClosedLSDBLinkEndsTheRunAndStillPrintsStatistics) {
  testing::internal::CaptureStdout();
  start(true);
  ASSERT_TRUE(recv_within(*from_fre_to_lsdb));
  lsdb.reset();
  join();
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->kind(), FREError::ChannelRecvError) << result->debug();
  EXPECT_EQ(out.find("FRE stats for fre5\nStats {\n    runs: 0,"), 0u) << out;
  auto lines = log.bodies();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                          [](const auto& l) { return l.starts_with("ERRO finished with ChannelRecvError"); }));
}

// The loop's handlers, driven without the thread.
class Handlers : public ::testing::Test {
 protected:
  // run is never called, so nothing is registered with the poll and no loop thread exists; the
  // tests call the public handlers directly. Only the LSDB-side receiver is kept, and the other
  // ends opposite the FRE are dropped when the constructor returns.
  Handlers() {
    auto [node_tx, node_rx] = ends<ipc::FromNodeIPCMessage>();
    auto [to_node_tx, to_node_rx] = ends<FromFREIPCMessage>();
    auto [lsdb_tx, lsdb_rx] = ends<ipc::FromLSDBIPCMessage>();
    auto [to_lsdb_tx, to_lsdb_rx] = ends<FromFREIPCMessage>();
    to_lsdb.emplace(std::move(to_lsdb_rx));
    fre.emplace(std::move(FRE::create(runtime::Logger::discard(), "fre", 5, slot, std::move(to_node_tx),
                                      std::move(node_rx), std::move(to_lsdb_tx), std::move(lsdb_rx), false))
                    .value());
  }
  SharedFloodReduction slot = std::make_shared<rift_foundation::SharedSlot<Set>>();
  std::optional<Receiver<FromFREIPCMessage>> to_lsdb;
  std::optional<FRE> fre;
};

// Stop does nothing harmful when repeated: it is checked with nothing armed, after arming, and
// once more after that.
TEST_F(Handlers, StopShortTimerWithoutTimeoutChangesNothing) {
  EXPECT_FALSE(fre->on_fsm_message(FromFRE_FSMMessage::StopShortTimer{}));
  EXPECT_FALSE(fre->holddown_armed());
  EXPECT_FALSE(fre->on_fsm_message(FromFRE_FSMMessage::StartShortTimer{std::chrono::milliseconds(100)}));
  EXPECT_TRUE(fre->holddown_armed());
  EXPECT_FALSE(fre->on_fsm_message(FromFRE_FSMMessage::StopShortTimer{}));
  EXPECT_FALSE(fre->holddown_armed());
  EXPECT_FALSE(fre->on_fsm_message(FromFRE_FSMMessage::StopShortTimer{}));
  EXPECT_FALSE(fre->holddown_armed());
}

// The machine was never started, so it stays in Init. A tick would be refused there, and the
// payload check keeps it from being fed at all.
TEST_F(Handlers, TimeoutWithAnotherPayloadIsIgnored) {
  EXPECT_FALSE(fre->on_fsm_message(FromFRE_FSMMessage::StartShortTimer{std::chrono::milliseconds(100)}));
  EXPECT_FALSE(fre->on_timeout(UniqueSystemID::next()));
  EXPECT_TRUE(fre->holddown_armed()) << "the hold-down stays armed";
  EXPECT_EQ(fre->machine().state(), fsm::FRE_FSMStates::Init) << "no tick was fed";
}

// Once the receiver is reset, the same message fails to send and on_fsm_message returns SendError
// in place of nullopt.
TEST_F(Handlers, ReadyToSyncSendsTheElectionUpNotice) {
  EXPECT_FALSE(fre->on_fsm_message(FromFRE_FSMMessage::ReadyToSync{}));
  auto up = to_lsdb->try_recv();
  ASSERT_TRUE(up.ok());
  EXPECT_EQ(to_debug_string(*up), "FloodElectionUp(" + flood_election_filter().to_string() + ")");
  to_lsdb.reset();
  auto failed = fre->on_fsm_message(FromFRE_FSMMessage::ReadyToSync{});
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->kind(), FREError::SendError);
}

// Peers read the shared value while elections replace it: a set never
// changes under a reader, and every set read is one an election published.
TEST(SharedValue, ReadersSeeOnlyWholePublishedSets) {
  // Three readers hold each loaded set across a yield and compare it with a copy taken before, so
  // a set changed in place fails the test; each reader keeps its run of distinct sets. The writer
  // runs 200 elections and records each published set right after the change that elected it.
  auto [tx, rx] = ends<FromFRE_FSMMessage>();
  auto slot = std::make_shared<rift_foundation::SharedSlot<Set>>();
  fsm::FRE_FSM machine(runtime::Logger::discard(), "fre", 5, std::move(tx), slot);
  FabricBuilder fabric;
  fabric.node(1, 0);
  for (uint64_t s : {2, 3, 5}) fabric.node(s, 1);
  fabric.node(7, 2);
  for (uint64_t s : {2, 3, 5}) {
    fabric.link(1, s);
    fabric.link(s, 7);
  }
  auto store = fabric.build();
  ASSERT_TRUE(machine.start().ok());
  ASSERT_TRUE(machine.process_lsdb_tie_changes(store.refs()).ok());
  ASSERT_TRUE(machine.lsdb_eof().ok());

  std::atomic<bool> done{false};
  std::mutex seen_mutex;
  std::vector<Set> seen;
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      std::vector<Set> mine;
      while (!done.load(std::memory_order_acquire)) {
        auto held = slot->load();
        if (!held) continue;
        const Set copy = *held;
        std::this_thread::yield();
        EXPECT_EQ(*held, copy);
        if (mine.empty() || mine.back() != copy) mine.push_back(copy);
      }
      std::lock_guard lock(seen_mutex);
      seen.insert(seen.end(), mine.begin(), mine.end());
    });
  }
  std::vector<Set> published;
  for (int i = 0; i < 200; ++i) {
    // Odd rounds give node 3 flood reduction and even rounds take it away, so the published value
    // changes between elections. Every third round also sets the bandwidth of spine 2's or 3's
    // link to 7.
    fabric.at(3).flood_reduction = i % 2 == 1;
    if (i % 3 == 0) fabric.link(2 + (i % 2), 7, LinkOptions{}.with_bandwidth(i));
    auto tieid = ties::TIEID(CompassDirection::South, 3, ties::NODETIE, 0);
    ASSERT_TRUE(machine.process_lsdb_tie_changes({store.replace(tieid, enc::TIEElement::node(fabric.node_element(3)))}).ok());
    if (auto s = slot->load()) published.push_back(*s);
    // The tick ends the hold-down, so the next round's change elects at once. Nobody reads the
    // loop messages, so they are drained here and do not pile up.
    ASSERT_TRUE(machine.short_timer_tick().ok());
    while (rx.try_recv().ok()) {
    }
  }
  done.store(true, std::memory_order_release);
  for (auto& t : readers) t.join();
  // One election per round, since no change waited in a hold-down.
  EXPECT_EQ(machine.stats().runs, 200u);
  // Every set a reader saw must be one the writer saw published.
  for (const auto& s : seen) {
    EXPECT_NE(std::find(published.begin(), published.end(), s), published.end()) << to_debug_string(s);
  }
}

}  // namespace

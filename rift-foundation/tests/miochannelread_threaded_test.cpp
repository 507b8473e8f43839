/*
 * Tests for the reading helpers that components use on their channels. recv_on_token reads at most
 * one message per call and re-registers the receiver edge-triggered on the poll. When the channel
 * is closed and drained, it logs a CRIT line, deregisters the receiver and returns a
 * ChannelRecvError. idle_until_quit waits on the poll: each ready token with a handler in
 * IdleHandlers goes to that handler, tokens without one are passed over, and it reads the node
 * channel until Quit. ChannelReading supplies a capturing logger, a poll and a wait that never
 * blocks. IdlePhase adds a node channel and a peer pair that are registered in that order.
 */
#include <gtest/gtest.h>

#include "rift_foundation/miochannelread.hpp"
#include "rift_foundation/runtime/poll_timer.hpp"
#include "support/log_capture.hpp"

using namespace rift_foundation;
using namespace rift_foundation::runtime;
using namespace std::chrono_literals;
namespace mcr = rift_foundation::miochannelread;

// This file's own names, apart from those of the test files it may share a
// unity batch with.
namespace miochannelread_threaded_test {

namespace {

struct PeerMsg {
  int n;
  // The type name appears in the disconnection log lines, as in "PEER/PEER".
  static std::string_view name() { return "PEER"; }
};

struct NodeMsg {
  enum Kind { MoveToIdle, Quit, Other } kind;
  static std::string_view name() { return "NODE"; }
};
// The idle phase ends on a Quit. This predicate is the only code shown that tells Quit apart from
// the other kinds.
bool is_quit(const NodeMsg& m) { return m.kind == NodeMsg::Quit; }

// A channel pair's idle side, as a component thread would hold it.
template <class T>
struct IdlePair : mcr::OnIdleRecv {
  IdlePair(Receiver<T> r, std::string n) : rx(std::move(r)), txname(std::move(n)) {}
  // Forwards to the library's idle reader with this pair's receiver. txname is the name its log
  // lines use, such as "on idle recv eth0 closed early".
  void on_idle_recv(const Logger& log, Poll& poll, Token token) override {
    mcr::on_idle_recv(rx, txname, log, poll, token);
  }
  Receiver<T> rx;
  std::string txname;
};

constexpr Token NODE{3};
// This token is 2^31 + 1, beyond any 32-bit signed value, so large tokens are checked to survive
// the round trip.
constexpr Token PEER{2147483649ULL};
constexpr Token TIMERS{1};

struct ChannelReading : ::testing::Test {
  rift_test::LogCapture cap;
  Logger log = cap.logger();
  Poll poll = std::move(Poll::create()).value();
  Events events{16};

  template <class T>
  void watch(Receiver<T>& rx, Token token) {
    ASSERT_TRUE(poll.register_(rx, token, Interest::read(), PollOpt::edge_triggered()).ok());
  }
  std::vector<Token> wait() {
    // A zero timeout makes the wait return at once. The tokens are listed in the order the poll
    // reports them.
    EXPECT_TRUE(poll.poll(events, 0ms).ok());
    std::vector<Token> out;
    for (const auto& e : events) out.push_back(e.token);
    return out;
  }
};

TEST_F(ChannelReading, AnEmptyReportGivesNoMessageReArmsAndLogsNothing) {
  auto [tx, rx] = channel<PeerMsg>().value();
  watch(rx, PEER);
  auto read = mcr::recv_on_token(log, PEER, rx, poll);
  EXPECT_FALSE(read.message);
  EXPECT_FALSE(read.error);
  // The empty read still re-armed the receiver: nothing is ready now, and the send below raises a
  // new event.
  EXPECT_TRUE(wait().empty());
  ASSERT_TRUE(tx.send(PeerMsg{1}).ok());
  EXPECT_EQ(wait(), std::vector<Token>{PEER});
  EXPECT_TRUE(cap.lines().empty());
}

TEST_F(ChannelReading, ThreeQueuedMessagesAreReadOverThreeWaitsInOrder) {
  auto [tx, rx] = channel<PeerMsg>().value();
  watch(rx, PEER);
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(tx.send(PeerMsg{i}).ok());
  std::vector<int> got;
  for (int w = 0; w < 3; ++w) {
    // All three messages are queued before the first wait, yet each wait reports PEER again. This
    // works only because every recv_on_token call re-registers while messages remain.
    ASSERT_EQ(wait(), std::vector<Token>{PEER});
    auto read = mcr::recv_on_token(log, PEER, rx, poll);
    ASSERT_TRUE(read.message);
    EXPECT_FALSE(read.error);
    got.push_back(read.message->n);
  }
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
  EXPECT_TRUE(wait().empty());
}

struct DisconnectCase {
  const char* label;
  // When no name is given, the log line uses the message type's name in its place: "PEER/PEER"
  // instead of "eth0/PEER".
  std::optional<std::string_view> name;
  const char* line;
};

class Disconnection : public ChannelReading, public ::testing::WithParamInterface<DisconnectCase> {};

TEST_P(Disconnection, ComesAfterTheQueuedMessagesThenDeregisters) {
  auto [tx, rx] = channel<PeerMsg>().value();
  watch(rx, PEER);
  ASSERT_TRUE(tx.send(PeerMsg{1}).ok());
  ASSERT_TRUE(tx.send(PeerMsg{2}).ok());
  { auto gone = std::move(tx); }
  std::vector<int> got;
  for (;;) {
    ASSERT_EQ(wait(), std::vector<Token>{PEER});
    // The std::string argument selects ComponentError<std::string> as the error type.
    auto read = mcr::recv_on_token<std::string>(log, PEER, rx, poll, GetParam().name);
    if (read.message) got.push_back(read.message->n);
    if (read.error) {
      EXPECT_FALSE(read.message);
      EXPECT_EQ(read.error->kind(), ComponentError<std::string>::ChannelRecvError);
      EXPECT_EQ(read.error->display(), "Channel receive error receiving on a closed channel");
      break;
    }
  }
  EXPECT_EQ(got, (std::vector<int>{1, 2}));
  // After the disconnection the receiver has been deregistered, so the poll has nothing more to
  // report.
  EXPECT_TRUE(wait().empty());
  EXPECT_EQ(cap.bodies(), std::vector<std::string>{GetParam().line});
}

INSTANTIATE_TEST_SUITE_P(Names, Disconnection,
                         ::testing::Values(DisconnectCase{"unnamed", std::nullopt, "CRIT recv_on_token: PEER/PEER disconnected"},
                                           DisconnectCase{"named", "eth0", "CRIT recv_on_token: eth0/PEER disconnected"}),
                         [](const auto& info) { return std::string(info.param.label); });

// Re-arming fails (here: the channel is not on that poll); the message
// already taken is still delivered, with the failure reported beside it.
TEST_F(ChannelReading, AFailedReRegistrationStillDeliversTheMessage) {
  auto [tx, rx] = channel<PeerMsg>().value();
  ASSERT_TRUE(tx.send(PeerMsg{7}).ok());
  // rx was never registered on this poll, so re-registration fails with ENOENT. The message taken
  // before that is returned anyway.
  auto read = mcr::recv_on_token(log, PEER, rx, poll);
  ASSERT_TRUE(read.message);
  EXPECT_EQ(read.message->n, 7);
  ASSERT_TRUE(read.error);
  EXPECT_EQ(read.error->kind(), ComponentError<>::CannotMIORegister);
  EXPECT_EQ(read.error->display(), "No such file or directory (os error 2)");
}

struct IdlePhase : ChannelReading {
  std::pair<Sender<NodeMsg>, Receiver<NodeMsg>> node = channel<NodeMsg>().value();
  std::pair<Sender<PeerMsg>, Receiver<PeerMsg>> peer = channel<PeerMsg>().value();
  // Members are initialised in declaration order, so peer exists before pair takes its receiver.
  // peer.second is moved-from after this line.
  IdlePair<PeerMsg> pair{std::move(peer.second), "eth0"};
  // Maps the PEER token to the pair. Tokens missing from the map get no handler.
  mcr::IdleHandlers handlers{{PEER, pair}};

  void SetUp() override {
    // NODE is registered before PEER. The Quit test depends on this order placing the node channel
    // first in a batch.
    watch(node.second, NODE);
    watch(pair.rx, PEER);
  }
  ComponentError<> run() { return mcr::idle_until_quit(log, poll, NODE, node.second, handlers); }
};

// Each wait serves one node message and one peer message: the peer's two
// messages go on the first two waits, its closing on the third, Quit on the fourth.
TEST_F(IdlePhase, DrainsOtherChannelsAndIgnoresRepeatedMoveToIdleUntilQuit) {
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(peer.first.send(PeerMsg{i}).ok());
  { auto gone = std::move(peer.first); }
  // The two repeated MoveToIdle messages and Other are all read and ignored; only the final Quit
  // ends the phase.
  for (auto kind : {NodeMsg::MoveToIdle, NodeMsg::MoveToIdle, NodeMsg::Other, NodeMsg::Quit})
    ASSERT_TRUE(node.first.send(NodeMsg{kind}).ok());
  EXPECT_EQ(run().kind(), ComponentError<>::NormalExit);
  // A Disconnected result here proves that both peer messages were taken during the phase, not
  // just the closing.
  EXPECT_EQ(pair.rx.try_recv().error(), RecvFailure::Disconnected);
  // The closing logs one DEBG line, while the messages read during the idle phase log nothing.
  EXPECT_EQ(cap.bodies(), std::vector<std::string>{"DEBG on idle recv eth0 closed early"});
}

TEST_F(IdlePhase, AFarSideThatClosesIsDeregisteredAndThePhaseGoesOn) {
  { auto gone = std::move(peer.first); }
  ASSERT_EQ(poll.poll(events, 0ms).value(), 1u);  // the closed pair becomes ready first
  // Calling the handler directly deregisters the closed pair, so the phase that follows never sees
  // it.
  pair.on_idle_recv(log, poll, PEER);
  EXPECT_EQ(cap.bodies(), std::vector<std::string>{"DEBG on idle recv eth0 closed early"});
  EXPECT_TRUE(wait().empty());
  ASSERT_TRUE(node.first.send(NodeMsg{NodeMsg::Quit}).ok());
  EXPECT_EQ(run().kind(), ComponentError<>::NormalExit);
}

TEST_F(IdlePhase, QuitEndsThePhaseWithoutServingTheRestOfTheBatch) {
  ASSERT_TRUE(node.first.send(NodeMsg{NodeMsg::Quit}).ok());
  ASSERT_TRUE(peer.first.send(PeerMsg{1}).ok());
  // The node's channel comes first in the batch: register order decides here.
  EXPECT_EQ(run().kind(), ComponentError<>::NormalExit);
  // The peer message is still queued, which shows the phase returned as soon as it read Quit.
  EXPECT_TRUE(pair.rx.try_recv().ok()) << "the peer message should still be queued";
}

TEST_F(IdlePhase, ANodeChannelWhoseSenderIsGoneEndsThePhaseWithItsError) {
  { auto gone = std::move(node.first); }
  // The node channel's own disconnection ends the phase with the ChannelRecvError and its CRIT
  // line, logged under the type name because no name is given.
  auto result = run();
  EXPECT_EQ(result.kind(), ComponentError<>::ChannelRecvError);
  EXPECT_EQ(cap.bodies(), std::vector<std::string>{"CRIT recv_on_token: NODE/NODE disconnected"});
}

TEST_F(IdlePhase, TokensWithoutAHandlerArePassedOver) {
  auto timer = PollTimer<int>::create(PollTimer<int>::Options{1ms, 4, 4, {}}).value();
  ASSERT_TRUE(poll.register_(timer, TIMERS, Interest::read(), PollOpt::edge_triggered()).ok());
  ASSERT_TRUE(timer.set_timeout(0ms, 1).ok());
  // This wait consumed the timer's edge. The re-registration below re-arms it, so the timer is
  // ready again during run.
  ASSERT_EQ(poll.poll(events, 1s).value(), 1u);  // the timer is ready, not served
  ASSERT_TRUE(poll.reregister(timer, TIMERS, Interest::read(), PollOpt::edge_triggered()).ok());
  ASSERT_TRUE(node.first.send(NodeMsg{NodeMsg::Quit}).ok());
  EXPECT_EQ(run().kind(), ComponentError<>::NormalExit);
  // One value is still pending, so the idle phase passed over TIMERS without reading the timer.
  EXPECT_EQ(timer.pending(), 1u);
}

}  // namespace

}  // namespace miochannelread_threaded_test

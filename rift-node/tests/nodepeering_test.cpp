/*
 * Table-driven and single tests of the peer's peering state machine, each built fresh by
 * PeeringChannels around a new peer id and driven through its public calls. A table row runs a
 * list of operations, requires all but the last to succeed, then compares the last result, the
 * messages each far end (peer, LSDB, ZTP) recorded and the final state. Dropping a far receiver
 * between operations makes the machine's next send to that side fail, which is how the
 * send-failure rows arise. The single tests cover the channels carried by the creates, how queued
 * events run in passes, the confirmation flags, logging and accessors.
 */
#include "rift_node/nodepeering.hpp"

#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "support/peering_channels.hpp"

// This file's own names, apart from those of the test files it may share a
// unity batch with.
namespace nodepeering_test {

namespace {

using rift_extended_structures::uniqueid::UniqueSystemID;
using rift_node::nodepeering::ConfirmationSlot;
using rift_node::nodepeering::CreatedState;
using rift_node::nodepeering::IdledState;
using rift_node::nodepeering::PeeringEvents;
using rift_node::nodepeering::PeeringFSM;
using rift_node::nodepeering::PeeringMachine;
using rift_node::nodepeering::PeeringResult;
using rift_node::nodepeering::PeeringStates;
using rift_node_test::PeeringChannels;
using Logger = rift_foundation::runtime::Logger;
using Strings = std::vector<std::string>;

// What a row does: feed the machine one event, or drop one far receiver.
enum class Op {
  // Calls create_interface with a fresh set of channel ends from c.create_channels().
  Create,
  // Queues the create event with no argument at all, so the call reaches the machine's argument
  // check instead of going through create_interface.
  CreateWithoutChannels,
  Start,
  Stop,
  Idles,
  LSDBCreated,
  ZTPCreated,
  PeerIdle,
  LSDBIdle,
  ZTPIdle,
  // The Drop operations act only on the test's far ends and never touch the machine.
  DropPeer,
  DropLSDB,
  DropZTP,
};

// One case: peer, lsdb and ztp hold the messages each far end received, in order, and state is the
// machine's state after the last operation.
struct Row {
  std::string name;
  std::vector<Op> ops;
  Strings peer;
  Strings lsdb;
  Strings ztp;
  PeeringStates state;
  // The result of the last operation fed; every earlier one must succeed.
  std::string error;
};

// Lets gtest print a failing parameter by its row name.
void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

// Printable forms of the messages the far ends record, with the peer's id shown as "P".
const std::string kLSDBCreate = "Node2LSDB(CreatePeer(\"eth0\", P, LSDB->eth0))";
const std::string kZTPCreate = "Node2ZTP(CreatePeer(\"eth0\", P, ZERO TOUCH PROVISIONING->eth0))";
const std::string kStart = "Node2Peering(StartInterface)";
const std::string kStop = "Node2Peering(StopInterface)";
const std::string kMoveToIdle = "MoveToIdle";
const std::string kQuit = "Quit";
const std::string kLSDBIdle = "Node2LSDB(MovePeerToIdle(P))";
const std::string kZTPIdle = "Node2ZTP(MovePeerToIdle(P))";
const std::string kLSDBQuit = "Node2LSDB(QuitPeer(P))";
const std::string kZTPQuit = "Node2ZTP(QuitPeer(P))";

// Each instantiated row becomes one run of DrivesThePeersLife.
class PeeringFSMTable : public testing::TestWithParam<Row> {};

// Runs one operation and turns its result into a string: empty for success, the error's printable
// form otherwise.
std::string run(PeeringFSM& fsm, PeeringChannels& c, Op op) {
  // Left default for the Drop operations; rows such as LSDBGoneAtCreate put a drop before the last
  // operation, where the loop demands an empty string, so a default result must count as success.
  PeeringResult r;
  switch (op) {
    case Op::Create:
      r = fsm.create_interface(c.create_channels());
      break;
    case Op::CreateWithoutChannels: {
      // The Queued pair is the event and its optional argument; std::nullopt is what
      // create_interface would otherwise fill with the channels.
      std::vector<PeeringMachine::Queued> events;
      events.emplace_back(PeeringEvents::PeerCreateInterface, std::nullopt);
      r = fsm.process_events(std::move(events));
      break;
    }
    case Op::Start:
      r = fsm.start_interface();
      break;
    case Op::Stop:
      r = fsm.stop_interface();
      break;
    case Op::Idles:
      r = fsm.send_idles();
      break;
    case Op::LSDBCreated:
      r = fsm.lsdb_confirmed_create();
      break;
    case Op::ZTPCreated:
      r = fsm.ztp_confirmed_create();
      break;
    case Op::PeerIdle:
      r = fsm.peer_confirmed_idle();
      break;
    case Op::LSDBIdle:
      r = fsm.lsdb_confirmed_idle();
      break;
    case Op::ZTPIdle:
      r = fsm.ztp_confirmed_idle();
      break;
    case Op::DropPeer:
      c.peer_end->drop();
      break;
    case Op::DropLSDB:
      c.lsdb_end->drop();
      break;
    case Op::DropZTP:
      c.ztp_end->drop();
      break;
  }
  // For example, a stop in Creating yields "NoTransition(PeerStopInterface, Creating)".
  return r.ok() ? std::string() : r.error().to_string();
}

TEST_P(PeeringFSMTable, DrivesThePeersLife) {
  const Row& row = GetParam();
  PeeringChannels c(UniqueSystemID::next());
  PeeringFSM fsm = c.machine(Logger::discard());
  std::string error;
  // Only the last operation may fail; an earlier failure stops the row and reports its index.
  for (std::size_t i = 0; i < row.ops.size(); ++i) {
    error = run(fsm, c, row.ops[i]);
    if (i + 1 < row.ops.size()) {
      ASSERT_EQ(error, "") << "operation " << i;
    }
  }
  EXPECT_EQ(error, row.error);
  EXPECT_EQ(c.peer_end->received(), row.peer);
  EXPECT_EQ(c.lsdb_end->received(), row.lsdb);
  EXPECT_EQ(c.ztp_end->received(), row.ztp);
  EXPECT_EQ(fsm.state(), row.state);
  // is_quit must agree with the state: true exactly when the row ends in Quit.
  EXPECT_EQ(fsm.is_quit(), row.state == PeeringStates::Quit);
}

using enum Op;
using S = PeeringStates;

// A start or idles request made in Creating is held (CreatingStartPending, CreatingIdlePending)
// and sent only once the LSDB and ZTP have both confirmed; a stop clears a held start and idles
// replace it. A start or stop in the state it already reached succeeds and sends nothing more:
// Start, Start, Stop, Stop sends one start and one stop. A repeated LSDB idle confirmation
// succeeds without completing; once peer, LSDB and ZTP have all confirmed idle, Quit goes to each
// and the state is Quit.
INSTANTIATE_TEST_SUITE_P(
    EdgeCases, PeeringFSMTable,
    testing::Values(
        Row{"CreatedAfterBothConfirmations", {Create, LSDBCreated, ZTPCreated}, {}, {kLSDBCreate}, {kZTPCreate},
            S::Created, ""},
        Row{"OneConfirmationKeepsCreating", {Create, ZTPCreated}, {}, {kLSDBCreate}, {kZTPCreate}, S::Creating, ""},
        Row{"StartHeldUntilLastConfirmation",
            {Create, Start, LSDBCreated, ZTPCreated},
            {kStart}, {kLSDBCreate}, {kZTPCreate}, S::StartSent, ""},
        Row{"StartHeldWhileOneConfirmationMissing", {Create, Start, LSDBCreated}, {}, {kLSDBCreate}, {kZTPCreate},
            S::CreatingStartPending, ""},
        Row{"StopCancelsHeldStart",
            {Create, Start, Stop, LSDBCreated, ZTPCreated},
            {}, {kLSDBCreate}, {kZTPCreate}, S::Created, ""},
        Row{"RepeatedStartAndStopSendOnce",
            {Create, LSDBCreated, ZTPCreated, Start, Start, Stop, Stop},
            {kStart, kStop}, {kLSDBCreate}, {kZTPCreate}, S::Created, ""},
        Row{"StartStopStartSendsTwice",
            {Create, LSDBCreated, ZTPCreated, Start, Stop, Start},
            {kStart, kStop, kStart}, {kLSDBCreate}, {kZTPCreate}, S::StartSent, ""},
        Row{"IdlesHeldWhileCreating", {Create, Idles, LSDBCreated}, {}, {kLSDBCreate}, {kZTPCreate},
            S::CreatingIdlePending, ""},
        Row{"IdlesSentAfterCreation",
            {Create, Idles, LSDBCreated, ZTPCreated},
            {kMoveToIdle}, {kLSDBCreate, kLSDBIdle}, {kZTPCreate, kZTPIdle}, S::IdlesSent, ""},
        Row{"HeldStartDroppedByIdles",
            {Create, Start, Idles, ZTPCreated, LSDBCreated},
            {kMoveToIdle}, {kLSDBCreate, kLSDBIdle}, {kZTPCreate, kZTPIdle}, S::IdlesSent, ""},
        Row{"IdlesFromStartSent",
            {Create, LSDBCreated, ZTPCreated, Start, Idles},
            {kStart, kMoveToIdle}, {kLSDBCreate, kLSDBIdle}, {kZTPCreate, kZTPIdle}, S::IdlesSent, ""},
        Row{"RepeatedLSDBIdleWaitsForTheOthers",
            {Create, LSDBCreated, ZTPCreated, Idles, LSDBIdle, LSDBIdle, PeerIdle},
            {kMoveToIdle}, {kLSDBCreate, kLSDBIdle}, {kZTPCreate, kZTPIdle}, S::IdlesSent, ""},
        Row{"AllIdleSendsQuits",
            {Create, LSDBCreated, ZTPCreated, Idles, LSDBIdle, LSDBIdle, PeerIdle, ZTPIdle},
            {kMoveToIdle, kQuit}, {kLSDBCreate, kLSDBIdle, kLSDBQuit}, {kZTPCreate, kZTPIdle, kZTPQuit}, S::Quit, ""},
        Row{"StopWhileCreating", {Create, Stop}, {}, {kLSDBCreate}, {kZTPCreate}, S::Creating,
            "NoTransition(PeerStopInterface, Creating)"},
        Row{"LSDBGoneAtCreate", {DropLSDB, Create}, {}, {}, {}, S::Init,
            "InternalError(PeerCreateInterface, Init, CannotSendCreate)"}),
    [](const auto& info) { return info.param.name; });

// NoTransition(event, state) means the state refused the event and nothing changed;
// InternalError(event, state, reason) means a send failed. Where the event reads None the failing
// send came after the state had moved, as in StartCannotBeSent, which still ends in StartSent;
// QuitCannotBeSent instead stays in IdlesSent. The rows also fix the send order: creates go to the
// LSDB before the ZTP, idles and quits to the peer, then the LSDB, then the ZTP, so a dropped ZTP
// still leaves the LSDB with its message.
INSTANTIATE_TEST_SUITE_P(
    Failures, PeeringFSMTable,
    testing::Values(
        Row{"CreateWithoutChannels", {CreateWithoutChannels}, {}, {}, {}, S::Init,
            "InternalError(PeerCreateInterface, Init, WrongTransitionArgumentType)"},
        Row{"ZTPGoneAtCreate", {DropZTP, Create}, {}, {kLSDBCreate}, {}, S::Init,
            "InternalError(PeerCreateInterface, Init, CannotSendCreate)"},
        Row{"StopCannotBeSent", {Create, LSDBCreated, ZTPCreated, Start, DropPeer, Stop}, {kStart}, {kLSDBCreate},
            {kZTPCreate}, S::StartSent, "InternalError(PeerStopInterface, StartSent, CannotSendStopInterfaceToNode)"},
        Row{"StartCannotBeSent", {Create, LSDBCreated, ZTPCreated, DropPeer, Start}, {}, {kLSDBCreate}, {kZTPCreate},
            S::StartSent, "InternalError(None, StartSent, CannotSendStartInterfaceToNode)"},
        Row{"HeldStartCannotBeSent", {Create, Start, LSDBCreated, DropPeer, ZTPCreated}, {}, {kLSDBCreate},
            {kZTPCreate}, S::StartSent, "InternalError(None, StartSent, CannotSendStartInterfaceToNode)"},
        Row{"PeerGoneAtIdles", {Create, LSDBCreated, ZTPCreated, DropPeer, Idles}, {}, {kLSDBCreate}, {kZTPCreate},
            S::IdlesSent, "InternalError(None, IdlesSent, CannotSendIdle)"},
        Row{"LSDBGoneAtIdles", {Create, LSDBCreated, ZTPCreated, DropLSDB, Idles}, {kMoveToIdle}, {kLSDBCreate},
            {kZTPCreate}, S::IdlesSent, "InternalError(None, IdlesSent, CannotSendIdle)"},
        Row{"ZTPGoneAtIdles", {Create, LSDBCreated, ZTPCreated, DropZTP, Idles}, {kMoveToIdle},
            {kLSDBCreate, kLSDBIdle}, {kZTPCreate}, S::IdlesSent, "InternalError(None, IdlesSent, CannotSendIdle)"},
        Row{"QuitCannotBeSent",
            {Create, LSDBCreated, ZTPCreated, Idles, DropPeer, PeerIdle, LSDBIdle, ZTPIdle},
            {kMoveToIdle}, {kLSDBCreate, kLSDBIdle}, {kZTPCreate, kZTPIdle}, S::IdlesSent,
            "InternalError(AllConfirmedIdle, IdlesSent, CannotSendQuit)"},
        Row{"LSDBGoneAtQuit",
            {Create, LSDBCreated, ZTPCreated, Idles, DropLSDB, PeerIdle, LSDBIdle, ZTPIdle},
            {kMoveToIdle, kQuit}, {kLSDBCreate, kLSDBIdle}, {kZTPCreate, kZTPIdle}, S::Quit,
            "InternalError(None, Quit, CannotSendQuit)"},
        Row{"ZTPGoneAtQuit",
            {Create, LSDBCreated, ZTPCreated, Idles, DropZTP, PeerIdle, LSDBIdle, ZTPIdle},
            {kMoveToIdle, kQuit}, {kLSDBCreate, kLSDBIdle, kLSDBQuit}, {kZTPCreate, kZTPIdle}, S::Quit,
            "InternalError(None, Quit, CannotSendQuit)"},
        Row{"SecondSendIdles", {Create, LSDBCreated, ZTPCreated, Idles, Idles}, {kMoveToIdle},
            {kLSDBCreate, kLSDBIdle}, {kZTPCreate, kZTPIdle}, S::IdlesSent, "NoTransition(SendIdles, IdlesSent)"},
        Row{"StartAfterRemoval", {Create, LSDBCreated, ZTPCreated, Idles, Start}, {kMoveToIdle},
            {kLSDBCreate, kLSDBIdle}, {kZTPCreate, kZTPIdle}, S::IdlesSent,
            "NoTransition(PeerStartInterface, IdlesSent)"},
        Row{"ConfirmationAfterCompleteCreation", {Create, LSDBCreated, ZTPCreated, LSDBCreated}, {}, {kLSDBCreate},
            {kZTPCreate}, S::Created, "NoTransition(LSDBConfirmedPeerCreate, Created)"},
        Row{"CreateTwice", {Create, Create}, {}, {kLSDBCreate}, {kZTPCreate}, S::Creating,
            "NoTransition(PeerCreateInterface, Creating)"},
        Row{"EventInQuit",
            {Create, LSDBCreated, ZTPCreated, Idles, PeerIdle, LSDBIdle, ZTPIdle, ZTPIdle},
            {kMoveToIdle, kQuit}, {kLSDBCreate, kLSDBIdle, kLSDBQuit}, {kZTPCreate, kZTPIdle, kZTPQuit}, S::Quit,
            "NoTransition(ZTPConfirmedPeerIdle, Quit)"}),
    [](const auto& info) { return info.param.name; });

// The creates carry working channel ends: what the LSDB and ZTP send on
// theirs reaches the peer's halves.
TEST(PeeringFSM, CreatesHandOverTheLinksToThePeer) {
  PeeringChannels c(UniqueSystemID::next());
  PeeringFSM fsm = c.machine(Logger::discard());
  ASSERT_TRUE(fsm.create_interface(c.create_channels()).ok());

  namespace ipc = rift_foundation::ipc;
  // Reads the raw messages, not their printable forms, to reach the channel ends carried inside
  // the creates.
  auto lsdb_msg = c.lsdb_end->receiver()->try_recv();
  auto ztp_msg = c.ztp_end->receiver()->try_recv();
  ASSERT_TRUE(lsdb_msg.ok() && ztp_msg.ok());
  // get yields null when the message holds another alternative, hence the null checks before
  // anything is dereferenced.
  auto* to_lsdb = lsdb_msg.value().get<ipc::Node2LSDB>();
  auto* to_ztp = ztp_msg.value().get<ipc::Node2ZTP>();
  ASSERT_TRUE(to_lsdb != nullptr && to_ztp != nullptr);
  auto* lsdb_create = to_lsdb->get<ipc::Node2LSDB::CreatePeer>();
  auto* ztp_create = to_ztp->get<ipc::Node2ZTP::CreatePeer>();
  ASSERT_TRUE(lsdb_create != nullptr && ztp_create != nullptr);
  EXPECT_EQ(lsdb_create->peer, c.peer);
  EXPECT_EQ(ztp_create->peer, c.peer);
  EXPECT_EQ(lsdb_create->name, "eth0");
  EXPECT_EQ(ztp_create->name, "eth0");

  // Any peer message will do: what is put on the peer's sending half must come out of the
  // receiving half the create carried, proving both are ends of one link.
  ASSERT_TRUE(c.peer_to_lsdb->tx().send(ipc::FromPeerIPCMessage{ipc::Idle2Node{}}).ok());
  EXPECT_TRUE(lsdb_create->channel.rx().try_recv().ok());
  ASSERT_TRUE(c.peer_to_ztp->tx().send(ipc::FromPeerIPCMessage{ipc::Idle2Node{}}).ok());
  EXPECT_TRUE(ztp_create->channel.rx().try_recv().ok());
}

// Events queued at the start of a pass all run even after a failure; what
// they raise waits for the next pass, which a failing pass does not start.
TEST(PeeringFSM, ProcessesEventsInPasses) {
  PeeringChannels c(UniqueSystemID::next());
  PeeringFSM fsm = c.machine(Logger::discard());

  std::vector<PeeringMachine::Queued> events;
  // The stop fails in Init; the create then succeeds and moves to Creating; the start, arriving in
  // Creating, is held.
  events.emplace_back(PeeringEvents::PeerStopInterface, std::nullopt);
  events.emplace_back(PeeringEvents::PeerCreateInterface, c.create_channels());
  events.emplace_back(PeeringEvents::PeerStartInterface, std::nullopt);
  auto r = fsm.process_events(std::move(events));
  ASSERT_FALSE(r.ok());
  // The last failure of the pass: the start ran after the create, in Creating
  // it is held, so only the stop in Init failed.
  EXPECT_EQ(r.error().to_string(), "NoTransition(PeerStopInterface, Init)");
  EXPECT_EQ(fsm.state(), PeeringStates::CreatingStartPending);
  EXPECT_EQ(c.lsdb_end->received(), Strings{kLSDBCreate});
  EXPECT_EQ(c.ztp_end->received(), Strings{kZTPCreate});
  // The create's own confirmation was raised during the failing pass.
  EXPECT_EQ(fsm.queued(), 1u);
  EXPECT_FALSE(fsm.createdstate()[ConfirmationSlot::Peer]);

  // The next call first runs the waiting event: afterwards the queue is empty and both Peer and
  // LSDB are set.
  ASSERT_TRUE(fsm.lsdb_confirmed_create().ok());
  EXPECT_EQ(fsm.queued(), 0u);
  EXPECT_TRUE(fsm.createdstate()[ConfirmationSlot::Peer]);
  EXPECT_TRUE(fsm.createdstate()[ConfirmationSlot::LSDB]);
  // Still held because the ZTP has not confirmed; its confirmation next releases the start to the
  // peer.
  EXPECT_EQ(fsm.state(), PeeringStates::CreatingStartPending);
  ASSERT_TRUE(fsm.ztp_confirmed_create().ok());
  EXPECT_EQ(fsm.state(), PeeringStates::StartSent);
  EXPECT_EQ(c.peer_end->received(), Strings{kStart});
}

TEST(PeeringFSM, PassReturnsItsLastFailure) {
  PeeringChannels c(UniqueSystemID::next());
  PeeringFSM fsm = c.machine(Logger::discard());
  std::vector<PeeringMachine::Queued> events;
  events.emplace_back(PeeringEvents::PeerStopInterface, std::nullopt);
  events.emplace_back(PeeringEvents::SendIdles, std::nullopt);
  // Both events fail in Init; the result carries the second one's error and the state is
  // unchanged.
  auto r = fsm.process_events(std::move(events));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "NoTransition(SendIdles, Init)");
  EXPECT_EQ(fsm.state(), PeeringStates::Init);
}

TEST(PeeringFSM, CreateSetsThePeerFlagInTheNextPass) {
  PeeringChannels c(UniqueSystemID::next());
  PeeringFSM fsm = c.machine(Logger::discard());
  // Preset is set from construction, so only Peer, LSDB and ZTP remain to be confirmed.
  EXPECT_TRUE(fsm.createdstate()[ConfirmationSlot::Preset]);
  EXPECT_FALSE(fsm.createdstate()[ConfirmationSlot::Peer]);
  ASSERT_TRUE(fsm.create_interface(c.create_channels()).ok());
  EXPECT_EQ(fsm.state(), PeeringStates::Creating);
  // A successful create_interface runs the next pass, which processes the create's raised Peer
  // confirmation before returning.
  EXPECT_TRUE(fsm.createdstate()[ConfirmationSlot::Peer]);
  EXPECT_FALSE(fsm.createdstate()[ConfirmationSlot::LSDB]);
  EXPECT_FALSE(fsm.createdstate()[ConfirmationSlot::ZTP]);
  // Creation leaves the idle flags untouched.
  EXPECT_FALSE(fsm.idledstate().complete());
}

TEST(PeeringFSM, IdleConfirmationsAreLogged) {
  // Captures from Debug upward so the machine's per-event debug lines are recorded.
  rift_test::LogCapture capture(rift_foundation::runtime::Level::Debug);
  PeeringChannels c(UniqueSystemID::next());
  PeeringFSM fsm = c.machine(capture.logger().child("peer", "eth0"));
  ASSERT_TRUE(fsm.create_interface(c.create_channels()).ok());
  ASSERT_TRUE(fsm.lsdb_confirmed_create().ok());
  ASSERT_TRUE(fsm.ztp_confirmed_create().ok());
  ASSERT_TRUE(fsm.send_idles().ok());
  ASSERT_TRUE(fsm.lsdb_confirmed_idle().ok());
  // The child logger appends ", peer: eth0"; the event name and the peer id's debug form sit
  // before it.
  const std::string expected = "DEBG processing event: LSDBConfirmedPeerIdle on " + c.peer.debug() + ", peer: eth0";
  int seen = 0;
  // Counts exact matches, so the line must appear once: neither missing nor repeated.
  for (const auto& line : capture.bodies()) seen += line == expected;
  EXPECT_EQ(seen, 1);
}

TEST(PeeringFSM, PeerEndsAreTheNodesOwn) {
  // The second argument sets the interface name, which name() must echo.
  PeeringChannels c(UniqueSystemID::next(), "eth7");
  PeeringFSM fsm = c.machine(Logger::discard());
  EXPECT_EQ(fsm.name(), "eth7");
  EXPECT_EQ(fsm.peerid(), c.peer);
  // The node's link to the peer must be the very object the channels hold.
  EXPECT_EQ(fsm.peer_channels(), c.node2peer);
  // A message sent through peer_sender must arrive at the peer's far end.
  ASSERT_TRUE(fsm.peer_sender().send(rift_foundation::ipc::FromNodeIPCMessage{rift_foundation::ipc::Quit{}}).ok());
  EXPECT_EQ(c.peer_end->received(), Strings{kQuit});
}

using ConfirmationFlagsDeathTest = testing::Test;

TEST_F(ConfirmationFlagsDeathTest, IndexBeyondLSDBIsFatal) {
  // The threadsafe style runs the death statement in a freshly started process, as is needed when
  // other threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  CreatedState created;
  IdledState idled;
  // 4 is outside the named slots; each flag type must abort with its own message.
  EXPECT_DEATH((void)created[static_cast<ConfirmationSlot>(4)], "CreatedState: index out of bound");
  EXPECT_DEATH((void)idled[static_cast<ConfirmationSlot>(4)], "IdledState: index out of bound");
}

TEST(ConfirmationFlags, CompleteOnlyWithAllFour) {
  IdledState flags;
  // Preset starts true, so after Peer and ZTP the set is still one short and LSDB completes it.
  EXPECT_TRUE(flags[ConfirmationSlot::Preset]);
  for (auto slot : {ConfirmationSlot::Peer, ConfirmationSlot::ZTP}) {
    flags[slot] = true;
    EXPECT_FALSE(flags.complete());
  }
  flags[ConfirmationSlot::LSDB] = true;
  EXPECT_TRUE(flags.complete());
}

}  // namespace

}  // namespace nodepeering_test

// The link operations and confirmations of the node's peer table, with a
// real node context, real configuration task contexts on a real poll, and
// the test holding the far end of every channel.
#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "rift_node/peer_table.hpp"
#include "rift_node/runhelpers.hpp"
#include "support/log_capture.hpp"
#include "support/peering_channels.hpp"

// This file's own names, apart from those of the test files it may share a
// unity batch with.
namespace peer_table_test {

namespace {

using rift_extended_structures::uniqueid::UniqueSystemID;
using rift_foundation::interface::Interface;
using rift_foundation::ipc::Configure;
using rift_foundation::ipc::FromNodeIPCMessage;
using rift_foundation::ipc::FromPeerIPCMessage;
using rift_foundation::models::services::LinkCreationParameters;
using rift_foundation::routes::AsyncObjectRef;
using rift_foundation::runtime::Level;
using rift_foundation::runtime::Logger;
using rift_foundation::runtime::Poll;
using rift_foundation::runtime::Receiver;
using rift_foundation::runtime::Sender;
using rift_node::CreateConfirmation;
using rift_node::IdleConfirmation;
using rift_node::nodepeering::PeeringFSM;
using rift_node::nodepeering::PeeringStates;
using rift_node::runhelpers::LinkAction;
using rift_node::thrift_config::ThriftConfigTaskContext;
using rift_node::thrift_config::ThriftConfigTaskID;
using rift_node_test::FarEnd;
using rift_node_test::PeeringChannels;
using Strings = std::vector<std::string>;

// The local link id given to the interface and passed to link_operation; answers show it as
// Linkid(7).
constexpr int32_t kLink = 7;

// How far a peer's machine has come when the test starts.
enum class Setup { NoPeer, NotInTable, Creating, Created, StartSent, IdlesSent };

// The configuration task that asked for an operation, as the test leaves it.
enum class Requester { Waiting, None, Gone, AnswerDropped };

// The node's side of the peer table, with what a node keeps per peer.
struct NodeSide {
  // Each NodeSide owns one poll, which the task contexts it creates register on.
  NodeSide() : poll(Poll::create().value()) {}

  // The peer of interface "eth0" with link id kLink, its machine driven up
  // to `setup` and entered like the node enters it.
  void add_peer(Setup setup) {
    // NoPeer leaves no interface, so link_operation finds no peer for kLink and peer() must not be
    // called.
    if (setup == Setup::NoPeer) return;
    auto made = Interface::create(LinkCreationParameters{.interface_name = "eth0", .local_link_id = kLink});
    ASSERT_TRUE(made.ok());
    interface.emplace(AsyncObjectRef<Interface>::from(std::move(made).value()));
    auto stats = std::make_shared<rift_foundation::ties::Locked<rift_foundation::models::statistics::PeerStatistics>>(
        rift_foundation::models::statistics::PeerStatistics{});
    // Registers the interface with the node context, where link_operation looks up kLink to find
    // the peer's id.
    ASSERT_TRUE(
        context.add_peer(*interface, stats, rift_foundation::models::encoding::NodeCapabilities::default_capabilities())
            .ok());
    // The channels take the interface id as peer id, so the machine, the context and the table all
    // name the same peer.
    channels = std::make_unique<PeeringChannels>(interface->id());
    // NotInTable stops here: the context knows the peer but the table, thread channels and poll do
    // not.
    if (setup == Setup::NotInTable) return;

    PeeringFSM fsm = channels->machine(log);
    ASSERT_TRUE(fsm.create_interface(channels->create_channels()).ok());
    // Every setup past Creating needs both creation confirmations; StartSent and IdlesSent then
    // make one more request from Created.
    if (setup != Setup::Creating) {
      ASSERT_TRUE(fsm.lsdb_confirmed_create().ok());
      ASSERT_TRUE(fsm.ztp_confirmed_create().ok());
    }
    if (setup == Setup::StartSent) {
      ASSERT_TRUE(fsm.start_interface().ok());
    }
    if (setup == Setup::IdlesSent) {
      ASSERT_TRUE(fsm.send_idles().ok());
    }
    // The node's receiving end from the peer is watched edge-triggered under the peer's token;
    // removing the peer must take it off the poll, which peer_on_poll checks.
    ASSERT_TRUE(poll.register_(fsm.peer_channels()->rx(), peer().into_token(),
                               rift_foundation::runtime::Interest::read(),
                               rift_foundation::runtime::PollOpt::edge_triggered())
                    .ok());
    // Entered under the same token as on the poll; the machine is moved into the table last, after
    // its channels and sender have been read from it.
    threadchannels.emplace(peer().into_token(), fsm.peer_sender());
    peers.emplace(peer(), std::move(fsm));
  }

  // Valid only once add_peer has made the interface.
  UniqueSystemID peer() const { return interface->id(); }

  // A configuration task waiting for its answer.
  ThriftConfigTaskID add_task() {
    // The task gets the answer sender and the request receiver; the test keeps the opposite ends.
    auto [answers_tx, answers_rx] = rift_node_test::make_channel<FromNodeIPCMessage>();
    auto [requests_tx, requests_rx] = rift_node_test::make_channel<Configure>();
    const ThriftConfigTaskID id = ThriftConfigTaskID::next();
    auto task = ThriftConfigTaskContext::create(std::move(answers_tx), std::move(requests_rx), poll,
                                                Logger::discard(), id.token());
    EXPECT_TRUE(task.ok());
    tasks.emplace(id, std::move(task).value());
    // The answers far end records what the task is sent, showing the peer's id as "P" when there
    // is an interface.
    answers.emplace(std::move(answers_rx), interface ? interface->id() : UniqueSystemID(0));
    // Held so the task's request channel keeps a live sender.
    requests.emplace(std::move(requests_tx));
    return id;
  }

  // Log lines of one level ("ERRO ", "DEBG "), with the peer's id shown as "P".
  Strings lines(std::string_view level) const {
    Strings out;
    for (const auto& line : capture.bodies()) {
      // rfind from position 0 tests for a prefix only.
      if (line.rfind(level, 0) != 0) continue;
      // Log lines print the raw id in decimal; replacing it keeps the expected lines independent
      // of the id drawn.
      out.push_back(interface ? rift_node_test::replace_all(line, std::to_string(interface->id().raw()), "P") : line);
    }
    return out;
  }
  Strings errors() const { return lines("ERRO "); }

  // True when the peer's channel to the node wakes the poll.
  bool peer_on_poll() {
    // Each call puts a fresh message on the peer's channel, because an edge-triggered registration
    // reports only new data; the zero timeout makes the poll return at once.
    EXPECT_TRUE(channels->to_node_from_peer->send(FromPeerIPCMessage{rift_foundation::ipc::Idle2Node{}}).ok());
    rift_foundation::runtime::Events events(8);
    EXPECT_TRUE(poll.poll(events, std::chrono::milliseconds(0)).ok());
    for (const auto& e : events) {
      if (e.token == peer().into_token()) return true;
    }
    return false;
  }

  rift_test::LogCapture capture{Level::Debug};
  Logger log = capture.logger();
  // The child's fields appear in lines as ", extensive: messaging", as kNotFound expects.
  Logger messaging = log.child("extensive", "messaging");
  Poll poll;
  rift_node::thrift_context::NodeThriftContext context;
  rift_node::ThriftConfigThreadChannels tasks;
  rift_node::PeerTable peers;
  rift_node::ThreadChannels threadchannels;
  // Machines of peers removed after quitting, held until the test collects them.
  rift_node::PeersGarbage garbage;
  std::optional<AsyncObjectRef<Interface>> interface;
  // Null for NoPeer; tests check it before reading its far ends.
  std::unique_ptr<PeeringChannels> channels;
  // Set by add_task.
  std::optional<FarEnd> answers;
  std::optional<Sender<Configure>> requests;
};

// One link operation case: the setup, the action, how the requester is left, then the expected
// answer, error lines and peer messages.
struct LinkRow {
  std::string name;
  Setup setup;
  LinkAction action;
  Requester requester;
  // The answer's printable form with the peer's id shown as "P"; empty: none.
  std::string answer;
  Strings errors;
  // What the peer thread received.
  Strings peer;
};

void PrintTo(const LinkRow& row, std::ostream* os) { *os << row.name; }

class LinkOperationTable : public testing::TestWithParam<LinkRow> {};

TEST_P(LinkOperationTable, AnswersTheRequester) {
  const LinkRow& row = GetParam();
  NodeSide node;
  node.add_peer(row.setup);
  const ThriftConfigTaskID waiting = node.add_task();
  // None passes no requester; Gone passes the id of a task already erased; AnswerDropped drops the
  // answer receiver so sending the answer fails.
  std::optional<ThriftConfigTaskID> requester = waiting;
  if (row.requester == Requester::None) requester.reset();
  if (row.requester == Requester::Gone) node.tasks.erase(waiting);
  if (row.requester == Requester::AnswerDropped) node.answers->drop();

  // Yields the peer's id whenever the context maps kLink to a peer, even when the action fails or
  // no answer goes out.
  auto id = rift_node::runhelpers::link_operation(node.context, node.tasks, node.peers, node.log, row.action, kLink,
                                                  requester, rift_node::runhelpers::link_action_names());

  if (row.setup == Setup::NoPeer) {
    EXPECT_FALSE(id.has_value());
  } else {
    EXPECT_EQ(id, node.peer());
  }
  // At most one answer may be sent.
  EXPECT_EQ(node.answers->received(), row.answer.empty() ? Strings{} : Strings{row.answer});
  // The answered (or vanished) task is forgotten; one that got no request
  // keeps waiting.
  EXPECT_EQ(node.tasks.count(waiting), row.requester == Requester::None ? 1u : 0u);
  EXPECT_EQ(node.errors(), row.errors);
  // NoPeer made no channels, so there is no peer far end to check.
  if (node.channels) {
    EXPECT_EQ(node.channels->peer_end->received(), row.peer);
  }
}

const std::string kStartAnswer = "Node2ThriftConfigurationServer(LinkStartResult(Linkid(7)))";
const std::string kStopFailed = "Node2ThriftConfigurationServer(LinkStopResult(Error(INTERNALERROR)))";

// A link id the context lacks logs "local id 7"; a peer the table lacks logs its global token; a
// machine refusal is logged with the action's name and answered as INTERNALERROR. A destroy sends
// a started peer its stop, so in Creating it fails with the stop's NoTransition. With no
// requester, or one already gone, the action still runs and nothing is answered; only a failed
// send of the answer logs an error.
INSTANTIATE_TEST_SUITE_P(
    LinkOperations, LinkOperationTable,
    testing::Values(
        LinkRow{"UnknownLinkId", Setup::NoPeer, LinkAction::STOP, Requester::Waiting, kStopFailed,
                {"ERRO peer with local id 7 not found"}, {}},
        LinkRow{"PeerNotInTable", Setup::NotInTable, LinkAction::START, Requester::Waiting,
                "Node2ThriftConfigurationServer(LinkStartResult(Error(INTERNALERROR)))",
                {"ERRO peer with global token Some(UniqueSystemID(P)) not found"}, {}},
        LinkRow{"StopWhileCreating", Setup::Creating, LinkAction::STOP, Requester::Waiting, kStopFailed,
                {"ERRO peer STOP problem NoTransition(PeerStopInterface, Creating)"}, {}},
        LinkRow{"StartCreated", Setup::Created, LinkAction::START, Requester::Waiting, kStartAnswer, {},
                {"Node2Peering(StartInterface)"}},
        LinkRow{"StopStarted", Setup::StartSent, LinkAction::STOP, Requester::Waiting,
                "Node2ThriftConfigurationServer(LinkStopResult(Linkid(7)))", {},
                {"Node2Peering(StartInterface)", "Node2Peering(StopInterface)"}},
        LinkRow{"DestroyStarted", Setup::StartSent, LinkAction::DESTROY, Requester::Waiting,
                "Node2ThriftConfigurationServer(LinkDestroyResult(Linkid(7)))", {},
                {"Node2Peering(StartInterface)", "Node2Peering(StopInterface)"}},
        LinkRow{"DestroyWhileCreating", Setup::Creating, LinkAction::DESTROY, Requester::Waiting,
                "Node2ThriftConfigurationServer(LinkDestroyResult(Error(INTERNALERROR)))",
                {"ERRO peer DESTROY problem NoTransition(PeerStopInterface, Creating)"}, {}},
        LinkRow{"StartAfterRemoval", Setup::IdlesSent, LinkAction::START, Requester::Waiting,
                "Node2ThriftConfigurationServer(LinkStartResult(Error(INTERNALERROR)))",
                {"ERRO peer START problem NoTransition(PeerStartInterface, IdlesSent)"}, {"MoveToIdle"}},
        LinkRow{"NoRequester", Setup::Created, LinkAction::START, Requester::None, "", {},
                {"Node2Peering(StartInterface)"}},
        LinkRow{"NoRequesterUnknownLink", Setup::NoPeer, LinkAction::DESTROY, Requester::None, "",
                {"ERRO peer with local id 7 not found"}, {}},
        LinkRow{"RequesterGone", Setup::Created, LinkAction::START, Requester::Gone, "", {},
                {"Node2Peering(StartInterface)"}},
        LinkRow{"AnswerCannotBeSent", Setup::Created, LinkAction::START, Requester::AnswerDropped, "",
                {"ERRO cannot send link START status to thrift config task"}, {"Node2Peering(StartInterface)"}}),
    [](const auto& info) { return info.param.name; });

// A destroy is answered before the peer is told to go idle: the caller
// removes the peer only after the answer is out.
TEST(LinkOperation, DestroyAnswersBeforeTheIdles) {
  NodeSide node;
  node.add_peer(Setup::Created);
  const ThriftConfigTaskID task = node.add_task();
  // A destroy of a Created peer sends it nothing, since it was never started; only the answer goes
  // out.
  auto id = rift_node::runhelpers::link_operation(node.context, node.tasks, node.peers, node.log, LinkAction::DESTROY,
                                                  kLink, task, rift_node::runhelpers::link_action_names());
  ASSERT_EQ(id, node.peer());
  EXPECT_EQ(node.answers->received(), Strings{"Node2ThriftConfigurationServer(LinkDestroyResult(Linkid(7)))"});
  EXPECT_EQ(node.channels->peer_end->received(), Strings{});
  // MoveToIdle comes from the caller's send_idles, not from link_operation.
  ASSERT_TRUE(node.peers.at(*id).send_idles().ok());
  EXPECT_EQ(node.channels->peer_end->received(), Strings{"MoveToIdle"});
}

TEST(ActionNames, UnknownActionHasAName) {
  auto names = rift_node::runhelpers::link_action_names();
  EXPECT_EQ(rift_node::runhelpers::action_name(names, LinkAction::DESTROY), "DESTROY");
  // MAX has an entry of its own in the name table.
  EXPECT_EQ(rift_node::runhelpers::action_name(names, LinkAction::MAX), "MAX");
  names.erase(LinkAction::STOP);
  // A missing entry falls back to "unknown".
  EXPECT_EQ(rift_node::runhelpers::action_name(names, LinkAction::STOP), "unknown");
}

// ---- confirmations -----------------------------------------------------------

enum class Confirm { LSDBCreated, ZTPCreated, ZTPIdle, LSDBIdle, PeerIdle };

// One sequence of confirmations for a peer and what the node must look like afterwards.
struct ConfirmRow {
  std::string name;
  Setup setup;
  std::vector<Confirm> confirms;
  // The result of the last confirmation (ComponentError's debug form); every
  // earlier one must succeed.
  std::string result;
  // The peer is still in the table, threadchannels and the poll.
  bool live;
  Strings errors;
  // What the peer thread, the LSDB and ZTP received after the creates.
  Strings peer;
  Strings lsdb;
};

void PrintTo(const ConfirmRow& row, std::ostream* os) { *os << row.name; }

class ConfirmationTable : public testing::TestWithParam<ConfirmRow> {};

// Maps a confirmation to the node's call; idle confirmations also take the poll, thread channels
// and garbage, because the last one removes the peer from the table, thread channels and poll and
// hands its machine to garbage.
std::string confirm(NodeSide& node, Confirm c, UniqueSystemID peer) {
  rift_node::NodeResult r;
  switch (c) {
    case Confirm::LSDBCreated:
      r = rift_node::confirm_peer_created(node.peers, node.messaging, CreateConfirmation::LSDB, peer);
      break;
    case Confirm::ZTPCreated:
      r = rift_node::confirm_peer_created(node.peers, node.messaging, CreateConfirmation::ZTP, peer);
      break;
    case Confirm::ZTPIdle:
    case Confirm::LSDBIdle:
    case Confirm::PeerIdle: {
      const IdleConfirmation from = c == Confirm::ZTPIdle    ? IdleConfirmation::ZTP
                                    : c == Confirm::LSDBIdle ? IdleConfirmation::LSDB
                                                             : IdleConfirmation::Peer;
      r = rift_node::confirm_peer_idle(node.peers, node.messaging, from, peer, node.poll, node.threadchannels,
                                       node.garbage);
      break;
    }
  }
  // The debug form wraps the machine's error with the interface name, e.g. FSMError("eth0",
  // "NoTransition(...)").
  return r.ok() ? std::string() : r.error().debug();
}

TEST_P(ConfirmationTable, MovesThePeerThroughItsLife) {
  const ConfirmRow& row = GetParam();
  NodeSide node;
  node.add_peer(row.setup);
  // Every setup here creates the interface, so peer() is valid.
  const UniqueSystemID peer = node.peer();
  std::string result;
  for (std::size_t i = 0; i < row.confirms.size(); ++i) {
    result = confirm(node, row.confirms[i], peer);
    if (i + 1 < row.confirms.size()) {
      ASSERT_EQ(result, "") << "confirmation " << i;
    }
  }
  EXPECT_EQ(result, row.result);
  EXPECT_EQ(node.peers.count(peer), row.live ? 1u : 0u);
  EXPECT_EQ(node.threadchannels.count(peer.into_token()), row.live ? 1u : 0u);
  // A live peer must still wake the poll; a removed one must not.
  EXPECT_EQ(node.peer_on_poll(), row.live);
  // NotInTable has no machine, so no quit record or collection line can exist.
  if (row.setup != Setup::NotInTable) {
    ASSERT_EQ(node.garbage.size(), row.live ? 0u : 1u);
    const Strings debug = node.lines("DEBG ");
    const bool collected =
        std::find(debug.begin(), debug.end(),
                  "DEBG peer Token(P) sent quit and scheduled for garbage collection, extensive: messaging") !=
        debug.end();
    EXPECT_EQ(collected, !row.live);
    if (!row.live) {
      EXPECT_TRUE(node.garbage.front().is_quit());
      EXPECT_EQ(node.garbage.front().peerid(), peer);
      // Collecting the record lets go of the node's end of the peer's link.
      node.garbage.clear();
      EXPECT_EQ(node.channels->node2peer.use_count(), 1);
    }
  }
  EXPECT_EQ(node.errors(), row.errors);
  EXPECT_EQ(node.channels->peer_end->received(), row.peer);
  Strings lsdb = node.channels->lsdb_end->received();
  // The first LSDB message is the create sent during setup; rows list only what follows it.
  if (row.setup != Setup::NotInTable) lsdb.erase(lsdb.begin());  // the create
  EXPECT_EQ(lsdb, row.lsdb);
}

const std::string kIdle = "Node2LSDB(MovePeerToIdle(P))";
const std::string kQuitPeer = "Node2LSDB(QuitPeer(P))";
const std::string kNotFound = "ERRO peer with token Token(P) not found, extensive: messaging";

// Creation completes with the confirmations in either order; a confirmation the state refuses
// comes back as FSMError with the interface name. A confirmation for a peer not in the table
// succeeds but logs kNotFound, as does a ZTP idle arriving after removal. Here the idle
// confirmations arrive ZTP, peer, LSDB; the third sends Quit to the peer and QuitPeer to the LSDB
// and removes the peer.
INSTANTIATE_TEST_SUITE_P(
    Confirmations, ConfirmationTable,
    testing::Values(
        ConfirmRow{"CreatedByBoth", Setup::Creating, {Confirm::ZTPCreated, Confirm::LSDBCreated}, "", true, {}, {}, {}},
        ConfirmRow{"CreationConfirmedTwice", Setup::Created, {Confirm::LSDBCreated},
                   "FSMError(\"eth0\", \"NoTransition(LSDBConfirmedPeerCreate, Created)\")", true, {}, {}, {}},
        ConfirmRow{"IdleBeforeRemoval", Setup::Created, {Confirm::PeerIdle},
                   "FSMError(\"eth0\", \"NoTransition(PeerConfirmedIdle, Created)\")", true, {}, {}, {}},
        ConfirmRow{"UnknownPeerCreated", Setup::NotInTable, {Confirm::ZTPCreated}, "", false, {kNotFound}, {}, {}},
        ConfirmRow{"TwoOfThreeIdle", Setup::IdlesSent, {Confirm::ZTPIdle, Confirm::PeerIdle}, "", true, {},
                   {"MoveToIdle"}, {kIdle}},
        ConfirmRow{"IdleInOrderZTPPeerLSDB", Setup::IdlesSent, {Confirm::ZTPIdle, Confirm::PeerIdle, Confirm::LSDBIdle},
                   "", false, {}, {"MoveToIdle", "Quit"}, {kIdle, kQuitPeer}},
        ConfirmRow{"LateIdleFromZTP",
                   Setup::IdlesSent,
                   {Confirm::ZTPIdle, Confirm::PeerIdle, Confirm::LSDBIdle, Confirm::ZTPIdle},
                   "",
                   false,
                   {kNotFound},
                   {"MoveToIdle", "Quit"},
                   {kIdle, kQuitPeer}}),
    [](const auto& info) { return info.param.name; });

// A quitting peer whose Quit cannot be sent stays in the table: the node
// stops with the machine's error.
TEST(ConfirmPeerIdle, FailingQuitKeepsThePeer) {
  NodeSide node;
  node.add_peer(Setup::IdlesSent);
  // Dropped after MoveToIdle went out during setup, so only the Quit send can fail.
  node.channels->peer_end->drop();
  const UniqueSystemID peer = node.peer();
  // The first two idle confirmations send nothing, so they still succeed.
  EXPECT_EQ(confirm(node, Confirm::ZTPIdle, peer), "");
  EXPECT_EQ(confirm(node, Confirm::LSDBIdle, peer), "");
  EXPECT_EQ(confirm(node, Confirm::PeerIdle, peer),
            "FSMError(\"eth0\", \"InternalError(AllConfirmedIdle, IdlesSent, CannotSendQuit)\")");
  EXPECT_EQ(node.peers.count(peer), 1u);
  // The failed quit leaves the thread channel and the empty garbage exactly as they were.
  EXPECT_EQ(node.threadchannels.count(peer.into_token()), 1u);
  EXPECT_TRUE(node.garbage.empty());
}

}  // namespace

}  // namespace peer_table_test

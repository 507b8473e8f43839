#include <gtest/gtest.h>

#include "rift_lsdb/lsdbpeering.hpp"
#include "support/lsdb_harness.hpp"

namespace {

namespace ipc = rift_foundation::ipc;
namespace ties = rift_foundation::ties;
namespace enc = rift_foundation::models::encoding;
using namespace rift_lsdb::lsdbpeering;
using rift_extended_structures::uniqueid::UniqueSystemID;
using rift_foundation::routes::AsyncObjectRef;
using rift_test::drain;
using rift_test::make_link;

// One machine with the harness's ends of its links.
struct Machine {
  rift_test::LogCapture logs;
  UniqueSystemID id = UniqueSystemID::next();
  ipc::LinkPair<ipc::FromLSDBIPCMessage, ipc::FromNodeIPCMessage> node =
      make_link<ipc::FromLSDBIPCMessage, ipc::FromNodeIPCMessage>("LSDB", "NODE");
  ipc::LinkPair<ipc::FromLSDBIPCMessage, ipc::FromPeerIPCMessage> peer =
      make_link<ipc::FromLSDBIPCMessage, ipc::FromPeerIPCMessage>("LSDB", "if1");
  AsyncObjectRef<Neighbor> neighbor = AsyncObjectRef<Neighbor>::create(make_neighbor(7, 2, 11, 22));
  std::optional<LSDBPeering> m;

  static Neighbor make_neighbor(uint64_t systemid, std::optional<uint16_t> level, std::optional<uint32_t> remote,
                                uint32_t local) {
    Neighbor n{.id = UniqueSystemID::next(), .flood_address = {}};
    n.systemid = systemid;
    n.level = level;
    n.cost = 3;
    n.bandwidth = 40;
    n.remote_linkid = remote;
    n.local_linkid = local;
    return n;
  }

  Machine() { m.emplace(logs.logger(), id, std::move(peer.first), node.first.tx(), "if1"); }
  std::vector<ipc::FromLSDBIPCMessage> to_node() { return drain(node.second.rx()); }
};

enum class Raise { PeerUp, PeerNeighborChange, PeerDown, Idle, Quit };

Result<void, PeeringFSMError> raise(Machine& x, Raise r) {
  switch (r) {
    case Raise::PeerUp: return x.m->peer_up(x.neighbor.downgrade(), std::nullopt);
    case Raise::PeerNeighborChange: return x.m->peer_neighbor_change(x.neighbor.downgrade());
    case Raise::PeerDown: return x.m->peer_down();
    case Raise::Idle: return x.m->idle();
    case Raise::Quit: return x.m->quit();
  }
  return x.m->quit();
}

std::vector<Raise> path_to(PeeringStates s) {
  switch (s) {
    case PeeringStates::PeerIsUp: return {Raise::PeerUp};
    case PeeringStates::PeerIsDown: return {Raise::PeerUp, Raise::PeerDown};
    case PeeringStates::Idled: return {Raise::Idle};
    case PeeringStates::Quit: return {Raise::Idle, Raise::Quit};
    default: return {};
  }
}

struct TransitionCase {
  PeeringStates from;
  Raise event;
  std::optional<PeeringStates> to;  // none: no transition
  const char* error;
};

TEST(LSDBPeeringMachine, EveryTransitionAndEveryMissingPair) {
  using S = PeeringStates;
  const TransitionCase cases[] = {
      {S::Started, Raise::PeerUp, S::PeerIsUp, ""},
      {S::Started, Raise::PeerNeighborChange, S::Started, ""},
      {S::Started, Raise::PeerDown, S::PeerIsDown, ""},
      {S::Started, Raise::Idle, S::Idled, ""},
      {S::Started, Raise::Quit, std::nullopt, "NoTransition(Quit, Started)"},
      {S::PeerIsUp, Raise::PeerUp, std::nullopt, "NoTransition(PeerUp, PeerIsUp)"},
      {S::PeerIsUp, Raise::PeerNeighborChange, S::PeerIsUp, ""},
      {S::PeerIsUp, Raise::PeerDown, S::PeerIsDown, ""},
      {S::PeerIsUp, Raise::Idle, S::Idled, ""},
      {S::PeerIsUp, Raise::Quit, std::nullopt, "NoTransition(Quit, PeerIsUp)"},
      {S::PeerIsDown, Raise::PeerUp, S::PeerIsUp, ""},
      {S::PeerIsDown, Raise::PeerNeighborChange, S::PeerIsDown, ""},
      {S::PeerIsDown, Raise::PeerDown, S::PeerIsDown, ""},
      {S::PeerIsDown, Raise::Idle, S::Idled, ""},
      {S::PeerIsDown, Raise::Quit, std::nullopt, "NoTransition(Quit, PeerIsDown)"},
      {S::Idled, Raise::PeerUp, std::nullopt, "NoTransition(PeerUp, Idled)"},
      {S::Idled, Raise::PeerNeighborChange, std::nullopt, "NoTransition(PeerNeighborChange, Idled)"},
      {S::Idled, Raise::PeerDown, std::nullopt, "NoTransition(PeerDown, Idled)"},
      {S::Idled, Raise::Idle, std::nullopt, "NoTransition(Idle, Idled)"},
      {S::Idled, Raise::Quit, S::Quit, ""},
      {S::Quit, Raise::PeerUp, std::nullopt, "NoTransition(PeerUp, Quit)"},
      {S::Quit, Raise::PeerNeighborChange, std::nullopt, "NoTransition(PeerNeighborChange, Quit)"},
      {S::Quit, Raise::PeerDown, std::nullopt, "NoTransition(PeerDown, Quit)"},
      {S::Quit, Raise::Idle, std::nullopt, "NoTransition(Idle, Quit)"},
      {S::Quit, Raise::Quit, std::nullopt, "NoTransition(Quit, Quit)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.from, static_cast<int>(c.event)));
    Machine x;
    for (auto r : path_to(c.from)) ASSERT_TRUE(raise(x, r).ok());
    ASSERT_EQ(x.m->state(), c.from);
    auto r = raise(x, c.event);
    if (c.to) {
      EXPECT_TRUE(r.ok());
      EXPECT_EQ(x.m->state(), *c.to);
      EXPECT_EQ(x.m->is_up(), *c.to == S::PeerIsUp);
      // Neighbour data only while up.
      EXPECT_EQ(x.m->remote_weakref().has_value(), *c.to == S::PeerIsUp);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().to_string(), c.error);
      EXPECT_EQ(x.m->state(), c.from);
    }
  }
}

TEST(LSDBPeeringMachine, TellsTheNodeOfCreationAndIdleOnly) {
  Machine x;
  auto created = x.to_node();
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].get<ipc::LSDB2Node>()->get<ipc::PeerCreated2Node>()->peer, x.id);
  ASSERT_TRUE(x.m->peer_up(x.neighbor.downgrade(), std::nullopt).ok());
  ASSERT_TRUE(x.m->idle().ok());
  auto idled = x.to_node();
  ASSERT_EQ(idled.size(), 1u);
  EXPECT_EQ(idled[0].get<ipc::LSDB2Node>()->get<ipc::PeerIdle2Node>()->peer, x.id);
  ASSERT_TRUE(x.m->quit().ok());
  EXPECT_TRUE(x.to_node().empty());
}

TEST(LSDBPeeringMachine, IdleConfirmationThatCannotBeSentLeavesTheMachineIdled) {
  Machine x;
  x.to_node();
  {
    auto gone = std::move(x.node.second.rx());
  }
  auto r = x.m->idle();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "InternalError(Idle, Idled, CannotSendIdleToNode)");
  EXPECT_EQ(x.m->state(), PeeringStates::Idled);
}

TEST(LSDBPeeringMachine, KeepsFilterNeighbourAndLevelWhileUp) {
  Machine x;
  const ties::TIEFilter filter({ties::TIEFilterEntry{enc::TIETypeType::NODETIETYPE, ties::CompassDirection::South}});
  ASSERT_TRUE(x.m->peer_up(x.neighbor.downgrade(), filter).ok());
  ASSERT_TRUE(x.m->tie_filter().has_value());
  EXPECT_EQ(x.m->tie_filter()->entries(), filter.entries());
  EXPECT_EQ(x.m->last_level(), std::optional<uint16_t>(2));

  // A neighbour change copies the new level (none too) and keeps the filter.
  auto changed = AsyncObjectRef<Neighbor>::create(Machine::make_neighbor(7, std::nullopt, 11, 22));
  ASSERT_TRUE(x.m->peer_neighbor_change(changed.downgrade()).ok());
  EXPECT_EQ(x.m->last_level(), std::nullopt);
  EXPECT_EQ(x.m->remote_weakref()->id(), changed.id());
  EXPECT_TRUE(x.m->tie_filter().has_value());

  // Down clears everything; an up without filter leaves none.
  ASSERT_TRUE(x.m->peer_down().ok());
  EXPECT_FALSE(x.m->tie_filter().has_value());
  ASSERT_TRUE(x.m->peer_up(x.neighbor.downgrade(), std::nullopt).ok());
  EXPECT_FALSE(x.m->tie_filter().has_value());
}

TEST(LSDBPeeringMachine, SpuriousDownInStartedIsLogged) {
  Machine x;
  ASSERT_TRUE(x.m->peer_down().ok());
  EXPECT_EQ(x.m->state(), PeeringStates::PeerIsDown);
  int lines = 0;
  for (const auto& line : x.logs.bodies()) {
    if (line.find("ERRO spurious transition: Started->PeerDown, under investigation") == 0) ++lines;
  }
  EXPECT_EQ(lines, 1);
}

TEST(LSDBPeeringMachine, NeighbourRecordThatIsGone) {
  Machine x;
  auto gone = AsyncObjectRef<Neighbor>::create(Machine::make_neighbor(9, 1, 1, 2)).downgrade();
  ASSERT_TRUE(x.m->peer_up(gone, std::nullopt).ok());
  EXPECT_TRUE(x.m->is_up());
  EXPECT_TRUE(x.m->remote_weakref().has_value());
  EXPECT_EQ(x.m->last_level(), std::nullopt);
  EXPECT_EQ(neighbor_tie_element(gone, {}), std::nullopt);
  EXPECT_EQ(neighbor_link_ids(gone), std::nullopt);
}

TEST(LSDBPeeringMachine, NeighbourReaders) {
  auto with_link = AsyncObjectRef<Neighbor>::create(Machine::make_neighbor(7, 2, 11, 22));
  auto without_link = AsyncObjectRef<Neighbor>::create(Machine::make_neighbor(8, 2, std::nullopt, 22));
  using Read = std::optional<std::optional<NeighborLinkIDs>>;
  EXPECT_EQ(neighbor_link_ids(with_link.downgrade()), Read(std::in_place, NeighborLinkIDs{7, 11, 22}));
  EXPECT_EQ(neighbor_link_ids(without_link.downgrade()), Read(std::in_place));

  std::map<uint64_t, rift_foundation::FlatSet<enc::LinkIDPair>> ids{{7, {{11, 22}}}};
  auto element = neighbor_tie_element(with_link.downgrade(), ids);
  ASSERT_TRUE(element.has_value());
  EXPECT_EQ(element->first, 7u);
  ASSERT_TRUE(element->second.has_value());
  EXPECT_EQ(element->second->level, 2);
  EXPECT_EQ(element->second->cost, std::optional<int32_t>(3));
  EXPECT_EQ(element->second->bandwidth, std::optional<int32_t>(40));
  EXPECT_EQ(element->second->link_ids, std::optional(rift_foundation::FlatSet<enc::LinkIDPair>{{11, 22}}));
  EXPECT_FALSE(neighbor_tie_element(without_link.downgrade(), ids)->second->link_ids.has_value());
  auto no_level = Machine::make_neighbor(6, 2, 11, 22);
  no_level.level = std::nullopt;
  auto undefined = neighbor_tie_element(AsyncObjectRef<Neighbor>::create(no_level).downgrade(), ids);
  ASSERT_TRUE(undefined.has_value());
  EXPECT_EQ(undefined->first, 6u);
  EXPECT_FALSE(undefined->second.has_value());
}

TEST(LSDBPeeringMachine, IdledMachineLeavesItsChannelUnread) {
  Machine x;
  auto poll = std::move(rift_foundation::runtime::Poll::create()).value();
  ASSERT_TRUE(x.peer.second.tx().send(ipc::Peer2Client{ipc::Peer2Client::PeerDown{}}).ok());
  ASSERT_TRUE(x.m->idle().ok());
  auto read = x.m->recv(poll, x.id.into_token());
  EXPECT_FALSE(read.message.has_value());
  EXPECT_FALSE(read.error.has_value());
  EXPECT_TRUE(x.m->channels().rx().try_recv().ok());
}

}  // namespace

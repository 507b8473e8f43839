/*
 * Drives the LSDB one batch at a time through LSDBHarness and checks what it stores and whom it
 * tells. Each test starts a harness and creates peers that suggest or bump TIEs. It then runs
 * h.batch() so the LSDB reads what was sent, drains the channels of the node, the clients and the
 * persistence thread, and compares the stored keys, the notices and the log. The cases cover which
 * versions replace stored ones, how own TIEs are bumped, in what chunks and order clients are
 * synchronised, how peers and a gone client are handled, and the idle, quit, statistics and dump
 * paths.
 */
#include <gtest/gtest.h>

#include "support/lsdb_harness.hpp"

// This file's own names, apart from those of the test files it may share a
// unity batch with.
namespace lsdb_test {

namespace {

namespace ipc = rift_foundation::ipc;
namespace ties = rift_foundation::ties;
namespace enc = rift_foundation::models::encoding;
using rift_test::changed_ties;
using rift_test::drain;
using rift_test::LSDBHarness;
using rift_test::notice_sizes;
using ties::CompassDirection;
using ties::TIEFilter;
using ties::TIEFilterEntry;

constexpr auto NODE = enc::TIETypeType::NODETIETYPE;
constexpr auto PREFIX = enc::TIETypeType::PREFIXTIETYPE;
// The originator the tests treat as the harness node itself: as the bump tests show, bumps of its
// TIEs are regenerated by the LSDB rather than stored as heard.
constexpr uint64_t OWN = 1;

ties::TIEID id_of(CompassDirection dir, uint64_t originator, enc::TIETypeType type, uint32_t nr) {
  return ties::TIEID(dir, originator, type, nr);
}

// ---- acceptance ----------------------------------------------------------------

struct AcceptanceCase {
  const char* name;
  std::optional<std::pair<uint32_t, uint32_t>> stored;  // seq, lifetime
  uint32_t seq;
  uint32_t lifetime;
  // Whether the suggested version must end up stored; when false the test reads stored, so every
  // such case sets it.
  bool replaces;
};

TEST(LSDBAcceptance, NewerVersionsReplaceAndOthersCountAsCollisions) {
  // The sequence number decides first. At an equal number the lifetime wins only when it is at
  // least 2 s longer, so 501 against 500 is a collision and 502 against 500 a replacement.
  const AcceptanceCase cases[] = {
      {"new id", std::nullopt, 3, 600, true},
      {"higher sequence number", std::pair{3u, 600u}, 4, 100, true},
      {"equal number, lifetime 1 s longer", std::pair{3u, 500u}, 3, 501, false},
      {"equal number, lifetime 2 s longer", std::pair{3u, 500u}, 3, 502, true},
      {"equal number, same lifetime", std::pair{3u, 500u}, 3, 500, false},
      {"lower number, longer lifetime", std::pair{3u, 100u}, 2, 600, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LSDBHarness h;
    h.start();
    auto peer = h.create_peer("if1", 2);
    const auto id = id_of(CompassDirection::South, 7, PREFIX, 1);
    // The older version goes in its own batch and its notice is drained, so only the notice of the
    // suggestion under test is counted below.
    if (c.stored) {
      peer.suggest(h.tie(CompassDirection::South, 7, PREFIX, 1, c.stored->first, c.stored->second));
      h.batch();
      drain(h.node->rx());
    }
    peer.suggest(h.tie(CompassDirection::South, 7, PREFIX, 1, c.seq, c.lifetime));
    h.batch();

    const auto* stored = h.lsdb->find(id);
    ASSERT_NE(stored, nullptr);
    // For a case that does not replace, the stored version must be unchanged.
    const auto expected_seq = c.replaces ? c.seq : c.stored->first;
    const auto expected_life = c.replaces ? c.lifetime : c.stored->second;
    EXPECT_EQ(stored->key.seq_nr(), expected_seq);
    // The harness clock is not advanced here, so the remaining lifetime equals the lifetime the
    // version was suggested with.
    EXPECT_EQ(stored->key.remaining_lifetime(h.clock.now()), expected_life);
    // The entry peers read through its lock must carry the same version as the index key.
    EXPECT_EQ(stored->entry->with([](const ties::TIEEntry& e) { return e.seq_nr(); }), expected_seq);
    auto notified = changed_ties(drain(h.node->rx()));
    ASSERT_EQ(notified.size(), c.replaces ? 1u : 0u);
    if (c.replaces) {
      EXPECT_EQ(notified[0].key().seq_nr(), c.seq);
    }
    // Every suggestion that does not replace counts one version collision; either way the one ID
    // stays one TIE.
    EXPECT_EQ(h.lsdb->version_collisions(), c.replaces ? 0u : 1u);
    EXPECT_EQ(h.lsdb->tie_count(PREFIX, CompassDirection::South), 1u);
  }
}

TEST(LSDBAcceptance, ClientReferenceToAReplacedTIENoLongerResolves) {
  LSDBHarness h;
  h.start();
  auto peer = h.create_peer("if1", 2);
  peer.suggest(h.tie(CompassDirection::North, 7, NODE, 0, 1));
  h.batch();
  auto first = changed_ties(drain(h.node->rx()));
  ASSERT_EQ(first.size(), 1u);
  // The reference the node was given resolves while the first version is stored.
  ASSERT_NE(first[0].weakref.lock(), nullptr);

  peer.suggest(h.tie(CompassDirection::North, 7, NODE, 0, 2));
  h.batch();
  auto second = changed_ties(drain(h.node->rx()));
  ASSERT_EQ(second.size(), 1u);
  // Replacing the version leaves the old weak reference unresolvable; it does not lead to the new
  // entry, so a client holding it sees nothing rather than another version.
  EXPECT_EQ(first[0].weakref.lock(), nullptr);
  auto entry = second[0].weakref.lock();
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->with([](const ties::TIEEntry& e) { return e.seq_nr(); }), 2u);
}

// ---- bumps -----------------------------------------------------------------------

struct BumpCase {
  const char* name;
  uint32_t suggested;
  uint32_t expected;
};

TEST(LSDBBumps, BumpedNumberSupersedesStoredAndSuggested) {
  // The own TIE is first regenerated at 10 + 1 = 11.
  const BumpCase cases[] = {
      {"below the stored number", 5, 12},
      {"at the stored number", 11, 12},
      {"one above", 12, 13},
      {"far above", 1000, 1001},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LSDBHarness h;
    h.start();
    auto peer = h.create_peer("if1", 2);
    h.offer_level(3);
    h.batch();
    const auto id = id_of(CompassDirection::South, OWN, PREFIX, 0x10000001);
    // Level 3 was offered first; the bump regenerates the own TIE one above the peer's number 10.
    peer.bump(ties::TIEKey{id, 10});
    h.batch();
    ASSERT_NE(h.lsdb->find(id), nullptr);
    ASSERT_EQ(h.lsdb->find(id)->key.seq_nr(), 11u);
    drain(h.node->rx());
    // The version out there has aged, not yet to the point of a refresh.
    h.clock.advance(std::chrono::seconds(200));
    // 600 s of lifetime minus the 200 s advanced; the bump below must restart it.
    ASSERT_EQ(h.lsdb->find(id)->key.remaining_lifetime(h.clock.now()), 400u);

    // The new number is one above the larger of the stored 11 and the suggested one: 5 and 11 give
    // 12, 12 gives 13, 1000 gives 1001.
    peer.bump(ties::TIEKey{id, c.suggested});
    h.batch();
    const auto* stored = h.lsdb->find(id);
    EXPECT_EQ(stored->key.seq_nr(), c.expected);
    auto notified = changed_ties(drain(h.node->rx()));
    ASSERT_EQ(notified.size(), 1u);
    EXPECT_EQ(notified[0].key().seq_nr(), c.expected);
    // The bumped number is a new version of the own TIE, sent out as one: it
    // starts a whole lifetime, in the stored key, in the entry peers read and
    // in the notice.
    EXPECT_EQ(stored->key.remaining_lifetime(h.clock.now()), 600u);
    EXPECT_EQ(stored->entry->with([&](const ties::TIEEntry& e) { return e.key().remaining_lifetime(h.clock.now()); }),
              600u);
    EXPECT_EQ(notified[0].key().remaining_lifetime(h.clock.now()), 600u);
  }
}

TEST(LSDBBumps, OwnTIENotHeldIsRegeneratedEmptyOnlyWithALevel) {
  LSDBHarness h;
  h.start();
  auto peer = h.create_peer("if1", 2);
  const auto prefix_id = id_of(CompassDirection::North, OWN, PREFIX, 0x10000007);
  peer.bump(ties::TIEKey{prefix_id, 4});
  h.batch();
  // Without a level the LSDB only logs the bump of an own TIE it does not hold, and stores and
  // notifies nothing.
  EXPECT_EQ(h.lsdb->find(prefix_id), nullptr);
  EXPECT_TRUE(h.logged("INFO see non-existing tie, trying to regenerate empty tie to flush it"));
  EXPECT_TRUE(changed_ties(drain(h.node->rx())).empty());

  h.offer_level(2);
  h.batch();
  drain(h.node->rx());
  peer.bump(ties::TIEKey{prefix_id, 4});
  h.batch();
  const auto* stored = h.lsdb->find(prefix_id);
  ASSERT_NE(stored, nullptr);
  // Once level 2 is known the same bump regenerates an empty prefix TIE one above the bumped 4,
  // with the full 600 s lifetime.
  EXPECT_EQ(stored->key.seq_nr(), 5u);
  EXPECT_EQ(stored->key.lifetime(), 600u);
  auto element = stored->entry->with([](const ties::TIEEntry& e) { return *e.parsed_element(); });
  ASSERT_EQ(element.kind(), enc::TIEElement::PREFIXES);
  EXPECT_TRUE(std::get<enc::TIEElement::PREFIXES>(element.value).prefixes.empty());
  EXPECT_EQ(changed_ties(drain(h.node->rx())).size(), 1u);
  EXPECT_EQ(h.lsdb->tie_count(PREFIX, CompassDirection::North), 1u);

  // A TIE type the node does not originate is not regenerated.
  uint64_t rejected = 0;
  // Each of these types is rejected on its own bump, raising the rejected count by one per type.
  for (auto type : {enc::TIETypeType::TRANSITIVEPREFIXTIETYPE, enc::TIETypeType::PGPREFIXTIETYPE}) {
    const auto other = id_of(CompassDirection::North, OWN, type, 1);
    peer.bump(ties::TIEKey{other, 4});
    h.batch();
    EXPECT_EQ(h.lsdb->find(other), nullptr);
    EXPECT_EQ(h.lsdb->rejected_ties(), ++rejected);
  }
  EXPECT_TRUE(h.logged("WARN cannot flush own TIE of unhandled type"));
}

TEST(LSDBBumps, NewLevelBumpsEveryOwnTIEOnceAndRebuildsTheNodeTIEs) {
  LSDBHarness h;
  h.start();
  auto peer = h.create_peer("if1", 2);
  h.offer_level(1);
  h.batch();
  const auto own = id_of(CompassDirection::South, OWN, PREFIX, 5);
  // The own TIE is bumped from 1 to 2 here; the TIE of originator 9 is stored as heard.
  peer.bump(ties::TIEKey{own, 1});
  peer.suggest(h.tie(CompassDirection::South, 9, PREFIX, 5, 1));
  h.batches(2);
  drain(h.node->rx());

  h.offer_level(1);  // unchanged
  h.batch();
  // Offering the same level again bumps nothing.
  EXPECT_TRUE(changed_ties(drain(h.node->rx())).empty());
  h.offer_level(2);
  h.batch();
  auto notified = changed_ties(drain(h.node->rx()));
  // Three notices: the own prefix TIE, bumped from 2 to 3, and the two own node TIEs.
  ASSERT_EQ(notified.size(), 3u);
  EXPECT_EQ(h.lsdb->find(own)->key.seq_nr(), 3u);
  EXPECT_EQ(h.lsdb->level(), std::optional<uint16_t>(2));
  // The own node TIEs carry the new level, bumped once each.
  for (auto dir : {CompassDirection::South, CompassDirection::North}) {
    const auto* node = h.lsdb->find(id_of(dir, OWN, NODE, 0));
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->key.seq_nr(), 2u);
    auto element = node->entry->with([](const ties::TIEEntry& e) { return *e.parsed_element(); });
    EXPECT_EQ(std::get<enc::TIEElement::NODE>(element.value).level, 2);
  }
}

// ---- notification ----------------------------------------------------------------

TEST(LSDBNotification, InitialSynchronisationInChunksThenEOF) {
  // 0 TIEs give only the closing notice; 100 give one full chunk; 101 spill 1 into a second chunk.
  for (int stored : {0, 100, 101, 250}) {
    SCOPED_TRACE(stored);
    LSDBHarness h({.level = rift_foundation::runtime::Level::Info});
    h.start();
    auto peer = h.create_peer("if1", 2);
    for (int i = 0; i < stored; ++i) {
      // Each TIE has its own originator, so none replaces another and the LSDB holds exactly
      // stored TIEs.
      peer.suggest(h.tie(CompassDirection::South, 100 + i, PREFIX, 1, 1));
      h.batch();
    }
    ASSERT_EQ(h.lsdb->size(), static_cast<std::size_t>(stored));
    ASSERT_TRUE(h.spf->tx().send(ipc::FromSPFIPCMessage::SPFUp{}).ok());
    h.batch();
    std::vector<int> expected;
    // For 250, left goes 250, 150, 50, pushing 100, 100, 50; the -1 stands for the closing notice
    // the test's name calls EOF.
    for (int left = stored; left > 0; left -= 100) expected.push_back(std::min(left, 100));
    expected.push_back(-1);
    EXPECT_EQ(notice_sizes(drain(h.spf->rx())), expected);
  }
}

TEST(LSDBNotification, ClientUpInABatchWithChangesGetsTheChangesFirst) {
  LSDBHarness h;
  h.start();
  auto peer = h.create_peer("if1", 2);
  peer.suggest(h.tie(CompassDirection::South, 5, PREFIX, 1, 1));
  h.batch();
  peer.suggest(h.tie(CompassDirection::South, 6, PREFIX, 1, 1));
  // The second suggestion and the up notice are read in the same batch.
  ASSERT_TRUE(h.spf->tx().send(ipc::FromSPFIPCMessage::SPFUp{}).ok());
  h.batch();
  // SPF first gets the batch's one change, then the whole LSDB of 2 TIEs in one chunk, then the
  // closing notice.
  EXPECT_EQ(notice_sizes(drain(h.spf->rx())), (std::vector<int>{1, 2, -1}));
  // A second up notice starts no second synchronisation.
  ASSERT_TRUE(h.spf->tx().send(ipc::FromSPFIPCMessage::SPFUp{}).ok());
  h.batch();
  EXPECT_TRUE(drain(h.spf->rx()).empty());
}

TEST(LSDBNotification, FiltersPeersNodePersistenceAndZTP) {
  LSDBHarness h;
  h.start();
  auto a = h.create_peer("if1", 2);
  auto b = h.create_peer("if2", 3);
  // SPO with an empty filter hears of nothing; FRE only of South node TIEs;
  // SPF has no filter; a peer's filter does not filter what it is sent.
  ASSERT_TRUE(h.spo->tx().send(ipc::FromSPOIPCMessage::SPOUp{TIEFilter({})}).ok());
  ASSERT_TRUE(h.fre->tx()
                  .send(ipc::FromFREIPCMessage::FloodElectionUp{TIEFilter({TIEFilterEntry{NODE, CompassDirection::South}})})
                  .ok());
  ASSERT_TRUE(h.spf->tx().send(ipc::FromSPFIPCMessage::SPFUp{}).ok());
  a.up(TIEFilter({TIEFilterEntry{NODE, CompassDirection::North}}));
  h.batch();
  // Every first synchronisation is of an empty LSDB, so it carries only the closing notice.
  for (auto* rx : {&h.spo->rx(), &h.fre->rx(), &h.spf->rx()}) EXPECT_EQ(notice_sizes(drain(*rx)), std::vector<int>{-1});
  EXPECT_EQ(notice_sizes(a.received()), std::vector<int>{-1});

  b.suggest(h.tie(CompassDirection::South, 5, PREFIX, 1, 1));
  a.suggest(h.tie(CompassDirection::South, 6, NODE, 0, 1));
  h.batch();
  EXPECT_TRUE(drain(h.spo->rx()).empty());
  // FRE hears only of the South node TIE its filter names; SPF, peer if1, the node and the
  // persistence thread hear of both.
  EXPECT_EQ(notice_sizes(drain(h.fre->rx())), std::vector<int>{1});
  EXPECT_EQ(notice_sizes(drain(h.spf->rx())), std::vector<int>{2});
  EXPECT_EQ(notice_sizes(a.received()), std::vector<int>{2});
  EXPECT_TRUE(b.received().empty());  // adjacency not up
  EXPECT_EQ(notice_sizes(drain(h.node->rx())), std::vector<int>{2});
  EXPECT_EQ(notice_sizes(drain(h.redis->rx())), std::vector<int>{2});
  EXPECT_TRUE(drain(h.ztp->rx()).empty());
}

TEST(LSDBNotification, ClientThatIsGoneDoesNotStopTheOthers) {
  LSDBHarness h;
  h.start();
  auto peer = h.create_peer("if1", 2);
  ASSERT_TRUE(h.spf->tx().send(ipc::FromSPFIPCMessage::SPFUp{}).ok());
  h.batch();
  drain(h.spf->rx());
  {
    auto gone = std::move(h.spf->rx());  // SPF stops listening, its sender stays
  }
  peer.suggest(h.tie(CompassDirection::South, 5, PREFIX, 1, 1));
  h.batch();
  // The failed send to SPF is logged, and the node and the persistence thread are still notified.
  EXPECT_EQ(notice_sizes(drain(h.node->rx())), std::vector<int>{1});
  EXPECT_EQ(notice_sizes(drain(h.redis->rx())), std::vector<int>{1});
  EXPECT_TRUE(h.logged("ERRO LSDB cannot send to receiver SPF: Disconnected"));
  EXPECT_TRUE(h.logged("ERRO cannot notify filtered clients: SendError(Disconnected)"));
}

TEST(LSDBNotification, SynchronisationThatCannotBeSentSkipsOnlyThatClient) {
  LSDBHarness h;
  h.start();
  auto a = h.create_peer("if1", 2);
  auto b = h.create_peer("if2", 3);
  b.suggest(h.tie(CompassDirection::South, 5, PREFIX, 1, 1));
  h.batch();
  {
    // Dropping if1's receiver makes every send to it fail.
    auto gone = std::move(a.link.rx());
  }
  a.up();
  ASSERT_TRUE(h.spf->tx().send(ipc::FromSPFIPCMessage::SPFUp{}).ok());
  h.batch();
  EXPECT_TRUE(h.logged("CRIT SendError(Disconnected)"));
  EXPECT_TRUE(h.logged("ERRO syncing if1 failed with SendError(Disconnected)"));
  // The sync to if1 fails with a log, while SPF, synchronised in the same batch, still gets its
  // chunk of 1 and the closing notice.
  EXPECT_EQ(notice_sizes(drain(h.spf->rx())), (std::vector<int>{1, -1}));
}

TEST(LSDBNotification, SnapshotOfOneDirection) {
  LSDBHarness h;
  h.start();
  auto peer = h.create_peer("if1", 2);
  peer.suggest(h.tie(CompassDirection::South, 5, PREFIX, 1, 1));
  h.batch();
  peer.suggest(h.tie(CompassDirection::North, 5, PREFIX, 1, 7));
  h.batch();
  drain(h.node->rx());
  h.to_lsdb(ipc::Node2LSDB{ipc::Node2LSDB::SnapLSDB{CompassDirection::North}});
  h.batch();
  auto answer = drain(h.node->rx());
  ASSERT_EQ(answer.size(), 1u);
  // The snapshot holds only the North key, with its sequence number 7; the South TIE is left out.
  const auto* snap = answer[0].get<ipc::LSDB2Node>()->get<ipc::LSDBSnap>();
  ASSERT_NE(snap, nullptr);
  EXPECT_EQ(snap->direction, CompassDirection::North);
  ASSERT_EQ(snap->keys.size(), 1u);
  EXPECT_EQ(snap->keys[0].seq_nr(), 7u);
}

// ---- peers through the loop ----------------------------------------------------------

TEST(LSDBPeers, MachineErrorsAreLoggedAndTheLoopGoesOn) {
  LSDBHarness h;
  h.start();
  auto a = h.create_peer("if1", 2);
  auto b = h.create_peer("if2", 3);
  a.up();
  h.batch();
  a.up();  // duplicate
  h.batch();
  EXPECT_TRUE(h.logged("ERRO FSM if1 Error: NoTransition(PeerUp, PeerIsUp)"));
  // Quit without idle: logged, the peer dropped, the others still served.
  h.to_lsdb(ipc::Node2LSDB{ipc::Node2LSDB::QuitPeer{a.id}});
  h.batch();
  EXPECT_TRUE(h.logged("ERRO FSM if1 Error: NoTransition(Quit, PeerIsUp)"));
  EXPECT_EQ(h.lsdb->peer(a.id), nullptr);
  b.suggest(h.tie(CompassDirection::South, 5, PREFIX, 1, 1));
  h.batch();
  // Peer if2 is still read after if1 was dropped.
  EXPECT_EQ(h.lsdb->size(), 1u);
  EXPECT_EQ(notice_sizes(drain(h.node->rx())), std::vector<int>{1});
}

TEST(LSDBPeers, IdleOfUnknownPeerIsConfirmedAllTheSame) {
  LSDBHarness h;
  h.start();
  const auto unknown = rift_extended_structures::uniqueid::UniqueSystemID::next();
  h.to_lsdb(ipc::Node2LSDB{ipc::Node2LSDB::MovePeerToIdle{unknown}});
  h.batch();
  // The unknown ID is logged as an error, yet the node still gets an idle answer carrying that ID.
  EXPECT_TRUE(h.logged("ERRO cannot put unknown peer " + unknown.to_string() + " to idle"));
  auto answer = drain(h.node->rx());
  ASSERT_EQ(answer.size(), 1u);
  const auto* idle = answer[0].get<ipc::LSDB2Node>()->get<ipc::PeerIdle2Node>();
  ASSERT_NE(idle, nullptr);
  EXPECT_EQ(idle->peer, unknown);
}

TEST(LSDBPeers, IdleAndQuitOfAPeer) {
  LSDBHarness h;
  h.start();
  auto a = h.create_peer("if1", 2);
  a.up();
  h.batch();
  h.to_lsdb(ipc::Node2LSDB{ipc::Node2LSDB::MovePeerToIdle{a.id}});
  h.batch();
  auto answer = drain(h.node->rx());
  ASSERT_EQ(answer.size(), 1u);
  EXPECT_TRUE(answer[0].get<ipc::LSDB2Node>()->is<ipc::PeerIdle2Node>());
  // An idled peer's channel is no longer read.
  a.suggest(h.tie(CompassDirection::South, 5, PREFIX, 1, 1));
  h.to_lsdb(ipc::Node2LSDB{ipc::Node2LSDB::QuitPeer{a.id}});
  h.batch();
  // The suggestion sent after idle is never read, so the LSDB stays empty, and the quit raises no
  // log about an unknown token.
  EXPECT_EQ(h.lsdb->size(), 0u);
  EXPECT_EQ(h.lsdb->peer(a.id), nullptr);
  EXPECT_FALSE(h.logged("scheduler received peer msg on unknown token"));
}

TEST(LSDBPeers, NeighbourMapGroupsLinksToOneNode) {
  LSDBHarness h;
  h.start();
  // if1 and if2 lead to the same neighbour 20 with pairs {7, 70} and {8, 80}; if3, given no value
  // where the others give 7 and 8, leaves neighbour 30 without link IDs.
  auto a = h.create_peer("if1", 20, 1, 7, 70);
  auto b = h.create_peer("if2", 20, 1, 8, 80);
  auto c = h.create_peer("if3", 30, 2, std::nullopt, 90);
  a.up();
  b.up();
  c.up();
  h.batch();
  const auto& neighbors = h.lsdb->node_neighbors();
  ASSERT_EQ(neighbors.size(), 2u);
  const auto& twenty = neighbors.at(20);
  ASSERT_TRUE(twenty.link_ids.has_value());
  EXPECT_EQ(*twenty.link_ids, (rift_foundation::FlatSet<enc::LinkIDPair>{{7, 70}, {8, 80}}));
  EXPECT_FALSE(neighbors.at(30).link_ids.has_value());
  EXPECT_EQ(neighbors.at(30).level, 2);
  // Taking if2 down removes only its pair from neighbour 20.
  b.down();
  h.batch();
  EXPECT_EQ(*h.lsdb->node_neighbors().at(20).link_ids, (rift_foundation::FlatSet<enc::LinkIDPair>{{7, 70}}));
}

// ---- idle, quit, statistics, dumps ---------------------------------------------------

TEST(LSDBLifecycle, MoveToIdleInTheMiddleOfABatchThenQuit) {
  LSDBHarness h;
  h.start();
  auto peer = h.create_peer("if1", 2);
  // MoveToIdle and the suggestion reach the LSDB in the same batch, which then ends with a normal
  // exit.
  h.to_lsdb(ipc::MoveToIdle{});
  peer.suggest(h.tie(CompassDirection::South, 5, PREFIX, 1, 1));
  auto exit = h.lsdb->run_batch();
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(exit->result.kind(), rift_foundation::ComponentError<>::NormalExit);
  // finish idles on the node channel until this Quit arrives.
  ASSERT_TRUE(h.node->tx().send(ipc::Quit{}).ok());
  auto result = h.lsdb->finish(std::move(*exit));
  EXPECT_EQ(result.kind(), rift_foundation::ComponentError<>::NormalExit);
  auto answers = drain(h.node->rx());
  ASSERT_EQ(answers.size(), 1u);  // the batch's changes are never notified
  EXPECT_TRUE(answers[0].get<ipc::LSDB2Node>()->is<ipc::Idle2Node>());
  EXPECT_TRUE(h.logged("DEBG normal exit: idling until receiving quit"));
  EXPECT_TRUE(h.logged("DEBG normal quit"));
}

TEST(LSDBLifecycle, DisconnectedNodeEndsTheThreadWithTheReadError) {
  LSDBHarness h;
  h.start();
  // Dropping the node's end of the channel makes the next batch fail reading it, and finish
  // reports that as a receive error.
  h.node.reset();
  auto exit = h.lsdb->run_batch();
  ASSERT_TRUE(exit.has_value());
  auto result = h.lsdb->finish(std::move(*exit));
  EXPECT_EQ(result.kind(), rift_foundation::ComponentError<>::ChannelRecvError);
  EXPECT_TRUE(h.logged("ERRO finished with"));
}

TEST(LSDBStatistics, SnapshotFoldsCountsIntoTheSharedRecord) {
  LSDBHarness h;
  h.start();
  // A fresh snapshot has a zero peer timestamp, both directions present with no counts, and no
  // newer TIE.
  auto fresh = h.lsdb->statistics_snapshot();
  ASSERT_TRUE(fresh.last_peer_up_down_timestamp.has_value());
  EXPECT_EQ(*fresh.last_peer_up_down_timestamp, (rift_foundation::models::statistics::MilliSecsTimeStamp{0, 0}));
  EXPECT_EQ(fresh.content.size(), 2u);
  EXPECT_TRUE(fresh.content[enc::TieDirectionType::SOUTH].nr_of_ties.empty());
  EXPECT_FALSE(fresh.last_newer_tie_received.has_value());

  auto a = h.create_peer("if1", 2);
  h.create_peer("if2", 3);
  a.up();
  a.suggest(h.tie(CompassDirection::South, 5, NODE, 0, 1));
  h.batches(2);
  a.suggest(h.tie(CompassDirection::South, 6, NODE, 0, 1));
  h.batch();
  a.suggest(h.tie(CompassDirection::North, 6, PREFIX, 1, 1));
  h.batch();
  a.suggest(h.tie(CompassDirection::North, 6, PREFIX, 1, 1));  // same version
  h.batch();
  auto s = h.lsdb->statistics_snapshot();
  // Both created peers count as up, while only if1, which got up(), counts in three-way; the
  // repeated North TIE is the one collision.
  EXPECT_EQ(s.peers_up, 2);
  EXPECT_EQ(s.peers_up_in_three_way, 1);
  EXPECT_EQ(s.version_collisions, 1);
  EXPECT_EQ(s.content[enc::TieDirectionType::SOUTH].nr_of_ties,
            (rift_foundation::FlatMap<enc::TIETypeType, int64_t>{{NODE, 2}}));
  EXPECT_EQ(s.content[enc::TieDirectionType::NORTH].nr_of_ties,
            (rift_foundation::FlatMap<enc::TIETypeType, int64_t>{{PREFIX, 1}}));
  EXPECT_NE(s.last_peer_up_down_timestamp->secs, 0);
  ASSERT_TRUE(s.last_newer_tie_received.has_value());
  // The newest TIE received is the last one that replaced a version, not the later duplicate.
  EXPECT_EQ(*s.last_newer_tie_received, id_of(CompassDirection::North, 6, PREFIX, 1).to_thrift());
  // The snapshot is also written to the shared record, and taking it again changes nothing.
  EXPECT_EQ(h.stats->read(), s);
  EXPECT_EQ(h.lsdb->statistics_snapshot(), s);
}

TEST(LSDBDumps, PrintedOnQuitInTheirOrder) {
  // With dump_on_quit the LSDB prints the neighbours, the statistics and the LSDB, in that order,
  // when it quits.
  LSDBHarness h({.dump_on_quit = true});
  h.start();
  auto a = h.create_peer("if1", 2, 4);
  a.up();
  a.suggest(h.tie(CompassDirection::South, 5, PREFIX, 1, 3, 600));
  h.batches(2);
  h.to_lsdb(ipc::MoveToIdle{});
  auto exit = h.lsdb->run_batch();
  ASSERT_TRUE(exit.has_value());
  ASSERT_TRUE(h.node->tx().send(ipc::Quit{}).ok());
  h.lsdb->finish(std::move(*exit));
  const std::string stats = fmt::format("{}", h.stats->read());
  // The statistics text is rendered from the shared record; the key shows the suggested sequence
  // number 3 and lifetime 600.
  const std::string expected =
      "Neighbors for node1\n[\"if1 at level Some(4)\"]\n"
      "LSDB Stats for node1\n" + stats + "\n"
      "LSDB for node1\n[(North, []), (South, [Key+Life: South/5/InternalTIETypeType(PREFIXTIETYPE)/1/3/600/0.000])]\n";
  EXPECT_EQ(*h.dumped, expected);
}

}  // namespace

}  // namespace lsdb_test

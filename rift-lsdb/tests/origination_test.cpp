#include <gtest/gtest.h>

#include "support/lsdb_harness.hpp"

// This file's own names, apart from those of the test files it may share a
// unity batch with.
namespace origination_test {

namespace {

namespace ipc = rift_foundation::ipc;
namespace ties = rift_foundation::ties;
namespace enc = rift_foundation::models::encoding;
using rift_foundation::delta::DeltaType;
using rift_test::changed_ties;
using rift_test::drain;
using rift_test::LSDBHarness;
using ties::CompassDirection;

constexpr auto NODE = enc::TIETypeType::NODETIETYPE;
constexpr auto PREFIX = enc::TIETypeType::PREFIXTIETYPE;
constexpr uint64_t OWN = 1;
using PrefixDelta = rift_foundation::delta::DeltaCompareVec<enc::IPPrefixType, uint32_t>;

ties::TIEID own_node(CompassDirection dir) { return ties::TIEID(dir, OWN, NODE, 0); }
ties::TIEID own_prefix(CompassDirection dir, uint32_t nr) { return ties::TIEID(dir, OWN, PREFIX, nr); }

enc::IPPrefixType v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, int8_t len) {
  return enc::IPPrefixType::v4(static_cast<int32_t>((uint32_t{a} << 24) | (uint32_t{b} << 16) | (uint32_t{c} << 8) | d),
                               len);
}
enc::IPPrefixType v6(std::vector<uint8_t> bytes, int8_t len) {
  bytes.resize(16, 0);
  return enc::IPPrefixType::v6(std::move(bytes), len);
}

template <class E>
E element_of(const rift_lsdb::StoredTIE& stored) {
  auto element = stored.entry->with([](const ties::TIEEntry& e) { return *e.parsed_element(); });
  if constexpr (std::is_same_v<E, enc::NodeTIEElement>) {
    return std::get<enc::TIEElement::NODE>(element.value);
  } else {
    return std::get<enc::TIEElement::PREFIXES>(element.value);
  }
}

uint32_t seq_of(const LSDBHarness& h, const ties::TIEID& id) {
  const auto* stored = h.lsdb->find(id);
  return stored ? stored->key.seq_nr() : 0xFFFFFFFFu;
}

// ---- own node TIEs -------------------------------------------------------------------

TEST(OwnNodeTIEs, ContentsNumbersAndRebuilds) {
  LSDBHarness h;
  h.start();
  auto a = h.create_peer("if1", 20, 2, 7, 70);
  auto b = h.create_peer("if2", 20, 2, 8, 80);
  a.up();
  b.up();
  h.batch();
  // Without a level nothing is originated.
  EXPECT_EQ(h.lsdb->find(own_node(CompassDirection::South)), nullptr);
  drain(h.node->rx());

  // A level learnt after the peers came up still originates both TIEs.
  h.offer_level(1);
  h.batch();
  auto notified = changed_ties(drain(h.node->rx()));
  ASSERT_EQ(notified.size(), 2u);
  EXPECT_EQ(notified[0].key().id(), own_node(CompassDirection::South));
  EXPECT_EQ(notified[1].key().id(), own_node(CompassDirection::North));
  for (auto dir : {CompassDirection::South, CompassDirection::North}) {
    SCOPED_TRACE(static_cast<int>(dir));
    const auto* stored = h.lsdb->find(own_node(dir));
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored->key.seq_nr(), 1u);
    EXPECT_EQ(stored->key.remaining_lifetime(h.clock.now()), 600u);
    const auto node = element_of<enc::NodeTIEElement>(*stored);
    EXPECT_EQ(node.level, 1);
    ASSERT_EQ(node.neighbors.size(), 1u);
    const auto* twenty = node.neighbors.get(20);
    ASSERT_NE(twenty, nullptr);
    EXPECT_EQ(twenty->level, 2);
    EXPECT_EQ(twenty->cost, std::optional<int32_t>(1));
    EXPECT_EQ(twenty->bandwidth, std::optional<int32_t>(100));
    EXPECT_EQ(twenty->link_ids, std::optional(rift_foundation::FlatSet<enc::LinkIDPair>{{7, 70}, {8, 80}}));
    EXPECT_EQ(node.capabilities, std::optional(enc::NodeCapabilities::default_capabilities()));
    EXPECT_FALSE(node.flags.has_value());
    EXPECT_EQ(node.name, std::optional<std::string>("node1"));
    if (dir == CompassDirection::South) {
      EXPECT_FALSE(node.visible_in_same_level.has_value());
      EXPECT_FALSE(node.same_level_unknown_north_partitions.has_value());
    } else {
      // The own South TIE is in the index, so the same-level view exists.
      EXPECT_TRUE(node.visible_in_same_level.has_value());
      EXPECT_TRUE(node.same_level_unknown_north_partitions.has_value());
    }
  }
  EXPECT_EQ(h.lsdb->tie_count(NODE, CompassDirection::South), 1u);
  EXPECT_EQ(h.lsdb->tie_count(NODE, CompassDirection::North), 1u);

  // A neighbour's node TIE triggers a rebuild that changes nothing.
  a.suggest(h.tie(CompassDirection::South, 20, NODE, 0, 1));
  h.batches(2);
  EXPECT_EQ(seq_of(h, own_node(CompassDirection::South)), 1u);
  EXPECT_EQ(seq_of(h, own_node(CompassDirection::North)), 1u);
  drain(h.node->rx());

  // One of two links goes down: its pair leaves, both TIEs are re-originated.
  b.down();
  h.batch();
  for (auto dir : {CompassDirection::South, CompassDirection::North}) {
    const auto* stored = h.lsdb->find(own_node(dir));
    EXPECT_EQ(stored->key.seq_nr(), 2u);
    EXPECT_EQ(element_of<enc::NodeTIEElement>(*stored).neighbors.get(20)->link_ids,
              std::optional(rift_foundation::FlatSet<enc::LinkIDPair>{{7, 70}}));
  }
  EXPECT_EQ(changed_ties(drain(h.node->rx())).size(), 2u);

  // A change of level rebuilds the contents with the new level.
  h.offer_level(3);
  h.batch();
  for (auto dir : {CompassDirection::South, CompassDirection::North}) {
    const auto* stored = h.lsdb->find(own_node(dir));
    EXPECT_EQ(stored->key.seq_nr(), 3u);
    EXPECT_EQ(element_of<enc::NodeTIEElement>(*stored).level, 3);
  }
  EXPECT_EQ(changed_ties(drain(h.node->rx())).size(), 2u);
}

TEST(OwnNodeTIEs, NeighbourWithoutLevelIsLeftOutWithAWarning) {
  LSDBHarness h;
  h.start();
  auto known = h.create_peer("if1", 20, 2, 7, 70);
  auto unknown = h.create_peer("if2", 30, std::nullopt, 8, 80);
  h.offer_level(1);
  known.up();
  unknown.up();
  h.batch();
  EXPECT_TRUE(h.logged("WARN neighbor 30 on if2 has no defined level, left out of the own node TIEs"));
  for (auto dir : {CompassDirection::South, CompassDirection::North}) {
    const auto* stored = h.lsdb->find(own_node(dir));
    ASSERT_NE(stored, nullptr);
    const auto node = element_of<enc::NodeTIEElement>(*stored);
    EXPECT_EQ(node.neighbors.size(), 1u);
    EXPECT_NE(node.neighbors.get(20), nullptr);
  }
  EXPECT_EQ(h.lsdb->node_neighbors().count(30), 0u);
}

// ---- prefix TIE numbers ----------------------------------------------------------------

TEST(OwnPrefixTIEs, PrefixTIENumbers) {
  const struct {
    const char* name;
    enc::IPPrefixType prefix;
    uint32_t nr;
  } cases[] = {
      {"10.1.2.0/24", v4(10, 1, 2, 0, 24), 0x10080001},
      {"10.1.2.128/25", v4(10, 1, 2, 128, 25), 0x10080001},
      {"8.1.0.0/16", v4(8, 1, 0, 0, 16), 0x10080001},
      {"192.168.0.0/16", v4(192, 168, 0, 0, 16), 0x10C000A8},
      {"172.16.5.0/20", v4(172, 16, 5, 0, 20), 0x10AC0010},
      {"0.0.0.0/0", v4(0, 0, 0, 0, 0), 0x10000000},
      {"10.1.2.3/0", v4(10, 1, 2, 3, 0), 0x10000000},
      {"10.1.255.3/9, host bits cleared", v4(10, 1, 255, 3, 9), 0x100A0000},
      {"10.1.2.3/32", v4(10, 1, 2, 3, 32), 0x10080001},
      {"10.1.2.3 with length -1 (255)", v4(10, 1, 2, 3, -1), 0x10080001},
      {"::/0", v6({}, 0), 0x10000000},
      {"2001:db8::/32", v6({0x20, 0x01, 0x0d, 0xb8}, 32), 0x10210D00},
      {"2001:db8:1234::/48", v6({0x20, 0x01, 0x0d, 0xb8, 0x12, 0x34}, 48), 0x10210D00},
      {"fd00::/8", v6({0xfd}, 8), 0x10FD0000},
      {"2001:db8::1/128 (held as -128)", v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, -128),
       0x10210D00},
      {"20ff:ff00::/12", v6({0x20, 0xff, 0xff}, 12), 0x10D00000},
      {"short address 20 01, /64", enc::IPPrefixType::v6({0x20, 0x01}, 64), 0x10210000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rift_lsdb::prefix_tie_nr(c.prefix), c.nr);
  }
}

// ---- north prefixes ----------------------------------------------------------------------

void add_north(LSDBHarness& h, std::vector<ipc::PrefixWithMetric> prefixes) {
  h.to_lsdb(ipc::Node2LSDB{ipc::Node2LSDB::LSDBAddLocalNorthBoundPrefixes{std::move(prefixes)}});
  h.batch();
}
void del_north(LSDBHarness& h, std::vector<enc::IPPrefixType> prefixes) {
  h.to_lsdb(ipc::Node2LSDB{ipc::Node2LSDB::LSDBDelLocalNorthBoundPrefixes{std::move(prefixes)}});
  h.batch();
}

TEST(OwnPrefixTIEs, NorthPrefixesAreBumpedOncePerMessageAndRemovable) {
  LSDBHarness h;
  h.start();
  const auto id = own_prefix(CompassDirection::North, 0x10080001);
  add_north(h, {{v4(10, 1, 2, 0, 24), 5}, {v4(10, 1, 2, 128, 25), 7}, {v4(10, 1, 2, 0, 24), 9}});
  const auto* stored = h.lsdb->find(id);
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->key.seq_nr(), 1u);
  EXPECT_EQ(element_of<enc::PrefixTIEElement>(*stored).prefixes,
            (rift_foundation::FlatMap<enc::IPPrefixType, enc::PrefixAttributes>{{v4(10, 1, 2, 0, 24), {9}},
                                                                                {v4(10, 1, 2, 128, 25), {7}}}));
  auto notified = changed_ties(drain(h.node->rx()));
  ASSERT_EQ(notified.size(), 1u);
  EXPECT_EQ(notified[0].key().seq_nr(), 1u);

  // A change to an existing TIE is announced under a new number.
  add_north(h, {{v4(8, 1, 0, 0, 16), 3}, {v4(192, 168, 0, 0, 16), 4}});
  EXPECT_EQ(seq_of(h, id), 2u);
  EXPECT_EQ(element_of<enc::PrefixTIEElement>(*h.lsdb->find(id)).prefixes.size(), 3u);
  EXPECT_EQ(seq_of(h, own_prefix(CompassDirection::North, 0x10C000A8)), 1u);
  EXPECT_EQ(changed_ties(drain(h.node->rx())).size(), 2u);

  // Removal empties the TIE, which stays; a prefix never held is ignored.
  del_north(h, {v4(10, 1, 2, 0, 24), v4(10, 1, 2, 128, 25), v4(8, 1, 0, 0, 16), v4(172, 16, 5, 0, 20)});
  ASSERT_NE(h.lsdb->find(id), nullptr);
  EXPECT_EQ(seq_of(h, id), 3u);
  EXPECT_TRUE(element_of<enc::PrefixTIEElement>(*h.lsdb->find(id)).prefixes.empty());
  EXPECT_EQ(h.lsdb->find(own_prefix(CompassDirection::North, 0x10AC0010)), nullptr);
  notified = changed_ties(drain(h.node->rx()));
  ASSERT_EQ(notified.size(), 1u);
  EXPECT_EQ(notified[0].key().seq_nr(), 3u);
  EXPECT_EQ(h.lsdb->tie_count(PREFIX, CompassDirection::North), 2u);
}

// ---- south prefixes ----------------------------------------------------------------------

PrefixDelta delta(std::vector<std::tuple<enc::IPPrefixType, DeltaType, std::optional<uint32_t>>> changes) {
  PrefixDelta d;
  for (auto& [prefix, type, metric] : changes) d.entries.insert_or_assign(prefix, PrefixDelta::Entry{type, metric});
  return d;
}
// One message from SPO and the batch that serves it.
void to_spo(LSDBHarness& h, ipc::FromSPOIPCMessage m) {
  ASSERT_TRUE(h.spo->tx().send(std::move(m)).ok());
  h.batch();
}

TEST(OwnPrefixTIEs, SouthTransactionBumpsEachTouchedTIEOnceAtItsEnd) {
  LSDBHarness h;
  h.start();
  const auto id = own_prefix(CompassDirection::South, 0x100A0000);
  to_spo(h, ipc::FromSPOIPCMessage::SouthPrefixesTransactionStart{});
  to_spo(h, ipc::FromSPOIPCMessage::SouthPrefixesDiff{delta({{v4(10, 0, 0, 0, 24), DeltaType::ElementAdded, 5},
                                                              {v4(10, 0, 0, 128, 25), DeltaType::ValueChanged, {}},
                                                              {v4(10, 0, 0, 64, 26), DeltaType::ElementAdded, 2}})});
  // Nothing is announced before the end.
  EXPECT_EQ(seq_of(h, id), 0u);
  EXPECT_TRUE(changed_ties(drain(h.node->rx())).empty());
  to_spo(h, ipc::FromSPOIPCMessage::SouthPrefixesTransactionEnd{});
  EXPECT_EQ(seq_of(h, id), 1u);
  EXPECT_EQ(element_of<enc::PrefixTIEElement>(*h.lsdb->find(id)).prefixes,
            (rift_foundation::FlatMap<enc::IPPrefixType, enc::PrefixAttributes>{
                {v4(10, 0, 0, 0, 24), {5}}, {v4(10, 0, 0, 64, 26), {2}}, {v4(10, 0, 0, 128, 25), {1}}}));
  auto notified = changed_ties(drain(h.node->rx()));
  ASSERT_EQ(notified.size(), 1u);
  EXPECT_EQ(notified[0].key().seq_nr(), 1u);
  EXPECT_TRUE(h.lsdb->statistics_snapshot().last_southbound_routes.has_value());

  // Emptied by a later transaction, the TIE stays and is announced.
  to_spo(h, ipc::FromSPOIPCMessage::SouthPrefixesTransactionStart{});
  to_spo(h, ipc::FromSPOIPCMessage::SouthPrefixesDiff{delta({{v4(10, 0, 0, 0, 24), DeltaType::ElementDeleted, {}},
                                                              {v4(10, 0, 0, 128, 25), DeltaType::ElementDeleted, {}},
                                                              {v4(10, 0, 0, 64, 26), DeltaType::ElementDeleted, {}}})});
  to_spo(h, ipc::FromSPOIPCMessage::SouthPrefixesTransactionEnd{});
  ASSERT_NE(h.lsdb->find(id), nullptr);
  EXPECT_EQ(seq_of(h, id), 2u);
  EXPECT_TRUE(element_of<enc::PrefixTIEElement>(*h.lsdb->find(id)).prefixes.empty());
  EXPECT_EQ(changed_ties(drain(h.node->rx())).size(), 1u);

  // A difference outside a transaction touches nothing and the loop goes on.
  to_spo(h, ipc::FromSPOIPCMessage::SouthPrefixesDiff{delta({{v4(10, 0, 0, 0, 24), DeltaType::ElementAdded, 5},
                                                              {v4(11, 0, 0, 0, 8), DeltaType::ElementAdded, 5}})});
  EXPECT_TRUE(h.logged("CRIT south prefix diff without transaction"));
  EXPECT_TRUE(element_of<enc::PrefixTIEElement>(*h.lsdb->find(id)).prefixes.empty());
  EXPECT_EQ(h.lsdb->find(own_prefix(CompassDirection::South, 0x100B0000)), nullptr);
  EXPECT_EQ(seq_of(h, id), 2u);
  EXPECT_TRUE(changed_ties(drain(h.node->rx())).empty());
}

TEST(OwnPrefixTIEs, TransactionEndWithoutStartEndsTheThread) {
  LSDBHarness h;
  h.start();
  ASSERT_TRUE(h.spo->tx().send(ipc::FromSPOIPCMessage::SouthPrefixesTransactionEnd{}).ok());
  auto exit = h.lsdb->run_batch();
  ASSERT_TRUE(exit.has_value());
  EXPECT_TRUE(exit->immediate);
  EXPECT_TRUE(h.logged("CRIT unexpected transaction close on south prefixes"));
  EXPECT_EQ(h.lsdb->size(), 0u);
}

// ---- lifetimes ---------------------------------------------------------------------------

// The statistics timer drives the check; each step waits for one real
// timer tick while the injected clock jumps.
TEST(OwnTIELifetimes, OwnTIEsAreReoriginatedBeforeTheyAgeOut) {
  LSDBHarness h;
  h.start();
  h.offer_level(1);
  h.batch();
  add_north(h, {{v4(10, 1, 2, 0, 24), 5}});
  const auto prefix = own_prefix(CompassDirection::North, 0x10080001);
  const ties::TIEID own[] = {own_node(CompassDirection::South), own_node(CompassDirection::North), prefix};
  for (const auto& id : own) ASSERT_EQ(seq_of(h, id), 1u);
  drain(h.node->rx());

  for (int step = 1; step <= 4; ++step) {
    SCOPED_TRACE(step);
    h.clock.advance(std::chrono::seconds(150));
    h.batch();
    const auto notified = changed_ties(drain(h.node->rx()));
    // Refreshed once, when 150 s were left at 450 s.
    EXPECT_EQ(notified.size(), step == 3 ? 3u : 0u);
    for (const auto& id : own) {
      const auto* stored = h.lsdb->find(id);
      EXPECT_GE(stored->key.remaining_lifetime(h.clock.now()), 300u);
      EXPECT_EQ(stored->key.seq_nr(), step >= 3 ? 2u : 1u);
      EXPECT_EQ(stored->entry->with([&](const ties::TIEEntry& e) { return e.key().remaining_lifetime(h.clock.now()); }),
                stored->key.remaining_lifetime(h.clock.now()));
    }
  }
}

}  // namespace

}  // namespace origination_test

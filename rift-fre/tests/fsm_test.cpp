/*
 * Tests the flood-reduction machine without the thread. It covers elections for scripted sequences
 * of LSDB events on a small fabric, the leader hash and leader election against a reference, the
 * transition table and which events each state accepts, and the printed statistics and message
 * names. Harness owns a machine, the loop's end of its channel and the shared slot. Tests feed
 * events through it and read back the published set, the statistics and the messages the machine
 * sent to its loop.
 */
#include "rift_fre/fsm.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <tuple>

#include "support/fabric_builder.hpp"
#include "support/log_capture.hpp"

namespace {

using namespace rift_fre::fsm;
using namespace rift_test::fabric;
using rift_foundation::ipc::to_debug_string;
using Set = std::set<uint64_t>;

// All ones: the highest hash value.
constexpr uint64_t MAX = ~uint64_t{0};

// Key of a node's South node TIE with TIE number 0; change and several rows use it.
ties::TIEID south_node(uint64_t id) { return ties::TIEID(CompassDirection::South, id, ties::NODETIE, 0); }

// One machine with the loop's end of its channel and the node's shared value.
// Its fabric: leaf 1 (level 0) under spines 2, 3 and 5 (level 1), each under
// top 7 (level 2); `own` is one of the spines.
class Harness {
 public:
  // Builds the machine with the given system id. The fabric stays open to edits until sync builds
  // the store, so rows can change it first.
  explicit Harness(uint64_t own = 5) : own_(own) {
    auto ends = rift_foundation::runtime::channel<FromFRE_FSMMessage>();
    auto [tx, rx] = std::move(ends).value();
    rx_.emplace(std::move(rx));
    machine_.emplace(log_.logger(), "fre", own, std::move(tx), slot_);
    fabric.node(1, 0);
    for (uint64_t s : {2, 3, 5}) fabric.node(s, 1);
    fabric.node(7, 2);
    for (uint64_t s : {2, 3, 5}) {
      fabric.link(1, s);
      fabric.link(s, 7);
    }
  }

  // Start, every TIE of the fabric, then the end of the synchronisation.
  void sync() {
    store = fabric.build();
    ok(machine().start());
    ok(machine().process_lsdb_tie_changes(store.refs()));
    ok(machine().lsdb_eof());
  }
  // The node's South node TIE re-originated from the fabric as it is now.
  void change(uint64_t node) {
    ok(machine().process_lsdb_tie_changes({store.replace(south_node(node), enc::TIEElement::node(fabric.node_element(node)))}));
  }
  void tick() { ok(machine().short_timer_tick()); }
  void stop() { ok(machine().stop()); }

  FRE_FSM& machine() { return *machine_; }
  std::shared_ptr<const Set> published() const { return slot_->load(); }
  // Seeds the slot, so a row can tell a value the machine cleared (nullptr) from one it left
  // alone.
  void publish(Set s) { slot_->store(std::make_shared<const Set>(std::move(s))); }
  // Debug forms of what the machine sent its loop so far.
  std::vector<std::string> messages() {
    for (auto m = rx_->try_recv(); m.ok(); m = rx_->try_recv()) sent_.push_back(to_debug_string(*m));
    return sent_;
  }
  std::size_t log_lines_with(const std::string& text) const {
    auto lines = log_.bodies();
    return std::count_if(lines.begin(), lines.end(), [&](const auto& l) { return l.find(text) != std::string::npos; });
  }

  FabricBuilder fabric;
  TIEStore store;

 private:
  static void ok(const rift_foundation::Result<void, FSMError>& r) {
    ASSERT_TRUE(r.ok()) << r.error().to_string();
  }
  uint64_t own_;
  // Warning level: the prefix test counts only warning lines.
  rift_test::LogCapture log_{rift_foundation::runtime::Level::Warning};
  SharedFloodReduction slot_ = std::make_shared<rift_foundation::SharedSlot<Set>>();
  std::optional<rift_foundation::runtime::Receiver<FromFRE_FSMMessage>> rx_;
  std::optional<FRE_FSM> machine_;
  std::vector<std::string> sent_;
};

const std::string READY = "ReadyToSync";
// The machine's hold-down request, 100 ms.
const std::string HOLDDOWN = "StartShortTimer(Duration { secs: 0, nanos: 100000000 })";

// One scripted sequence and what it must leave behind: the published set, the election count, the
// equivalent nodes, how many changes waited for a hold-down, and the loop messages in order.
struct Row {
  std::string name;
  uint64_t own;
  std::function<void(Harness&)> script;
  // None: nothing published.
  std::optional<Set> published;
  uint32_t runs;
  Set equivalent_nodes;
  uint32_t holddown_waits;
  std::vector<std::string> messages;
};

class Sequences : public ::testing::TestWithParam<Row> {};

TEST_P(Sequences, PublishesAndCounts) {
  const Row& row = GetParam();
  Harness h(row.own);
  row.script(h);
  auto published = h.published();
  if (row.published) {
    ASSERT_TRUE(published) << "nothing published";
    EXPECT_EQ(*published, *row.published);
  } else {
    EXPECT_FALSE(published) << "published " << to_debug_string(*published);
  }
  auto stats = h.machine().stats();
  EXPECT_EQ(stats.runs, row.runs);
  EXPECT_EQ(stats.equivalent_nodes, row.equivalent_nodes);
  EXPECT_EQ(stats.holddown_waits, row.holddown_waits);
  EXPECT_EQ(h.messages(), row.messages);
}

// Originators of the standard fabric: 1, 2, 3, 5 and 7. Leaders per
// originator among {2, 3, 5}: 1 -> 2, 3; 2 -> 3, 2 (hash of (2, 5) is lowest);
// the rest follow from the hash.
Set not_led_by(uint64_t own, std::vector<uint64_t> members, Set originators) {
  // For each originator, the copy of members is sorted by descending hash and the first two lead.
  // Originators whose two leaders do not include own are listed. With own 5 and originator 1 the
  // hashes put 2 and 3 first, so 1 is in the set.
  Set out;
  for (auto x : originators) {
    std::sort(members.begin(), members.end(),
              [&](uint64_t a, uint64_t b) { return flood_leader_hash(x, a) > flood_leader_hash(x, b); });
    if (members[0] != own && members[1] != own) out.insert(x);
  }
  return out;
}
const Set ORIGINATORS{1, 2, 3, 5, 7};

INSTANTIATE_TEST_SUITE_P(
    FloodReduction, Sequences,
    ::testing::Values(
        Row{"SyncAloneElectsNothing", 5, [](Harness& h) { h.sync(); }, std::nullopt, 0, {}, 0, {READY}},
        Row{"ChangeAfterSyncElects", 5,
            [](Harness& h) {
              // Sync alone sends only ReadyToSync. The first change after it runs one election
              // with all three spines equivalent and asks for a hold-down.
              h.sync();
              h.change(2);
            },
            not_led_by(5, {2, 3, 5}, ORIGINATORS), 1, {2, 3, 5}, 0, {READY, HOLDDOWN}},
        Row{"LeadersOfOriginatorOneAreTwoAndThree", 2,
            [](Harness& h) {
              // Own 2 leads originator 1, so 1 is left out of the set, unlike with own 5.
              h.sync();
              h.change(5);
            },
            not_led_by(2, {2, 3, 5}, ORIGINATORS), 1, {2, 3, 5}, 0, {READY, HOLDDOWN}},
        Row{"NotHigherSequenceNumberIsNoChange", 5,
            [](Harness& h) {
              // Re-sending the stored TIE, and a copy with sequence number 0, bring nothing newer,
              // so no election runs.
              h.sync();
              ASSERT_TRUE(h.machine().process_lsdb_tie_changes({h.store.ref(south_node(2))}).ok());
              auto older = h.store.ref(south_node(3));
              older.tiekey = ties::TIEKeyWithLifetime(ties::TIEKey{south_node(3), 0}, 600);
              ASSERT_TRUE(h.machine().process_lsdb_tie_changes({older}).ok());
            },
            std::nullopt, 0, {}, 0, {READY}},
        Row{"NoNorthAdjacencyClearsThePublishedValue", 5,
            [](Harness& h) {
              // Spine 5 loses its northbound neighbour 7. The election finds no equivalent nodes
              // and clears the seeded {42}.
              h.publish({42});
              h.fabric.at(5).neighbors.erase(7);
              h.sync();
              h.change(5);
            },
            std::nullopt, 1, {}, 0, {READY, HOLDDOWN}},
        Row{"NoOwnSouthNodeTIEPublishesNothing", 9,
            [](Harness& h) {
              // System id 9 originates no TIE in this fabric: the election runs but leaves the
              // seeded {42} in place.
              h.publish({42});
              h.sync();
              h.change(2);
            },
            Set{42}, 1, {}, 0, {READY, HOLDDOWN}},
        Row{"TwoEquivalentNodesPublishTheEmptySet", 5,
            [](Harness& h) {
              // With node 3's flood-reduction flag off, only 2 and 5 are equivalent. Two members
              // lead every originator, so the empty set is published.
              h.fabric.at(3).flood_reduction = false;
              h.sync();
              h.change(3);
            },
            Set{}, 1, {2, 5}, 0, {READY, HOLDDOWN}},
        Row{"SouthSetDifferingByOneIsNotEquivalent", 5,
            [](Harness& h) {
              // Leaf 4 hangs under 2 and 3 only, so their southern sets differ from 5's. Spine 5
              // is then equivalent only to itself, and nothing is published.
              h.fabric.node(4, 0);
              h.fabric.link(4, 2);
              h.fabric.link(4, 3);
              h.sync();
              h.change(2);
            },
            std::nullopt, 1, {5}, 0, {READY, HOLDDOWN}},
        Row{"NoFloodReductionSupportIsNeverEquivalent", 5,
            [](Harness& h) {
              // Nodes without flood-reduction support are left out even when their neighbours
              // match.
              h.fabric.at(2).flood_reduction = false;
              h.fabric.at(3).flood_reduction = false;
              h.sync();
              h.change(2);
            },
            std::nullopt, 1, {5}, 0, {READY, HOLDDOWN}},
        Row{"BandwidthAndOverloadPlayNoPart", 5,
            [](Harness& h) {
              // Link bandwidth and overload leave the outcome as in ChangeAfterSyncElects.
              h.fabric.link(3, 7, LinkOptions{}.with_bandwidth(7));
              h.fabric.at(3).overload = true;
              h.sync();
              h.change(3);
            },
            not_led_by(5, {2, 3, 5}, ORIGINATORS), 1, {2, 3, 5}, 0, {READY, HOLDDOWN}},
        Row{"ChangesDuringHoldDownWaitForTheTick", 5,
            [](Harness& h) {
              // The first change elects and holds down; the next three arrive during the hold-down
              // and count as waits. The tick runs the second election, which sees node 3 without
              // flood reduction: members {2, 5} and an empty set.
              h.sync();
              h.change(2);
              h.fabric.at(3).flood_reduction = false;
              h.change(3);
              h.change(2);
              h.change(7);
              h.tick();
            },
            Set{}, 2, {2, 5}, 3, {READY, HOLDDOWN, HOLDDOWN}},
        Row{"TickWithoutRequestsElectsNothing", 5,
            [](Harness& h) {
              // A tick with no change waiting runs no election and asks for no new hold-down.
              h.sync();
              h.change(2);
              h.tick();
            },
            not_led_by(5, {2, 3, 5}, ORIGINATORS), 1, {2, 3, 5}, 0, {READY, HOLDDOWN}},
        Row{"StopInElectingKeepsThePublishedSet", 5,
            [](Harness& h) {
              // Stopping returns the machine to Init but keeps what it published.
              h.sync();
              h.change(2);
              h.tick();
              ASSERT_EQ(h.machine().state(), FRE_FSMStates::Electing);
              h.stop();
              ASSERT_EQ(h.machine().state(), FRE_FSMStates::Init);
            },
            not_led_by(5, {2, 3, 5}, ORIGINATORS), 1, {2, 3, 5}, 0, {READY, HOLDDOWN}},
        Row{"ChangesWhileSyncingAskForNoElection", 5,
            [](Harness& h) {
              // A change between the TIEs and EOF still falls in LSDBSyncing and asks for no
              // election.
              h.store = h.fabric.build();
              ASSERT_TRUE(h.machine().start().ok());
              ASSERT_TRUE(h.machine().process_lsdb_tie_changes(h.store.refs()).ok());
              h.change(2);
              ASSERT_TRUE(h.machine().lsdb_eof().ok());
            },
            std::nullopt, 0, {}, 0, {READY}}),
    [](const auto& info) { return info.param.name; });

// The pinned hashes for originator 1 rank the members 2, 3, 5 from highest down, so 2 and 3 lead
// and only own 5 lists 1. The order the members are passed in ({5, 3, 2}) plays no part.
TEST(FloodReduction, LeadersOfTheExample) {
  EXPECT_EQ(flood_leader_hash(1, 2), MAX);
  EXPECT_EQ(flood_leader_hash(1, 3), MAX - 1);
  EXPECT_EQ(flood_leader_hash(1, 5), MAX - 7);
  EXPECT_EQ(flood_leader_hash(uint64_t{1} << 63, 0), MAX) << "the doubling wraps";
  EXPECT_EQ(elect_flood_leaders(5, {2, 3, 5}, {1}), Set{1});
  EXPECT_EQ(elect_flood_leaders(2, {2, 3, 5}, {1}), Set{});
  EXPECT_EQ(elect_flood_leaders(3, {5, 3, 2}, {1}), Set{});
  EXPECT_EQ(elect_flood_leaders(5, {2, 5}, {1, 2, 3, 5, 99}), Set{}) << "two members lead everything";
}

// The same election driven through the whole machine: of the three spines, only 5 publishes
// originator 1.
TEST(FloodReduction, OnlyTheNonLeaderOmitsOriginatorOne) {
  for (uint64_t own : {2, 3, 5}) {
    Harness h(own);
    h.sync();
    h.change(7);
    auto published = h.published();
    ASSERT_TRUE(published) << own;
    EXPECT_EQ(published->count(1), own == 5 ? 1u : 0u) << own;
  }
}

// Each prefix TIE is warned about exactly once, and only node TIEs can lead to an election.
TEST(FloodReduction, PrefixTIEsAreUselessAndAskForNoElection) {
  Harness h;
  h.fabric.at(2).north_prefixes.emplace_back(enc::IPPrefixType::v4(0x0a000000, 24), 1);
  h.fabric.at(3).north_prefixes.emplace_back(enc::IPPrefixType::v4(0x0a000100, 24), 1);
  h.sync();
  std::vector<ties::TIEWeakAsyncRef> prefixes;
  for (auto& r : h.store.refs()) {
    if (r.key().id().tietype() != ties::NODETIE) prefixes.push_back(r);
  }
  ASSERT_EQ(prefixes.size(), 2u);
  const std::string first = "WARN useless id " + prefixes[0].key().id().to_string() + " given to Flooding suppression";
  const auto before = h.log_lines_with("given to Flooding suppression");
  const auto before_first = h.log_lines_with(first);
  ASSERT_TRUE(h.machine().process_lsdb_tie_changes(prefixes).ok());
  EXPECT_EQ(h.log_lines_with("given to Flooding suppression"), before + 2);
  EXPECT_EQ(h.log_lines_with(first), before_first + 1);
  EXPECT_EQ(h.machine().stats().runs, 0u);
  EXPECT_EQ(h.messages(), std::vector<std::string>{READY});
}

// Every (originator, member) hash sorted by originator and descending hash,
// the first two of each originator leading.
Set reference_election(uint64_t own, const std::vector<uint64_t>& members, const std::unordered_set<uint64_t>& xs) {
  // An independent check: every (originator, hash, member) triple is sorted by originator, then by
  // descending hash, and the first two entries of each originator lead. entries[i + 1] exists
  // because there are always at least two members.
  std::vector<std::tuple<uint64_t, uint64_t, uint64_t>> entries;
  for (auto n : members)
    for (auto x : xs) entries.emplace_back(x, flood_leader_hash(x, n), n);
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    if (std::get<0>(a) != std::get<0>(b)) return std::get<0>(a) < std::get<0>(b);
    return std::get<1>(a) > std::get<1>(b);
  });
  Set out;
  for (std::size_t i = 0; i < entries.size();) {
    const uint64_t x = std::get<0>(entries[i]);
    if (std::get<2>(entries[i]) != own && std::get<2>(entries[i + 1]) != own) out.insert(x);
    while (i < entries.size() && std::get<0>(entries[i]) == x) ++i;
  }
  return out;
}

// The fixed seed 22 makes the rounds reproducible. The originators always include the members and
// number up to 3000; each round checks the first, middle and last member.
TEST(FloodReduction, LeadersMatchASortOfEveryHash) {
  std::mt19937_64 rng(22);
  for (int round = 0; round < 40; ++round) {
    const std::size_t nmembers = std::uniform_int_distribution<std::size_t>(2, 64)(rng);
    const std::size_t noriginators = std::uniform_int_distribution<std::size_t>(0, 3000)(rng);
    // Small identifiers collide in the hash's low bits, large ones anywhere.
    auto draw = [&] { return round % 2 ? rng() : rng() % 4096; };
    std::unordered_set<uint64_t> unique;
    while (unique.size() < nmembers) unique.insert(draw());
    std::vector<uint64_t> members(unique.begin(), unique.end());
    std::unordered_set<uint64_t> originators(members.begin(), members.end());
    while (originators.size() < noriginators) originators.insert(draw());
    for (std::size_t i : {std::size_t{0}, nmembers / 2, nmembers - 1}) {
      ASSERT_EQ(elect_flood_leaders(members[i], members, originators),
                reference_election(members[i], members, originators))
          << "round " << round << " member " << members[i];
    }
  }
}

// Drives a new machine into a state through its own events.
void drive_to(Harness& h, FRE_FSMStates target) {
  // Uses only the machine's own events: start reaches LSDBSyncing and EOF reaches Electing. The
  // full TIE set then runs an election that ends in HoldingDown.
  if (target == FRE_FSMStates::Init) return;
  h.store = h.fabric.build();
  ASSERT_TRUE(h.machine().start().ok());
  if (target == FRE_FSMStates::LSDBSyncing) return;
  ASSERT_TRUE(h.machine().lsdb_eof().ok());
  if (target == FRE_FSMStates::Electing) return;
  ASSERT_TRUE(h.machine().process_lsdb_tie_changes(h.store.refs()).ok());
  ASSERT_EQ(h.machine().state(), FRE_FSMStates::HoldingDown);
}

// Pins the declared transitions and their action names in declaration order, so a reordering also
// fails the comparison.
TEST(FloodReductionMachine, TransitionTable) {
  using S = FRE_FSMStates;
  using E = FRE_FSMEvents;
  Harness h;
  std::vector<std::tuple<S, E, S, std::string>> table;
  for (const auto& t : h.machine().machine().transitions()) table.emplace_back(t.from, t.event, t.to, t.name);
  const std::vector<std::tuple<S, E, S, std::string>> expected = {
      {S::Init, E::Start, S::LSDBSyncing, "send_ready2sync"},
      {S::Init, E::Stop, S::Init, "cleanup"},
      {S::LSDBSyncing, E::Stop, S::Init, "cleanup"},
      {S::Electing, E::Stop, S::Init, "cleanup"},
      {S::HoldingDown, E::Stop, S::Init, "cleanup"},
      {S::LSDBSyncing, E::ProcessLSDBTIEChanges, S::LSDBSyncing, ""},
      {S::Electing, E::ProcessLSDBTIEChanges, S::Electing, ""},
      {S::HoldingDown, E::ProcessLSDBTIEChanges, S::HoldingDown, ""},
      {S::LSDBSyncing, E::LSDBEOF, S::HoldingDown, ""},
      {S::Electing, E::DoElection, S::Electing, ""},
      {S::HoldingDown, E::ShortTimerTick, S::Electing, "end_holddown"},
      {S::Electing, E::ElectionDone, S::HoldingDown, ""},
      {S::HoldingDown, E::DoElection, S::HoldingDown, ""},
  };
  EXPECT_EQ(table, expected);
}

// One event fed in one state; event is the name NoTransition prints.
struct Fed {
  FRE_FSMStates from;
  std::string event;
  std::function<rift_foundation::Result<void, FSMError>(FRE_FSM&)> feed;
  // None: the engine refuses the pair.
  std::optional<FRE_FSMStates> to;
};

class FedEvents : public ::testing::TestWithParam<Fed> {};

// A refused event reports NoTransition(event, state) and leaves the state unchanged.
TEST_P(FedEvents, MoveOrAreRefused) {
  const Fed& f = GetParam();
  Harness h;
  drive_to(h, f.from);
  auto r = f.feed(h.machine());
  if (f.to) {
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(h.machine().state(), *f.to);
  } else {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), fmt::format("NoTransition({}, {})", f.event, f.from));
    EXPECT_EQ(h.machine().state(), f.from);
  }
}

using S = FRE_FSMStates;
auto start = [](FRE_FSM& m) { return m.start(); };
auto stop = [](FRE_FSM& m) { return m.stop(); };
auto eof = [](FRE_FSM& m) { return m.lsdb_eof(); };
auto tick = [](FRE_FSM& m) { return m.short_timer_tick(); };
// An empty change list is accepted in every started state and refused in Init.
auto nothing_changed = [](FRE_FSM& m) { return m.process_lsdb_tie_changes({}); };

INSTANTIATE_TEST_SUITE_P(
    FloodReductionMachine, FedEvents,
    ::testing::Values(Fed{S::Init, "Start", start, S::LSDBSyncing}, Fed{S::LSDBSyncing, "Start", start, {}},
                      Fed{S::Electing, "Start", start, {}}, Fed{S::HoldingDown, "Start", start, {}},
                      Fed{S::Init, "Stop", stop, S::Init}, Fed{S::LSDBSyncing, "Stop", stop, S::Init},
                      Fed{S::Electing, "Stop", stop, S::Init}, Fed{S::HoldingDown, "Stop", stop, S::Init},
                      Fed{S::Init, "LSDBEOF", eof, {}}, Fed{S::LSDBSyncing, "LSDBEOF", eof, S::Electing},
                      Fed{S::Electing, "LSDBEOF", eof, {}}, Fed{S::HoldingDown, "LSDBEOF", eof, {}},
                      Fed{S::Init, "ShortTimerTick", tick, {}}, Fed{S::LSDBSyncing, "ShortTimerTick", tick, {}},
                      Fed{S::Electing, "ShortTimerTick", tick, {}},
                      Fed{S::HoldingDown, "ShortTimerTick", tick, S::Electing},
                      Fed{S::Init, "ProcessLSDBTIEChanges", nothing_changed, {}},
                      Fed{S::LSDBSyncing, "ProcessLSDBTIEChanges", nothing_changed, S::LSDBSyncing},
                      Fed{S::Electing, "ProcessLSDBTIEChanges", nothing_changed, S::Electing},
                      Fed{S::HoldingDown, "ProcessLSDBTIEChanges", nothing_changed, S::HoldingDown}),
    [](const auto& info) { return fmt::format("{}In{}", info.param.event, info.param.from); });

// With the loop's receiver gone, start's ReadyToSync cannot be sent. start then fails with an
// InternalError that names the event and the state.
TEST(FloodReductionMachine, ClosedLoopChannelFailsTheAction) {
  auto ends = rift_foundation::runtime::channel<FromFRE_FSMMessage>();
  auto [tx, rx] = std::move(ends).value();
  auto slot = std::make_shared<rift_foundation::SharedSlot<Set>>();
  FRE_FSM machine(rift_foundation::runtime::Logger::discard(), "fre", 5, std::move(tx), slot);
  { auto gone = std::move(rx); }
  auto r = machine.start();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "InternalError(Start, Init, CannotCommunicateWithEventLoop)");
}

// Pins the pretty format line by line; an empty equivalent set prints as {}.
TEST(FloodReductionMachine, PrettyStatistics) {
  Stats s;
  s.runs = 2;
  s.equivalent_nodes = {2, 5};
  s.holddown_waits = 3;
  s.last_election = MilliSecsTimeStamp{17, 4};
  EXPECT_EQ(s.pretty(),
            "Stats {\n    runs: 2,\n    equivalent_nodes: {\n        2,\n        5,\n    },\n    holddown_waits: 3,\n"
            "    last_election: MilliSecsTimeStamp {\n        secs: 17,\n        msecs: 4,\n    },\n}");
  EXPECT_NE(Stats{}.pretty().find("\n    equivalent_nodes: {},\n"), std::string::npos);
}

// ReadyToSync sits at index 2 of the message variant.
TEST(FloodReductionMachine, LoopMessagesNameThemselves) {
  EXPECT_EQ(FromFRE_FSMMessage::name(), "FRE_FSM");
  EXPECT_EQ(to_debug_string(FromFRE_FSMMessage(FromFRE_FSMMessage::StopShortTimer{})), "StopShortTimer");
  EXPECT_EQ(FromFRE_FSMMessage(FromFRE_FSMMessage::ReadyToSync{}).value.index(), 2u);
}

}  // namespace

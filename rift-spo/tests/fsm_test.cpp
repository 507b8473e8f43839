/*
 * Tests the south prefix origination machine at two depths. The Computation helper calls the
 * computation and download steps directly on a hand-built extended state, while the Machine
 * fixture drives a whole SPO_FSM through its public events. Fabrics come from FabricBuilder and
 * are indexed from a TIEStore, which must live as long as the state that refers to it. Both
 * helpers keep the receiving ends of the loop and LSDB channels in optionals. Reading them shows
 * what the code sent, and resetting them makes the next send fail. Prefix tables are compared as
 * ordered maps from prefix text to metric, so hash order never matters.
 */
#include "rift_spo/fsm.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/fabric_builder.hpp"
#include "support/log_capture.hpp"

namespace {

using namespace rift_spo::fsm;
using namespace rift_test::fabric;
using rift_foundation::delta::DeltaType;
using rift_foundation::ipc::to_debug_string;
using rift_foundation::runtime::Receiver;
using Ids = std::set<uint64_t>;
// Prefix table as the tests read it: prefix text to metric.
using Table = std::map<std::string, uint32_t>;

// Packs the three octets into the top 24 bits and leaves the low octet zero. For example, v4(10,
// 0, 11, 24) gives (10 << 24) | (11 << 8) with length 24. The cast to int32_t keeps the bit
// pattern, so a first octet above 127 gives a negative value.
enc::IPPrefixType v4(uint8_t a, uint8_t b, uint8_t c, int8_t len) {
  return enc::IPPrefixType::v4(static_cast<int32_t>((uint32_t{a} << 24) | (uint32_t{b} << 16) | (uint32_t{c} << 8)),
                               len);
}
// These are zero-length prefixes of both families. A default route appears in every table as this
// pair with one shared metric; see defaults().
const enc::IPPrefixType V4_DEFAULT = enc::IPPrefixType::v4(0, 0);
const enc::IPPrefixType V6_DEFAULT = enc::IPPrefixType::v6(enc::Binary{}, 0);

std::string text(const enc::IPPrefixType& p) { return to_debug_string(p); }

// Turns the table into text keys so that std::map orders the entries and gtest prints readable
// differences. The size check asserts that the table's keyset and hashmap stay in step after every
// download.
Table table_of(const PrefixTable& t) {
  Table out;
  for (const auto& [p, m] : t.hashmap) out.emplace(text(p), m);
  EXPECT_EQ(t.keyset.size(), t.hashmap.size());
  return out;
}

Table defaults(uint32_t metric) { return {{text(V4_DEFAULT), metric}, {text(V6_DEFAULT), metric}}; }

// Later entries win. For example, with(defaults(1), {{v4 default, 8}}) moves the v4 default to 8
// and keeps the v6 default at 1.
Table with(Table t, const Table& more) {
  for (const auto& [p, m] : more) t.insert_or_assign(p, m);
  return t;
}

// These TIE numbers must name TIEs that the builder put into the store, because store.ref and
// store.replace look them up by this ID.
ties::TIEID south_node(uint64_t id) { return ties::TIEID(CompassDirection::South, id, ties::NODETIE, 0); }
ties::TIEID north_node(uint64_t id) { return ties::TIEID(CompassDirection::North, id, ties::NODETIE, 0); }
ties::TIEID north_prefix(uint64_t id) { return ties::TIEID(CompassDirection::North, id, PREFIXTIE, 1); }

// Two spines (1, 2) over leaves 10 and 11; the link from spine 2 to leaf 11
// is missing. Leaves advertise North prefixes, the spines none.
FabricBuilder two_spines_one_link_missing() {
  // Spine 1 reaches both leaves, but spine 2 reaches only leaf 10, so spine 1 has to disaggregate
  // leaf 11. Leaf 11's metrics 5 and 2 arrive as 6 and 3 once the default link cost of 1 is added.
  FabricBuilder f;
  f.node(1, 1);
  f.node(2, 1);
  f.node(10, 0).north_prefixes = {{v4(10, 0, 10, 24), 1}};
  f.node(11, 0).north_prefixes = {{v4(10, 0, 11, 24), 5}, {v4(10, 0, 111, 24), 2}};
  f.link(10, 1);
  f.link(10, 2);
  f.link(11, 1);
  return f;
}

// Spines 1 and 2 over leaves 10 and 11 (all links), both under top 20.
FabricBuilder two_spines_under_a_top(bool top_advertises_default) {
  FabricBuilder f;
  f.node(1, 1);
  f.node(2, 1);
  f.node(10, 0);
  f.node(11, 0);
  f.node(20, 2);
  for (uint64_t s : {1, 2}) {
    f.link(10, s);
    f.link(11, s);
    f.link(s, 20);
  }
  // A default advertised southwards by the top gives both spines a way to compute a default
  // through another node.
  if (top_advertises_default) f.at(20).south_prefixes = {{V4_DEFAULT, 1}};
  return f;
}

// ---- the computation and its prefix table ---------------------------------------

// One computation on a fabric, run straight on an extended state.
struct Computation {
  // The extended state gets the senders, and the receivers are parked in env and lsdb, so
  // resetting either one later makes the state's sends fail. One captured logger serves all three
  // log roles, so logged() sees every line.
  explicit Computation(uint64_t own) {
    auto [etx, erx] = std::move(rift_foundation::runtime::channel<FromSPO_FSMMessage>()).value();
    auto [ltx, lrx] = std::move(rift_foundation::runtime::channel<FromSPOIPCMessage>()).value();
    env.emplace(std::move(erx));
    lsdb.emplace(std::move(lrx));
    auto logger = log.logger();
    x.emplace(SPO_FSMExtendedState{logger, logger, logger, own, {}, std::move(etx), std::move(ltx), {}, {}, {},
                                   std::nullopt, false, false, std::nullopt});
  }

  // The store stays: the index holds weak references only.
  void index(TIEStore tie_store) {
    store = std::move(tie_store);
    for (auto r : store.refs()) x->tie_index.insert(std::move(r));
  }
  // The computation marked due and run; the download of its result.
  void run() {
    // The computation is forced due, so it runs without any trigger. It must then raise exactly
    // DownloadPrefixes2LSDB, arm the hold-down and clear the due flag.
    x->needs_computation = true;
    auto raised = try_to_run_computation(*x);
    ASSERT_TRUE(raised.ok()) << raised.error().to_string();
    ASSERT_EQ(*raised, std::vector<SPO_FSMEvents>{SPO_FSMEvents::DownloadPrefixes2LSDB});
    ASSERT_TRUE(x->computed);
    EXPECT_TRUE(x->holddowntimer_running);
    EXPECT_FALSE(x->needs_computation);
    // The result is copied here so that later checks read this computation's output.
    result_ids = Ids(x->computed->disaggregation_ids.begin(), x->computed->disaggregation_ids.end());
    default_metric = x->computed->default_metric;
    download();
  }
  void download(std::optional<SPO_FSMTransitionArguments> arg = std::nullopt) {
    x->holddowntimer_running = false;
    auto raised = download_prefixes2lsdb(*x, SPO_FSMEvents::DownloadPrefixes2LSDB, std::move(arg));
    ASSERT_TRUE(raised.ok()) << raised.error().to_string();
    EXPECT_EQ(*raised, std::vector<SPO_FSMEvents>{SPO_FSMEvents::LSDBPrefixesDownloadDone});
  }
  // The messages the LSDB got: "start", "diff N", "end".
  std::vector<std::string> transaction() {
    std::vector<std::string> out;
    // Drains without blocking: the loop stops at the first empty read, so it returns only what has
    // been sent so far.
    for (auto m = lsdb->try_recv(); m.ok(); m = lsdb->try_recv()) {
      if (m->is<FromSPOIPCMessage::SouthPrefixesTransactionStart>()) out.push_back("start");
      if (m->is<FromSPOIPCMessage::SouthPrefixesTransactionEnd>()) out.push_back("end");
      if (const auto* d = m->get<FromSPOIPCMessage::SouthPrefixesDiff>()) {
        out.push_back("diff " + std::to_string(d->deltas.len()));
        for (const auto& [p, e] : d->deltas) diffs.emplace(text(p), e);
      }
    }
    return out;
  }
  bool logged(const std::string& line) const {
    auto lines = log.bodies();
    return std::any_of(lines.begin(), lines.end(), [&](const auto& l) { return l.find(line) != std::string::npos; });
  }

  rift_test::LogCapture log{rift_foundation::runtime::Level::Debug};
  TIEStore store;
  std::optional<Receiver<FromSPO_FSMMessage>> env;
  std::optional<Receiver<FromSPOIPCMessage>> lsdb;
  std::optional<SPO_FSMExtendedState> x;
  Ids result_ids;
  std::optional<uint32_t> default_metric;
  std::map<std::string, rift_foundation::delta::DeltaCompareEntry<uint32_t>> diffs;
};

struct ComputationCase {
  std::string name;
  std::function<FabricBuilder()> fabric;
  uint64_t own;
  std::optional<uint32_t> default_metric;
  Ids disaggregated;
  Table table;
};

// Each case builds its fabric fresh and runs one computation as system own. It then checks the
// default metric, the disaggregated system IDs, the trigger set and the resulting table.
TEST(Computation, DecidesDisaggregationAndDefaultRoute) {
  const std::vector<ComputationCase> cases = {
      {"no own South node TIE", two_spines_one_link_missing, 99, std::nullopt, {}, {}},
      {"no other node at the same level, south adjacencies: default",
       [] {
         FabricBuilder f;
         f.node(1, 1);
         f.node(10, 0).north_prefixes = {{v4(10, 0, 10, 24), 1}};
         f.link(10, 1);
         return f;
       },
       1, 1, {}, defaults(1)},
      {"no other node at the same level, no south adjacency: no default",
       [] {
         FabricBuilder f;
         f.node(1, 1);
         f.node(20, 2);
         f.link(1, 20);
         return f;
       },
       1, std::nullopt, {}, {}},
      {"another same-level node with a north adjacency, no default northwards",
       [] { return two_spines_under_a_top(false); }, 1, std::nullopt, {1}, {}},
      {"another same-level node with a north adjacency, a default northwards",
       [] { return two_spines_under_a_top(true); }, 1, 1, {1}, defaults(1)},
      {"every other same-level node overloaded: all others have no north",
       [] {
         // Spine 2 is overloaded, so it counts as having no north adjacency. Spine 1 then
         // originates the default at 1 even though the top advertises none.
         auto f = two_spines_under_a_top(false);
         f.at(2).overload = true;
         return f;
       },
       1, 1, {1}, defaults(1)},
      {"spine that still reaches the leaf disaggregates its prefixes", two_spines_one_link_missing, 1, 1, {1, 11},
       with(defaults(1), {{text(v4(10, 0, 11, 24)), 6}, {text(v4(10, 0, 111, 24)), 3}})},
      {"spine that lost the leaf originates nothing beyond the default", two_spines_one_link_missing, 2, 1, {2},
       defaults(1)},
      {"one prefix from two disaggregated systems: the smallest total",
       [] {
         // Node 12 reaches spine 1 at cost 2 and advertises metric 1, for a total of 3. That beats
         // leaf 11's 5 + 1 = 6, so the prefix enters at 3 and node 12 joins the disaggregated set.
         auto f = two_spines_one_link_missing();
         f.node(12, 0).north_prefixes = {{v4(10, 0, 11, 24), 1}};
         f.link(12, 1, LinkOptions{}.with_cost(2));
         return f;
       },
       1, 1, {1, 11, 12}, with(defaults(1), {{text(v4(10, 0, 11, 24)), 3}, {text(v4(10, 0, 111, 24)), 3}})},
      {"one prefix over several next hops: one entry",
       [] {
         auto f = two_spines_one_link_missing();
         // A second link ID pair on the 1–11 adjacency gives the leaf's prefixes two next hops.
         // The table must still hold a single entry per prefix, with unchanged metrics.
         f.at(1).neighbors.find(11)->second.link_ids->insert(enc::LinkIDPair{5000, 6000});
         f.at(11).neighbors.find(1)->second.link_ids->insert(enc::LinkIDPair{6000, 5000});
         return f;
       },
       1, 1, {1, 11}, with(defaults(1), {{text(v4(10, 0, 11, 24)), 6}, {text(v4(10, 0, 111, 24)), 3}})},
      {"a disaggregated default replaces the default's metric",
       [] {
         auto f = two_spines_one_link_missing();
         // The leaf's v4 default at 7 plus the one hop gives 8, which replaces the v4 default's 1.
         // The v6 default stays at 1.
         f.at(11).north_prefixes.emplace_back(V4_DEFAULT, 7);
         return f;
       },
       1, 1, {1, 11},
       with(defaults(1), {{text(V4_DEFAULT), 8}, {text(v4(10, 0, 11, 24)), 6}, {text(v4(10, 0, 111, 24)), 3}})},
      {"a negative metric neither wraps nor wins",
       [] {
         auto f = two_spines_one_link_missing();
         // Leaf 11's -5 loses to node 12's 2 + 1 = 3, and the prefix advertised at -1 is left out
         // entirely. A negative metric is therefore neither read as a huge unsigned value nor
         // taken as the smallest.
         f.at(11).north_prefixes = {{v4(10, 0, 11, 24), -5}, {v4(10, 0, 99, 24), -1}};
         f.node(12, 0).north_prefixes = {{v4(10, 0, 11, 24), 2}};
         f.link(12, 1);
         return f;
       },
       1, 1, {1, 11, 12}, with(defaults(1), {{text(v4(10, 0, 11, 24)), 3}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Computation run(c.own);
    run.index(c.fabric().build());
    run.run();
    EXPECT_EQ(run.default_metric, c.default_metric);
    EXPECT_EQ(run.result_ids, c.disaggregated);
    EXPECT_EQ(Ids(run.x->disaggregated_originators.begin(), run.x->disaggregated_originators.end()), c.disaggregated)
        << "the trigger set follows the last computation";
    EXPECT_EQ(table_of(run.x->last_download), c.table);
    EXPECT_EQ(run.x->stats.runs, 1);
    // The computation arms the hold-down by asking the loop for a 250 ms short timer. That request
    // is the first and only message on the loop's channel.
    auto started = run.env->try_recv();
    ASSERT_TRUE(started.ok());
    EXPECT_EQ(to_debug_string(*started), "StartShortTimer(Duration { secs: 0, nanos: 250000000 })");
  }
}

TEST(Computation, WithoutOwnNodeTIETheOwnSouthClosureStillRuns) {
  // System 99 has no TIE in the fabric, so it has no south adjacency and gets no default. The logs
  // show that the closure still ran and that the empty, unchanged table was not sent.
  Computation run(99);
  run.index(two_spines_one_link_missing().build());
  run.run();
  EXPECT_TRUE(run.logged("DEBG originate default metric: None based on #own south adjacencies: 0, all others have no "
                         "north: true, can compute some north default: true"));
  EXPECT_TRUE(run.logged("DEBG suppressing empty deaggregation changes towards LSDB"));
}

TEST(Computation, NoNorthClosureWhenNoOtherNodeHasNorthNeighbours) {
  Computation run(1);
  run.index(two_spines_one_link_missing().build());
  run.run();
  // These log lines record the intermediate steps of the computation for spine 1, so a change in
  // any step shows up here before it reaches the table.
  EXPECT_TRUE(run.logged("DEBG system IDs needing disaggregation {1, 11}"));
  EXPECT_TRUE(run.logged("DEBG system IDs at same level without N-neighbors true"));
  EXPECT_FALSE(run.logged("computed default through another node"));
  EXPECT_TRUE(run.logged("DEBG expanded IDs {1, 11} into 4 NORTH disaggregated prefixes"));
}

// ---- the download transaction ----------------------------------------------------

TEST(Download, ANewDefaultIsAddedAndItsLossDeletesBoth) {
  Computation run(1);
  // Starting from an empty last download, a default metric of 1 adds both defaults as one diff of
  // two inside a start/end pair. A result without a default then deletes both and leaves the table
  // empty.
  run.download(SPOResult{{}, {}, 1});
  EXPECT_EQ(run.transaction(), (std::vector<std::string>{"start", "diff 2", "end"}));
  for (const auto& p : {V4_DEFAULT, V6_DEFAULT}) {
    ASSERT_TRUE(run.diffs.count(text(p)));
    EXPECT_EQ(run.diffs.at(text(p)).deltatype, DeltaType::ElementAdded);
    EXPECT_EQ(run.diffs.at(text(p)).value, std::optional<uint32_t>(1));
  }
  run.diffs.clear();
  run.download(SPOResult{{}, {}, std::nullopt});
  EXPECT_EQ(run.transaction(), (std::vector<std::string>{"start", "diff 2", "end"}));
  for (const auto& p : {V4_DEFAULT, V6_DEFAULT}) {
    ASSERT_TRUE(run.diffs.count(text(p)));
    EXPECT_EQ(run.diffs.at(text(p)).deltatype, DeltaType::ElementDeleted);
    EXPECT_EQ(run.diffs.at(text(p)).value, std::nullopt);
  }
  EXPECT_TRUE(run.x->last_download.hashmap.empty());
}

TEST(Download, AnUnchangedTableSendsNothingButStillCounts) {
  Computation run(1);
  // The second download of the same two defaults sends nothing. deaggregated_prefixes_total still
  // adds the table size each time, so 2 + 2 = 4.
  run.download(SPOResult{{}, {}, 1});
  run.transaction();
  run.download(SPOResult{{}, {}, 1});
  EXPECT_EQ(run.transaction(), std::vector<std::string>{});
  EXPECT_TRUE(run.logged("DEBG suppressing empty deaggregation changes towards LSDB"));
  EXPECT_EQ(run.x->stats.deaggregated_prefixes_total, 4);
}

TEST(Download, TwentyThousandChangesTravelInChunksOfOneTransaction) {
  Computation run(1);
  for (int i = 0; i < 20000; ++i) {
    // Each step of 256 moves the third octet, so the loop seeds 20000 distinct /24 prefixes. A
    // download without a default must then delete all of them.
    run.x->last_download.insert(enc::IPPrefixType::v4(static_cast<int32_t>(0x0a000000 + i * 256), 24), 1);
  }
  run.download(SPOResult{{}, {}, std::nullopt});
  // Deltas go out in chunks of at most 8192 inside one transaction: 8192 + 8192 + 3616 = 20000.
  EXPECT_EQ(run.transaction(), (std::vector<std::string>{"start", "diff 8192", "diff 8192", "diff 3616", "end"}));
  EXPECT_EQ(run.diffs.size(), 20000u);
  EXPECT_TRUE(run.logged("DEBG downloading 20000 deaggregated prefix changes towards LSDB"));
}

TEST(Download, ALostLSDBFailsAfterTheTableWasTaken) {
  Computation run(1);
  // Dropping the LSDB's receiver makes the download's first send fail.
  run.lsdb.reset();
  auto raised = download_prefixes2lsdb(*run.x, SPO_FSMEvents::DownloadPrefixes2LSDB, SPOResult{{}, {}, 1});
  ASSERT_FALSE(raised.ok());
  EXPECT_EQ(raised.error().to_string(),
            "InternalError(DownloadPrefixes2LSDB, DownloadingPrefixes2LSDB, CannotCommunicateWithEventLoop)");
  // The new table is stored as last_download before the send fails, so it holds both defaults even
  // though the LSDB never got them.
  EXPECT_EQ(table_of(run.x->last_download), defaults(1));
}

// ---- the state machine ---------------------------------------------------------

// One machine, its loop's and its LSDB's ends, and the fabric with one link
// missing; the machine is spine 1.
class Machine : public ::testing::Test {
 protected:
  Machine() {
    auto [etx, erx] = std::move(rift_foundation::runtime::channel<FromSPO_FSMMessage>()).value();
    auto [ltx, lrx] = std::move(rift_foundation::runtime::channel<FromSPOIPCMessage>()).value();
    env.emplace(std::move(erx));
    lsdb.emplace(std::move(lrx));
    machine.emplace(log.logger(), "spo", 1, std::nullopt, std::move(etx), std::move(ltx));
    store = fabric.build();
  }

  static void ok(const Fed& r) { ASSERT_TRUE(r.ok()) << r.error().to_string(); }
  // Started, every TIE indexed, the synchronisation ended: Computing at rest.
  void sync() {
    // After start the machine sends ReadyToSync to the loop, indexes the TIEs while syncing, and
    // moves to Computing at EOF without computing.
    ok(machine->start());
    ok(machine->process_lsdb_tie_changes(store.refs()));
    ok(machine->lsdb_eof());
  }
  void notice(const std::vector<ties::TIEID>& ids) {
    TIEChanges changes;
    for (const auto& id : ids) changes.push_back(store.ref(id));
    ok(machine->process_lsdb_tie_changes(std::move(changes)));
  }
  std::vector<std::string> to_loop() {
    std::vector<std::string> out;
    for (auto m = env->try_recv(); m.ok(); m = env->try_recv()) out.push_back(to_debug_string(*m));
    return out;
  }
  std::size_t lsdb_messages() {
    std::size_t n = 0;
    while (lsdb->try_recv().ok()) ++n;
    return n;
  }
  int64_t runs() { return machine->statistics().runs; }

  rift_test::LogCapture log{rift_foundation::runtime::Level::Debug};
  FabricBuilder fabric = two_spines_one_link_missing();
  TIEStore store;
  std::optional<Receiver<FromSPO_FSMMessage>> env;
  std::optional<Receiver<FromSPOIPCMessage>> lsdb;
  std::optional<SPO_FSM> machine;
};

const std::string READY = "ReadyToSync";
const std::string HOLD = "StartShortTimer(Duration { secs: 0, nanos: 250000000 })";

TEST_F(Machine, NoticesDuringSynchronisationAreOnlyIndexed) {
  ok(machine->start());
  EXPECT_EQ(machine->state(), SPO_FSMStates::LSDBSyncing);
  ok(machine->process_lsdb_tie_changes(store.refs()));
  EXPECT_EQ(machine->state(), SPO_FSMStates::LSDBSyncing);
  EXPECT_EQ(machine->extended().tie_index.originators(), (std::unordered_set<uint64_t>{1, 2, 10, 11}));
  EXPECT_EQ(to_loop(), std::vector<std::string>{READY});
  EXPECT_FALSE(machine->extended().needs_computation);

  ok(machine->lsdb_eof());
  EXPECT_EQ(machine->state(), SPO_FSMStates::Computing) << "the hold-down's entry ticks at once";
  // Nothing was due, so there is no computation, no hold-down request and no message to the LSDB.
  EXPECT_EQ(runs(), 0);
  EXPECT_EQ(to_loop(), std::vector<std::string>{});
  EXPECT_EQ(lsdb_messages(), 0u);
}

TEST_F(Machine, TriggerRules) {
  sync();
  // The first computation makes leaf 11 a disaggregated originator.
  notice({south_node(2)});
  EXPECT_EQ(runs(), 1);
  EXPECT_EQ(machine->state(), SPO_FSMStates::HoldingDown);
  // A tick with nothing due returns the machine to Computing.
  ok(machine->short_timer_tick());
  EXPECT_EQ(machine->state(), SPO_FSMStates::Computing);
  (void)to_loop();
  (void)lsdb_messages();

  struct Case {
    std::string name;
    std::vector<ties::TIEID> ids;
    bool triggers;
  };
  const std::vector<Case> cases = {
      {"a South TIE of another originator", {south_node(10)}, true},
      {"a North node TIE", {north_node(10)}, true},
      {"a North prefix TIE of a disaggregated originator", {north_prefix(11)}, true},
      {"a North prefix TIE of another originator", {north_prefix(10)}, false},
      {"only own South TIEs", {south_node(1)}, false},
      {"own South TIEs and other North prefixes", {south_node(1), north_prefix(10)}, false},
  };
  // Every case starts in Computing. A triggering notice runs once, asks for the hold-down and
  // records its first TIE as the trigger; the tick then returns the machine to rest.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = runs();
    notice(c.ids);
    EXPECT_EQ(runs(), before + (c.triggers ? 1 : 0));
    EXPECT_EQ(to_loop(), c.triggers ? std::vector<std::string>{HOLD} : std::vector<std::string>{});
    if (c.triggers) {
      EXPECT_EQ(machine->statistics().last_trigger_tie, c.ids.front().to_thrift());
      ok(machine->short_timer_tick());
    }
    EXPECT_EQ(machine->state(), SPO_FSMStates::Computing);
  }
}

TEST_F(Machine, AReMeteredPrefixOfADisaggregatedSystemIsSentAgain) {
  sync();
  notice({south_node(2)});
  ok(machine->short_timer_tick());
  (void)lsdb_messages();

  // Leaf 11 gets new metrics and a new prefix. Replacing its North prefix TIE triggers a
  // computation, because 11 is a disaggregated originator.
  fabric.at(11).north_prefixes = {{v4(10, 0, 11, 24), 9}, {v4(10, 0, 112, 24), 2}};
  enc::PrefixTIEElement element;
  for (const auto& [p, m] : fabric.at(11).north_prefixes) {
    element.prefixes.insert_or_assign(p, enc::PrefixAttributes{m});
  }
  ok(machine->process_lsdb_tie_changes({store.replace(north_prefix(11), enc::TIEElement::prefixes(element))}));

  std::map<std::string, DeltaType> diffs;
  for (auto m = lsdb->try_recv(); m.ok(); m = lsdb->try_recv()) {
    if (const auto* d = m->get<FromSPOIPCMessage::SouthPrefixesDiff>()) {
      for (const auto& [p, e] : d->deltas) diffs.emplace(text(p), e.deltatype);
    }
  }
  // Only the changes reach the LSDB: 10.0.11/24 moves from 6 to 10, 10.0.111/24 is gone and
  // 10.0.112/24 is new. The defaults are unchanged and send nothing.
  EXPECT_EQ(diffs, (std::map<std::string, DeltaType>{{text(v4(10, 0, 11, 24)), DeltaType::ValueChanged},
                                                      {text(v4(10, 0, 111, 24)), DeltaType::ElementDeleted},
                                                      {text(v4(10, 0, 112, 24)), DeltaType::ElementAdded}}));
}

TEST_F(Machine, ATriggerDuringTheHoldDownWaitsForTheTick) {
  sync();
  notice({south_node(2)});
  // READY is still unread from sync(), so it comes out first.
  EXPECT_EQ(to_loop(), (std::vector<std::string>{READY, HOLD}));
  // During the hold-down a trigger only marks the computation due and counts a wait.
  notice({south_node(10)});
  notice({south_node(11)});
  EXPECT_EQ(machine->state(), SPO_FSMStates::HoldingDown);
  EXPECT_TRUE(machine->extended().needs_computation);
  EXPECT_EQ(machine->statistics().holddown_waits, 2);
  EXPECT_EQ(runs(), 1);
  EXPECT_EQ(to_loop(), std::vector<std::string>{});

  // The tick runs one computation for both triggers and re-arms the hold-down. The next tick finds
  // nothing due and returns to Computing.
  ok(machine->short_timer_tick());
  EXPECT_EQ(runs(), 2) << "one computation for both";
  EXPECT_EQ(machine->state(), SPO_FSMStates::HoldingDown);
  EXPECT_EQ(to_loop(), std::vector<std::string>{HOLD});
  ok(machine->short_timer_tick());
  EXPECT_EQ(runs(), 2);
  EXPECT_EQ(machine->state(), SPO_FSMStates::Computing);
}

TEST_F(Machine, ALevelChangeMarksWithoutComputing) {
  sync();
  // A level change marks the computation due without running it. Being due is not a trigger: the
  // own South TIE runs nothing, and only the other originator's TIE does.
  ok(machine->level_changed(3));
  EXPECT_EQ(machine->extended().level, std::optional<uint16_t>(3));
  EXPECT_TRUE(machine->extended().needs_computation);
  EXPECT_EQ(runs(), 0);
  EXPECT_EQ(machine->state(), SPO_FSMStates::Computing);
  ok(machine->level_changed(std::nullopt));
  EXPECT_EQ(machine->extended().level, std::nullopt);
  notice({south_node(1)});
  EXPECT_EQ(runs(), 0) << "a notice without trigger does not compute";
  notice({south_node(2)});
  EXPECT_EQ(runs(), 1);
}

TEST_F(Machine, InitRefusesNoticesAndLevelChanges) {
  // Init accepts neither TIE changes nor level changes; both are refused as NoTransition, and the
  // state stays Init.
  auto notice_in_init = machine->process_lsdb_tie_changes(store.refs());
  ASSERT_FALSE(notice_in_init.ok());
  EXPECT_EQ(notice_in_init.error().to_string(), "NoTransition(ProcessLSDBTIEChanges, Init)");
  auto level_in_init = machine->level_changed(1);
  ASSERT_FALSE(level_in_init.ok());
  EXPECT_EQ(level_in_init.error().to_string(), "NoTransition(LevelChanged, Init)");
  EXPECT_EQ(machine->state(), SPO_FSMStates::Init);
}

TEST_F(Machine, WrongArgumentsAreRefusedAndChangeNothing) {
  sync();
  notice({south_node(2)});
  ok(machine->short_timer_tick());
  const Table before = table_of(machine->extended().last_download);
  (void)lsdb_messages();

  struct Case {
    std::string name;
    SPO_FSMEvents event;
    std::optional<SPO_FSMTransitionArguments> arg;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"download without argument", SPO_FSMEvents::DownloadPrefixes2LSDB, std::nullopt,
       "InternalError(DownloadPrefixes2LSDB, DownloadingPrefixes2LSDB, WrongTransitionArgumentType)"},
      {"download with a level", SPO_FSMEvents::DownloadPrefixes2LSDB, Level{1},
       "InternalError(DownloadPrefixes2LSDB, DownloadingPrefixes2LSDB, WrongTransitionArgumentType)"},
      {"changes without a list", SPO_FSMEvents::ProcessLSDBTIEChanges, Level{1},
       "InternalError(ProcessLSDBTIEChanges, Computing, WrongTransitionArgumentType)"},
      {"level without a level", SPO_FSMEvents::LevelChanged, std::nullopt,
       "InternalError(LevelChanged, Computing, WrongTransitionArgumentType)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Feeds the inner machine directly with mismatched arguments. Each refusal names the event and
    // the state it failed in, and it leaves the state, the LSDB channel and the last download
    // untouched.
    auto r = machine->machine().feed(c.event, c.arg);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), c.error);
    EXPECT_EQ(machine->state(), SPO_FSMStates::Computing);
    EXPECT_EQ(lsdb_messages(), 0u);
    EXPECT_EQ(table_of(machine->extended().last_download), before);
  }
}

TEST_F(Machine, StopThenStartKeepsIndexDownloadAndStatistics) {
  sync();
  notice({south_node(2)});
  const Table table = table_of(machine->extended().last_download);
  ASSERT_FALSE(table.empty());
  const auto stats = machine->statistics();
  (void)to_loop();

  // A stop returns the machine to Init. The next start asks the loop again and resumes syncing,
  // keeping the index, the last download and the statistics. The 4 is the two defaults plus leaf
  // 11's two prefixes.
  ok(machine->stop());
  EXPECT_EQ(machine->state(), SPO_FSMStates::Init);
  ok(machine->start());
  EXPECT_EQ(to_loop(), std::vector<std::string>{READY});
  EXPECT_EQ(machine->state(), SPO_FSMStates::LSDBSyncing);
  EXPECT_EQ(machine->extended().tie_index.originators(), (std::unordered_set<uint64_t>{1, 2, 10, 11}));
  EXPECT_EQ(table_of(machine->extended().last_download), table);
  EXPECT_EQ(machine->statistics(), stats);
  EXPECT_EQ(stats.current_deaggregated_prefixes, 4);
}

TEST_F(Machine, AStartThatCannotReachItsLoopFails) {
  // Without the loop's receiver, the ReadyToSync request cannot be sent.
  env.reset();
  auto r = machine->start();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "InternalError(Start, LSDBSyncing, CannotCommunicateWithEventLoop)");
}

TEST_F(Machine, AComputationThatCannotArmTheHoldDownKeepsItDue) {
  sync();
  // The hold-down is requested before the download. When that request fails, the computation stays
  // due, no timer is flagged and the LSDB gets nothing.
  env.reset();
  auto r = machine->process_lsdb_tie_changes({store.ref(south_node(2))});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "InternalError(DoComputation, Computing, CannotCommunicateWithEventLoop)");
  EXPECT_TRUE(machine->extended().needs_computation);
  EXPECT_FALSE(machine->extended().holddowntimer_running);
  EXPECT_EQ(lsdb_messages(), 0u);
}

}  // namespace

/*
 * Exercises the SPF state machine of system 1 through a Harness that builds a small fabric into a
 * TIE store, feeds the machine events, and records what it asks of its event loop (environ) and
 * what it sends to the RIB. Each lifecycle case replays a list of Steps through apply on a fresh
 * harness, then compares the final state, the environ requests, a one-line summary of each RIB
 * transaction, and optional extra checks. The order start, rib_up, notices, lsdb_eof must come
 * first, since no SPF runs before EOF. Further tests pin the transition table, the NoTransition
 * and InternalError texts, TIE replacement in the index, and the bandwidth exponents and
 * multipliers.
 */
#include "rift_spf/fsm.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "support/spf_harness.hpp"

namespace {

using namespace rift_spf_test;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using States = SPF_FSMStates;
using Events = SPF_FSMEvents;

// Leaf 1 (the machine) under spines 11 and 12, both under top 21; every
// node above the leaf advertises one /24 southwards. Nothing below the leaf
// advertises northwards, so its South runs download nothing.
void small_fabric(Harness& h) {
  auto& f = h.fabric;
  f.node(1, 0);
  f.node(11, 1);
  f.node(12, 1);
  f.node(21, 2);
  f.link(1, 11);
  f.link(1, 12);
  f.link(11, 21);
  f.link(12, 21);
  // Every prefix here is a South prefix above the leaf, so only the North run downloads. The
  // expected "North nexthops 3 prefixes 3" fits three next-hop sets: 11 alone, 12 alone, and both
  // spines for the prefix of 21.
  f.at(11).south_prefixes = {{v4(0x0a000b00, 24), 1}};
  f.at(12).south_prefixes = {{v4(0x0a000c00, 24), 1}};
  f.at(21).south_prefixes = {{v4(0x0a001500, 24), 1}};
}

// Each step maps to one machine call in apply. All notices every TIE in the store. Empty notices
// an empty change list. SouthOnly notices just the leaf's own South node TIE.
enum class Step { Start, RIBUp, All, Empty, SouthOnly, EOF_, Tick, Stop };

// "North nexthops 3 prefixes 3" per transaction; route types checked here.
std::vector<std::string> rib_text(Harness& h) {
  std::vector<std::string> out;
  for (const auto& t : transactions(h.rib())) {
    // Typed by the prefix TIEs the run reads: North ones below, South ones above.
    EXPECT_EQ(t.route_type, t.direction == CompassDirection::South ? enc::RouteType::NORTHPREFIX
                                                                   : enc::RouteType::SOUTHPREFIX);
    // A transaction's prefixes arrive in chunks, so their sizes are summed. For example, chunks of
    // 4096, 4096 and 1808 count as 10000 prefixes.
    std::size_t prefixes = 0;
    for (auto c : t.chunks) prefixes += c;
    out.push_back(fmt::format("{} nexthops {} prefixes {}", t.direction, t.nexthops.len(), prefixes));
  }
  // Empty when nothing was downloaded, which the cases use to show suppressed or missing runs.
  return out;
}

// A lifecycle case. The steps are replayed in order. state, environ and rib are the expected
// outcome after the last step, and check runs any further assertions at the end.
struct Case {
  const char* name;
  std::vector<Step> steps;
  States state;
  std::vector<std::string> environ;
  std::vector<std::string> rib;
  std::function<void(Harness&)> check = {};
};

// Each result goes to Harness::ok. Tests that expect an error call the machine directly instead of
// going through apply.
void apply(Harness& h, Step s) {
  switch (s) {
    case Step::Start: Harness::ok(h.machine().start()); break;
    case Step::RIBUp: Harness::ok(h.machine().rib_up()); break;
    case Step::All: Harness::ok(h.notice_all()); break;
    case Step::Empty: Harness::ok(h.machine().process_lsdb_tie_changes({})); break;
    case Step::SouthOnly:
      // The single TIE is leaf 1's South node TIE number 0. The South-only case later reads it
      // back as South's trigger, with originator 1.
      Harness::ok(h.machine().process_lsdb_tie_changes({h.store.ref(ties::TIEID(CompassDirection::South, 1, ties::NODETIE, 0))}));
      break;
    case Step::EOF_: Harness::ok(h.machine().lsdb_eof()); break;
    case Step::Tick: Harness::ok(h.machine().short_timer_tick()); break;
    case Step::Stop: Harness::ok(h.machine().stop()); break;
  }
}

// The shortest path out of syncing: start enters RIBWaiting, rib_up enters LSDBSyncing, the
// notices are only indexed, and EOF enters SPFing without running SPF.
const std::vector<Step> SYNCED = {Step::Start, Step::RIBUp, Step::All, Step::EOF_};
// Works on a copy, so SYNCED itself is never changed by a case.
std::vector<Step> after_sync(std::initializer_list<Step> more) {
  std::vector<Step> s = SYNCED;
  s.insert(s.end(), more);
  return s;
}

TEST(Lifecycle, EventSequences) {
  // Requested each time a run enters hold-down. The case with a Tick expects it twice because the
  // run after the tick starts another hold-down.
  const std::string timer = "StartShortTimer(50ms)";
  const std::string north_first = "North nexthops 3 prefixes 3";
  std::vector<Case> cases = {
      {"start waits for the RIB", {Step::Start}, States::RIBWaiting, {}, {}},
      {"RIBUp asks the thread to sync", {Step::Start, Step::RIBUp}, States::LSDBSyncing, {"ReadyToSync"}, {}},
      {"notices while syncing are indexed only",
       {Step::Start, Step::RIBUp, Step::All},
       States::LSDBSyncing,
       {"ReadyToSync"},
       {},
       [](Harness& h) {
         // Four node TIEs per direction, one each from systems 1, 11, 12 and 21.
         EXPECT_EQ(h.ext().tie_index.index(ties::NODETIE, CompassDirection::South).size(), 4u);
         EXPECT_EQ(h.ext().tie_index.index(ties::NODETIE, CompassDirection::North).size(), 4u);
         EXPECT_TRUE(h.ext().stats.content.empty());
         EXPECT_FALSE(h.ext().needs_spf[1] || h.ext().needs_spf[3]);
       }},
      {"EOF ends in SPFing without a run",
       SYNCED,
       States::SPFing,
       {"ReadyToSync"},
       {},
       [](Harness& h) {
         // At EOF nothing is pending in either direction, so no SPF is computed and no statistics
         // exist yet.
         EXPECT_THAT(h.log.bodies(), Contains(HasSubstr("DEBG existing holddown N/S SPF pending: false/false")));
         EXPECT_THAT(h.log.bodies(), Not(Contains(HasSubstr("computing SPF"))));
         EXPECT_TRUE(h.ext().stats.content.empty());
       }},
      {"the first notice after EOF runs South then North and holds down",
       after_sync({Step::All}),
       States::HoldingDown,
       {"ReadyToSync", timer},
       {north_first},
       [](Harness& h) {
         // The first notice after EOF runs each direction once. There are no hold-down waits,
         // because the hold-down starts only after these runs.
         for (auto d : {CompassDirection::South, CompassDirection::North}) {
           EXPECT_EQ(h.stats(d).spf_runs, 1) << ties::to_string(d);
           EXPECT_TRUE(h.stats(d).last_spf_timestamp.has_value()) << ties::to_string(d);
           EXPECT_TRUE(h.stats(d).last_spf_trigger_tie.has_value()) << ties::to_string(d);
           EXPECT_EQ(h.stats(d).holddown_waits, 0) << ties::to_string(d);
         }
         // South finds nothing below the leaf. North reaches all four systems: 1, 11, 12 and 21.
         EXPECT_EQ(h.stats(CompassDirection::South).result_nodes_total, 1) << "the leaf itself";
         EXPECT_EQ(h.stats(CompassDirection::North).result_nodes_total, 4);
         EXPECT_TRUE(h.ext().holddowntimer_running);
         auto bodies = h.log.bodies();
         auto at = [&](const std::string& text) {
           return std::find_if(bodies.begin(), bodies.end(), [&](const auto& l) { return l.find(text) != l.npos; });
         };
         // Positions in the log order the two runs. A missing line yields end(), which would break
         // the ordering.
         EXPECT_LT(at("computing SPF South"), at("computing SPF North"));
         // South's run is empty, so its download is suppressed and the RIB holds only the North
         // transaction.
         EXPECT_NE(at("suppressing empty SPF changes towards RIB in dir South"), bodies.end());
       }},
      {"notices during the hold-down count in North's holddown_waits",
       after_sync({Step::All, Step::All, Step::Empty, Step::SouthOnly}),
       States::HoldingDown,
       {"ReadyToSync", timer},
       {north_first},
       [](Harness& h) {
         // The first All runs SPF. The next three notices (All, Empty, SouthOnly) arrive during
         // the hold-down and each adds one to North's waits, even the South-only one. South's
         // count stays 0.
         EXPECT_EQ(h.stats(CompassDirection::North).holddown_waits, 3);
         EXPECT_EQ(h.stats(CompassDirection::South).holddown_waits, 0);
         EXPECT_EQ(h.stats(CompassDirection::North).spf_runs, 1);
         EXPECT_TRUE(h.ext().needs_spf[1] && h.ext().needs_spf[3]);
       }},
      {"the tick after the hold-down brings one run",
       after_sync({Step::All, Step::All, Step::Empty, Step::Tick}),
       States::HoldingDown,
       {"ReadyToSync", timer, timer},
       {north_first},
       [](Harness& h) {
         // The tick ends the hold-down and runs both pending directions a second time, which
         // starts a new timer. North's result is unchanged, so its download is suppressed and no
         // new RIB transaction appears.
         for (auto d : {CompassDirection::South, CompassDirection::North}) EXPECT_EQ(h.stats(d).spf_runs, 2) << ties::to_string(d);
         EXPECT_THAT(h.log.bodies(), Contains(HasSubstr("existing holddown N/S SPF pending: true/true")));
         EXPECT_THAT(h.log.bodies(), Contains(HasSubstr("suppressing empty SPF changes towards RIB in dir North")));
       }},
      {"a tick without pending changes runs nothing",
       after_sync({Step::All, Step::Tick}),
       States::SPFing,
       {"ReadyToSync", timer},
       {north_first},
       [](Harness& h) { EXPECT_EQ(h.stats(CompassDirection::North).spf_runs, 1); }},
      {"an empty notice still runs both directions",
       after_sync({Step::Empty}),
       States::HoldingDown,
       {"ReadyToSync", timer},
       {north_first},
       [](Harness& h) {
         // Both directions run, but no TIE came with the notice, so neither trigger TIE nor
         // trigger timestamp is recorded.
         for (auto d : {CompassDirection::South, CompassDirection::North}) {
           EXPECT_EQ(h.stats(d).spf_runs, 1) << ties::to_string(d);
           EXPECT_FALSE(h.stats(d).last_spf_trigger_tie.has_value()) << ties::to_string(d);
           EXPECT_FALSE(h.stats(d).last_spf_trigger_timestamp.has_value()) << ties::to_string(d);
         }
       }},
      {"a South-only notice changes only South's trigger",
       after_sync({Step::SouthOnly}),
       States::HoldingDown,
       {"ReadyToSync", timer},
       {north_first},
       [](Harness& h) {
         // Only South records the trigger. North still ran once, yet its trigger stays unset.
         const auto& south = h.stats(CompassDirection::South);
         ASSERT_TRUE(south.last_spf_trigger_tie.has_value());
         EXPECT_EQ(south.last_spf_trigger_tie->originator, 1);
         EXPECT_EQ(south.last_spf_trigger_tie->direction, enc::TieDirectionType::SOUTH);
         EXPECT_TRUE(south.last_spf_trigger_timestamp.has_value());
         EXPECT_FALSE(h.stats(CompassDirection::North).last_spf_trigger_tie.has_value());
         EXPECT_EQ(h.stats(CompassDirection::North).spf_runs, 1);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh harness and store per case keep the cases from sharing machine or extended state.
    Harness h(1);
    small_fabric(h);
    h.store = h.fabric.build();
    for (auto s : c.steps) apply(h, s);
    EXPECT_EQ(h.machine().state(), c.state);
    EXPECT_EQ(h.environ_text(), c.environ);
    EXPECT_EQ(rib_text(h), c.rib);
    if (c.check) c.check(h);
  }
}

// Stop returns to Init from every state it can be fed in and keeps the
// extended state as it was.
TEST(Lifecycle, StopFromEveryStateKeepsEverything) {
  // HoldingDown is reached with a second All, so pending SPF flags are set and must survive the
  // Stop.
  const std::vector<std::pair<States, std::vector<Step>>> before = {
      {States::Init, {}},
      {States::RIBWaiting, {Step::Start}},
      {States::LSDBSyncing, {Step::Start, Step::RIBUp, Step::All}},
      {States::SPFing, SYNCED},
      {States::HoldingDown, after_sync({Step::All, Step::All})},
  };
  for (const auto& [state, steps] : before) {
    SCOPED_TRACE(fmt::format("{}", state));
    Harness h(1);
    small_fabric(h);
    h.store = h.fabric.build();
    for (auto s : steps) apply(h, s);
    ASSERT_EQ(h.machine().state(), state);
    const auto stats = h.machine().statistics();
    const auto needs = h.ext().needs_spf;
    const bool holddown = h.ext().holddowntimer_running;
    const auto registry = h.ext().nexthop_registry.len();
    const auto north = h.routes(CompassDirection::North);
    (void)h.environ();
    (void)h.rib();
    apply(h, Step::Stop);
    EXPECT_EQ(h.machine().state(), States::Init);
    EXPECT_EQ(h.machine().statistics(), stats);
    EXPECT_EQ(h.ext().needs_spf, needs);
    EXPECT_EQ(h.ext().holddowntimer_running, holddown);
    EXPECT_EQ(h.ext().nexthop_registry.len(), registry);
    EXPECT_EQ(h.routes(CompassDirection::North), north);
    EXPECT_TRUE(h.environ().empty());
    EXPECT_TRUE(h.rib().empty());
  }
}

// The table holds exactly these pairs; the engine answers every other one,
// in every state it rests in, with NoTransition.
TEST(Lifecycle, PairsWithoutTransitionGiveTheEnginesError) {
  // Nineteen pairs. Stop is accepted from all seven states, and ProcessLSDBTIEChanges from every
  // state from LSDBSyncing on.
  const std::set<std::pair<States, Events>> table = {
      {States::Init, Events::Start},
      {States::Init, Events::Stop},
      {States::RIBWaiting, Events::Stop},
      {States::LSDBSyncing, Events::Stop},
      {States::SPFing, Events::Stop},
      {States::RIBDownloading, Events::Stop},
      {States::HoldingDown, Events::Stop},
      {States::RIBWaiting, Events::RIBUp},
      {States::LSDBSyncing, Events::ProcessLSDBTIEChanges},
      {States::SPFing, Events::ProcessLSDBTIEChanges},
      {States::RIBDownloading, Events::ProcessLSDBTIEChanges},
      {States::HoldingDown, Events::ProcessLSDBTIEChanges},
      {States::LSDBSyncing, Events::LSDBEOF},
      {States::SPFing, Events::DownloadRIB},
      {States::RIBDownloading, Events::DownloadRIB},
      {States::SPFing, Events::DoSPF},
      {States::RIBDownloading, Events::RIBDownloadDone},
      {States::HoldingDown, Events::ShortTimerTick},
      {States::HoldingDown, Events::DoSPF},
  };
  {
    Harness h(1);
    std::set<std::pair<States, Events>> held;
    // Collected as a set, so the check compares which pairs exist, not how many transitions share
    // a pair.
    for (const auto& t : h.machine().machine().transitions()) held.emplace(t.from, t.event);
    EXPECT_EQ(held, table);
  }

  // RIBDownloading is not probed, because none of these step sequences ends in it.
  const std::vector<std::pair<States, std::vector<Step>>> resting = {
      {States::Init, {}},
      {States::RIBWaiting, {Step::Start}},
      {States::LSDBSyncing, {Step::Start, Step::RIBUp}},
      {States::SPFing, SYNCED},
      {States::HoldingDown, after_sync({Step::All})},
  };
  for (const auto& [state, steps] : resting) {
    // Every event numbered from zero up to Stop is tried in each resting state.
    for (uint8_t e = 0; e <= static_cast<uint8_t>(Events::Stop); ++e) {
      const auto event = static_cast<Events>(e);
      if (table.contains({state, event})) continue;
      SCOPED_TRACE(fmt::format("{} in {}", event, state));
      Harness h(1);
      small_fabric(h);
      h.store = h.fabric.build();
      for (auto s : steps) apply(h, s);
      // Fed raw, with no transition argument, so the engine's own table lookup answers.
      auto r = h.machine().machine().feed(event);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().to_string(), fmt::format("NoTransition({}, {})", event, state));
      // A rejected event leaves the state as it was.
      EXPECT_EQ(h.machine().state(), state);
    }
  }
}

// What the machine's own requests and their failures become.
TEST(Lifecycle, FailedRequestsToTheThread) {
  {
    Harness h(1);
    Harness::ok(h.machine().start());
    // With the event loop gone, rib_up cannot ask for the sync. The error names the event, the
    // state RIBWaiting, and the cause.
    h.drop_environ();
    auto r = h.machine().rib_up();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), "InternalError(RIBUp, RIBWaiting, CannotCommunicateWithEventLoop)");
  }
  {
    Harness h(1);
    small_fabric(h);
    // h.sync reaches SPFing. With the environ dropped, the notice runs SPF and downloads, then
    // fails to report RIBDownloadDone. Because of that failure the hold-down timer is never marked
    // running.
    h.sync();
    h.drop_environ();
    auto r = h.notice_all();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(),
              "InternalError(RIBDownloadDone, RIBDownloading, CannotCommunicateWithEventLoop)");
    EXPECT_FALSE(h.ext().holddowntimer_running);
  }
  {
    Harness h(1);
    Harness::ok(h.machine().start());
    Harness::ok(h.machine().rib_up());
    // This event needs a TIE change list as its argument. Fed bare, it gives
    // WrongTransitionArgumentType in LSDBSyncing.
    auto r = h.machine().machine().feed(Events::ProcessLSDBTIEChanges);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(),
              "InternalError(ProcessLSDBTIEChanges, LSDBSyncing, WrongTransitionArgumentType)");
  }
}

// A newer version of a TIE replaces the indexed one; nothing is removed.
TEST(Lifecycle, NoticesReplaceIndexedTIEs) {
  Harness h(1);
  small_fabric(h);
  h.sync();
  // South prefix TIE number 1 of top 21, whose contents change below.
  const auto id = ties::TIEID(CompassDirection::South, 21, PREFIXTIE, 1);
  h.fabric.at(21).south_prefixes = {{v4(0x0a001600, 24), 1}};
  Harness::ok(h.notice_all());
  const auto& slot = h.ext().tie_index.index(PREFIXTIE, CompassDirection::South);
  ASSERT_TRUE(slot.contains(21));
  const auto* held = slot.at(21).get(id);
  ASSERT_NE(held, nullptr);
  // The renewed TIE carries sequence number 2 and replaces the first one. The slot still holds 3
  // originators (11, 12 and 21), because nothing is removed.
  EXPECT_EQ(held->key().key().seqnr, 2u);
  EXPECT_EQ(slot.size(), 3u);
}

TEST(Bandwidth, ExponentsAndMultipliers) {
  // Per case: a bandwidth per system, the expected exponent per system from bandwidth_exponent,
  // and the expected multiplier from bandwidth_multipliers.
  struct Case {
    const char* name;
    rift_foundation::dag_closure::BandwidthModifiers bandwidths;
    std::map<uint64_t, uint8_t> multipliers;
    std::map<uint64_t, uint8_t> exponents;
  };
  // The expected exponents fit the rule "one more than the rounded-up base-2 log", at least 1 and
  // capped at 32, with an absent bandwidth counted as 8. Examples: 100 gives 8, 128 gives 8, 129
  // gives 9. The multipliers fit "highest exponent minus own exponent plus one": for exponents 8,
  // 7 and 5 that gives 1, 2 and 4.
  const std::vector<Case> cases = {
      {"100, 50 and 10", {{1, 100}, {2, 50}, {3, 10}}, {{1, 1}, {2, 2}, {3, 4}}, {{1, 8}, {2, 7}, {3, 5}}},
      {"0 and 1 are the lowest class", {{1, 0}, {2, 1}, {3, 2}}, {{1, 2}, {2, 2}, {3, 1}}, {{1, 1}, {2, 1}, {3, 2}}},
      {"4294967295", {{1, -1}, {2, 100}}, {{1, 1}, {2, 25}}, {{1, 32}, {2, 8}}},
      {"above 2^31 is class 32 like 2^31",
       {{1, static_cast<int32_t>(2147483649u)}, {2, static_cast<int32_t>(2147483648u)}},
       {{1, 1}, {2, 1}},
       {{1, 32}, {2, 32}}},
      {"129 is class 9", {{1, 129}, {2, 128}}, {{1, 1}, {2, 2}}, {{1, 9}, {2, 8}}},
      {"all absent", {{1, std::nullopt}, {2, std::nullopt}}, {{1, 1}, {2, 1}}, {{1, 8}, {2, 8}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<uint64_t, uint8_t> exponents;
    for (const auto& [system, bw] : c.bandwidths) {
      std::optional<uint32_t> b;
      // The modifiers hold int32 values, so the cast to uint32 turns -1 into 4294967295.
      if (bw) b = static_cast<uint32_t>(*bw);
      exponents[system] = bandwidth_exponent(b);
    }
    EXPECT_EQ(exponents, c.exponents);
    auto m = bandwidth_multipliers(c.bandwidths, runtime::Logger::discard());
    ASSERT_TRUE(m.has_value());
    const std::map<uint64_t, uint8_t> got(m->begin(), m->end());
    EXPECT_EQ(got, c.multipliers);
  }
}

TEST(Bandwidth, LogLines) {
  rift_test::LogCapture log(runtime::Level::Debug);
  // Exponents 8 and 7 give max 8 and multipliers 1 and 2.
  auto m = bandwidth_multipliers({{11, 100}, {12, 50}}, log.logger());
  ASSERT_TRUE(m.has_value());
  EXPECT_THAT(log.bodies(),
              Contains(HasSubstr("DEBG bwmax max power2 remap: [SystemWith2PowerBandwidthPow2(11, 8), "
                                 "SystemWith2PowerBandwidthPow2(12, 7)] max: Some(SystemWith2PowerBandwidthPow2(11, 8))")));
  EXPECT_THAT(log.bodies(), Contains(HasSubstr("DEBG bwmax, bw multipliers remapped: 8 / {11: 1, 12: 2}")));

  rift_test::LogCapture empty(runtime::Level::Debug);
  // With no systems there is no maximum, so no multipliers are returned and the "remapped" line is
  // never logged.
  EXPECT_FALSE(bandwidth_multipliers({}, empty.logger()).has_value());
  EXPECT_THAT(empty.bodies(), Contains(HasSubstr("DEBG bwmax max power2 remap: [] max: None")));
  EXPECT_THAT(empty.bodies(), Not(Contains(HasSubstr("remapped"))));
}

}  // namespace

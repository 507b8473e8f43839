// Routes and download transactions of the SPF machine. The prefix chunks
// go out from the task pool's threads.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "rift_foundation/dag_closure/closure.hpp"
#include "support/spf_harness.hpp"

namespace {

using namespace rift_spf_test;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using rift_foundation::delta::DeltaType;

const auto Q = v4(0x0a000000, 24);   // 10.0.0.0/24
const auto R = v4(0x0a000100, 24);   // 10.0.1.0/24
const auto S = v4(0x0a000200, 24);   // 10.0.2.0/24

// Leaves 1 and 2 (level 0) each under spines 11 and 12 (level 1), both
// under top 21 (level 2). Local link ids in order of linking: a leaf reaches
// 11 on 4096 and 12 on 4097; a spine reaches 1 on 4096, 2 on 4097 and 21 on
// 4098; the top reaches 11 on 4096 and 12 on 4097.
void two_leaves_two_spines(FabricBuilder& f, const LinkOptions& up = {}) {
  f.node(1, 0);
  f.node(2, 0);
  f.node(11, 1);
  f.node(12, 1);
  f.node(21, 2);
  // The leaves are linked before the spines reach the top. This order yields the local link ids in
  // the comment above; reordering these calls changes every expected link id in the route texts.
  for (uint64_t leaf : {1, 2}) {
    f.link(leaf, 11, up);
    f.link(leaf, 12, up);
  }
  f.link(11, 21, up);
  f.link(12, 21, up);
}

// own is the system running the machine, and direction selects the table compared with routes. The
// fabric callback adds prefixes to, or replaces, the two-leaf fabric. suppress_own_next_hop goes
// to the Harness.
struct RouteCase {
  const char* name;
  uint64_t own;
  CompassDirection direction;
  std::function<void(FabricBuilder&)> fabric;
  RoutesText routes;
  bool suppress_own_next_hop = false;
  std::function<void(Harness&)> check = {};
};

TEST(Routes, ComputedPerDirection) {
  // A route text reads as a total metric followed by its next hops. In "2 via 1@1{4096}
  // 2@1{4097}", the total 2 is prefix metric 1 plus distance 1.
  const std::vector<RouteCase> cases = {
      {"a prefix on two leaves at one total gives one next hop with links to both",
       11,
       CompassDirection::South,
       [](FabricBuilder& f) {
         f.at(1).north_prefixes = {{Q, 1}};
         f.at(2).north_prefixes = {{Q, 1}};
       },
       {{"10.0.0.0/24", {"2 via 1@1{4096} 2@1{4097}"}}}},
      {"different totals give two identifiers",
       11,
       CompassDirection::South,
       [](FabricBuilder& f) {
         f.at(1).north_prefixes = {{Q, 1}};
         f.at(2).north_prefixes = {{Q, 3}};
       },
       {{"10.0.0.0/24", {"2 via 1@1{4096}", "4 via 2@1{4097}"}}}},
      {"one next hop at two totals keeps the larger metric",
       1,
       CompassDirection::North,
       [](FabricBuilder& f) {
         f.node(22, 2);
         f.link(11, 22);
         f.link(12, 22);
         f.at(21).south_prefixes = {{R, 1}};
         f.at(22).south_prefixes = {{R, 2}};
       },
       {{"10.0.1.0/24", {"4 via 11@2{4096} 12@2{4097}"}}}},
      {"two spines at one total",
       1,
       CompassDirection::North,
       [](FabricBuilder& f) {
         f.at(11).south_prefixes = {{S, 1}};
         f.at(12).south_prefixes = {{S, 1}};
         f.at(21).south_prefixes = {{DEFAULT_V4, 1}, {R, 7}};
       },
       {{"10.0.2.0/24", {"2 via 11@1{4096} 12@1{4097}"}},
        {"0.0.0.0/0", {"3 via 11@2{4096} 12@2{4097}"}},
        {"10.0.1.0/24", {"9 via 11@2{4096} 12@2{4097}"}}}},
      {"a first hop at two distances in one run keeps the nearer",
       1,
       CompassDirection::North,
       [](FabricBuilder& f) {
         f.at(11).south_prefixes = {{S, 2}};
         f.at(21).south_prefixes = {{S, 1}};
       },
       {{"10.0.2.0/24", {"3 via 11@1{4096} 12@2{4097}"}}}},
      {"the own next hop in South results",
       1,
       CompassDirection::South,
       [](FabricBuilder& f) { f.at(1).north_prefixes = {{Q, 1}}; },
       {{"10.0.0.0/24", {"2 via 1@1{0}"}}}},
      {"no own next hop when suppressed",
       1,
       CompassDirection::South,
       [](FabricBuilder& f) { f.at(1).north_prefixes = {{Q, 1}}; },
       {},
       true},
      {"a negative metric gives no route and a warning",
       11,
       CompassDirection::South,
       [](FabricBuilder& f) {
         f.at(1).north_prefixes = {{Q, -5}, {R, -1}};
         f.at(2).north_prefixes = {{Q, 1}};
       },
       {{"10.0.0.0/24", {"2 via 2@1{4097}"}}},
       false,
       [](Harness& h) {
         EXPECT_THAT(h.log.bodies(), Contains(HasSubstr("WARN prefix")));
         EXPECT_THAT(h.log.bodies(), Contains(HasSubstr("originated by 1 has the negative metric -5: ignored")));
         EXPECT_THAT(h.log.bodies(), Contains(HasSubstr("originated by 1 has the negative metric -1: ignored")));
       }},
      {"the largest metric adds to the distance without wrapping",
       11,
       CompassDirection::South,
       [](FabricBuilder& f) { f.at(1).north_prefixes = {{Q, 2147483647}}; },
       {{"10.0.0.0/24", {"2147483648 via 1@1{4096}"}}}},
      {"North weighs the defaults of the systems above by their bandwidth class",
       1,
       CompassDirection::North,
       [](FabricBuilder& f) {
         // Starts from an empty fabric, discarding the two-leaf fabric built before the callback.
         f = {};
         f.node(1, 0);
         f.node(11, 1);
         f.node(12, 1);
         f.link(1, 11, LinkOptions{}.with_bandwidth(100));
         f.link(1, 12, LinkOptions{}.with_bandwidth(10));
         f.at(11).south_prefixes = {{DEFAULT_V4, 1}};
         f.at(12).south_prefixes = {{DEFAULT_V4, 1}};
       },
       {{"0.0.0.0/0", {"2 via 11@1{4096}", "5 via 12@1{4097}"}}}},
      {"defaults of one bandwidth class keep their metric",
       1,
       CompassDirection::North,
       [](FabricBuilder& f) {
         f = {};
         two_leaves_two_spines(f, LinkOptions{}.with_bandwidth(10));
         f.at(21).south_prefixes = {{DEFAULT_V4, 1}};
       },
       {{"0.0.0.0/0", {"3 via 11@2{4096} 12@2{4097}"}}},
       false,
       [](Harness& h) {
         EXPECT_THAT(h.log.bodies(), Contains(HasSubstr("bwmax, bw multipliers remapped: 6 / {11: 1, 12: 1}")));
         EXPECT_EQ(h.stats(CompassDirection::North).result_prefixes_total, 1);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(c.own, c.suppress_own_next_hop);
    two_leaves_two_spines(h.fabric);
    c.fabric(h.fabric);
    h.sync();
    // An empty notice after the sync triggers the SPF runs whose tables are compared.
    Harness::ok(h.machine().process_lsdb_tie_changes({}));
    EXPECT_EQ(h.routes(c.direction), c.routes);
    if (c.check) c.check(h);
  }
}

// North weighs the default prefixes of the systems above by the bandwidth
// of their class; without the own South node TIE nothing is weighed.
TEST(Routes, BandwidthWeighting) {
  {
    Harness h(1);
    h.fabric.node(1, 0);
    h.fabric.node(11, 1);
    h.fabric.node(12, 1);
    h.fabric.node(13, 1);
    h.fabric.link(1, 11, LinkOptions{}.with_bandwidth(100));
    h.fabric.link(1, 12, LinkOptions{}.with_bandwidth(50));
    h.fabric.link(1, 13, LinkOptions{}.with_bandwidth(10));
    h.sync();
    Harness::ok(h.machine().process_lsdb_tie_changes({}));
    // Exponents 8, 7 and 5 for 100, 50 and 10 give multipliers 1, 2 and 4 against the highest
    // exponent, 8.
    EXPECT_THAT(h.log.bodies(), Contains(HasSubstr("DEBG bwmax, bw multipliers remapped: 8 / {11: 1, 12: 2, 13: 4}")));
  }
  {
    Harness h(1);
    two_leaves_two_spines(h.fabric, LinkOptions{}.with_bandwidth(10));
    h.fabric.at(1).north_prefixes = {{Q, 1}};
    auto store = h.fabric.build();
    // Without the own South node TIE, the manual sequence below replays the sync on the reduced
    // store. The run then logs the missing TIE and skips the weighting.
    store.drop(ties::TIEID(CompassDirection::South, 1, ties::NODETIE, 0));
    h.store = std::move(store);
    Harness::ok(h.machine().start());
    Harness::ok(h.machine().rib_up());
    Harness::ok(h.machine().process_lsdb_tie_changes(h.store.refs()));
    Harness::ok(h.machine().lsdb_eof());
    Harness::ok(h.machine().process_lsdb_tie_changes({}));
    EXPECT_THAT(h.log.bodies(), Contains(HasSubstr("cannot find own node South TIE to compute bandwidth modifiers")));
    EXPECT_THAT(h.log.bodies(), Not(Contains(HasSubstr("bwmax"))));
  }
}

// The weighted metric of a default prefix enters its total; other prefixes
// of the same system keep theirs.
TEST(Routes, MultipliersWeighDefaultPrefixesOnly) {
  FabricBuilder f;
  two_leaves_two_spines(f);
  f.at(21).south_prefixes = {{DEFAULT_V4, 1}, {R, 1}};
  auto store = f.build();
  auto index = store.index();
  // Closure and routes are computed directly, bypassing the machine, so the multipliers can be
  // given by hand.
  auto closure = rift_foundation::dag_closure::compute_closure(
      index, runtime::Logger::discard(), 1, CompassDirection::North, rift_foundation::dag_closure::DAGComputationTypes::SPF);
  routes::CompositeNextHopRegistry registry;
  const Multipliers multipliers = {{21, 4}};
  auto table = compute_routes(closure, index, CompassDirection::North, &multipliers, registry, runtime::Logger::discard());
  const RoutesText expected = {{"0.0.0.0/0", {"6 via 11@2{4096} 12@2{4097}"}},
                               {"10.0.1.0/24", {"3 via 11@2{4096} 12@2{4097}"}}};
  EXPECT_EQ(routes_text(table, registry), expected);
  // Both prefixes share one next-hop set, so the registry holds one entry.
  EXPECT_EQ(registry.len(), 1u);
}

// ---- transactions ---------------------------------------------------------------

TEST(Transactions, FirstDownloadsListEverythingAsAdded) {
  // Spine 11 runs the machine. South reaches both leaves and its own North prefix S. North reaches
  // 21 over link 4098.
  Harness h(11);
  two_leaves_two_spines(h.fabric);
  h.fabric.at(1).north_prefixes = {{Q, 1}};
  h.fabric.at(2).north_prefixes = {{Q, 1}, {R, 1}};
  h.fabric.at(11).north_prefixes = {{S, 1}};
  h.fabric.at(21).south_prefixes = {{DEFAULT_V4, 1}};
  h.sync();
  Harness::ok(h.machine().process_lsdb_tie_changes({}));
  auto t = transactions(h.rib());
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[0].direction, CompassDirection::South);
  EXPECT_EQ(t[0].route_type, enc::RouteType::NORTHPREFIX);
  EXPECT_EQ(t[1].direction, CompassDirection::North);
  EXPECT_EQ(t[1].route_type, enc::RouteType::SOUTHPREFIX);

  // South: 1+2 (Q), 2 (R), the own one (S). North: 21.
  std::set<int64_t> south_ids, north_ids;
  for (const auto& [id, e] : t[0].nexthops) {
    EXPECT_EQ(e.deltatype, DeltaType::ElementAdded);
    south_ids.insert(id);
  }
  for (const auto& [id, e] : t[1].nexthops) {
    EXPECT_EQ(e.deltatype, DeltaType::ElementAdded);
    ASSERT_TRUE(e.value.has_value());
    EXPECT_EQ(links_text(*e.value), "21@1{4098}");
    north_ids.insert(id);
  }
  EXPECT_EQ(south_ids.size(), 3u);
  EXPECT_EQ(north_ids.size(), 1u);
  EXPECT_FALSE(south_ids.contains(*north_ids.begin()));
  EXPECT_EQ(h.ext().nexthop_registry.len(), 4u);

  std::set<std::string> north_prefixes, south_prefixes;
  for (const auto& [p, e] : t[0].prefixes) {
    EXPECT_EQ(e.deltatype, DeltaType::ElementAdded);
    north_prefixes.insert(p);
  }
  for (const auto& [p, e] : t[1].prefixes) south_prefixes.insert(p);
  EXPECT_EQ(north_prefixes, (std::set<std::string>{"10.0.0.0/24", "10.0.1.0/24", "10.0.2.0/24"}));
  EXPECT_EQ(south_prefixes, (std::set<std::string>{"0.0.0.0/0"}));
  EXPECT_THAT(h.log.bodies(), Contains(HasSubstr("DEBG direction South 3 prefixes attached with diffsize 3")));
  // Three reachable systems (11, 1, 2) expand to three distinct prefixes.
  EXPECT_THAT(h.log.bodies(), Contains(HasSubstr("DEBG 3 SPF reachable systems expanded to South 3 prefixes")));
  EXPECT_EQ(h.stats(CompassDirection::South).result_prefixes_total, 3);
  EXPECT_EQ(h.stats(CompassDirection::South).result_delta_size_total, 3);

  // Unchanged: nothing is sent, the totals of prefixes still grow.
  Harness::ok(h.machine().short_timer_tick());
  Harness::ok(h.machine().process_lsdb_tie_changes({}));
  EXPECT_TRUE(h.rib().empty());
  EXPECT_THAT(h.log.bodies(), Contains(HasSubstr("DEBG suppressing empty SPF changes towards RIB in dir South")));
  EXPECT_THAT(h.log.bodies(), Contains(HasSubstr("DEBG suppressing empty SPF changes towards RIB in dir North")));
  EXPECT_EQ(h.stats(CompassDirection::South).result_prefixes_total, 6);
  EXPECT_EQ(h.stats(CompassDirection::South).result_delta_size_total, 3);

  // A withdrawn prefix leaves as deleted; a changed metric changes the
  // route and brings the one new next hop.
  h.fabric.at(2).north_prefixes = {{Q, 1}};
  h.fabric.at(1).north_prefixes = {{Q, 5}};
  Harness::ok(h.machine().short_timer_tick());
  Harness::ok(h.notice_all());
  t = transactions(h.rib());
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].direction, CompassDirection::South);
  ASSERT_EQ(t[0].nexthops.len(), 1u);
  EXPECT_EQ(links_text(*t[0].nexthops.begin()->second.value), "1@1{4096}");
  ASSERT_EQ(t[0].prefixes.size(), 2u);
  EXPECT_EQ(t[0].prefixes.at("10.0.1.0/24").deltatype, DeltaType::ElementDeleted);
  EXPECT_FALSE(t[0].prefixes.at("10.0.1.0/24").value.has_value());
  const auto& changed = t[0].prefixes.at("10.0.0.0/24");
  EXPECT_EQ(changed.deltatype, DeltaType::ValueChanged);
  ASSERT_TRUE(changed.value.has_value());
  EXPECT_EQ(route_text(*changed.value, h.ext().nexthop_registry), (RouteText{"2 via 2@1{4097}", "6 via 1@1{4096}"}));
  EXPECT_EQ(h.ext().nexthop_registry.len(), 5u) << "none withdrawn";

  // Changed prefixes without a new next hop still carry the next hops.
  h.fabric.at(1).north_prefixes = {{Q, 7}};
  Harness::ok(h.machine().short_timer_tick());
  Harness::ok(h.notice_all());
  t = transactions(h.rib());
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].nexthops.len(), 0u);
  ASSERT_EQ(t[0].prefixes.size(), 1u);
  EXPECT_EQ(route_text(*t[0].prefixes.at("10.0.0.0/24").value, h.ext().nexthop_registry),
            (RouteText{"2 via 2@1{4097}", "8 via 1@1{4096}"}));
}

TEST(Transactions, TenThousandPrefixesGoOutInChunks) {
  Harness h(1);
  two_leaves_two_spines(h.fabric);
  std::vector<std::pair<enc::IPPrefixType, int32_t>> many;
  // Shifting i by 8 bits gives a distinct /24 for each of the 10000 prefixes.
  for (uint32_t i = 0; i < 10000; ++i) many.emplace_back(v4(0x0b000000 + (i << 8), 24), 1);
  h.fabric.at(11).south_prefixes = many;
  h.sync();
  Harness::ok(h.machine().process_lsdb_tie_changes({}));
  auto t = transactions(h.rib());
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].direction, CompassDirection::North);
  // The chunk sizes 4096, 4096 and 1808 add up to 10000. South downloads nothing, so there is a
  // single transaction.
  EXPECT_EQ(t[0].chunks, (std::vector<std::size_t>{4096, 4096, 1808}));
  EXPECT_EQ(t[0].prefixes.size(), 10000u);
  EXPECT_EQ(t[0].nexthops.len(), 1u);
}

TEST(Transactions, RIBGoneIsCannotCommunicateWithRIB) {
  Harness h(1);
  two_leaves_two_spines(h.fabric);
  std::vector<std::pair<enc::IPPrefixType, int32_t>> many;
  // 9000 prefixes make the North download span more than one chunk.
  for (uint32_t i = 0; i < 9000; ++i) many.emplace_back(v4(0x0b000000 + (i << 8), 24), 1);
  h.fabric.at(11).south_prefixes = many;
  h.fabric.at(1).north_prefixes = {{Q, 1}};
  h.sync();
  h.drop_rib();
  auto r = h.machine().process_lsdb_tie_changes({});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "InternalError(DownloadRIB, RIBDownloading, CannotCommunicateWithRIB)");
  // The new state is kept: tables, registry, statistics.
  EXPECT_EQ(h.routes(CompassDirection::North).size(), 9000u);
  EXPECT_EQ(h.stats(CompassDirection::South).result_prefixes_total, 1);
  EXPECT_EQ(h.stats(CompassDirection::North).result_prefixes_total, 9000);
}

TEST(Transactions, DownloadWithoutAClosureIsWrongArgument) {
  Harness h(1);
  two_leaves_two_spines(h.fabric);
  h.sync();
  ASSERT_EQ(h.machine().state(), SPF_FSMStates::SPFing);
  // Neither no argument nor a TIE change list is a closure, so both give
  // WrongTransitionArgumentType. The error names RIBDownloading even though the event was fed in
  // SPFing.
  for (std::optional<SPF_FSMTransitionArguments> arg :
       {std::optional<SPF_FSMTransitionArguments>(), std::optional<SPF_FSMTransitionArguments>(TIEChanges{})}) {
    auto r = h.machine().machine().feed(SPF_FSMEvents::DownloadRIB, std::move(arg));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), "InternalError(DownloadRIB, RIBDownloading, WrongTransitionArgumentType)");
  }
  EXPECT_TRUE(h.rib().empty());
}

}  // namespace

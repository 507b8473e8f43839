// The RIB machine: its transitions, the route tables and their counters, the
// records it hands to the Redis mirror and the text of its exit dump.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "rift_foundation/thrift/record.hpp"
#include "rift_rib/fsm.hpp"
#include "support/rib_values.hpp"

namespace {

using namespace rift_test;
using rift_rib::fsm::Fed;
using rift_rib::fsm::RIB_FSM;
using rift_rib::fsm::RIB_FSMStates;
using rift_foundation::models::encoding::AddressFamilyType;
using rift_foundation::models::encoding::RouteType;
using rift_foundation::ties::CompassDirection;
using States = RIB_FSMStates;

constexpr uint64_t SYSTEMID = 0x1001;

RIB_FSM machine() { return RIB_FSM(rift_foundation::runtime::Logger::discard(), "rib1", SYSTEMID); }

// Opens a transaction of the route type, applies the prefix deltas and closes it.
void download(RIB_FSM& m, RouteType rt, std::vector<PrefixChange> changes) {
  ASSERT_TRUE(m.transaction_start(CompassDirection::South, rt).ok());
  ASSERT_TRUE(m.prefix_deltas(prefix_deltas(std::move(changes))).ok());
  ASSERT_TRUE(m.transaction_end().ok());
}

std::string outcome(const Fed& r) { return r.ok() ? "ok" : r.error().to_string(); }

struct Step {
  std::string op;
  std::function<Fed(RIB_FSM&)> run;
  std::string result;
  States after;
};

Step start(States after = States::Idle, std::string result = "ok") {
  return {"start", [](RIB_FSM& m) { return m.start(); }, std::move(result), after};
}
Step stop() { return {"stop", [](RIB_FSM& m) { return m.stop(); }, "ok", States::Init}; }
Step begin(States after, std::string result = "ok") {
  return {"transaction_start",
          [](RIB_FSM& m) { return m.transaction_start(CompassDirection::North, RouteType::NORTHPREFIX); },
          std::move(result), after};
}
Step end(States after, std::string result = "ok") {
  return {"transaction_end", [](RIB_FSM& m) { return m.transaction_end(); }, std::move(result), after};
}
Step prefixes(States after, std::string result = "ok") {
  return {"prefix_deltas",
          [](RIB_FSM& m) { return m.prefix_deltas(prefix_deltas({{v4(10, 0, 0, 0, 8), ADDED, hops({{7, 1}})}})); },
          std::move(result), after};
}
Step nexthops(States after, std::string result = "ok") {
  return {"nexthop_deltas",
          [](RIB_FSM& m) { return m.nexthop_deltas(nexthop_deltas({{7, ADDED, links({{2, {1}}})}})); },
          std::move(result), after};
}
Step interface(States after, std::string result = "ok") {
  return {"add_interface_routes", [](RIB_FSM& m) { return m.add_interface_routes({v4(10, 9, 0, 0, 16)}); },
          std::move(result), after};
}

struct Sequence {
  std::string name;
  std::vector<Step> steps;
};

TEST(RibFsm, EventSequences) {
  const std::vector<Sequence> cases = {
      {"start, transaction with both deltas, end",
       {start(), begin(States::ProcessingDeltas), nexthops(States::ProcessingDeltas),
        prefixes(States::ProcessingDeltas), end(States::Idle)}},
      {"stop from every state keeps nothing open",
       {stop(), start(), stop(), start(), begin(States::ProcessingDeltas), stop(), start(),
        begin(States::ProcessingDeltas)}},
      {"interface routes in Idle and in a transaction",
       {start(), interface(States::Idle), begin(States::ProcessingDeltas), interface(States::ProcessingDeltas)}},
      {"deltas and end outside a transaction",
       {start(), prefixes(States::Idle, "NoTransition(ProcessPrefixDeltas, Idle)"),
        nexthops(States::Idle, "NoTransition(ProcessNextHopDeltas, Idle)"),
        end(States::Idle, "NoTransition(TransactionEndReceived, Idle)")}},
      {"nothing but Start and Stop before Start",
       {interface(States::Init, "NoTransition(AddInterfaceRoutes, Init)"),
        prefixes(States::Init, "NoTransition(ProcessPrefixDeltas, Init)"),
        begin(States::Init, "InternalError(TransactionStartReceived, Init, CannotStartTransaction)"),
        start(), start(States::Idle, "NoTransition(Start, Idle)")}},
      {"a second transaction start names the state",
       {start(), begin(States::ProcessingDeltas),
        begin(States::ProcessingDeltas,
              "InternalError(TransactionStartReceived, ProcessingDeltas, CannotStartTransaction)"),
        end(States::Idle)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = machine();
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const auto& s = c.steps[i];
      SCOPED_TRACE(fmt::format("step {} {}", i, s.op));
      EXPECT_EQ(outcome(s.run(m)), s.result);
      EXPECT_EQ(m.state(), s.after);
    }
  }
}

TEST(RibFsm, RefusedEventsChangeNothing) {
  auto m = machine();
  ASSERT_TRUE(m.start().ok());
  ASSERT_FALSE(m.prefix_deltas(prefix_deltas({{v4(10, 0, 0, 0, 8), ADDED, hops({{7, 1}})}})).ok());
  ASSERT_FALSE(m.nexthop_deltas(nexthop_deltas({{7, ADDED, links({{2, {1}}})}})).ok());
  EXPECT_TRUE(m.routing_table().empty());
  EXPECT_EQ(m.nexthop_table().size(), 1u);
  auto stats = m.statistics();
  EXPECT_EQ(stats.nexthopaddchange, 0);
  EXPECT_EQ(stats.per_af_statistics.get(AddressFamilyType::IPV4)->prefixaddchange, 0);
}

struct ActiveCase {
  std::vector<RouteType> filled;
  RouteType active;
};

TEST(RibFsm, ActiveRouteIsTheLowestFilledSlot) {
  const std::vector<ActiveCase> cases = {
      {{RouteType::SOUTHPREFIX}, RouteType::SOUTHPREFIX},
      {{RouteType::SOUTHPREFIX, RouteType::NORTHPREFIX}, RouteType::NORTHPREFIX},
      {{RouteType::SOUTHPREFIX, RouteType::LOCALPREFIX}, RouteType::LOCALPREFIX},
      {{RouteType::LOCALPREFIX, RouteType::DISCARD}, RouteType::DISCARD},
      {{RouteType::TRANSITIVESOUTHPREFIX, RouteType::SOUTHPGPPREFIX}, RouteType::SOUTHPGPPREFIX},
      {{RouteType::NORTHPREFIX, RouteType::NORTHPGPPREFIX}, RouteType::NORTHPGPPREFIX},
      {{RouteType::TRANSITIVESOUTHPREFIX}, RouteType::TRANSITIVESOUTHPREFIX},
  };
  const auto prefix = v4(10, 1, 0, 0, 16);
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("active {}", rift_foundation::thrift::enum_name(c.active)));
    auto m = machine();
    ASSERT_TRUE(m.start().ok());
    for (auto rt : c.filled) {
      if (rt == RouteType::LOCALPREFIX) {
        ASSERT_TRUE(m.add_interface_routes({prefix}).ok());
      } else {
        download(m, rt, {{prefix, ADDED, hops({{static_cast<int64_t>(rt), 10}})}});
      }
    }
    auto table = m.routing_table();
    ASSERT_EQ(table.size(), 1u);
    EXPECT_EQ(std::get<1>(table[0]), c.active);
    auto records = m.routes_for({prefix});
    ASSERT_EQ(records.size(), 1u);
    ASSERT_TRUE(records[0].second.has_value());
    EXPECT_EQ(records[0].second->type_, c.active);
  }
}

TEST(RibFsm, SouthDeletionUnderInterfaceRouteKeepsThePrefix) {
  auto m = machine();
  const auto prefix = v4(10, 0, 1, 0, 24);
  ASSERT_TRUE(m.start().ok());
  ASSERT_TRUE(m.add_interface_routes({prefix}).ok());
  download(m, RouteType::SOUTHPREFIX, {{prefix, ADDED, hops({{9, 3}})}});
  download(m, RouteType::SOUTHPREFIX, {{prefix, DELETED}});

  auto v4stats = *m.statistics().per_af_statistics.get(AddressFamilyType::IPV4);
  EXPECT_EQ(v4stats.prefixaddchange, 2);
  EXPECT_EQ(v4stats.prefixdeletes, 0);
  EXPECT_EQ(v4stats.currentprefixes, 1);
  auto records = m.routes_for({prefix});
  ASSERT_EQ(records.size(), 1u);
  ASSERT_TRUE(records[0].second.has_value());
  EXPECT_EQ(records[0].second->type_, RouteType::LOCALPREFIX);
  ASSERT_EQ(records[0].second->nexthops.size(), 1u);
  EXPECT_EQ(records[0].second->nexthops[0].id, m.local_nexthop());
  EXPECT_EQ(records[0].second->nexthops[0].metric, 1);
}

TEST(RibFsm, DeletingAPrefixNotHeldCountsOneDelete) {
  auto m = machine();
  ASSERT_TRUE(m.start().ok());
  download(m, RouteType::NORTHPREFIX, {{v4(10, 0, 2, 0, 24), ADDED, hops({{9, 3}})}});
  download(m, RouteType::NORTHPREFIX, {{v4(10, 0, 3, 0, 24), DELETED}});

  auto v4stats = *m.statistics().per_af_statistics.get(AddressFamilyType::IPV4);
  EXPECT_EQ(v4stats.prefixdeletes, 1);
  EXPECT_EQ(v4stats.prefixaddchange, 1);
  EXPECT_EQ(v4stats.currentprefixes, 1);
  auto records = m.routes_for({v4(10, 0, 3, 0, 24)});
  ASSERT_EQ(records.size(), 1u);
  EXPECT_FALSE(records[0].second.has_value());
}

TEST(RibFsm, SameInterfacePrefixTwiceGivesOneSlot) {
  auto m = machine();
  ASSERT_TRUE(m.start().ok());
  ASSERT_TRUE(m.add_interface_routes({v4(10, 0, 1, 0, 24)}).ok());
  ASSERT_TRUE(m.add_interface_routes({v4(10, 0, 1, 7, 24)}).ok());
  auto table = m.routing_table();
  ASSERT_EQ(table.size(), 1u);
  EXPECT_EQ(std::get<0>(table[0]), v4(10, 0, 1, 0, 24));
  EXPECT_EQ(std::get<1>(table[0]), RouteType::LOCALPREFIX);
  EXPECT_EQ(std::get<2>(table[0]), hops({{m.local_nexthop(), 1}}));
  EXPECT_EQ(m.statistics().per_af_statistics.get(AddressFamilyType::IPV4)->prefixaddchange, 0);
}

TEST(RibFsm, TransactionCountersAddUpAndResetAtTheNextStart) {
  auto m = machine();
  ASSERT_TRUE(m.start().ok());
  EXPECT_FALSE(m.statistics().last_transaction_total_diffs.has_value());
  ASSERT_TRUE(m.transaction_start(CompassDirection::South, RouteType::SOUTHPREFIX).ok());
  EXPECT_EQ(m.statistics().last_transaction_total_diffs, 0);
  ASSERT_TRUE(m.prefix_deltas(prefix_deltas({{v4(10, 0, 1, 0, 24), ADDED, hops({{7, 1}})},
                                             {v6({0x20, 0x01, 0x0d, 0xb8}, 32), ADDED, hops({{7, 1}})}}))
                  .ok());
  ASSERT_TRUE(m.nexthop_deltas(nexthop_deltas({{7, ADDED, links({{2, {1}}})}})).ok());
  ASSERT_TRUE(m.transaction_end().ok());

  auto stats = m.statistics();
  EXPECT_EQ(stats.last_transaction_total_diffs, 3);
  EXPECT_EQ(stats.transactions, 1);
  EXPECT_TRUE(stats.last_transaction.has_value());
  EXPECT_EQ(stats.last_transaction_type, RouteType::SOUTHPREFIX);
  EXPECT_EQ(stats.per_af_statistics.get(AddressFamilyType::IPV6)->prefixaddchange, 1);
  EXPECT_EQ(stats.per_af_statistics.get(AddressFamilyType::IPV6)->currentprefixes, 0);
  EXPECT_EQ(stats.per_af_statistics.get(AddressFamilyType::IPV4)->currentprefixes, 1);

  ASSERT_TRUE(m.transaction_start(CompassDirection::North, RouteType::NORTHPREFIX).ok());
  EXPECT_EQ(m.statistics().last_transaction_total_diffs, 0);
  EXPECT_EQ(m.statistics().last_transaction_type, RouteType::SOUTHPREFIX);
}

TEST(RibFsm, CurrentNextHopsCountsTheLocalOneFromTheFirstDownload) {
  auto m = machine();
  ASSERT_TRUE(m.start().ok());
  ASSERT_TRUE(m.add_interface_routes({v4(10, 0, 1, 0, 24)}).ok());
  EXPECT_EQ(m.statistics().currentnexthops, 0);
  ASSERT_TRUE(m.transaction_start(CompassDirection::South, RouteType::SOUTHPREFIX).ok());
  ASSERT_TRUE(m.nexthop_deltas(nexthop_deltas({{7, ADDED, links({{2, {1}}})}, {8, ADDED, links({{3, {2}}})}})).ok());
  EXPECT_EQ(m.statistics().currentnexthops, 3);
  ASSERT_TRUE(m.nexthop_deltas(nexthop_deltas({{8, DELETED}, {9, DELETED}})).ok());
  auto stats = m.statistics();
  EXPECT_EQ(stats.currentnexthops, 2);
  EXPECT_EQ(stats.nexthopaddchange, 2);
  EXPECT_EQ(stats.nexthopdeletes, 2);
}

TEST(RibFsm, DefectNextHopDeltaLeavesItsIdRemovedAndCountsNothing) {
  auto m = machine();
  ASSERT_TRUE(m.start().ok());
  ASSERT_TRUE(m.transaction_start(CompassDirection::South, RouteType::SOUTHPREFIX).ok());
  ASSERT_TRUE(m.nexthop_deltas(nexthop_deltas({{7, ADDED, links({{2, {1}}})}})).ok());
  const auto before = m.statistics();

  auto r = m.nexthop_deltas(nexthop_deltas({{7, CHANGED}}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "InternalError(ProcessNextHopDeltas, ProcessingDeltas, DefectDeltaList)");
  auto records = m.nexthops_for({7});
  ASSERT_EQ(records.size(), 1u);
  EXPECT_FALSE(records[0].second.has_value());
  EXPECT_EQ(m.statistics(), before);

  // With a sound entry beside it the delta still fails and counts nothing.
  r = m.nexthop_deltas(nexthop_deltas({{8, ADDED, links({{3, {1}}})}, {9, ADDED}}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(m.statistics(), before);
}

struct NormalizeCase {
  std::string name;
  rift_foundation::models::encoding::IPPrefixType in;
  rift_foundation::models::encoding::IPPrefixType out;
};

TEST(RibFsm, PrefixesAreNormalized) {
  std::vector<uint8_t> full(16, 0xff);
  std::vector<uint8_t> first_32_bits(16, 0);
  for (int i = 0; i < 4; ++i) first_32_bits[i] = 0xff;
  std::vector<uint8_t> short_address = {0x20, 0x01};
  std::vector<uint8_t> short_padded(16, 0);
  short_padded[0] = 0x20;
  short_padded[1] = 0x01;
  const std::vector<NormalizeCase> cases = {
      {"host bits cleared", v4(10, 0, 1, 5, 24), v4(10, 0, 1, 0, 24)},
      {"odd length", v4(10, 255, 255, 255, 9), v4(10, 128, 0, 0, 9)},
      {"default route", v4(1, 2, 3, 4, 0), v4(0, 0, 0, 0, 0)},
      {"length above 32 clamped", v4(10, 0, 1, 5, 40), v4(10, 0, 1, 5, 32)},
      {"negative length read unsigned", v4(10, 0, 1, 5, -1), v4(10, 0, 1, 5, 32)},
      {"IPv6 host bits cleared", v6(full, 32), v6(first_32_bits, 32)},
      {"IPv6 odd length", v6(full, 100), v6([] {
         std::vector<uint8_t> a(16, 0xff);
         a[12] = 0xf0;
         a[13] = a[14] = a[15] = 0;
         return a;
       }(), 100)},
      {"IPv6 length 200 clamped", v6(full, -56), v6(full, -128)},
      {"short IPv6 address filled", v6(short_address, 16), v6(short_padded, 16)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rift_rib::fsm::normalize_prefix(c.in), c.out);
    auto m = machine();
    ASSERT_TRUE(m.start().ok());
    download(m, RouteType::SOUTHPREFIX, {{c.in, ADDED, hops({{7, 1}})}});
    auto records = m.routes_for({c.out});
    ASSERT_EQ(records.size(), 1u);
    ASSERT_TRUE(records[0].second.has_value());
    EXPECT_EQ(records[0].second->prefix, c.out);
  }
}

TEST(RibFsm, RecordsForTheMirror) {
  auto m = machine();
  ASSERT_TRUE(m.start().ok());
  ASSERT_TRUE(m.transaction_start(CompassDirection::North, RouteType::NORTHPREFIX).ok());
  ASSERT_TRUE(m.nexthop_deltas(nexthop_deltas({{7, ADDED, links({{2, {5, 4}}, {3, {6}}})}})).ok());
  ASSERT_TRUE(m.prefix_deltas(prefix_deltas({{v4(0, 0, 0, 0, 0), ADDED, hops({{7, 2}, {5, 1}})}})).ok());

  auto routes = m.routes_for({v4(0, 0, 0, 0, 0), v4(10, 0, 0, 1, 32)});
  ASSERT_EQ(routes.size(), 2u);
  ASSERT_TRUE(routes[0].second.has_value());
  EXPECT_EQ(routes[0].second->type_, RouteType::NORTHPREFIX);
  ASSERT_EQ(routes[0].second->nexthops.size(), 2u);
  EXPECT_EQ(routes[1].first, v4(10, 0, 0, 1, 32));
  EXPECT_FALSE(routes[1].second.has_value());

  auto nexthops = m.nexthops_for({7, 8});
  ASSERT_EQ(nexthops.size(), 2u);
  ASSERT_TRUE(nexthops[0].second.has_value());
  EXPECT_EQ(nexthops[0].second->id, 7);
  ASSERT_EQ(nexthops[0].second->links_per_system.size(), 2u);
  EXPECT_EQ(nexthops[0].second->links_per_system.get(2)->links.size(), 2u);
  EXPECT_FALSE(nexthops[1].second.has_value());
}

TEST(RibFsm, RoutingTableLines) {
  const auto nh = hops({{7, 20}});
  const std::vector<std::pair<RouteType, std::string>> cases = {
      {RouteType::LOCALPREFIX, "i"},    {RouteType::SOUTHPGPPREFIX, "S"}, {RouteType::NORTHPGPPREFIX, "N"},
      {RouteType::NORTHPREFIX, "n"},    {RouteType::SOUTHPREFIX, "s"},    {RouteType::DISCARD, "?"},
      {RouteType::TRANSITIVESOUTHPREFIX, "?"},
  };
  for (const auto& [type, letter] : cases) {
    EXPECT_EQ(rift_rib::fsm::routing_table_line(v4(10, 0, 1, 0, 24), type, nh),
              letter + " 010.000.001.000/24 CompositeNextHopsWithTotalMetrics({7: 20})");
  }
  EXPECT_EQ(rift_rib::fsm::routing_table_line(v4(192, 168, 255, 1, 32), RouteType::SOUTHPREFIX, nh),
            "s 192.168.255.001/32 CompositeNextHopsWithTotalMetrics({7: 20})");
  EXPECT_EQ(rift_rib::fsm::routing_table_line(v4(0, 0, 0, 0, 0), RouteType::NORTHPREFIX, nh),
            "n 000.000.000.000/00 CompositeNextHopsWithTotalMetrics({7: 20})");
  EXPECT_EQ(rift_rib::fsm::nexthop_line(42, links({{2, {1}}})),
            "0042 LinksPerSystemWithDistance({2: (1, LinkIDSet { links: {1} })})");
  EXPECT_EQ(rift_rib::fsm::nexthop_line(2147483648, links({{2, {1}}})),
            "2147483648 LinksPerSystemWithDistance({2: (1, LinkIDSet { links: {1} })})");
}

TEST(RibFsm, DumpOfAnEmptyRibListsTheLocalNextHop) {
  auto m = machine();
  const std::string local = fmt::format("{:04} LinksPerSystemWithDistance({{4097: (0, LinkIDSet {{ links: {{}} }})}})",
                                        m.local_nexthop());
  EXPECT_EQ(m.dump("rib1"),
            "RIB stats for rib1\n"
            "RoutingTableStatistics { currentnexthops: 0, nexthopdeletes: 0, nexthopaddchange: 0, "
            "per_af_statistics: {IPV4: AFRoutingTableStatistics { currentprefixes: 0, prefixdeletes: 0, "
            "prefixaddchange: 0 }}, transactions: 0, last_transaction: None, last_transaction_total_diffs: None, "
            "last_transaction_type: None }\n"
            "RIB routing table for rib1\n<\n\n>\n"
            "RIB nexthops for rib1\n<\n" +
                local + "\n>\n");
}

TEST(RibFsm, DumpListsIPv4RoutesInPrefixOrder) {
  auto m = machine();
  ASSERT_TRUE(m.start().ok());
  ASSERT_TRUE(m.add_interface_routes({v4(10, 0, 1, 0, 24)}).ok());
  ASSERT_TRUE(m.transaction_start(CompassDirection::South, RouteType::SOUTHPREFIX).ok());
  ASSERT_TRUE(m.nexthop_deltas(nexthop_deltas({{7, ADDED, links({{2, {1}}})}})).ok());
  ASSERT_TRUE(m.prefix_deltas(prefix_deltas({{v4(200, 0, 0, 0, 8), ADDED, hops({{7, 2}})},
                                             {v4(10, 0, 2, 0, 24), ADDED, hops({{7, 2}})},
                                             {v4(0, 0, 0, 0, 0), ADDED, hops({{7, 3}})},
                                             {v6({0x20, 0x01}, 16), ADDED, hops({{7, 2}})}}))
                  .ok());
  ASSERT_TRUE(m.transaction_end().ok());

  const std::string text = m.dump("rib1");
  const auto table_at = text.find("RIB routing table for rib1\n<\n");
  ASSERT_NE(table_at, std::string::npos);
  EXPECT_EQ(text.substr(table_at),
            fmt::format("RIB routing table for rib1\n<\n"
                        "s 000.000.000.000/00 CompositeNextHopsWithTotalMetrics({{7: 3}})\n"
                        "s 200.000.000.000/08 CompositeNextHopsWithTotalMetrics({{7: 2}})\n"
                        "i 010.000.001.000/24 CompositeNextHopsWithTotalMetrics({{{}: 1}})\n"
                        "s 010.000.002.000/24 CompositeNextHopsWithTotalMetrics({{7: 2}})\n"
                        ">\nRIB nexthops for rib1\n<\n"
                        "0007 LinksPerSystemWithDistance({{2: (1, LinkIDSet {{ links: {{1}} }})}})\n"
                        "{} LinksPerSystemWithDistance({{4097: (0, LinkIDSet {{ links: {{}} }})}})\n>\n",
                        m.local_nexthop(), m.local_nexthop()));
  EXPECT_NE(text.find("currentprefixes: 4"), std::string::npos);
}

}  // namespace

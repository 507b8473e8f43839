/*
 * Implements the RIB state machine: the constructor registers the transitions among Init, Idle and
 * ProcessingDeltas, and each public method feeds one event, with its argument, to the machine,
 * whose actions edit the extended state. Prefix and next-hop deltas are accepted only in
 * ProcessingDeltas, which is entered by a transaction start; that start records the route type
 * that every prefix delta in the transaction writes to, and the end stamps the time and clears it.
 * Interface routes are accepted in Idle or during a transaction, and they always point at the
 * local composite next hop made at construction. The const readers build sorted or per-key views
 * of the IPv4 table and the next-hop registry, for the Redis hand-over and for the dump.
 */
#include "rift_rib/fsm.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <utility>

#include "rift_foundation/runtime/fatal.hpp"
#include "rift_foundation/thrift/record.hpp"

namespace rift_rib::fsm {

using rift_foundation::err;
using rift_foundation::delta::DeltaType;
using rift_foundation::models::encoding::AddressFamilyType;
using rift_foundation::models::encoding::IPv4PrefixType;
using rift_foundation::models::encoding::IPv6PrefixType;
using rift_foundation::models::statistics::AFRoutingTableStatistics;
using rift_foundation::models::statistics::MilliSecsTimeStamp;
using rift_foundation::routes::NextHopRecord;
using rift_foundation::runtime::fatal;
using States = RIB_FSMStates;
using Events = RIB_FSMEvents;
using Ext = RIB_FSMExtendedState;
using Arg = std::optional<Argument>;
using Raised = Machine::ActionResult;

// The array order must match the enum values, because the value is used as the index; a value
// outside the array makes at() throw std::out_of_range.
std::string_view to_string(RIB_FSMStates s) {
  static constexpr std::array<std::string_view, 3> names = {"Init", "Idle", "ProcessingDeltas"};
  return names.at(static_cast<std::size_t>(s));
}

std::string_view to_string(RIB_FSMEvents e) {
  static constexpr std::array<std::string_view, 8> names = {"None",
                                                            "Start",
                                                            "TransactionStartReceived",
                                                            "ProcessPrefixDeltas",
                                                            "ProcessNextHopDeltas",
                                                            "TransactionEndReceived",
                                                            "AddInterfaceRoutes",
                                                            "Stop"};
  return names.at(static_cast<std::size_t>(e));
}

std::string_view to_string(RIB_Errors e) {
  static constexpr std::array<std::string_view, 4> names = {"WrongTransitionArgumentType", "CannotStartTransaction",
                                                            "NoTransactionOpen", "DefectDeltaList"};
  return names.at(static_cast<std::size_t>(e));
}

// The length is read as an unsigned byte, so an int8 length of -1 becomes 255 and is clamped to 32
// for IPv4 or to 128 for IPv6. Because of that clamp, the normalizers always get a valid length,
// which is why only an assertion guards their result.
IPPrefixType normalize_prefix(const IPPrefixType& prefix) {
  if (const auto* v4 = prefix.ipv4prefix()) {
    const uint8_t len = std::min<uint8_t>(static_cast<uint8_t>(v4->prefixlen), 32);
    auto n = rift_foundation::ties::normalize_ipv4_prefix(static_cast<uint32_t>(v4->address), len);
    RIFT_ASSERT(n.ok());
    return IPPrefixType::v4(static_cast<int32_t>(n->address()), static_cast<int8_t>(n->prefixlen()));
  }
  IPv6PrefixType v6 = *prefix.ipv6prefix();
  v6.prefixlen = static_cast<int8_t>(std::min<uint8_t>(static_cast<uint8_t>(v6.prefixlen), 128));
  // A shorter address is padded with zero bytes and a longer one is cut to 16, so a 4-byte address
  // becomes those four bytes followed by twelve zeros.
  v6.address.resize(16, 0);
  auto n = rift_foundation::ties::normalize_ipv6_prefix(std::move(v6));
  RIFT_ASSERT(n.ok());
  return IPPrefixType::v6(n->address(), static_cast<int8_t>(n->prefixlen()));
}

std::string routing_table_line(const IPPrefixType& prefix, RouteType type,
                               const CompositeNextHopsWithTotalMetrics& nexthops) {
  char letter = '?';
  switch (type) {
    case RouteType::LOCALPREFIX: letter = 'i'; break;
    case RouteType::SOUTHPGPPREFIX: letter = 'S'; break;
    case RouteType::NORTHPGPPREFIX: letter = 'N'; break;
    case RouteType::NORTHPREFIX: letter = 'n'; break;
    case RouteType::SOUTHPREFIX: letter = 's'; break;
    default: break;
  }
  const auto& v4 = *prefix.ipv4prefix();
  const auto a = static_cast<uint32_t>(v4.address);
  return fmt::format("{} {:03}.{:03}.{:03}.{:03}/{:02} {}", letter, a >> 24, (a >> 16) & 0xff, (a >> 8) & 0xff,
                     a & 0xff, static_cast<uint8_t>(v4.prefixlen), nexthops.to_string());
}

std::string nexthop_line(int64_t id, const SharedLinksPerSystem& links) {
  return fmt::format("{:04} {}", id, links->to_string());
}

namespace {

// The route slots the RIB fills; every prefix in a table has one of them.
bool any_slot_filled(const RouteTypeTables& tables) { return tables.first_non_empty().has_value(); }

// Picks the IPv4 or IPv6 map by the family of the already normalized prefix, so both normalized
// forms of a prefix land in the same map.
std::unordered_map<IPPrefixType, RouteTypeTables>& table_of(Ext& x, const IPPrefixType& normalized) {
  return normalized.is_v4() ? x.v4routes : x.v6routes;
}

// An argument that is not a Direction is returned as WrongTransitionArgumentType. Setting the
// optional diff total to 0 also engages it; count_into and process_nexthop_deltas add to it only
// once it is engaged, so before the first transaction no total is kept.
Raised open_transaction(Ext& x, Events event, Arg arg, States state) {
  auto* direction = arg ? std::get_if<Direction>(&*arg) : nullptr;
  if (!direction) return err(FSMError::internal(event, state, RIB_Errors::WrongTransitionArgumentType));
  x.transaction = *direction;
  x.stats.last_transaction_total_diffs = 0;
  return Machine::Raised{};
}

// The timestamp is split into whole seconds since the epoch and the leftover milliseconds. For
// example, 5.234567890 s gives secs 5 and nanos 234567890, which is stored as 234 ms. The diff
// total is left as it is until the next transaction opens.
Raised close_transaction(Ext& x, Events, Arg, States) {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - secs).count();
  x.stats.transactions += 1;
  x.stats.last_transaction = MilliSecsTimeStamp{secs.count(), static_cast<int16_t>(nanos / 1000000)};
  x.transaction.reset();
  return Machine::Raised{};
}

// Per address family: deletes and additions or changes.
struct AFCounts {
  int64_t deletes = 0;
  int64_t addchange = 0;
};

// The per-family counters always grow by the counts; the transaction-wide total grows only when
// open_transaction has engaged it.
void count_into(RoutingTableStatistics& stats, AddressFamilyType af, const AFCounts& counts) {
  AFRoutingTableStatistics& entry = stats.per_af_statistics[af];
  entry.prefixdeletes += counts.deletes;
  entry.prefixaddchange += counts.addchange;
  if (stats.last_transaction_total_diffs) *stats.last_transaction_total_diffs += counts.deletes + counts.addchange;
}

Raised process_prefix_deltas(Ext& x, Events event, Arg arg, States state) {
  // With no transaction open the process aborts here instead of returning an error.
  if (!x.transaction) fatal("assertion failed: extstate.transaction.is_some()");
  const RouteType rt = x.transaction->rt;
  auto* deltas = arg ? std::get_if<PrefixDeltas>(&*arg) : nullptr;
  if (!deltas) return err(FSMError::internal(event, state, RIB_Errors::WrongTransitionArgumentType));
  AFCounts v4, v6;
  for (auto& [prefix, entry] : std::move(*deltas).into_entries()) {
    const IPPrefixType normalized = normalize_prefix(prefix);
    auto& table = table_of(x, normalized);
    auto& counts = normalized.is_v4() ? v4 : v6;
    // try_emplace makes an empty entry for an unknown prefix, so deleting a prefix that was never
    // present creates that entry, erases it again, and still counts as one delete.
    auto found = table.try_emplace(normalized).first;
    if (entry.deltatype == DeltaType::ElementDeleted) {
      found->second.index_mut(rt).reset();
    } else {
      if (!entry.value) fatal("assertion failed: p.1.value().is_some()");
      found->second.index_mut(rt) = std::move(*entry.value);
    }
    // A delete that leaves another route type filled counts as an add or change, not as a delete.
    // For example, a prefix holding S and N routes, deleted in an S transaction, keeps N and adds
    // 1 to addchange; deleting it later in an N transaction empties it, erases it and adds 1 to
    // deletes.
    if (any_slot_filled(found->second)) {
      ++counts.addchange;
    } else {
      // The code treats an addition that leaves every slot empty as impossible and aborts on it.
      if (entry.deltatype != DeltaType::ElementDeleted) fatal("internal error: entered unreachable code");
      table.erase(found);
      ++counts.deletes;
    }
  }
  count_into(x.stats, AddressFamilyType::IPV4, v4);
  count_into(x.stats, AddressFamilyType::IPV6, v6);
  x.stats.last_transaction_type = rt;
  return Machine::Raised{};
}

// Each id is removed before it is replaced, so a change drops the old entry before the new one is
// registered, and deleting an unknown id still counts as a delete.
Raised process_nexthop_deltas(Ext& x, Events event, Arg arg, States state) {
  if (!x.transaction) fatal("assertion failed: extstate.transaction.is_some()");
  auto* deltas = arg ? std::get_if<NextHopDeltas>(&*arg) : nullptr;
  if (!deltas) return err(FSMError::internal(event, state, RIB_Errors::WrongTransitionArgumentType));
  int64_t deletes = 0, addchange = 0;
  for (auto& [id, entry] : std::move(*deltas).into_entries()) {
    x.nexthops.remove(id);
    if (entry.deltatype == DeltaType::ElementDeleted) {
      ++deletes;
      continue;
    }
    // A missing value, or an empty shared pointer, stops the batch right away: the entries before
    // it and the removal of this id stay applied, but none of the batch's counters are added.
    if (!entry.value || !*entry.value) {
      return err(FSMError::internal(event, state, RIB_Errors::DefectDeltaList));
    }
    x.nexthops.replace(id, std::move(*entry.value));
    ++addchange;
  }
  x.stats.nexthopdeletes += deletes;
  x.stats.nexthopaddchange += addchange;
  // The current count comes from the registry's size, so it includes the local next hop made in
  // initial_state.
  x.stats.currentnexthops = static_cast<int64_t>(x.nexthops.len());
  if (x.stats.last_transaction_total_diffs) *x.stats.last_transaction_total_diffs += addchange + deletes;
  return Machine::Raised{};
}

// The entry is created when missing and its LOCALPREFIX slot is overwritten with a single entry
// pairing the local next hop with 1. No transaction is needed, and no statistics counter changes.
Raised process_interface_routes(Ext& x, Events event, Arg arg, States state) {
  auto* prefixes = arg ? std::get_if<InterfaceRoutes>(&*arg) : nullptr;
  if (!prefixes) return err(FSMError::internal(event, state, RIB_Errors::WrongTransitionArgumentType));
  for (const auto& prefix : *prefixes) {
    const IPPrefixType normalized = normalize_prefix(prefix);
    auto& tables = table_of(x, normalized)[normalized];
    tables.index_mut(RouteType::LOCALPREFIX) = CompositeNextHopsWithTotalMetrics{{{x.local_nexthop, 1}}};
  }
  return Machine::Raised{};
}

// This is registered with Init as its target, so a start in Init, or a second start during a
// transaction, returns CannotStartTransaction and leaves the machine in Init, from which only
// start() leads on.
Raised refuse_transaction(Ext&, Events event, Arg, States state) {
  return err(FSMError::internal(event, state, RIB_Errors::CannotStartTransaction));
}

Raised nothing(Ext&, Events, Arg, States) { return Machine::Raised{}; }

// The node's own composite next hop, a single record carrying its system ID, is registered before
// any SPF delta, and its id is kept for every interface route.
Ext initial_state(const rift_foundation::runtime::Logger& log, uint64_t systemid) {
  Ext x{log, systemid, {}, {}, {}, {}, 0, std::nullopt};
  x.local_nexthop = x.nexthops.get_or_insert(CompositeNextHop::links_per_system_from(
      {NextHopRecord{static_cast<int64_t>(systemid), 0, {}}}));
  return x;
}

}  // namespace

// Start leads only out of Init. Stop leads from every state back to Init with no action.
// AddInterfaceRoutes has a transition only in Idle and ProcessingDeltas, so interface routes sent
// before start() find none. The prefix and next-hop delta events have transitions only inside
// ProcessingDeltas.
RIB_FSM::RIB_FSM(const rift_foundation::runtime::Logger& log, std::string name, uint64_t systemid)
    : machine_(std::move(name), States::Init, initial_state(log, systemid), log) {
  auto& m = machine_;
  RIFT_ASSERT(m.add_transition(States::Init, Events::Start, States::Idle));
  for (auto s : {States::Init, States::Idle, States::ProcessingDeltas}) {
    RIFT_ASSERT(m.add_transition(s, Events::Stop, States::Init, nothing, "cleanup"));
  }
  RIFT_ASSERT(m.add_transition(States::Idle, Events::TransactionStartReceived, States::ProcessingDeltas,
                               open_transaction));
  RIFT_ASSERT(
      m.add_transition(States::ProcessingDeltas, Events::TransactionEndReceived, States::Idle, close_transaction));
  RIFT_ASSERT(m.add_transition(States::ProcessingDeltas, Events::ProcessPrefixDeltas, States::ProcessingDeltas,
                               process_prefix_deltas));
  RIFT_ASSERT(m.add_transition(States::ProcessingDeltas, Events::ProcessNextHopDeltas, States::ProcessingDeltas,
                               process_nexthop_deltas));
  RIFT_ASSERT(
      m.add_transition(States::Init, Events::TransactionStartReceived, States::Init, refuse_transaction, "error"));
  RIFT_ASSERT(m.add_transition(States::Idle, Events::AddInterfaceRoutes, States::Idle, process_interface_routes));
  RIFT_ASSERT(m.add_transition(States::ProcessingDeltas, Events::TransactionStartReceived, States::Init,
                               refuse_transaction, "error"));
  RIFT_ASSERT(m.add_transition(States::ProcessingDeltas, Events::AddInterfaceRoutes, States::ProcessingDeltas,
                               process_interface_routes));
}

Fed RIB_FSM::start() { return machine_.feed(Events::Start); }
Fed RIB_FSM::stop() { return machine_.feed(Events::Stop); }
// The Direction built here becomes the extended state's open transaction through open_transaction.
Fed RIB_FSM::transaction_start(CompassDirection dir, RouteType rt) {
  return machine_.feed(Events::TransactionStartReceived, Argument(Direction{dir, rt}));
}
Fed RIB_FSM::prefix_deltas(PrefixDeltas deltas) {
  return machine_.feed(Events::ProcessPrefixDeltas, Argument(std::move(deltas)));
}
Fed RIB_FSM::nexthop_deltas(NextHopDeltas deltas) {
  return machine_.feed(Events::ProcessNextHopDeltas, Argument(std::move(deltas)));
}
Fed RIB_FSM::transaction_end() { return machine_.feed(Events::TransactionEndReceived); }
Fed RIB_FSM::add_interface_routes(InterfaceRoutes prefixes) {
  return machine_.feed(Events::AddInterfaceRoutes, Argument(std::move(prefixes)));
}

// The IPv4 prefix count is worked out on each call from the map size rather than kept in the
// stored counters; the IPv6 entry's count is not filled.
RoutingTableStatistics RIB_FSM::statistics() const {
  const Ext& x = machine_.extended();
  RoutingTableStatistics out = x.stats;
  out.per_af_statistics[AddressFamilyType::IPV4].currentprefixes = static_cast<int64_t>(x.v4routes.size());
  return out;
}

// Pointers into v4routes stay valid while sorting, because the map is not changed in this const
// method. A prefix is listed with its first non-empty slot, and prefixes with no filled slot are
// skipped.
std::vector<std::tuple<IPPrefixType, RouteType, CompositeNextHopsWithTotalMetrics>> RIB_FSM::routing_table() const {
  const Ext& x = machine_.extended();
  std::vector<std::pair<rift_foundation::ties::NormalizedIPv4Prefix, const IPPrefixType*>> order;
  order.reserve(x.v4routes.size());
  for (const auto& [prefix, tables] : x.v4routes) {
    const auto& v4 = *prefix.ipv4prefix();
    auto n = rift_foundation::ties::normalize_ipv4_prefix(static_cast<uint32_t>(v4.address),
                                                          static_cast<uint8_t>(v4.prefixlen));
    RIFT_ASSERT(n.ok());
    order.emplace_back(*n, &prefix);
  }
  std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::tuple<IPPrefixType, RouteType, CompositeNextHopsWithTotalMetrics>> out;
  out.reserve(order.size());
  for (const auto& [normalized, prefix] : order) {
    if (auto active = x.v4routes.at(*prefix).first_non_empty()) out.emplace_back(*prefix, active->first, *active->second);
  }
  return out;
}

std::vector<std::pair<int64_t, SharedLinksPerSystem>> RIB_FSM::nexthop_table() const {
  const auto& byid = machine_.extended().nexthops.nexthops_by_id();
  std::vector<std::pair<int64_t, SharedLinksPerSystem>> out(byid.begin(), byid.end());
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

// A prefix absent from its table yields a record with no route. A present prefix for which
// export_route returns nothing yields no record at all, so the result can be shorter than the
// input.
std::vector<RouteChange> RIB_FSM::routes_for(const std::vector<IPPrefixType>& prefixes) const {
  const Ext& x = machine_.extended();
  std::vector<RouteChange> out;
  out.reserve(prefixes.size());
  for (const auto& prefix : prefixes) {
    IPPrefixType normalized = normalize_prefix(prefix);
    const auto& table = normalized.is_v4() ? x.v4routes : x.v6routes;
    auto found = table.find(normalized);
    if (found == table.end()) {
      out.emplace_back(std::move(normalized), std::nullopt);
    } else if (auto route = found->second.export_route(normalized)) {
      out.emplace_back(std::move(normalized), std::move(route));
    }
  }
  return out;
}

// One record is made per requested id, in input order, including ids that a delete has just
// removed.
std::vector<NextHopChange> RIB_FSM::nexthops_for(const std::vector<int64_t>& ids) const {
  const Ext& x = machine_.extended();
  std::vector<NextHopChange> out;
  out.reserve(ids.size());
  for (int64_t id : ids) out.emplace_back(id, x.nexthops.composite_next_hop(id));
  return out;
}

// Table lines are joined by newlines, with none after the last, so an empty table prints "<", an
// empty line, and then ">".
std::string RIB_FSM::dump(std::string_view name) const {
  std::string text = fmt::format("RIB stats for {}\n{}\n", name, rift_foundation::thrift::to_debug_string(statistics()));
  text += fmt::format("RIB routing table for {}\n<\n", name);
  bool first = true;
  for (const auto& [prefix, type, nexthops] : routing_table()) {
    if (!first) text += "\n";
    first = false;
    text += routing_table_line(prefix, type, nexthops);
  }
  text += fmt::format("\n>\nRIB nexthops for {}\n<\n", name);
  first = true;
  for (const auto& [id, links] : nexthop_table()) {
    if (!first) text += "\n";
    first = false;
    text += nexthop_line(id, links);
  }
  text += "\n>\n";
  return text;
}

}  // namespace rift_rib::fsm

// The routing information base of one node as a state machine: per IPv4 and
// IPv6 prefix one next-hop set per route type, the numbered composite next
// hops, and the counters of what changed. SPF downloads route and next-hop
// deltas into it in transactions; the node adds its interface prefixes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "rift_foundation/delta.hpp"
#include "rift_foundation/ipc/messages.hpp"
#include "rift_foundation/models/encoding.hpp"
#include "rift_foundation/models/statistics.hpp"
#include "rift_foundation/result.hpp"
#include "rift_foundation/routes.hpp"
#include "rift_foundation/runtime/fsm.hpp"
#include "rift_foundation/runtime/log.hpp"
#include "rift_foundation/ties.hpp"

namespace rift_rib::fsm {

using rift_foundation::ipc::NextHopChange;
using rift_foundation::ipc::RouteChange;
using rift_foundation::models::encoding::IPPrefixType;
using rift_foundation::models::encoding::RouteType;
using rift_foundation::models::statistics::RoutingTableStatistics;
using rift_foundation::routes::CompositeNextHop;
using rift_foundation::routes::CompositeNextHopRegistry;
using rift_foundation::routes::CompositeNextHopsWithTotalMetrics;
using rift_foundation::routes::RouteTypeTables;
using rift_foundation::routes::SharedLinksPerSystem;
using rift_foundation::ties::CompassDirection;

enum class RIB_FSMStates : uint8_t { Init = 0, Idle = 1, ProcessingDeltas = 2 };

enum class RIB_FSMEvents : uint8_t {
  None = 0,
  Start = 1,
  TransactionStartReceived = 2,
  ProcessPrefixDeltas = 3,
  ProcessNextHopDeltas = 4,
  TransactionEndReceived = 5,
  AddInterfaceRoutes = 6,
  Stop = 7,
};

enum class RIB_Errors : uint8_t {
  WrongTransitionArgumentType = 0,
  CannotStartTransaction = 1,
  NoTransactionOpen = 2,
  DefectDeltaList = 3,
};

std::string_view to_string(RIB_FSMStates s);
std::string_view to_string(RIB_FSMEvents e);
std::string_view to_string(RIB_Errors e);

// The direction and route type of one download transaction.
struct Direction {
  CompassDirection dir;
  RouteType rt;
};
using PrefixDeltas = rift_foundation::delta::DeltaCompareVec<IPPrefixType, CompositeNextHopsWithTotalMetrics>;
using NextHopDeltas = rift_foundation::delta::DeltaCompareVec<int64_t, SharedLinksPerSystem>;
using InterfaceRoutes = std::vector<IPPrefixType>;
using Argument = std::variant<Direction, PrefixDeltas, NextHopDeltas, InterfaceRoutes>;

struct RIB_FSMExtendedState {
  rift_foundation::runtime::Logger log;
  uint64_t systemid = 0;
  std::unordered_map<IPPrefixType, RouteTypeTables> v4routes;
  std::unordered_map<IPPrefixType, RouteTypeTables> v6routes;
  CompositeNextHopRegistry nexthops;
  RoutingTableStatistics stats;
  // The node's own composite next hop, the one of its interface routes.
  int64_t local_nexthop = 0;
  std::optional<Direction> transaction;
};

using Machine = rift_foundation::runtime::StateMachine<RIB_FSMStates, RIB_FSMEvents, Argument, RIB_FSMExtendedState,
                                                       RIB_Errors>;
using FSMError = Machine::Error;
using Fed = rift_foundation::Result<void, FSMError>;

// Host bits cleared, the length clamped to 32 or 128 (read as an unsigned
// byte); an IPv6 address is brought to 16 bytes, the bytes beyond being host
// bits at any length.
IPPrefixType normalize_prefix(const IPPrefixType& prefix);

// One line of the routing-table dump: "i 010.000.001.000/24 <next hops>".
std::string routing_table_line(const IPPrefixType& prefix, RouteType type,
                               const CompositeNextHopsWithTotalMetrics& nexthops);
// One line of the next-hop dump: "0042 <links per system>".
std::string nexthop_line(int64_t id, const SharedLinksPerSystem& links);

class RIB_FSM {
 public:
  RIB_FSM(const rift_foundation::runtime::Logger& log, std::string name, uint64_t systemid);

  // Each feeds its event and runs the machine until its queue is empty.
  Fed start();
  Fed stop();
  Fed transaction_start(CompassDirection dir, RouteType rt);
  Fed prefix_deltas(PrefixDeltas deltas);
  Fed nexthop_deltas(NextHopDeltas deltas);
  Fed transaction_end();
  Fed add_interface_routes(InterfaceRoutes prefixes);

  // The counters with the IPv4 entry's currentprefixes filled in.
  RoutingTableStatistics statistics() const;
  // Every IPv4 prefix with its active route, by length, then address.
  std::vector<std::tuple<IPPrefixType, RouteType, CompositeNextHopsWithTotalMetrics>> routing_table() const;
  // Every composite next hop, the local one included, by identifier.
  std::vector<std::pair<int64_t, SharedLinksPerSystem>> nexthop_table() const;
  // The route records of the given prefixes: the active route, or none for
  // a prefix that has left its table.
  std::vector<RouteChange> routes_for(const std::vector<IPPrefixType>& prefixes) const;
  std::vector<NextHopChange> nexthops_for(const std::vector<int64_t>& ids) const;
  // The text printed when the thread ends with its dump flag set.
  std::string dump(std::string_view name) const;

  const std::string& name() const { return machine_.name(); }
  RIB_FSMStates state() const { return machine_.state(); }
  int64_t local_nexthop() const { return machine_.extended().local_nexthop; }
  const Machine& machine() const { return machine_; }

 private:
  Machine machine_;
};

}  // namespace rift_rib::fsm

template <class E>
  requires(std::is_same_v<E, rift_rib::fsm::RIB_FSMStates> || std::is_same_v<E, rift_rib::fsm::RIB_FSMEvents> ||
           std::is_same_v<E, rift_rib::fsm::RIB_Errors>)
struct fmt::formatter<E> : fmt::formatter<std::string_view> {
  auto format(E e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(rift_rib::fsm::to_string(e), ctx);
  }
};

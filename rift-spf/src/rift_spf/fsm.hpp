// The SPF state machine: waits for the RIB, asks its thread to register with
// the LSDB, indexes every TIE it is told of, and after the LSDB's initial
// synchronisation runs the South and then the North closure on each change,
// downloads the resulting routes to the RIB and holds down for 50 ms.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "rift_foundation/dag_closure/closure.hpp"
#include "rift_foundation/dag_closure/same_level.hpp"
#include "rift_foundation/dag_closure/tie_index.hpp"
#include "rift_foundation/delta.hpp"
#include "rift_foundation/ipc/messages.hpp"
#include "rift_foundation/models/statistics.hpp"
#include "rift_foundation/routes.hpp"
#include "rift_foundation/runtime/channel.hpp"
#include "rift_foundation/runtime/fsm.hpp"
#include "rift_foundation/runtime/log.hpp"

namespace rift_spf::fsm {

using rift_foundation::dag_closure::DAGClosureResult;
using rift_foundation::ipc::FromSPFIPCMessage;
using rift_foundation::models::encoding::IPPrefixType;
using rift_foundation::models::statistics::SPFStatisticsMap;
using rift_foundation::routes::CompositeNextHopRegistry;
using rift_foundation::routes::CompositeNextHopsWithTotalMetrics;
using rift_foundation::ties::CompassDirection;
using rift_foundation::ties::TIEWeakAsyncRef;

enum class SPF_FSMStates : uint8_t {
  Init = 0,
  RIBWaiting = 1,
  LSDBSyncing = 2,
  SPFing = 3,
  RIBDownloading = 4,
  HoldingDown = 5
};

enum class SPF_FSMEvents : uint8_t {
  None = 0,
  Start = 1,
  LSDBEOF = 2,
  RIBUp = 3,
  ShortTimerTick = 4,
  ProcessLSDBTIEChanges = 5,
  DoSPF = 6,
  DownloadRIB = 7,
  RIBDownloadDone = 8,
  Stop = 9,
};

enum class SPF_Errors : uint8_t {
  WrongTransitionArgumentType = 0,
  CannotCommunicateWithEventLoop = 1,
  CannotCommunicateWithRIB = 2,
  DeltaVectorComputationError = 3,
};

std::string_view to_string(SPF_FSMStates s);
std::string_view to_string(SPF_FSMEvents e);
std::string_view to_string(SPF_Errors e);

// The machine's requests to its own thread.
struct FromSPF_FSMMessage {
  struct StartShortTimer {
    std::chrono::nanoseconds duration;
  };
  struct StopShortTimer {};
  struct ReadyToSync {};
  static constexpr std::string_view name() { return "SPF_FSM"; }
  std::variant<StartShortTimer, StopShortTimer, ReadyToSync> value;
};

using TIEChanges = std::vector<TIEWeakAsyncRef>;

// One direction's closure, on its way to the download.
struct SPFResult {
  CompassDirection direction;
  DAGClosureResult result;
};

using SPF_FSMTransitionArguments = std::variant<TIEChanges, SPFResult>;

// The routes of one direction's last download: prefix to its composite next
// hops with their total metrics.
using PrefixTable = rift_foundation::delta::DeltaComparableHashMap<IPPrefixType, CompositeNextHopsWithTotalMetrics>;

// Where the time of one download went, for the benchmark and debugging.
struct DownloadTimings {
  std::chrono::nanoseconds bandwidth{};
  std::chrono::nanoseconds expansion{};
  std::chrono::nanoseconds deltas{};
  std::chrono::nanoseconds sending{};
};

struct SPF_FSMExtendedState {
  rift_foundation::runtime::Logger log;
  rift_foundation::runtime::Logger computation_log;
  rift_foundation::runtime::Logger bandwidth_log;
  uint64_t own_system_id = 0;
  rift_foundation::dag_closure::TIEIndex tie_index;
  rift_foundation::runtime::Sender<FromSPF_FSMMessage> tx_to_environ;
  rift_foundation::runtime::Sender<FromSPFIPCMessage> tx_to_rib;
  std::array<PrefixTable, 4> last_downloads{};
  CompositeNextHopRegistry nexthop_registry;
  SPFStatisticsMap stats;
  std::optional<rift_foundation::dag_closure::ClosureNodeState> own_next_hop;
  bool holddowntimer_running = false;
  std::array<bool, 4> needs_spf{};
  // The closures of a run in the order their DownloadRIB events were raised:
  // the engine queues raised events without arguments, so each DownloadRIB
  // takes its SPFResult from here.
  std::deque<SPFResult> raised_results;
  // The first failed download of a run. The engine reports the last failure
  // of a pass, and after a failed download the run's RIBDownloadDone finds
  // no transition; the feeding operations report this one instead.
  std::optional<rift_foundation::runtime::FSMErrors<SPF_FSMEvents, SPF_FSMStates, SPF_Errors>> download_failure;
  // Closure time of the last run and the split of the last download.
  std::chrono::nanoseconds closure_time{};
  DownloadTimings download_timings;
};

using Machine = rift_foundation::runtime::StateMachine<SPF_FSMStates, SPF_FSMEvents, SPF_FSMTransitionArguments,
                                                       SPF_FSMExtendedState, SPF_Errors>;
using FSMError = Machine::Error;

// Bandwidth weighting of default prefixes: a system's exponent is the number
// of significant bits of the smallest power of two not below its bandwidth
// (100 when absent, 32 at most).
uint8_t bandwidth_exponent(std::optional<uint32_t> bandwidth);

// Per system, the multiplier of its default prefixes: 1 in the highest
// bandwidth class, one more per halving. None when there is nothing to weigh.
using Multipliers = std::unordered_map<uint64_t, uint8_t>;
std::optional<Multipliers> bandwidth_multipliers(const rift_foundation::dag_closure::BandwidthModifiers& modifiers,
                                                 const rift_foundation::runtime::Logger& bandwidth_log);

// The direction of the prefix TIEs a run in `direction` reads: those flooded
// towards this node, North prefix TIEs from below for a South run, South
// ones from above for a North run. Its routes take their type from them, so
// a route towards a prefix below (NORTHPREFIX) wins over one learnt from
// above (SOUTHPREFIX) for the same prefix.
constexpr CompassDirection prefixes_read_by(CompassDirection run) {
  return run == CompassDirection::South ? CompassDirection::North : CompassDirection::South;
}

// The routes of one closure in `direction`: every prefix its systems
// advertise towards this node (North prefix TIEs for a South closure, South
// ones for a North closure), with a composite next hop per distinct total
// metric, registered in `registry`.
PrefixTable compute_routes(const DAGClosureResult& closure, const rift_foundation::dag_closure::TIEIndex& index,
                           CompassDirection direction, const Multipliers* multipliers,
                           CompositeNextHopRegistry& registry, const rift_foundation::runtime::Logger& log);

// The download action: routes of one direction, their deltas against the
// last download, and the transaction that carries them to the RIB.
Machine::ActionResult download_rib(SPF_FSMExtendedState& x, SPF_FSMEvents event,
                                   std::optional<SPF_FSMTransitionArguments> arg);

// The closures of every marked direction, South first, each raised for the
// download; then RIBDownloadDone.
Machine::ActionResult try_to_run_spf(SPF_FSMExtendedState& x);

class SPF_FSM {
 public:
  static constexpr std::chrono::nanoseconds holddown_duration() { return std::chrono::milliseconds(50); }

  SPF_FSM(const rift_foundation::runtime::Logger& log, std::string name, uint64_t own_system_id,
          rift_foundation::runtime::Sender<FromSPF_FSMMessage> tx_to_environ,
          rift_foundation::runtime::Sender<FromSPFIPCMessage> tx_to_rib, bool suppress_own_next_hop);

  // Each feeds its event and runs the machine until its queue is empty.
  rift_foundation::Result<void, FSMError> start();
  rift_foundation::Result<void, FSMError> stop();
  rift_foundation::Result<void, FSMError> process_lsdb_tie_changes(TIEChanges changes);
  rift_foundation::Result<void, FSMError> lsdb_eof();
  rift_foundation::Result<void, FSMError> short_timer_tick();
  rift_foundation::Result<void, FSMError> rib_up();

  SPFStatisticsMap statistics() const { return machine_.extended().stats; }
  const std::string& name() const { return machine_.name(); }
  SPF_FSMStates state() const { return machine_.state(); }
  Machine& machine() { return machine_; }
  const Machine& machine() const { return machine_; }

 private:
  rift_foundation::Result<void, FSMError> feed(SPF_FSMEvents event,
                                               std::optional<SPF_FSMTransitionArguments> arg = std::nullopt);
  Machine machine_;
};

// The hold-down timer's tick.
inline constexpr std::chrono::nanoseconds SPF_TIMERS_RES = std::chrono::milliseconds(20);

}  // namespace rift_spf::fsm

template <class E>
  requires(std::is_same_v<E, rift_spf::fsm::SPF_FSMStates> || std::is_same_v<E, rift_spf::fsm::SPF_FSMEvents> ||
           std::is_same_v<E, rift_spf::fsm::SPF_Errors>)
struct fmt::formatter<E> : fmt::formatter<std::string_view> {
  auto format(E e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(rift_spf::fsm::to_string(e), ctx);
  }
};

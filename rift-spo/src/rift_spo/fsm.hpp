// The south prefix origination machine: keeps an index of the TIEs the LSDB
// reports and, after relevant changes and a hold-down, decides which systems
// south of this node need their North prefixes originated southwards
// (disaggregation) and whether this node originates a default route. The
// resulting prefix table goes to the LSDB as one transaction of differences.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "rift_foundation/dag_closure/closure.hpp"
#include "rift_foundation/dag_closure/tie_index.hpp"
#include "rift_foundation/delta.hpp"
#include "rift_foundation/flat_containers.hpp"
#include "rift_foundation/ipc/messages.hpp"
#include "rift_foundation/models/encoding.hpp"
#include "rift_foundation/models/statistics.hpp"
#include "rift_foundation/result.hpp"
#include "rift_foundation/runtime/channel.hpp"
#include "rift_foundation/runtime/fsm.hpp"
#include "rift_foundation/runtime/log.hpp"

namespace rift_spo::fsm {

using rift_foundation::dag_closure::DAGClosureResult;
using rift_foundation::ipc::FromSPOIPCMessage;
using rift_foundation::models::encoding::IPPrefixType;
using rift_foundation::models::statistics::SPOStatistics;
using rift_foundation::runtime::Logger;
using rift_foundation::ties::TIEWeakAsyncRef;

// From the machine to its own thread's loop: arm or cancel the hold-down,
// and announce the thread to the LSDB.
struct FromSPO_FSMMessage {
  struct StartShortTimer {
    static constexpr std::string_view debug_name = "StartShortTimer";
    std::chrono::nanoseconds duration;
    auto debug_payload() const { return std::tie(duration); }
  };
  struct StopShortTimer {
    static constexpr std::string_view debug_name = "StopShortTimer";
  };
  struct ReadyToSync {
    static constexpr std::string_view debug_name = "ReadyToSync";
  };
  static constexpr std::string_view name() { return "SOUTH_PREFIX_ORIGINATION"; }

  std::variant<StartShortTimer, StopShortTimer, ReadyToSync> value;

  template <class X>
    requires rift_foundation::ipc::detail::one_of<std::remove_cvref_t<X>, StartShortTimer, StopShortTimer,
                                                  ReadyToSync>
  FromSPO_FSMMessage(X&& x) : value(std::forward<X>(x)) {}  // NOLINT: implicit from an alternative
  template <class X>
  bool is() const {
    return std::holds_alternative<X>(value);
  }
  template <class X>
  const X* get() const {
    return std::get_if<X>(&value);
  }
};

enum class SPO_FSMStates : uint8_t {
  Init = 0,
  LSDBSyncing = 1,
  Computing = 2,
  DownloadingPrefixes2LSDB = 3,
  HoldingDown = 4,
};

enum class SPO_FSMEvents : uint8_t {
  None = 0,
  Start = 1,
  LSDBEOF = 2,
  ShortTimerTick = 3,
  ProcessLSDBTIEChanges = 4,
  DoComputation = 5,
  DownloadPrefixes2LSDB = 6,
  LSDBPrefixesDownloadDone = 7,
  LevelChanged = 8,
  Stop = 9,
};

enum class SPO_Errors : uint8_t {
  WrongTransitionArgumentType = 0,
  CannotCommunicateWithEventLoop = 1,
  CannotCommunicateWithLSDB = 2,
  DeltaVectorComputationError = 3,
  SPFComputationError = 4,
};

std::string_view to_string(SPO_FSMStates s);
std::string_view to_string(SPO_FSMEvents e);
std::string_view to_string(SPO_Errors e);

// The arguments that travel with events.
struct Level {
  std::optional<uint16_t> level;
};
using TIEChanges = std::vector<TIEWeakAsyncRef>;
// What one computation decided.
struct SPOResult {
  // This node's own South closure.
  DAGClosureResult south_closure;
  // The systems whose North prefixes this node originates southwards.
  std::unordered_set<uint64_t> disaggregation_ids;
  // 1 when this node originates the default route.
  std::optional<uint32_t> default_metric;
};
using SPO_FSMTransitionArguments = std::variant<Level, TIEChanges, SPOResult>;

// Prefix to the metric this node originates it with southwards.
using PrefixTable = rift_foundation::delta::DeltaComparableHashMap<IPPrefixType, uint32_t>;
using PrefixDelta = rift_foundation::delta::DeltaCompareVec<IPPrefixType, uint32_t>;

// 0.0.0.0/0 and ::/0, the prefixes of the originated default route, in
// that order.
const rift_foundation::FlatSet<IPPrefixType>& default_prefixes();

// The most entries one SouthPrefixesDiff carries.
inline constexpr std::size_t SOUTH_PREFIXES_CHUNK = 8192;

struct SPO_FSMExtendedState {
  Logger log;
  Logger computation_log;
  Logger prefixes_log;
  uint64_t own_system_id = 0;
  rift_foundation::dag_closure::TIEIndex tie_index;
  rift_foundation::runtime::Sender<FromSPO_FSMMessage> tx_to_environ;
  rift_foundation::runtime::Sender<FromSPOIPCMessage> tx_to_lsdb;
  PrefixTable last_download;
  // The originators whose North prefix TIEs trigger a computation: the
  // systems the last computation disaggregates, whose prefixes this node
  // re-originates and so must follow.
  std::unordered_set<uint64_t> disaggregated_originators;
  SPOStatistics stats;
  std::optional<uint16_t> level;
  bool holddowntimer_running = false;
  bool needs_computation = false;
  // Actions cannot raise an event with an argument: the result of a
  // computation waits here for the DownloadPrefixes2LSDB that it raises.
  std::optional<SPOResult> computed;
};

using Machine = rift_foundation::runtime::StateMachine<SPO_FSMStates, SPO_FSMEvents, SPO_FSMTransitionArguments,
                                                       SPO_FSMExtendedState, SPO_Errors>;
using FSMError = Machine::Error;
using Fed = rift_foundation::Result<void, FSMError>;

// The computation, run on entry to Computing and on DoComputation there:
// nothing unless a computation is due; otherwise the result, raised as
// DownloadPrefixes2LSDB, and the hold-down started.
Machine::ActionResult try_to_run_computation(SPO_FSMExtendedState& x);

// Turns a computation's result into the prefix table and sends what changed
// since the last download to the LSDB as one transaction.
Machine::ActionResult download_prefixes2lsdb(SPO_FSMExtendedState& x, SPO_FSMEvents event,
                                             std::optional<SPO_FSMTransitionArguments> arg);

class SPO_FSM {
 public:
  // The hold-down between two computations.
  static constexpr std::chrono::nanoseconds holddown_duration() { return std::chrono::milliseconds(250); }

  SPO_FSM(const Logger& log, std::string name, uint64_t own_system_id, std::optional<uint16_t> level,
          rift_foundation::runtime::Sender<FromSPO_FSMMessage> tx_to_environ,
          rift_foundation::runtime::Sender<FromSPOIPCMessage> tx_to_lsdb);

  // Each feeds its event and runs the machine until its queue is empty.
  Fed start();
  Fed stop();
  Fed process_lsdb_tie_changes(TIEChanges changes);
  Fed lsdb_eof();
  Fed level_changed(std::optional<uint16_t> level);
  Fed short_timer_tick();

  // The statistics with the current number of originated prefixes.
  SPOStatistics statistics();

  const std::string& name() const { return machine_.name(); }
  SPO_FSMStates state() const { return machine_.state(); }
  const SPO_FSMExtendedState& extended() const { return machine_.extended(); }
  Machine& machine() { return machine_; }

 private:
  Machine machine_;
};

}  // namespace rift_spo::fsm

template <class E>
  requires(std::is_same_v<E, rift_spo::fsm::SPO_FSMStates> || std::is_same_v<E, rift_spo::fsm::SPO_FSMEvents> ||
           std::is_same_v<E, rift_spo::fsm::SPO_Errors>)
struct fmt::formatter<E> : fmt::formatter<std::string_view> {
  auto format(E e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(rift_spo::fsm::to_string(e), ctx);
  }
};

// The flood-reduction state machine: keeps an index of the node TIEs the
// LSDB reports and, after changes and a hold-down, elects per originator the
// two equivalent same-level nodes that keep flooding its TIEs. It publishes
// the originators this node need not flood in the node's shared value.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "rift_foundation/shared_slot.hpp"
#include "rift_foundation/dag_closure/tie_index.hpp"
#include "rift_foundation/ipc/messages.hpp"
#include "rift_foundation/models/statistics.hpp"
#include "rift_foundation/runtime/channel.hpp"
#include "rift_foundation/runtime/fsm.hpp"
#include "rift_foundation/runtime/log.hpp"

namespace rift_fre::fsm {

using rift_foundation::ipc::FromFRE_FSMMessage;
using rift_foundation::models::statistics::MilliSecsTimeStamp;
using rift_foundation::ties::TIEWeakAsyncRef;

using rift_foundation::FloodReductionSet;
using rift_foundation::SharedFloodReduction;

enum class FRE_FSMStates : uint8_t { Init = 0, LSDBSyncing = 1, Electing = 2, HoldingDown = 3 };

enum class FRE_FSMEvents : uint8_t {
  None = 0,
  Start = 1,
  LSDBEOF = 2,
  ShortTimerTick = 3,
  ProcessLSDBTIEChanges = 4,
  DoElection = 5,
  ElectionDone = 6,
  Stop = 7,
};

enum class FRE_Errors : uint8_t { WrongTransitionArgumentType = 0, CannotCommunicateWithEventLoop = 1 };

std::string_view to_string(FRE_FSMStates s);
std::string_view to_string(FRE_FSMEvents e);
std::string_view to_string(FRE_Errors e);

struct Stats {
  // Elections run since start, one per election.
  uint32_t runs = 0;
  // The equivalence set of the last election that found North adjacencies.
  std::set<uint64_t> equivalent_nodes;
  // Election requests that arrived while the hold-down ran.
  uint32_t holddown_waits = 0;
  // Wall-clock time of the last armed hold-down.
  MilliSecsTimeStamp last_election;

  // The multi-line form the thread prints on its way out.
  std::string pretty() const;
  friend bool operator==(const Stats&, const Stats&) = default;
};

// One (originator, member) pair of the election. The hash orders the members
// per originator: highest first.
constexpr uint64_t flood_leader_hash(uint64_t originator, uint64_t member) {
  return ~((originator * 2) ^ member);
}

// The originators for which `own` is not one of the two members with the
// highest hash. Needs at least two members (own among them); distinct members
// never hash alike for one originator.
FloodReductionSet elect_flood_leaders(uint64_t own, const std::vector<uint64_t>& members,
                                      const std::unordered_set<uint64_t>& originators);

struct FRE_FSMExtendedState {
  rift_foundation::runtime::Logger log;
  std::string name;
  uint64_t own_systemid = 0;
  rift_foundation::dag_closure::TIEIndex index;
  rift_foundation::runtime::Sender<FromFRE_FSMMessage> tx_to_environ;
  Stats stats;
  SharedFloodReduction flood_reduction;
  bool holddowntimer_running = false;
  bool needs_election = false;
};

using TIEChanges = std::vector<TIEWeakAsyncRef>;
using Machine = rift_foundation::runtime::StateMachine<FRE_FSMStates, FRE_FSMEvents, TIEChanges, FRE_FSMExtendedState,
                                                       FRE_Errors>;
using FSMError = Machine::Error;

class FRE_FSM {
 public:
  // The hold-down between two elections.
  static constexpr std::chrono::nanoseconds holddown_duration() { return std::chrono::milliseconds(100); }

  FRE_FSM(const rift_foundation::runtime::Logger& log, std::string name, uint64_t own_systemid,
          rift_foundation::runtime::Sender<FromFRE_FSMMessage> tx_to_environ, SharedFloodReduction flood_reduction);

  // Each feeds its event and runs the machine until its queue is empty.
  rift_foundation::Result<void, FSMError> start();
  rift_foundation::Result<void, FSMError> stop();
  rift_foundation::Result<void, FSMError> process_lsdb_tie_changes(TIEChanges changes);
  rift_foundation::Result<void, FSMError> short_timer_tick();
  rift_foundation::Result<void, FSMError> lsdb_eof();

  Stats stats() const { return machine_.extended().stats; }
  const std::string& name() const { return machine_.name(); }
  FRE_FSMStates state() const { return machine_.state(); }
  const Machine& machine() const { return machine_; }

 private:
  Machine machine_;
};

// The hold-down timer's resolution: one tick per hold-down.
inline constexpr std::chrono::nanoseconds FRE_TIMERS_RES = FRE_FSM::holddown_duration();

}  // namespace rift_fre::fsm

template <class E>
  requires(std::is_same_v<E, rift_fre::fsm::FRE_FSMStates> || std::is_same_v<E, rift_fre::fsm::FRE_FSMEvents> ||
           std::is_same_v<E, rift_fre::fsm::FRE_Errors>)
struct fmt::formatter<E> : fmt::formatter<std::string_view> {
  auto format(E e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(rift_fre::fsm::to_string(e), ctx);
  }
};

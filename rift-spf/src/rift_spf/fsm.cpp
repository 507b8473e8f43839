/*
 * Builds the SPF state machine and feeds it events. Start leads to RIBWaiting, RIBUp tells the
 * event loop it may sync and moves to LSDBSyncing, and LSDBEOF enters HoldingDown. From
 * LSDBSyncing on, TIE changes go into the TIE index; outside syncing they also mark both
 * directions and raise DoSPF. Entering SPFing runs try_to_run_spf, which computes a closure for
 * each marked direction, queues each result in raised_results and raises one DownloadRIB per
 * result, then RIBDownloadDone, which starts the hold-down timer. The next ShortTimerTick returns
 * to SPFing to run whatever was marked meanwhile.
 */
#include "rift_spf/fsm.hpp"

#include <utility>

#include "rift_foundation/runtime/fatal.hpp"

namespace rift_spf::fsm {

using rift_foundation::err;
using rift_foundation::Result;
using rift_foundation::models::statistics::MilliSecsTimeStamp;
using rift_foundation::models::statistics::SPFStatistics;
using States = SPF_FSMStates;
using Events = SPF_FSMEvents;
using Ext = SPF_FSMExtendedState;
using Arg = std::optional<SPF_FSMTransitionArguments>;
using ActionResult = Machine::ActionResult;
namespace dag = rift_foundation::dag_closure;
namespace ties = rift_foundation::ties;

std::string_view to_string(SPF_FSMStates s) {
  static constexpr std::array<std::string_view, 6> names = {"Init",   "RIBWaiting",     "LSDBSyncing",
                                                            "SPFing", "RIBDownloading", "HoldingDown"};
  // The array order must match the enumerators; a value outside the array makes at throw.
  return names.at(static_cast<std::size_t>(s));
}

std::string_view to_string(SPF_FSMEvents e) {
  static constexpr std::array<std::string_view, 10> names = {
      "None", "Start", "LSDBEOF", "RIBUp", "ShortTimerTick", "ProcessLSDBTIEChanges", "DoSPF", "DownloadRIB",
      "RIBDownloadDone", "Stop"};
  return names.at(static_cast<std::size_t>(e));
}

std::string_view to_string(SPF_Errors e) {
  static constexpr std::array<std::string_view, 4> names = {
      "WrongTransitionArgumentType", "CannotCommunicateWithEventLoop", "CannotCommunicateWithRIB",
      "DeltaVectorComputationError"};
  return names.at(static_cast<std::size_t>(e));
}

namespace {

// try_to_run_spf computes South before North, which also fixes the order of the queued results.
constexpr std::array<CompassDirection, 2> SOUTH_THEN_NORTH = {CompassDirection::South, CompassDirection::North};

std::size_t slot(CompassDirection d) { return static_cast<std::size_t>(d); }

SPFStatistics& stats_of(Ext& x, CompassDirection d) { return x.stats.content[ties::to_tie_direction(d)]; }

void mark_both(Ext& x) {
  x.needs_spf[slot(CompassDirection::South)] = true;
  x.needs_spf[slot(CompassDirection::North)] = true;
}

// Shared by every state that accepts TIE changes; state is the current state and decides whether
// SPF is triggered.
ActionResult all_process_lsdb_tie_changes(Ext& x, Events event, Arg arg, States state) {
  auto* changes = arg ? std::get_if<TIEChanges>(&*arg) : nullptr;
  if (!changes) return err(FSMError::internal(event, state, SPF_Errors::WrongTransitionArgumentType));
  std::vector<ties::TIEID> ids;
  ids.reserve(changes->size());
  for (auto& tie : *changes) {
    // The id is kept before the TIE is moved into the index.
    ids.push_back(tie.key().id());
    x.tie_index.insert(std::move(tie));
  }
  // While syncing, TIEs only fill the index; no SPF is marked or raised.
  if (state == States::LSDBSyncing) return Machine::Raised{};

  const auto now = MilliSecsTimeStamp::now();
  for (auto d : {CompassDirection::North, CompassDirection::South}) {
    // For each direction, the first changed TIE of that direction is recorded as the trigger, with
    // one timestamp for the whole batch.
    for (const auto& id : ids) {
      if (id.dir() != d) continue;
      auto& s = stats_of(x, d);
      s.last_spf_trigger_tie = id.to_thrift();
      s.last_spf_trigger_timestamp = now;
      break;
    }
  }
  // Any change marks both directions, and the flags stay set until a run in try_to_run_spf clears
  // them.
  mark_both(x);
  return Machine::Raised{Events::DoSPF};
}

}  // namespace

ActionResult try_to_run_spf(Ext& x) {
  Machine::Raised events;
  std::chrono::nanoseconds closure_time{};
  for (auto d : SOUTH_THEN_NORTH) {
    if (!x.needs_spf[slot(d)]) continue;
    // Running a marked direction while the hold-down timer is on ends the process.
    if (x.holddowntimer_running) rift_foundation::runtime::fatal("assertion failed: !extstate.holddowntimer_running");
    auto& s = stats_of(x, d);
    ++s.spf_runs;
    s.last_spf_timestamp = MilliSecsTimeStamp::now();
    x.log.debug("computing SPF {}", d);
    const auto started = std::chrono::steady_clock::now();
    auto result = dag::compute_closure(x.tie_index, x.computation_log, x.own_system_id, d, dag::DAGComputationTypes::SPF);
    closure_time += std::chrono::steady_clock::now() - started;
    // Only the South closure gets the node's own state, and only when the constructor built one.
    if (d == CompassDirection::South && x.own_next_hop) result.push(x.own_system_id, *x.own_next_hop);
    s.result_nodes_total += static_cast<int64_t>(result.len());
    // Each result is queued for download_rib, which takes them oldest first.
    x.raised_results.push_back(SPFResult{d, std::move(result)});
    events.push_back(Events::DownloadRIB);
    x.needs_spf[slot(d)] = false;
  }
  // With both directions marked, the events are DownloadRIB, DownloadRIB, RIBDownloadDone; with
  // none marked, nothing is raised.
  if (!events.empty()) {
    events.push_back(Events::RIBDownloadDone);
    x.closure_time = closure_time;
    // The timings of the coming downloads start from zero.
    x.download_timings = {};
  }
  return events;
}

SPF_FSM::SPF_FSM(const rift_foundation::runtime::Logger& log, std::string name, uint64_t own_system_id,
                 rift_foundation::runtime::Sender<FromSPF_FSMMessage> tx_to_environ,
                 rift_foundation::runtime::Sender<FromSPFIPCMessage> tx_to_rib, bool suppress_own_next_hop)
    : machine_(name, States::Init,
               Ext{log,
                   log.child("extensive", "computations"),
                   log.child("extensive", "bandwidth"),
                   own_system_id,
                   {},
                   std::move(tx_to_environ),
                   std::move(tx_to_rib),
                   {},
                   {},
                   {},
                   std::nullopt,
                   false,
                   {},
                   {},
                   std::nullopt,
                   {},
                   {}},
               log) {
  auto& x = machine_.extended();
  // Unless suppressed, a closure state for the node's own system is kept for try_to_run_spf to add
  // to every South result.
  if (!suppress_own_next_hop) {
    dag::ClosureNodeState own;
    own.nexthops = dag::ComputationNextHopsType{dag::NeighborNextHopType{1, 0, own_system_id}};
    own.distance = 1;
    x.own_next_hop = std::move(own);
  }

  auto& m = machine_;
  // A no-op action for the Stop transitions.
  auto none = [](Ext&, Events, Arg, States) -> ActionResult { return Machine::Raised{}; };
  RIFT_ASSERT(m.add_transition(States::Init, Events::Start, States::RIBWaiting));
  for (auto s : {States::Init, States::RIBWaiting, States::LSDBSyncing, States::SPFing, States::RIBDownloading,
                 States::HoldingDown}) {
    // Stop from any state returns to Init.
    RIFT_ASSERT(m.add_transition(s, Events::Stop, States::Init, none, "cleanup"));
  }
  RIFT_ASSERT(m.add_transition(
      States::RIBWaiting, Events::RIBUp, States::LSDBSyncing,
      [](Ext& x, Events, Arg, States) -> ActionResult {
        // RIBUp only tells the event loop the machine is ready to sync; if that send fails, the
        // event fails.
        if (!x.tx_to_environ.send(FromSPF_FSMMessage{FromSPF_FSMMessage::ReadyToSync{}}).ok()) {
          return err(FSMError::internal(Events::RIBUp, States::RIBWaiting, SPF_Errors::CannotCommunicateWithEventLoop));
        }
        return Machine::Raised{};
      },
      "tx_ready2sync"));
  for (auto s : {States::LSDBSyncing, States::SPFing, States::RIBDownloading, States::HoldingDown}) {
    // TIE changes keep the current state; only the action's behaviour differs by state.
    RIFT_ASSERT(m.add_transition(s, Events::ProcessLSDBTIEChanges, s, all_process_lsdb_tie_changes));
  }
  // The end of sync moves to HoldingDown, whose entry action ticks on to SPFing when no hold-down
  // timer runs.
  RIFT_ASSERT(m.add_transition(States::LSDBSyncing, Events::LSDBEOF, States::HoldingDown));
  for (auto s : {States::SPFing, States::RIBDownloading}) {
    (void)m.add_transition(s, Events::DownloadRIB, States::RIBDownloading,
                           [](Ext& x, Events event, Arg arg, States) {
                             // The first download failure of a feed is kept so that SPF_FSM::feed
                             // can return it.
                             auto r = download_rib(x, event, std::move(arg));
                             if (!r.ok() && !x.download_failure) x.download_failure = r.error();
                             return r;
                           });
  }
  RIFT_ASSERT(m.add_transition(States::SPFing, Events::DoSPF, States::SPFing, [](Ext& x, Events, Arg, States) {
    // DoSPF in SPFing runs both directions at once.
    mark_both(x);
    return try_to_run_spf(x);
  }));
  RIFT_ASSERT(m.add_transition(
      States::RIBDownloading, Events::RIBDownloadDone, States::HoldingDown, [](Ext& x, Events, Arg, States) -> ActionResult {
        // Once all downloads of the batch are done, the event loop is asked for the hold-down
        // timer, and the flag records that it runs.
        if (!x.tx_to_environ.send(FromSPF_FSMMessage{FromSPF_FSMMessage::StartShortTimer{SPF_FSM::holddown_duration()}})
                 .ok()) {
          return err(FSMError::internal(Events::RIBDownloadDone, States::RIBDownloading,
                                        SPF_Errors::CannotCommunicateWithEventLoop));
        }
        x.holddowntimer_running = true;
        return Machine::Raised{};
      }));
  RIFT_ASSERT(m.add_transition(
      States::HoldingDown, Events::ShortTimerTick, States::SPFing,
      [](Ext& x, Events, Arg, States) -> ActionResult {
        x.log.debug("existing holddown N/S SPF pending: {}/{}", x.needs_spf[slot(CompassDirection::North)],
                    x.needs_spf[slot(CompassDirection::South)]);
        // Leaving hold-down clears the flag; the SPFing entry then runs every direction marked
        // meanwhile.
        x.holddowntimer_running = false;
        return Machine::Raised{};
      },
      "end_holddown"));
  RIFT_ASSERT(m.add_transition(States::HoldingDown, Events::DoSPF, States::HoldingDown,
                               [](Ext& x, Events, Arg, States) -> ActionResult {
                                 // During hold-down, a DoSPF with the timer running only marks
                                 // both directions and counts a wait in the North statistics; the
                                 // run happens after the next tick.
                                 if (x.holddowntimer_running) {
                                   mark_both(x);
                                   ++stats_of(x, CompassDirection::North).holddown_waits;
                                 }
                                 return Machine::Raised{};
                               }));
  RIFT_ASSERT(m.add_entry(
      States::SPFing, [](Ext& x, Events, Arg, States) { return try_to_run_spf(x); }, "try2run_spf"));
  RIFT_ASSERT(m.add_entry(
      States::HoldingDown,
      [](Ext& x, Events, Arg, States) -> ActionResult {
        // With no running timer there is nothing to wait for, so the machine ticks on to SPFing at
        // once.
        if (!x.holddowntimer_running) return Machine::Raised{Events::ShortTimerTick};
        return Machine::Raised{};
      },
      "tick_if_no_holdtimer"));
}

Result<void, FSMError> SPF_FSM::feed(Events event, std::optional<SPF_FSMTransitionArguments> arg) {
  auto r = machine_.feed(event, std::move(arg));
  // The stored failure is taken out on every feed, so none carries over to the next feed.
  auto failure = std::exchange(machine_.extended().download_failure, std::nullopt);
  // When the feed failed and a download failure was stored, that error is returned in place of the
  // machine's own error.
  if (!r.ok() && failure) return err(std::move(*failure));
  return r;
}

// Each public event method feeds one event; only TIE changes carry an argument.
Result<void, FSMError> SPF_FSM::start() { return feed(Events::Start); }
Result<void, FSMError> SPF_FSM::stop() { return feed(Events::Stop); }
Result<void, FSMError> SPF_FSM::process_lsdb_tie_changes(TIEChanges changes) {
  return feed(Events::ProcessLSDBTIEChanges, SPF_FSMTransitionArguments(std::move(changes)));
}
Result<void, FSMError> SPF_FSM::lsdb_eof() { return feed(Events::LSDBEOF); }
Result<void, FSMError> SPF_FSM::short_timer_tick() { return feed(Events::ShortTimerTick); }
Result<void, FSMError> SPF_FSM::rib_up() { return feed(Events::RIBUp); }

}  // namespace rift_spf::fsm

/*
 * Drives the SPO state machine. It starts in Init, tells the event loop on Start that it is ready
 * to sync, and indexes TIEs while LSDBSyncing; after LSDB EOF it enters HoldingDown, whose entry
 * raises ShortTimerTick when no hold-down timer runs, and that moves it to Computing. Computing's
 * entry runs try_to_run_computation. If a computation is pending, it compares the systems that
 * each node at its own level reaches southwards, picks the ones not reached by all for
 * disaggregation, decides a default metric, starts the hold-down timer and raises
 * DownloadPrefixes2LSDB. The download sends the LSDB only the delta from the last prefix table, in
 * chunks, then returns to HoldingDown. TIE and level changes are taken in every state but Init and
 * mark a computation pending, which the hold-down defers until its tick.
 */
#include "rift_spo/fsm.hpp"

#include <algorithm>
#include <array>
#include <set>

#include "rift_foundation/dag_closure/same_level.hpp"
#include "rift_foundation/ipc/debug.hpp"
#include "rift_foundation/runtime/fatal.hpp"

namespace rift_spo::fsm {

using rift_foundation::err;
using rift_foundation::dag_closure::CompassDirection;
using rift_foundation::dag_closure::DAGComputationTypes;
using rift_foundation::models::statistics::MilliSecsTimeStamp;
namespace dag = rift_foundation::dag_closure;
namespace enc = rift_foundation::models::encoding;
namespace ties = rift_foundation::ties;
using States = SPO_FSMStates;
using Events = SPO_FSMEvents;
using Ext = SPO_FSMExtendedState;
using Arg = std::optional<SPO_FSMTransitionArguments>;
using Raised = Machine::ActionResult;

std::string_view to_string(SPO_FSMStates s) {
  // Indexed by the enum value, so the order must match the declaration; at() throws for a value
  // out of range.
  static constexpr std::array<std::string_view, 5> names = {"Init", "LSDBSyncing", "Computing",
                                                            "DownloadingPrefixes2LSDB", "HoldingDown"};
  return names.at(static_cast<std::size_t>(s));
}

std::string_view to_string(SPO_FSMEvents e) {
  static constexpr std::array<std::string_view, 10> names = {
      "None",          "Start",                 "LSDBEOF",                  "ShortTimerTick", "ProcessLSDBTIEChanges",
      "DoComputation", "DownloadPrefixes2LSDB", "LSDBPrefixesDownloadDone", "LevelChanged",   "Stop"};
  return names.at(static_cast<std::size_t>(e));
}

std::string_view to_string(SPO_Errors e) {
  static constexpr std::array<std::string_view, 5> names = {
      "WrongTransitionArgumentType", "CannotCommunicateWithEventLoop", "CannotCommunicateWithLSDB",
      "DeltaVectorComputationError", "SPFComputationError"};
  return names.at(static_cast<std::size_t>(e));
}

const rift_foundation::FlatSet<IPPrefixType>& default_prefixes() {
  // Built once on first use: the IPv4 and IPv6 prefixes of length zero, the default routes.
  static const rift_foundation::FlatSet<IPPrefixType> prefixes{IPPrefixType::v4(0, 0),
                                                               IPPrefixType::v6(enc::Binary{}, 0)};
  return prefixes;
}

namespace {

// "{1, 2, 3}": system IDs in ascending order, so that log lines compare.
std::string ids_text(const std::unordered_set<uint64_t>& ids) {
  std::vector<uint64_t> sorted(ids.begin(), ids.end());
  std::sort(sorted.begin(), sorted.end());
  return fmt::format("{{{}}}", fmt::join(sorted, ", "));
}

std::string metric_text(const std::optional<uint32_t>& m) { return m ? fmt::format("Some({})", *m) : "None"; }

// The one trigger rule for a changed TIE outside the initial synchronisation.
bool is_trigger(const Ext& x, const ties::TIEID& id) {
  // South TIEs trigger unless they are its own. Of the others, node TIEs always trigger, and
  // prefix TIEs trigger only from originators that the last computation disaggregated.
  if (id.dir() == CompassDirection::South) return id.originator() != x.own_system_id;
  if (id.tietype() == enc::TIETypeType::NODETIETYPE) return true;
  return id.tietype() == enc::TIETypeType::PREFIXTIETYPE && x.disaggregated_originators.contains(id.originator());
}

Raised all_process_lsdb_tie_changes(Ext& x, Events event, Arg arg, States state) {
  // The argument must hold TIEChanges, or the event fails with WrongTransitionArgumentType.
  auto* changes = arg ? std::get_if<TIEChanges>(&*arg) : nullptr;
  if (!changes) return err(FSMError::internal(event, state, SPO_Errors::WrongTransitionArgumentType));
  std::set<ties::TIEID> ids;
  for (auto& tie : *changes) {
    // The ID is taken before the TIE is moved into the index.
    ids.insert(tie.key().id());
    x.tie_index.insert(std::move(tie));
  }
  // During synchronisation TIEs are only indexed and trigger nothing.
  if (state == States::LSDBSyncing) return Machine::Raised{};
  if (std::none_of(ids.begin(), ids.end(), [&](const ties::TIEID& id) { return is_trigger(x, id); })) {
    return Machine::Raised{};
  }
  // ids is an ordered set, so this records the smallest changed ID, which need not be the one that
  // triggered.
  x.stats.last_trigger_tie = ids.begin()->to_thrift();
  x.stats.last_trigger_timestamp = MilliSecsTimeStamp::now();
  x.needs_computation = true;
  return Machine::Raised{Events::DoComputation};
}

Raised all_process_change_level(Ext& x, Events event, Arg arg, States state) {
  auto* level = arg ? std::get_if<Level>(&*arg) : nullptr;
  if (!level) return err(FSMError::internal(event, state, SPO_Errors::WrongTransitionArgumentType));
  // No event is raised: the new level waits for the next DoComputation or for Computing's entry.
  x.level = level->level;
  x.needs_computation = true;
  return Machine::Raised{};
}

std::unordered_set<uint64_t> intersection(const std::unordered_set<uint64_t>& a,
                                          const std::unordered_set<uint64_t>& b) {
  std::unordered_set<uint64_t> out;
  for (uint64_t s : a) {
    if (b.contains(s)) out.insert(s);
  }
  return out;
}

}  // namespace

Raised try_to_run_computation(Ext& x) {
  // A computation must never start while the hold-down runs; breaking that rule ends the process.
  if (x.holddowntimer_running) rift_foundation::runtime::fatal("assertion failed: !extstate.holddowntimer_running");
  if (!x.needs_computation) return Machine::Raised{};

  x.log.debug("running SPO computation");
  ++x.stats.runs;
  x.stats.last_computation_timestamp = MilliSecsTimeStamp::now();

  const auto& log = x.computation_log;
  const bool debug = log.enabled(rift_foundation::runtime::Level::Debug);
  // If no same-level collection can be formed, an empty one is used: no others and no own south
  // adjacencies, so nothing is disaggregated and no default is originated.
  auto collection = dag::nodes_at_same_level(x.tie_index, log, x.own_system_id, true)
                        .value_or(dag::NodeCollectionAtSameLevel{});
  if (debug) log.debug("same level nodes {} computing SPF", collection.to_string());

  std::vector<std::unordered_set<uint64_t>> others_reached;
  others_reached.reserve(collection.others.size());
  for (const auto& [other, _] : collection.others) {
    others_reached.push_back(dag::reached_systems(
        dag::compute_closure(x.tie_index, log, other, CompassDirection::South,
                             DAGComputationTypes::SPF_OTHER_NODE_IN_LAYER)));
  }
  auto south_closure =
      dag::compute_closure(x.tie_index, log, x.own_system_id, CompassDirection::South, DAGComputationTypes::SPF);
  const auto own_reached = dag::reached_systems(south_closure);

  // Own reach {1,2,3} and one other's reach {1,2} leave {1,2} visible to all, so {3} needs
  // disaggregation.
  auto visible_to_all = own_reached;
  for (const auto& reached : others_reached) visible_to_all = intersection(visible_to_all, reached);
  if (debug) log.debug("system IDs visible to all {}", ids_text(visible_to_all));

  std::unordered_set<uint64_t> disaggregation_ids;
  for (uint64_t s : own_reached) {
    if (!visible_to_all.contains(s)) disaggregation_ids.insert(s);
  }
  if (debug) log.debug("system IDs needing disaggregation {}", ids_text(disaggregation_ids));

  // True when every other node is overloaded or has no North adjacency, and also when there are no
  // others.
  const bool all_others_have_no_north =
      std::none_of(collection.others.begin(), collection.others.end(), [](const auto& other) {
        return !other.second.overloaded && !other.second.adjacencies.index(CompassDirection::North).systems().empty();
      });
  log.debug("system IDs at same level without N-neighbors {}", all_others_have_no_north);

  bool can_compute_north_default = true;
  if (!all_others_have_no_north) {
    auto north_closure =
        dag::compute_closure(x.tie_index, log, x.own_system_id, CompassDirection::North, DAGComputationTypes::SPF);
    auto defaults = dag::expand_to_prefixes(north_closure, x.tie_index, CompassDirection::South, log, nullptr,
                                            &default_prefixes());
    // A default counts as computable through another node when expanding the North closure against
    // the default prefixes yields any group.
    can_compute_north_default = defaults.group_count() > 0;
    log.debug("computed default through another node {}", can_compute_north_default);
  }

  const std::size_t own_south = collection.origin_adjacencies.index(CompassDirection::South).systems().size();
  std::optional<uint32_t> default_metric;
  // Metric 1 only with at least one own South adjacency: with 2 of them and no other having North
  // neighbours, the default is originated; with 0, it never is.
  if (own_south > 0 && (can_compute_north_default || all_others_have_no_north)) default_metric = 1;
  log.debug(
      "originate default metric: {} based on #own south adjacencies: {}, all others have no north: {}, can compute "
      "some north default: {}",
      metric_text(default_metric), own_south, all_others_have_no_north, can_compute_north_default);

  // The timer starts before any state is stored; if the send fails, needs_computation stays true
  // and nothing is recorded.
  if (!x.tx_to_environ.send(FromSPO_FSMMessage::StartShortTimer{SPO_FSM::holddown_duration()}).ok()) {
    return err(
        FSMError::internal(Events::DoComputation, States::Computing, SPO_Errors::CannotCommunicateWithEventLoop));
  }
  x.holddowntimer_running = true;
  x.needs_computation = false;
  // This set decides which North prefix TIEs trigger later computations.
  x.disaggregated_originators = disaggregation_ids;
  // Kept for the download transition, which takes it when it gets no argument.
  x.computed = SPOResult{std::move(south_closure), std::move(disaggregation_ids), default_metric};
  return Machine::Raised{Events::DownloadPrefixes2LSDB};
}

Raised download_prefixes2lsdb(Ext& x, Events event, Arg arg) {
  constexpr auto STATE = States::DownloadingPrefixes2LSDB;
  std::optional<SPOResult> result;
  // An argument takes priority; otherwise the stored result is taken and cleared, so each result
  // is downloaded once.
  if (arg) {
    if (auto* r = std::get_if<SPOResult>(&*arg)) result = std::move(*r);
  } else {
    result = std::exchange(x.computed, std::nullopt);
  }
  if (!result) return err(FSMError::internal(event, STATE, SPO_Errors::WrongTransitionArgumentType));

  PrefixTable table;
  if (result->default_metric) {
    // Each default prefix gets the same metric.
    for (const auto& prefix : default_prefixes()) table.insert(prefix, *result->default_metric);
  }
  auto expanded = dag::expand_to_prefixes(result->south_closure, x.tie_index, CompassDirection::North, x.log,
                                          &result->disaggregation_ids);
  for (const auto& group : expanded) {
    if (group.empty()) {
      x.log.crit("SPF computation returned prefix without nexthop");
      return err(FSMError::internal(event, STATE, SPO_Errors::SPFComputationError));
    }
    // The prefix is entered with the lowest total in its group; on equal totals min_element keeps
    // the first.
    const auto best = std::min_element(group.begin(), group.end(),
                                       [](const auto& a, const auto& b) { return a.total < b.total; });
    table.insert(best->prefix, best->total);
  }
  x.log.debug("expanded IDs {} into {} NORTH disaggregated prefixes", ids_text(result->disaggregation_ids),
              table.len());
  if (x.prefixes_log.enabled(rift_foundation::runtime::Level::Debug)) {
    x.prefixes_log.debug("expanded disaggregated NORTH prefixes: {}", rift_foundation::ipc::to_debug_string(table));
  }

  // last_download is replaced only after the delta has been computed successfully.
  auto delta = PrefixTable::delta_compare(x.last_download, table);
  if (!delta.ok()) return err(FSMError::internal(event, STATE, SPO_Errors::DeltaVectorComputationError));
  // Adds the whole table's size on every run, not the delta's: two runs of 3 prefixes add 6.
  x.stats.deaggregated_prefixes_total += static_cast<int64_t>(table.len());
  x.last_download = std::move(table);

  auto changes = std::move(delta).value();
  // An empty delta sends no transaction and goes straight to done.
  if (changes.empty()) {
    x.log.debug("suppressing empty deaggregation changes towards LSDB");
    return Machine::Raised{Events::LSDBPrefixesDownloadDone};
  }
  x.log.debug("downloading {} deaggregated prefix changes towards LSDB", changes.len());
  if (!x.tx_to_lsdb.send(FromSPOIPCMessage::SouthPrefixesTransactionStart{}).ok()) {
    return err(FSMError::internal(event, STATE, SPO_Errors::CannotCommunicateWithEventLoop));
  }
  PrefixDelta chunk;
  // Sends the current chunk and resets it, even when the send fails; an empty chunk sends nothing
  // and counts as sent.
  auto flush = [&]() -> bool {
    if (chunk.empty()) return true;
    const bool sent = x.tx_to_lsdb.send(FromSPOIPCMessage::SouthPrefixesDiff{std::move(chunk)}).ok();
    chunk = PrefixDelta{};
    return sent;
  };
  for (auto& [prefix, entry] : std::move(changes).into_entries()) {
    chunk.entries.emplace(prefix, std::move(entry));
    // Full chunks go out as they fill, and the remainder after the loop: with a chunk size of 100,
    // 250 changes would go as 100, 100 and 50.
    if (chunk.len() == SOUTH_PREFIXES_CHUNK && !flush()) {
      return err(FSMError::internal(event, STATE, SPO_Errors::CannotCommunicateWithLSDB));
    }
  }
  if (!flush()) return err(FSMError::internal(event, STATE, SPO_Errors::CannotCommunicateWithLSDB));
  if (!x.tx_to_lsdb.send(FromSPOIPCMessage::SouthPrefixesTransactionEnd{}).ok()) {
    return err(FSMError::internal(event, STATE, SPO_Errors::CannotCommunicateWithEventLoop));
  }
  return Machine::Raised{Events::LSDBPrefixesDownloadDone};
}

// The machine starts in Init; the extended state is built positionally, with the two flags false
// and nothing computed.
SPO_FSM::SPO_FSM(const Logger& log, std::string name, uint64_t own_system_id, std::optional<uint16_t> level,
                 rift_foundation::runtime::Sender<FromSPO_FSMMessage> tx_to_environ,
                 rift_foundation::runtime::Sender<FromSPOIPCMessage> tx_to_lsdb)
    : machine_(std::move(name), States::Init,
               Ext{log, log.child("extensive", "computations"), log.child("extensive", "prefixes"), own_system_id, {},
                   std::move(tx_to_environ), std::move(tx_to_lsdb), {}, {}, {}, level, false, false, std::nullopt},
               log) {
  auto& m = machine_;
  RIFT_ASSERT(m.add_transition(
      States::Init, Events::Start, States::LSDBSyncing,
      [](Ext& x, Events event, Arg, States) -> Raised {
        if (!x.tx_to_environ.send(FromSPO_FSMMessage::ReadyToSync{}).ok()) {
          return err(FSMError::internal(event, States::LSDBSyncing, SPO_Errors::CannotCommunicateWithEventLoop));
        }
        return Machine::Raised{};
      },
      "send_ready2sync"));
  // Stop leads from any state back to Init with no further action.
  for (auto s : {States::Init, States::LSDBSyncing, States::Computing, States::DownloadingPrefixes2LSDB,
                 States::HoldingDown}) {
    RIFT_ASSERT(m.add_transition(
        s, Events::Stop, States::Init, [](Ext&, Events, Arg, States) -> Raised { return Machine::Raised{}; },
        "cleanup"));
  }
  for (auto s : {States::LSDBSyncing, States::Computing, States::DownloadingPrefixes2LSDB, States::HoldingDown}) {
    // TIE and level changes stay in the current state, so they never interrupt a computation or a
    // download.
    RIFT_ASSERT(m.add_transition(s, Events::ProcessLSDBTIEChanges, s, all_process_lsdb_tie_changes));
  }
  for (auto s : {States::LSDBSyncing, States::Computing, States::DownloadingPrefixes2LSDB, States::HoldingDown}) {
    RIFT_ASSERT(m.add_transition(s, Events::LevelChanged, s, all_process_change_level));
  }
  // No action: HoldingDown's entry takes over once EOF arrives.
  RIFT_ASSERT(m.add_transition(States::LSDBSyncing, Events::LSDBEOF, States::HoldingDown));
  RIFT_ASSERT(m.add_transition(
      States::Computing, Events::DownloadPrefixes2LSDB, States::DownloadingPrefixes2LSDB,
      [](Ext& x, Events event, Arg arg, States) { return download_prefixes2lsdb(x, event, std::move(arg)); }));
  // DoComputation forces a pending computation and runs it at once.
  RIFT_ASSERT(m.add_transition(States::Computing, Events::DoComputation, States::Computing,
                               [](Ext& x, Events, Arg, States) {
                                 x.needs_computation = true;
                                 return try_to_run_computation(x);
                               }));
  RIFT_ASSERT(m.add_transition(States::DownloadingPrefixes2LSDB, Events::LSDBPrefixesDownloadDone,
                               States::HoldingDown));
  // The tick clears the timer flag, so Computing's entry may run a pending computation.
  RIFT_ASSERT(m.add_transition(
      States::HoldingDown, Events::ShortTimerTick, States::Computing,
      [](Ext& x, Events, Arg, States) -> Raised {
        x.holddowntimer_running = false;
        return Machine::Raised{};
      },
      "end_holddown"));
  RIFT_ASSERT(m.add_transition(States::HoldingDown, Events::DoComputation, States::HoldingDown,
                               [](Ext& x, Events, Arg, States) -> Raised {
                                 x.needs_computation = true;
                                 // Counts only the triggers that arrive while the timer actually
                                 // runs.
                                 if (x.holddowntimer_running) ++x.stats.holddown_waits;
                                 return Machine::Raised{};
                               }));
  RIFT_ASSERT(m.add_entry(
      States::Computing, [](Ext& x, Events, Arg, States) { return try_to_run_computation(x); }, "try2run_spo"));
  RIFT_ASSERT(m.add_entry(
      States::HoldingDown,
      [](Ext& x, Events, Arg, States) -> Raised {
        // Without a running timer, as after EOF, the machine moves on to Computing at once; after
        // a download it waits for the real tick.
        if (!x.holddowntimer_running) return Machine::Raised{Events::ShortTimerTick};
        return Machine::Raised{};
      },
      "tick_if_no_holdtimer"));
}

Fed SPO_FSM::start() { return machine_.feed(Events::Start); }
Fed SPO_FSM::stop() { return machine_.feed(Events::Stop); }
Fed SPO_FSM::process_lsdb_tie_changes(TIEChanges changes) {
  return machine_.feed(Events::ProcessLSDBTIEChanges, SPO_FSMTransitionArguments(std::move(changes)));
}
Fed SPO_FSM::lsdb_eof() { return machine_.feed(Events::LSDBEOF); }
Fed SPO_FSM::level_changed(std::optional<uint16_t> level) {
  return machine_.feed(Events::LevelChanged, SPO_FSMTransitionArguments(Level{level}));
}
Fed SPO_FSM::short_timer_tick() { return machine_.feed(Events::ShortTimerTick); }

SPOStatistics SPO_FSM::statistics() {
  auto& x = machine_.extended();
  // Refreshed from last_download before a copy is returned.
  x.stats.current_deaggregated_prefixes = static_cast<int64_t>(x.last_download.len());
  return x.stats;
}

}  // namespace rift_spo::fsm

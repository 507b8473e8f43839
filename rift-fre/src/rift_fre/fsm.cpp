/*
 * Drives the flood-reduction election for one node through Init, LSDBSyncing, HoldingDown and
 * Electing. Node TIE changes come in through process_lsdb_tie_changes and are kept in the extended
 * state's index. Outside syncing, a change that stores something requests an election. An election
 * asks the same-level closure for nodes whose North and South adjacency sets match this node's,
 * stores the originators this node need not flood in the shared slot, and asks the event loop for
 * a hold-down timer. Requests made during the hold-down wait in needs_election until
 * ShortTimerTick ends it.
 */
#include "rift_fre/fsm.hpp"

#include <array>
#include <utility>

#include "rift_foundation/dag_closure/same_level.hpp"
#include "rift_foundation/runtime/fatal.hpp"

namespace rift_fre::fsm {

using rift_foundation::err;
using rift_foundation::Result;
using rift_foundation::ties::CompassDirection;
using rift_foundation::ties::NODETIE;
using States = FRE_FSMStates;
using Events = FRE_FSMEvents;
using Ext = FRE_FSMExtendedState;
using Arg = std::optional<TIEChanges>;
using Raised = Machine::ActionResult;

std::string_view to_string(FRE_FSMStates s) {
  static constexpr std::array<std::string_view, 4> names = {"Init", "LSDBSyncing", "Electing", "HoldingDown"};
  // at() throws std::out_of_range for a value outside the four states instead of reading past the
  // array.
  return names.at(static_cast<std::size_t>(s));
}

std::string_view to_string(FRE_FSMEvents e) {
  static constexpr std::array<std::string_view, 8> names = {
      "None", "Start", "LSDBEOF", "ShortTimerTick", "ProcessLSDBTIEChanges", "DoElection", "ElectionDone", "Stop"};
  return names.at(static_cast<std::size_t>(e));
}

std::string_view to_string(FRE_Errors e) {
  // Any value other than WrongTransitionArgumentType prints as CannotCommunicateWithEventLoop.
  return e == FRE_Errors::WrongTransitionArgumentType ? "WrongTransitionArgumentType"
                                                      : "CannotCommunicateWithEventLoop";
}

std::string Stats::pretty() const {
  std::string nodes;
  for (auto n : equivalent_nodes) nodes += fmt::format("        {},\n", n);
  // Doubled braces are literal braces in fmt. With equivalent_nodes {3, 5} the field prints as an
  // opening brace, then one line per node indented eight spaces with a trailing comma, then a
  // closing brace indented four. An empty set prints as {}.
  return fmt::format(
      "Stats {{\n    runs: {},\n    equivalent_nodes: {{{}}},\n    holddown_waits: {},\n"
      "    last_election: MilliSecsTimeStamp {{\n        secs: {},\n        msecs: {},\n    }},\n}}",
      runs, nodes.empty() ? "" : "\n" + nodes + "    ", holddown_waits, last_election.secs, last_election.msecs);
}

FloodReductionSet elect_flood_leaders(uint64_t own, const std::vector<uint64_t>& members,
                                      const std::unordered_set<uint64_t>& originators) {
  FloodReductionSet result;
  for (uint64_t x : originators) {
    // The two highest hashes and their members; a plain scan gives the same
    // leaders as sorting every pair, without building the pair list.
    uint64_t first_hash = 0, second_hash = 0, first = 0, second = 0;
    // Counts the scanned members, so the first two fill first and second whatever their hash and
    // later ones compete on hash alone.
    std::size_t seen = 0;
    for (uint64_t n : members) {
      const uint64_t h = flood_leader_hash(x, n);
      // A new highest hash pushes the old leader down to second place. Example: originator 1 and
      // members 1, 2, 3 xor with 2 to give 3, 0, 1. After the inversion member 2 ranks first, 3
      // second and 1 last.
      if (seen == 0 || h > first_hash) {
        second_hash = first_hash;
        second = first;
        first_hash = h;
        first = n;
      } else if (seen == 1 || h > second_hash) {
        second_hash = h;
        second = n;
      }
      ++seen;
    }
    // Holds only with at least two members and no equal hashes; a lone member leaves second_hash
    // at 0.
    RIFT_ASSERT(first_hash > second_hash);
    // Own system leaves x out of its flooding only when it is neither leader. With own 1 in the
    // example above, originator 1 lands in the result.
    if (own != first && own != second) result.insert(x);
  }
  return result;
}

namespace {

// The election, run from the entry of Electing and on DoElection there.
Raised try_to_run_fre(Ext& x) {
  // Elections run only outside the hold-down; the HoldingDown-to-Electing transition clears this
  // flag first.
  RIFT_ASSERT(!x.holddowntimer_running);
  // Entering Electing with no pending request raises nothing, so the machine stays in Electing
  // without arming a timer.
  if (!x.needs_election) return Machine::Raised{};

  auto same_level = rift_foundation::dag_closure::nodes_at_same_level(x.index, x.log, x.own_systemid, true);
  // When no same-level view comes back, the published set is left as it was, but the hold-down is
  // still armed.
  if (same_level) {
    const auto& own = same_level->origin_adjacencies;
    const auto& own_north = own.index(CompassDirection::North).systems();
    const auto& own_south = own.index(CompassDirection::South).systems();
    // Without North adjacencies no reduction applies, so the shared slot is cleared.
    if (own_north.empty()) {
      x.flood_reduction->store(nullptr);
    } else {
      // Own system is always a member. Others join only if they advertise flood reduction and have
      // exactly the same North and South sets as this node.
      std::vector<uint64_t> members{x.own_systemid};
      for (const auto& [id, other] : same_level->others) {
        if (other.flood_reduction && other.adjacencies.index(CompassDirection::North).systems() == own_north &&
            other.adjacencies.index(CompassDirection::South).systems() == own_south) {
          members.push_back(id);
        }
      }
      std::shared_ptr<const FloodReductionSet> published;
      // With fewer than two members, published stays null, so the store below clears any earlier
      // set.
      if (members.size() >= 2) {
        published = std::make_shared<const FloodReductionSet>(
            elect_flood_leaders(x.own_systemid, members, x.index.originators()));
      }
      // Recorded even when own is the only member.
      x.stats.equivalent_nodes = FloodReductionSet(members.begin(), members.end());
      x.flood_reduction->store(std::move(published));
      if (x.log.enabled(rift_foundation::runtime::Level::Debug)) {
        x.log.debug("flood reduction election among {} equivalent nodes", members.size());
      }
    }
  }

  // On a failed send, the hold-down flag, the counters and needs_election stay untouched, so the
  // request stays pending.
  if (auto sent = x.tx_to_environ.send(FromFRE_FSMMessage::StartShortTimer{FRE_FSM::holddown_duration()});
      !sent.ok()) {
    return err(FSMError::internal(Events::DoElection, States::Electing, FRE_Errors::CannotCommunicateWithEventLoop));
  }
  ++x.stats.runs;
  x.stats.last_election = MilliSecsTimeStamp::now();
  x.holddowntimer_running = true;
  x.needs_election = false;
  return Machine::Raised{Events::ElectionDone};
}

Raised all_process_lsdbtiechanges(Ext& x, Events event, Arg arg, States state) {
  // Only this event carries changes; a missing argument is an error.
  if (!arg) return err(FSMError::internal(event, state, FRE_Errors::WrongTransitionArgumentType));
  bool changed = false;
  for (auto& tie : *arg) {
    const auto& id = tie.key().id();
    if (id.tietype() == NODETIE) {
      // Non-node TIEs are skipped with a warning; changed is set only when the index reports a
      // store.
      changed |= x.index.insert(std::move(tie)).stored;
    } else {
      x.log.warn("useless id {} given to Flooding suppression", id);
    }
  }
  // During syncing the index fills without requesting elections, and an unchanged index raises
  // nothing.
  if (state == States::LSDBSyncing || !changed) return Machine::Raised{};
  x.needs_election = true;
  return Machine::Raised{Events::DoElection};
}

}  // namespace

// Index and stats start empty, and both flags start false: no hold-down runs and no election is
// pending.
FRE_FSM::FRE_FSM(const rift_foundation::runtime::Logger& log, std::string name, uint64_t own_systemid,
                 rift_foundation::runtime::Sender<FromFRE_FSMMessage> tx_to_environ,
                 SharedFloodReduction flood_reduction)
    : machine_(name, States::Init,
               Ext{log, name, own_systemid, {}, std::move(tx_to_environ), {}, std::move(flood_reduction), false, false},
               log) {
  auto& m = machine_;
  RIFT_ASSERT(m.add_transition(
      States::Init, Events::Start, States::LSDBSyncing,
      [](Ext& x, Events, Arg, States) -> Raised {
        if (!x.tx_to_environ.send(FromFRE_FSMMessage::ReadyToSync{}).ok()) {
          return err(FSMError::internal(Events::Start, States::Init, FRE_Errors::CannotCommunicateWithEventLoop));
        }
        return Machine::Raised{};
      },
      "send_ready2sync"));
  // Stop resets only the state, not the index, stats or flags.
  for (auto s : {States::Init, States::LSDBSyncing, States::Electing, States::HoldingDown}) {
    RIFT_ASSERT(m.add_transition(
        s, Events::Stop, States::Init, [](Ext&, Events, Arg, States) -> Raised { return Machine::Raised{}; },
        "cleanup"));
  }
  // Registered for every state but Init.
  for (auto s : {States::LSDBSyncing, States::Electing, States::HoldingDown}) {
    RIFT_ASSERT(m.add_transition(s, Events::ProcessLSDBTIEChanges, s, all_process_lsdbtiechanges));
  }
  // End of sync goes to HoldingDown. Its entry sees no timer and raises ShortTimerTick at once, so
  // the node moves straight on to Electing.
  RIFT_ASSERT(m.add_transition(States::LSDBSyncing, Events::LSDBEOF, States::HoldingDown));
  RIFT_ASSERT(m.add_entry(
      States::Electing, [](Ext& x, Events, Arg, States) { return try_to_run_fre(x); }, "try2run_FRE"));
  RIFT_ASSERT(m.add_transition(States::Electing, Events::DoElection, States::Electing,
                               [](Ext& x, Events, Arg, States) {
                                 x.needs_election = true;
                                 return try_to_run_fre(x);
                               }));
  RIFT_ASSERT(m.add_entry(
      States::HoldingDown,
      [](Ext& x, Events, Arg, States) -> Raised {
        if (!x.holddowntimer_running) return Machine::Raised{Events::ShortTimerTick};
        return Machine::Raised{};
      },
      "tick_if_no_holdtimer"));
  // Ending the hold-down enters Electing, whose entry elects if a request arrived meanwhile.
  RIFT_ASSERT(m.add_transition(
      States::HoldingDown, Events::ShortTimerTick, States::Electing,
      [](Ext& x, Events, Arg, States) -> Raised {
        x.holddowntimer_running = false;
        return Machine::Raised{};
      },
      "end_holddown"));
  RIFT_ASSERT(m.add_transition(States::Electing, Events::ElectionDone, States::HoldingDown));
  // A request during a running hold-down only marks needs_election and counts a wait; the election
  // follows the next ShortTimerTick.
  RIFT_ASSERT(m.add_transition(States::HoldingDown, Events::DoElection, States::HoldingDown,
                               [](Ext& x, Events, Arg, States) -> Raised {
                                 if (x.holddowntimer_running) {
                                   x.needs_election = true;
                                   ++x.stats.holddown_waits;
                                 }
                                 return Machine::Raised{};
                               }));
}

Result<void, FSMError> FRE_FSM::start() { return machine_.feed(Events::Start); }
Result<void, FSMError> FRE_FSM::stop() { return machine_.feed(Events::Stop); }
// The changes travel as the event argument that all_process_lsdbtiechanges consumes.
Result<void, FSMError> FRE_FSM::process_lsdb_tie_changes(TIEChanges changes) {
  return machine_.feed(Events::ProcessLSDBTIEChanges, std::move(changes));
}
Result<void, FSMError> FRE_FSM::short_timer_tick() { return machine_.feed(Events::ShortTimerTick); }
Result<void, FSMError> FRE_FSM::lsdb_eof() { return machine_.feed(Events::LSDBEOF); }

}  // namespace rift_fre::fsm

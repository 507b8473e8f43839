// Extended finite-state machine engine. Transitions are declared as a table
// (state, event) -> target state and action; states may have entry and exit
// actions. Handling one event: look up the transition (none: NoTransition);
// if the target differs, run the current state's exit action (a failure ends
// the event); run the transition's action with the extended state, the
// event, its optional argument and the old state; set the new state; if it
// changed, run the new state's entry action. Events that actions return are
// queued. Processing runs in passes: each pass handles every event queued
// when it began, all of them even when one fails; a pass with failures ends
// the run with its last failure, leaving events raised during it queued.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "rift_foundation/result.hpp"
#include "rift_foundation/runtime/log.hpp"

namespace rift_foundation::runtime {

// The engine's errors: an action's failure, or a (state, event) pair that
// the table does not hold. Events, states and the machine's own errors print
// through their fmt formatters.
template <class Event, class State, class E>
class FSMErrors {
 public:
  struct InternalError {
    Event event;
    State state;
    E error;
  };
  struct NoTransition {
    Event event;
    State state;
  };

  static FSMErrors internal(Event event, State state, E error) {
    return FSMErrors(InternalError{event, state, std::move(error)});
  }
  static FSMErrors no_transition(Event event, State state) { return FSMErrors(NoTransition{event, state}); }

  const InternalError* internal_error() const { return std::get_if<InternalError>(&value_); }
  const NoTransition* missing_transition() const { return std::get_if<NoTransition>(&value_); }

  // "InternalError(Event, State, Error)" or "NoTransition(Event, State)".
  std::string to_string() const {
    if (auto* e = internal_error()) return fmt::format("InternalError({}, {}, {})", e->event, e->state, e->error);
    const auto& n = std::get<NoTransition>(value_);
    return fmt::format("NoTransition({}, {})", n.event, n.state);
  }

 private:
  template <class V>
  explicit FSMErrors(V v) : value_(std::move(v)) {}
  std::variant<InternalError, NoTransition> value_;
};

// Event{} is the machine's None event, handed to entry and exit actions.
template <class State, class Event, class Arg, class Ext, class E>
class StateMachine {
 public:
  using Error = FSMErrors<Event, State, E>;
  using Raised = std::vector<Event>;
  using ActionResult = Result<Raised, Error>;
  using Action = std::function<ActionResult(Ext&, Event, std::optional<Arg>, State)>;
  using Queued = std::pair<Event, std::optional<Arg>>;

  struct Transition {
    State from;
    Event event;
    State to;
    std::string name;
    std::string colour;
    Action action;
  };

  StateMachine(std::string name, State initial, Ext extended, const Logger& log)
      : name_(std::move(name)), state_(initial), ext_(std::move(extended)), log_(log.child("extensive", "fsm")) {}

  // False when (from, event) already has a transition; callers treat that
  // as a broken invariant (RIFT_ASSERT around the addition).
  [[nodiscard]] bool add_transition(State from, Event event, State to, Action action = {}, std::string name = {},
                                    std::string colour = {}) {
    if (index_.count({from, event})) return false;
    index_.emplace(std::pair{from, event}, table_.size());
    table_.push_back(Transition{from, event, to, std::move(name), std::move(colour), std::move(action)});
    return true;
  }
  [[nodiscard]] bool add_entry(State state, Action action, std::string name = {}) {
    return entries_.emplace(state, Named{std::move(name), std::move(action)}).second;
  }
  [[nodiscard]] bool add_exit(State state, Action action, std::string name = {}) {
    return exits_.emplace(state, Named{std::move(name), std::move(action)}).second;
  }

  void queue(Event event, std::optional<Arg> arg = std::nullopt) { queue_.emplace_back(event, std::move(arg)); }

  // Queues the given events and processes the queue until it is empty or a
  // pass fails.
  Result<void, Error> process_events(std::vector<Queued> events = {}) {
    for (auto& e : events) queue_.push_back(std::move(e));
    while (!queue_.empty()) {
      std::deque<Queued> pass;
      pass.swap(queue_);
      std::optional<Error> failure;
      for (auto& [event, arg] : pass) {
        if (auto r = handle(event, std::move(arg)); !r.ok()) failure = std::move(r).error();
      }
      if (failure) return err(std::move(*failure));
    }
    return {};
  }

  Result<void, Error> feed(Event event, std::optional<Arg> arg = std::nullopt) {
    queue(event, std::move(arg));
    return process_events();
  }

  State state() const { return state_; }
  Ext& extended() { return ext_; }
  const Ext& extended() const { return ext_; }
  const std::string& name() const { return name_; }
  std::size_t queued() const { return queue_.size(); }
  const std::vector<Transition>& transitions() const { return table_; }

  // "From --Event--> To" with the transition's name in brackets when it has one.
  static std::string describe(const Transition& t) {
    auto text = fmt::format("{} --{}--> {}", t.from, t.event, t.to);
    if (!t.name.empty()) text += fmt::format(" [{}]", t.name);
    return text;
  }

  // The table as a DOT graph.
  std::string to_dot() const {
    std::string out = fmt::format("digraph \"{}\" {{\n", name_);
    for (const auto& t : table_) {
      out += fmt::format("  \"{}\" -> \"{}\" [label=\"{}{}{}\"", t.from, t.to, t.event, t.name.empty() ? "" : "/", t.name);
      if (!t.colour.empty()) out += fmt::format(" color=\"{}\"", t.colour);
      out += "];\n";
    }
    out += "}\n";
    return out;
  }

 private:
  struct Named {
    std::string name;
    Action action;
  };

  Result<void, Error> run(const Action& action, Event event, std::optional<Arg> arg, State old) {
    if (!action) return {};
    auto r = action(ext_, event, std::move(arg), old);
    if (!r.ok()) return err(std::move(r).error());
    for (auto e : *r) queue_.emplace_back(e, std::nullopt);
    return {};
  }

  Result<void, Error> handle(Event event, std::optional<Arg> arg) {
    auto found = index_.find({state_, event});
    if (found == index_.end()) return err(Error::no_transition(event, state_));
    const Transition& t = table_[found->second];
    const State old = state_;
    if (log_.enabled(Level::Debug)) log_.debug("{} processing {}", name_, describe(t));
    if (t.to != old) {
      if (auto x = exits_.find(old); x != exits_.end()) {
        if (auto r = run(x->second.action, Event{}, std::nullopt, old); !r.ok()) return r;
      }
    }
    if (auto r = run(t.action, event, std::move(arg), old); !r.ok()) return r;
    state_ = t.to;
    if (state_ != old) {
      if (auto x = entries_.find(state_); x != entries_.end()) return run(x->second.action, Event{}, std::nullopt, old);
    }
    return {};
  }

  std::string name_;
  State state_;
  Ext ext_;
  Logger log_;
  std::vector<Transition> table_;
  std::map<std::pair<State, Event>, std::size_t> index_;
  std::map<State, Named> entries_;
  std::map<State, Named> exits_;
  std::deque<Queued> queue_;
};

}  // namespace rift_foundation::runtime

template <class Event, class State, class E>
struct fmt::formatter<rift_foundation::runtime::FSMErrors<Event, State, E>> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const rift_foundation::runtime::FSMErrors<Event, State, E>& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};

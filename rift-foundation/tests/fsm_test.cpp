/*
 * Tests StateMachine through a small three-state machine whose actions append lines to a trace in
 * the extended state. Each line records the event, the machine's current state and the old state.
 * From these traces the tests pin down the order of exit action, transition action, state change
 * and entry action. They also check that raised events run first in, first out, where each kind of
 * failure stops an event, that a batch is processed in full, and that duplicate registrations are
 * refused. Transitions print with their names and as dot.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "rift_foundation/runtime/fatal.hpp"
#include "rift_foundation/runtime/fsm.hpp"

using namespace rift_foundation;
using namespace rift_foundation::runtime;

namespace {

enum class S : uint8_t { A, B, C };
enum class Ev : uint8_t { None, Go, Stay, Back, Raise, Fail, FailExit, FailEntry, X, Y, Z };
enum class Boom : uint8_t { Boom, Bang };

// Indexed by the enumerators' numeric values, so each array's order must match its enum.
constexpr const char* kStates[] = {"A", "B", "C"};
constexpr const char* kEvents[] = {"None", "Go", "Stay", "Back", "Raise", "Fail", "FailExit", "FailEntry", "X", "Y", "Z"};
constexpr const char* kErrors[] = {"Boom", "Bang"};

}  // namespace

template <>
struct fmt::formatter<S> : fmt::formatter<std::string_view> {
  auto format(S v, format_context& ctx) const { return fmt::formatter<std::string_view>::format(kStates[int(v)], ctx); }
};
template <>
struct fmt::formatter<Ev> : fmt::formatter<std::string_view> {
  auto format(Ev v, format_context& ctx) const { return fmt::formatter<std::string_view>::format(kEvents[int(v)], ctx); }
};
template <>
struct fmt::formatter<Boom> : fmt::formatter<std::string_view> {
  auto format(Boom v, format_context& ctx) const { return fmt::formatter<std::string_view>::format(kErrors[int(v)], ctx); }
};

namespace {

// Declared ahead because Machine is built on Ext while Ext points back at a Machine.
struct Ext;
using Machine = StateMachine<S, Ev, std::unique_ptr<int>, Ext, Boom>;

// Records every action with the machine's state at the time it ran.
struct Ext {
  // Set in SetUp before any event is fed; actions dereference it to read the machine's current
  // state.
  const Machine* machine = nullptr;
  std::vector<std::string> trace;
  bool fail_exit_of_b = false;
  bool fail_entry_of_c = false;
};

// Builds an action that logs one trace line and then either returns the given raised events or,
// when fail is set, an internal error naming the event, the old state and the fail value.
Machine::Action record(std::string what, std::vector<Ev> raise = {}, std::optional<Boom> fail = {}) {
  return [what, raise, fail](Ext& x, Ev ev, std::optional<std::unique_ptr<int>> arg, S old) -> Machine::ActionResult {
    std::string line = fmt::format("{} {} in {} from {}", what, ev, x.machine->state(), old);
    // The argument is printed only when it is present and holds a non-null pointer.
    if (arg && *arg) line += fmt::format(" arg {}", **arg);
    x.trace.push_back(line);
    if (fail) return err(Machine::Error::internal(ev, old, *fail));
    return raise;
  };
}

// A -Go-> B -Go-> C -Back-> A; self-transitions on Stay; B and C have entry
// and exit actions; Raise raises X, Y; X raises Z.
struct Fsm : ::testing::Test {
  // The machine is named "test", starts in A, and logs nothing.
  Machine m{"test", S::A, Ext{}, Logger::discard()};

  void SetUp() override {
    m.extended().machine = &m;
    // Only this transition has a name and a colour, which the printing test expects to see.
    RIFT_ASSERT(m.add_transition(S::A, Ev::Go, S::B, record("go"), "a_to_b", "red"));
    RIFT_ASSERT(m.add_transition(S::B, Ev::Go, S::C, record("go")));
    RIFT_ASSERT(m.add_transition(S::C, Ev::Back, S::A, record("back")));
    RIFT_ASSERT(m.add_transition(S::B, Ev::Stay, S::B, record("stay")));
    RIFT_ASSERT(m.add_transition(S::A, Ev::Raise, S::A, record("raise", {Ev::X, Ev::Y})));
    RIFT_ASSERT(m.add_transition(S::A, Ev::X, S::A, record("x", {Ev::Z})));
    RIFT_ASSERT(m.add_transition(S::A, Ev::Y, S::A, record("y")));
    RIFT_ASSERT(m.add_transition(S::A, Ev::Z, S::A, record("z")));
    RIFT_ASSERT(m.add_transition(S::A, Ev::Fail, S::B, record("fail", {}, Boom::Boom)));
    RIFT_ASSERT(m.add_transition(S::B, Ev::Fail, S::B, record("fail", {}, Boom::Bang)));
    // B's entry raises Z, which needs the self-transition on Z in B registered below.
    RIFT_ASSERT(m.add_entry(S::B, record("enter B", {Ev::Z})));
    RIFT_ASSERT(m.add_exit(S::B, [](Ext& x, Ev ev, std::optional<std::unique_ptr<int>>, S old) -> Machine::ActionResult {
      x.trace.push_back(fmt::format("exit B {} from {}", ev, old));
      if (x.fail_exit_of_b) return err(Machine::Error::internal(ev, old, Boom::Bang));
      return Machine::Raised{};
    }));
    RIFT_ASSERT(m.add_entry(S::C, [](Ext& x, Ev ev, std::optional<std::unique_ptr<int>>, S old) -> Machine::ActionResult {
      x.trace.push_back(fmt::format("enter C {} in {} from {}", ev, x.machine->state(), old));
      if (x.fail_entry_of_c) return err(Machine::Error::internal(ev, S::C, Boom::Bang));
      return Machine::Raised{};
    }));
    RIFT_ASSERT(m.add_transition(S::B, Ev::Z, S::B, record("z")));
  }
  std::vector<std::string>& trace() { return m.extended().trace; }
};

// The first Go action runs while the machine is still in A. B's entry then runs in B with event
// None, and the Z it raised follows. The second Go runs exit B before its action, passes argument
// 5 to the action only, and ends with C's entry.
TEST_F(Fsm, ExitThenActionThenStateThenEntryThenQueuedEvents) {
  ASSERT_TRUE(m.feed(Ev::Go).ok());
  ASSERT_TRUE(m.feed(Ev::Go, std::make_unique<int>(5)).ok());
  EXPECT_EQ(trace(), (std::vector<std::string>{
                         "go Go in A from A",
                         "enter B None in B from A",
                         "z Z in B from B",
                         "exit B None from B",
                         "go Go in B from B arg 5",
                         "enter C None in C from B",
                     }));
  EXPECT_EQ(m.state(), S::C);
}

// Stay leaves B for B, so only the transition action appears in the trace.
TEST_F(Fsm, SelfTransitionsRunNeitherExitNorEntry) {
  ASSERT_TRUE(m.feed(Ev::Go).ok());
  trace().clear();
  ASSERT_TRUE(m.feed(Ev::Stay).ok());
  EXPECT_EQ(trace(), std::vector<std::string>{"stay Stay in B from B"});
}

// Raise queues X and Y; X then queues Z behind Y, so the order is raise, x, y, z, and the queue
// ends empty.
TEST_F(Fsm, RaisedEventsAreProcessedFirstInFirstOut) {
  ASSERT_TRUE(m.feed(Ev::Raise).ok());
  EXPECT_EQ(trace(), (std::vector<std::string>{"raise Raise in A from A", "x X in A from A", "y Y in A from A",
                                               "z Z in A from A"}));
  EXPECT_EQ(m.queued(), 0u);
}

// prelude is fed first to reach the starting state; fail_exit and fail_entry switch on the failing
// exit of B and entry of C.
struct FailureCase {
  const char* name;
  std::vector<Ev> prelude;
  bool fail_exit;
  bool fail_entry;
  Ev event;
  const char* error;
  S state_after;
  std::vector<std::string> trace_after_prelude;
};

class FsmFailures : public Fsm, public ::testing::WithParamInterface<FailureCase> {};

// The error must read the same through to_string and fmt, and the state and trace show how far the
// event got.
TEST_P(FsmFailures, StopTheEventWhereTheyHappen) {
  const auto& c = GetParam();
  for (auto e : c.prelude) ASSERT_TRUE(m.feed(e).ok());
  trace().clear();
  m.extended().fail_exit_of_b = c.fail_exit;
  m.extended().fail_entry_of_c = c.fail_entry;
  auto r = m.feed(c.event);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), c.error);
  EXPECT_EQ(fmt::format("{}", r.error()), c.error);
  EXPECT_EQ(m.state(), c.state_after);
  EXPECT_EQ(trace(), c.trace_after_prelude);
}

// A failing action leaves the state at A although Fail targets B. A failing exit of B stops the
// event before its action runs, with the error naming event None and state B. A failing entry of C
// comes after the state has already become C.
INSTANTIATE_TEST_SUITE_P(
    Table, FsmFailures,
    ::testing::Values(
        FailureCase{"no_transition", {}, false, false, Ev::Back, "NoTransition(Back, A)", S::A, {}},
        FailureCase{"action", {}, false, false, Ev::Fail, "InternalError(Fail, A, Boom)", S::A, {"fail Fail in A from A"}},
        FailureCase{"exit", {Ev::Go}, true, false, Ev::Go, "InternalError(None, B, Bang)", S::B, {"exit B None from B"}},
        FailureCase{"entry", {Ev::Go}, false, true, Ev::Go, "InternalError(None, C, Bang)", S::C,
                    {"exit B None from B", "go Go in B from B", "enter C None in C from B"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Events queued together are all processed even when some fail; the last
// failure is returned and what they raised waits for the next run.
TEST_F(Fsm, APassProcessesEveryEventAndReturnsTheLastFailure) {
  // The batch is fed while in B. Back has no transition there, yet Stay, Fail and Go still run,
  // and the error returned is Fail's because it is the later failure.
  ASSERT_TRUE(m.feed(Ev::Go).ok());
  trace().clear();
  std::vector<Machine::Queued> batch;
  batch.emplace_back(Ev::Back, std::nullopt);  // NoTransition in B
  batch.emplace_back(Ev::Stay, std::nullopt);
  batch.emplace_back(Ev::Fail, std::nullopt);  // Bang
  batch.emplace_back(Ev::Go, std::nullopt);    // to C
  auto r = m.process_events(std::move(batch));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "InternalError(Fail, B, Bang)");
  EXPECT_EQ(trace(), (std::vector<std::string>{"stay Stay in B from B", "fail Fail in B from B", "exit B None from B",
                                               "go Go in B from B", "enter C None in C from B"}));
  EXPECT_EQ(m.state(), S::C);
}

// Raise succeeds and queues X and Y, then Back fails in A. Both raised events stay queued until
// the second call, which also runs the Z that X raises.
TEST_F(Fsm, EventsRaisedDuringAFailedPassStayQueuedForTheNextRun) {
  std::vector<Machine::Queued> batch;
  batch.emplace_back(Ev::Raise, std::nullopt);
  batch.emplace_back(Ev::Back, std::nullopt);
  auto r = m.process_events(std::move(batch));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "NoTransition(Back, A)");
  EXPECT_EQ(m.queued(), 2u);  // X and Y
  ASSERT_TRUE(m.process_events().ok());
  EXPECT_EQ(trace().back(), "z Z in A from A");
}

// A second A/Go transition and a second entry action for B both return false. Wrapped in
// RIFT_ASSERT, that false ends the process with the asserted expression in the message.
TEST_F(Fsm, DuplicateTransitionsAreRefused) {
  EXPECT_FALSE(m.add_transition(S::A, Ev::Go, S::C));
  EXPECT_FALSE(m.add_entry(S::B, {}));
  EXPECT_DEATH(RIFT_ASSERT(m.add_transition(S::A, Ev::Go, S::C)),
               "assertion failed: m.add_transition\\(S::A, Ev::Go, S::C\\)");
}

// describe adds the transition's name in brackets only when one was given; the dot label joins
// event and name with a slash and carries the colour.
TEST_F(Fsm, TransitionsPrintWithTheirNames) {
  EXPECT_EQ(Machine::describe(m.transitions().front()), "A --Go--> B [a_to_b]");
  EXPECT_EQ(Machine::describe(m.transitions()[1]), "B --Go--> C");
  const auto dot = m.to_dot();
  EXPECT_NE(dot.find("\"A\" -> \"B\" [label=\"Go/a_to_b\" color=\"red\"];"), std::string::npos) << dot;
}

}  // namespace

// Stand-ins for a node's components and peers at the node's one table of
// constructors: each answers MoveToIdle with its idle message, never
// answers, ends at once with a chosen error, or fails to construct, and
// records what it was started with and every message the node sent it.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "rift_node/component_threads.hpp"
#include "rift_node/runhelpers_register.hpp"

namespace rift_node_test {

using rift_node::runhelpers::ComponentKind;
using rift_node::runhelpers::Constructors;
using rift_node::runhelpers::Failure;

enum class StubBehaviour { AnswerIdle, NeverAnswer, EndEarly, FailConstruct };

struct StubPlan {
  StubBehaviour behaviour = StubBehaviour::AnswerIdle;
  // The error of EndEarly and FailConstruct.
  Failure failure{};
  // Called on the component's thread before it is constructed, with the
  // node's receiver to it already in the stub's hands.
  std::function<void()> before_construct{};
  // FailConstruct: drop the start record (closing its channel ends) before
  // before_construct runs.
  bool drop_ends_first = false;
};

class Stubs {
 public:
  Stubs() = default;
  Stubs(const Stubs&) = delete;
  Stubs& operator=(const Stubs&) = delete;

  void plan(ComponentKind kind, StubPlan plan);
  // The table; it refers to this object, which must outlive every thread.
  Constructors constructors();

  // Kinds in the order their constructors were called.
  std::vector<ComponentKind> constructed() const;
  // The printable form of every message the node sent to that kind.
  std::vector<std::string> received(ComponentKind kind) const;
  // Waits (up to 10 s) until `count` stubs have been constructed.
  bool wait_constructed(std::size_t count) const;
  // Waits (up to 10 s) until `kind` has received `count` messages.
  bool wait_received(ComponentKind kind, std::size_t count) const;
  // "txname->rxname" of ZTP's three pairs: node, LSDB, SPO.
  std::vector<std::string> ztp_labels() const;
  // What the start records carried that tests check.
  std::map<ComponentKind, std::string> start_notes() const;

  // Used by the stubs.
  StubPlan plan_of(ComponentKind kind) const;
  void note_constructed(ComponentKind kind, std::string note);
  void note_received(ComponentKind kind, std::string message);
  void note_ztp_labels(std::vector<std::string> labels);

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::map<ComponentKind, StubPlan> plans_;
  std::vector<ComponentKind> constructed_;
  std::map<ComponentKind, std::vector<std::string>> received_;
  std::map<ComponentKind, std::string> notes_;
  std::vector<std::string> ztp_labels_;
};

}  // namespace rift_node_test

// Forwarding as the nodes of a running fabric would do it, judged from what
// they keep in Redis (every route with its type and composite next hops,
// every composite next hop with its links per neighbour) and from their
// links as the state services show them: every (node, leaf prefix) pair
// walked hop by hop, by longest-prefix match, through every equal-cost
// branch, to the leaf that owns the prefix, into a loop or into a black hole.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "rift_foundation/models/redispublisher/connection.hpp"
#include "support/fabric.hpp"
#include "support/fabric_view.hpp"
#include "support/program.hpp"

namespace rift_fabric_test {

struct StoredRoute {
  uint32_t address = 0;
  int length = 0;
  int type = 0;                                       // the route type's number: 6 NORTHPREFIX, 7 SOUTHPREFIX, ...
  std::vector<std::pair<int64_t, int32_t>> nexthops;  // (composite next hop, metric)
  bool operator==(const StoredRoute&) const = default;
};

struct StoredNextHop {
  std::map<int64_t, std::set<int32_t>> links;  // neighbour system -> local link ids
  bool operator==(const StoredNextHop&) const = default;
};

struct StoredForwarding {
  std::map<std::string, StoredRoute> routes;  // by "10.0.0.0/24"
  std::map<int64_t, StoredNextHop> nexthops;
  // Values found half written or missing; empty once the mirror is quiet.
  std::vector<std::string> unreadable;
  bool operator==(const StoredForwarding&) const = default;
};

// Every node's routes and composite next hops, by system identifier.
using FabricForwarding = std::map<uint64_t, StoredForwarding>;
FabricForwarding read_forwarding(rift_foundation::models::redispublisher::RedisConnection& redis);

std::string route_type_name(int type);

// One branch of a walk: the nodes it passed, with the route each used, and
// how it ended.
struct WalkedBranch {
  enum class End { Delivered, Loop, BlackHole };
  End end = End::Delivered;
  std::vector<std::string> path;  // node names, the start first
  std::string why;                // for a loop or a black hole
};

struct PairWalk {
  std::string node;
  std::string prefix;
  std::string owner;
  std::vector<WalkedBranch> branches;
  bool delivered() const;  // every branch reached the owner
  bool looped() const;
  bool black_holed() const;
};

struct ForwardingReport {
  // Every pair of a node and a leaf prefix it does not own, in file order.
  std::vector<PairWalk> pairs;
  // For each pair and branch that did not deliver: the pair, the path, how it
  // ended, and the routes (with their types) and links at each node on it.
  std::map<std::pair<std::string, std::string>, std::string> failures;

  std::size_t looped() const;
  std::size_t black_holed() const;
  const PairWalk* find(const std::string& node, const std::string& prefix) const;
  // The failures of the pairs `which` selects, one per line.
  std::string describe(const std::function<bool(const PairWalk&)>& which) const;
};

// `links` holds every node's links by name, with their local identifiers
// (read_state_services). A hop over a link that is missing or down, or whose
// neighbour is not the next hop's system, is a black hole, as is a node
// without a matching route; a node reached twice on one branch is a loop.
ForwardingReport walk_forwarding(const Fabric& fabric, const FabricForwarding& forwarding,
                                 const std::map<std::string, NodeView>& links);

// A link between two nodes of the file, named by its ends.
using FabricLink = std::pair<std::string, std::string>;

// The (node, prefix) pairs for which no path goes first only up, then only
// down (levels as numbers in the file), without the links in `down`: the
// pairs no fabric could deliver.
std::set<std::pair<std::string, std::string>> pairs_without_up_down_path(const Fabric& fabric,
                                                                         const std::set<FabricLink>& down);

// The fabric from outside at one moment: its forwarding in Redis, every
// node's links and TIE headers.
struct FabricSnapshot {
  Clock::time_point at;
  FabricForwarding forwarding;
  std::map<std::string, NodeView> views;
  // Nothing half written in Redis, every state service answered.
  bool complete() const;
  bool same_state(const FabricSnapshot& other) const { return forwarding == other.forwarding && views == other.views; }
};
FabricSnapshot read_snapshot(const Fabric& fabric, rift_foundation::models::redispublisher::RedisConnection& redis);

// Reads snapshots every `interval` until one has stayed the same, and
// complete, for `quiet_for`: longer than the protocol's periodic work (a
// TIDE interval), so that a change still on its way would have shown.
// Returns it, or nothing when `patience` has run out first.
std::optional<FabricSnapshot> wait_quiet(const Fabric& fabric,
                                         rift_foundation::models::redispublisher::RedisConnection& redis,
                                         Clock::duration quiet_for, Clock::duration patience,
                                         Clock::duration interval = std::chrono::milliseconds(250));

}  // namespace rift_fabric_test

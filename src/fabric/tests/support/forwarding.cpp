/*
 * Reads every node's stored routes and composite next hops out of Redis into a FabricForwarding,
 * then walks each (node, prefix) pair hop by hop to judge delivery, loops and black holes.
 * read_forwarding fetches all ROUTE and NHOP keys with two scans and one batched KeyValues read,
 * and records any key whose fields are incomplete as unreadable instead of keeping part of it.
 * Walker recurses through step and forward along every lowest-metric next hop and every link that
 * is up and leads to the expected neighbour, and records one WalkedBranch each time a branch ends.
 * walk_forwarding turns those walks into a ForwardingReport with failure text, and wait_quiet
 * polls read_snapshot until a complete snapshot has stayed equal for a given time.
 */
#include "support/forwarding.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <optional>
#include <regex>
#include <span>
#include <stdexcept>
#include <thread>

namespace rift_fabric_test {

namespace {

using rift_foundation::models::redispublisher::RedisConnection;
using rift_foundation::models::redispublisher::Reply;

std::string prefix_text(uint32_t address, int length) {
  return fmt::format("{}.{}.{}.{}/{}", address >> 24, (address >> 16) & 0xff, (address >> 8) & 0xff, address & 0xff,
                     length);
}

std::pair<uint32_t, int> parse_prefix(const std::string& text) {
  unsigned a = 0, b = 0, c = 0, d = 0;
  int length = 0;
  if (std::sscanf(text.c_str(), "%u.%u.%u.%u/%d", &a, &b, &c, &d, &length) != 5) {
    throw std::runtime_error("not an IPv4 prefix: " + text);
  }
  return {(a << 24) | (b << 16) | (c << 8) | d, length};
}

bool covers(const StoredRoute& route, uint32_t address, int length) {
  if (route.length > length) return false;
  const uint32_t mask = route.length == 0 ? 0 : ~uint32_t{0} << (32 - route.length);
  return (address & mask) == (route.address & mask);
}

// Reads the values of a whole key tree at once: one MGET for every string
// value, one SMEMBERS per set.
class KeyValues {
 public:
  // args holds string_views into `keys`, so `keys` must outlive this constructor. MGET results are
  // matched to keys by position, and non-string elements (absent keys) are left out of strings_,
  // so number() reports them missing. Only keys matching set_key are then read as sets, with one
  // SMEMBERS each. A failing SMEMBERS leaves the key out of sets_, which set() treats as empty.
  KeyValues(RedisConnection& redis, const std::vector<std::string>& keys, const std::regex& set_key) {
    std::vector<std::string_view> args{"MGET"};
    for (const auto& k : keys) args.emplace_back(k);
    // With no keys, no command is sent and both maps stay empty.
    if (keys.empty()) return;
    auto reply = redis.command(std::span<const std::string_view>(args));
    if (!reply.ok()) throw std::runtime_error("MGET failed: " + reply.error().display());
    for (std::size_t i = 0; i < keys.size() && i < reply->elements.size(); ++i) {
      if (reply->elements[i].type == Reply::Type::String) strings_[keys[i]] = reply->elements[i].str;
    }
    for (const auto& k : keys) {
      if (!std::regex_match(k, set_key)) continue;
      auto members = redis.command({"SMEMBERS", k});
      if (!members.ok()) continue;
      auto& set = sets_[k];
      for (const auto& m : members->elements) set.insert(std::stoi(m.str));
    }
  }

  // Parses the stored text as a 64-bit integer. An absent key, or text stoll rejects, gives
  // nullopt, which read_forwarding treats as a half-written record.
  std::optional<int64_t> number(const std::string& key) const {
    const auto it = strings_.find(key);
    if (it == strings_.end()) return std::nullopt;
    try {
      return std::stoll(it->second);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  // A missing set is an empty one: an empty link set leaves no key.
  std::set<int32_t> set(const std::string& key) const {
    const auto it = sets_.find(key);
    return it == sets_.end() ? std::set<int32_t>{} : it->second;
  }

 private:
  std::map<std::string, std::string> strings_;
  std::map<std::string, std::set<int32_t>> sets_;
};

// Builds the key of element i: the key, ":@", then i as three lowercase hex digits. For example,
// element("k", 26) is "k:@01a".
std::string element(const std::string& key, int64_t i) { return fmt::format("{}:@{:03x}", key, i); }

}  // namespace

// Numbers 0 to 8 index the table. Any other number, negatives included, comes back as "type N".
std::string route_type_name(int type) {
  static const char* const NAMES[] = {"ILLEGAL",     "ROUTETYPEMINVALUE", "DISCARD",
                                      "LOCALPREFIX", "SOUTHPGPPREFIX",    "NORTHPGPPREFIX",
                                      "NORTHPREFIX", "SOUTHPREFIX",       "TRANSITIVESOUTHPREFIX"};
  return type >= 0 && type < 9 ? NAMES[type] : "type " + std::to_string(type);
}

FabricForwarding read_forwarding(RedisConnection& redis) {
  // The captures give the node's system id in hex and, for routes, the address and the length in
  // hex. regex_match needs the whole key to match, so longer field keys under the same glob do not
  // count as record roots.
  static const std::regex ROUTE(R"(9#([0-9a-f]+)/ROUTE:([0-9a-f]{8})/([0-9a-f]{2})/)");
  static const std::regex NHOP(R"(9#([0-9a-f]+)/NHOP:([0-9a-f]+)/)");
  static const std::regex LINK_SET(R"(9#[0-9a-f]+/NHOP:[0-9a-f]+/:ID003:@[0-9a-f]+:1:ID002)");
  // The key space holds every node's TIEs too: few SCAN round trips.
  auto routes = redis.scan_keys("9#*/ROUTE:*", 10000);
  if (!routes.ok()) throw std::runtime_error("cannot read the ROUTE keys: " + routes.error().display());
  auto nexthops = redis.scan_keys("9#*/NHOP:*", 10000);
  if (!nexthops.ok()) throw std::runtime_error("cannot read the NHOP keys: " + nexthops.error().display());
  // Both key lists go into one KeyValues, so every field value comes from a single MGET. Only keys
  // matching LINK_SET are fetched as sets.
  std::vector<std::string> keys = *routes;
  keys.insert(keys.end(), nexthops->begin(), nexthops->end());
  const KeyValues values(redis, keys, LINK_SET);

  FabricForwarding forwarding;
  for (const auto& key : *routes) {
    std::smatch m;
    if (!std::regex_match(key, m, ROUTE)) continue;
    // operator[] creates the node's entry, so a node whose keys are all unreadable still appears,
    // with only its unreadable list filled.
    auto& node = forwarding[std::stoull(m[1], nullptr, 16)];
    StoredRoute route;
    route.address = static_cast<uint32_t>(std::stoul(m[2], nullptr, 16));
    route.length = static_cast<int>(std::stoul(m[3], nullptr, 16));
    const auto type = values.number(key + ":ID002");
    const auto size = values.number(key + ":ID004:ARRAYSIZE");
    // A route is kept only when its type, its array size and every element's metric and id all
    // parse. The first gap stops the loop and sends the key to unreadable. For example, size 2
    // with element 1's metric missing drops the whole route, so a route being rewritten never
    // shows half its next hops.
    bool whole = type && size;
    for (int64_t i = 0; whole && i < *size; ++i) {
      const auto metric = values.number(element(key + ":ID004", i) + ":ID002");
      const auto id = values.number(element(key + ":ID004", i) + ":ID004");
      whole = metric && id;
      if (whole) route.nexthops.emplace_back(*id, static_cast<int32_t>(*metric));
    }
    if (!whole) {
      node.unreadable.push_back(key);
      continue;
    }
    route.type = static_cast<int>(*type);
    node.routes[prefix_text(route.address, route.length)] = std::move(route);
  }
  for (const auto& key : *nexthops) {
    std::smatch m;
    if (!std::regex_match(key, m, NHOP)) continue;
    auto& node = forwarding[std::stoull(m[1], nullptr, 16)];
    const auto id = values.number(key + ":ID001");
    const auto size = values.number(key + ":ID003:MAPSIZE");
    // The same all-or-nothing rule applies: the id, the map size and every element's neighbour
    // system must parse. The link set is read from a separate set key, and a missing one counts as
    // empty rather than unreadable, so it later shows as a black hole, not as a half write.
    bool whole = id && size;
    StoredNextHop nexthop;
    for (int64_t i = 0; whole && i < *size; ++i) {
      const auto system = values.number(element(key + ":ID003", i) + ":0");
      whole = system.has_value();
      if (whole) nexthop.links[*system] = values.set(element(key + ":ID003", i) + ":1:ID002");
    }
    if (!whole) {
      node.unreadable.push_back(key);
      continue;
    }
    // Next hops are indexed by their own stored id field, the value that route next hops refer to,
    // not by the hex in the key.
    node.nexthops[*id] = std::move(nexthop);
  }
  return forwarding;
}

// Needs at least one branch. A walk can end with none, for example when a next hop has an empty
// neighbour map, and such a walk does not count as delivered.
bool PairWalk::delivered() const {
  for (const auto& b : branches) {
    if (b.end != WalkedBranch::End::Delivered) return false;
  }
  return !branches.empty();
}

// One looping branch is enough, so a single pair can count as both looped and black-holed.
bool PairWalk::looped() const {
  for (const auto& b : branches) {
    if (b.end == WalkedBranch::End::Loop) return true;
  }
  return false;
}

bool PairWalk::black_holed() const {
  for (const auto& b : branches) {
    if (b.end == WalkedBranch::End::BlackHole) return true;
  }
  return false;
}

// Counts pairs, not branches: a pair with several looping branches adds one.
std::size_t ForwardingReport::looped() const {
  std::size_t n = 0;
  for (const auto& p : pairs) n += p.looped() ? 1 : 0;
  return n;
}

std::size_t ForwardingReport::black_holed() const {
  std::size_t n = 0;
  for (const auto& p : pairs) n += p.black_holed() ? 1 : 0;
  return n;
}

// Linear search. Returns nullptr for a pair that was never walked, such as a node and a prefix it
// owns.
const PairWalk* ForwardingReport::find(const std::string& node, const std::string& prefix) const {
  for (const auto& p : pairs) {
    if (p.node == node && p.prefix == prefix) return &p;
  }
  return nullptr;
}

// Only pairs that were not delivered have failure text, so delivered pairs that `which` selects
// add nothing.
std::string ForwardingReport::describe(const std::function<bool(const PairWalk&)>& which) const {
  std::string out;
  for (const auto& p : pairs) {
    if (!which(p)) continue;
    const auto it = failures.find({p.node, p.prefix});
    if (it != failures.end()) out += it->second;
  }
  return out;
}

namespace {

// Holds references only: the fabric, the forwarding and the link views must outlive the walker.
class Walker {
 public:
  Walker(const Fabric& fabric, const FabricForwarding& forwarding, const std::map<std::string, NodeView>& links)
      : fabric_(fabric), forwarding_(forwarding), links_(links) {}

  // One path vector is shared by the whole recursion. step pushes each node before handling it and
  // pops it afterwards, so the vector always holds the current branch from the start node on.
  PairWalk walk(const FabricNode& start, const std::string& prefix, const FabricNode& owner) {
    PairWalk pair{start.name, prefix, owner.name, {}};
    const auto [address, length] = parse_prefix(prefix);
    std::vector<const FabricNode*> path;
    step(start, address, length, owner, path, pair.branches);
    return pair;
  }

  // The routes that matter on a branch's path: at each node, the route the
  // walk took for the prefix, with its next hops and their links.
  std::string node_routes(const std::string& name, const std::string& prefix) const {
    // Each failure case returns a single line early, and only a matched route gets its next hops
    // listed.
    const auto* node = fabric_.find(name);
    if (node == nullptr) return "  " + name + ": not in the file\n";
    const auto [address, length] = parse_prefix(prefix);
    const auto* stored = forwarding_of(*node);
    if (stored == nullptr) return "  " + name + ": nothing in Redis\n";
    std::string out = fmt::format("  {} (system {}):", name, node->systemid);
    const auto* route = match(*stored, address, length);
    if (route == nullptr) return out + " no matching route\n";
    out += fmt::format(" {} {}", prefix_text(route->address, route->length), route_type_name(route->type));
    for (const auto& [id, metric] : route->nexthops) {
      out += fmt::format(" [next hop {} metric {}:", id, metric);
      const auto nh = stored->nexthops.find(id);
      if (nh == stored->nexthops.end()) {
        out += " not stored]";
        continue;
      }
      for (const auto& [system, links] : nh->second.links) {
        const auto* neighbour = fabric_.find(static_cast<uint64_t>(system));
        // Neighbour systems not in the file are shown by number.
        out += fmt::format(" {} over", neighbour ? neighbour->name : std::to_string(system));
        for (auto l : links) {
          const auto* link = link_of(*node, l);
          // A link id missing from the node's view is marked (unknown), and a link that is not up
          // is marked (down).
          out += fmt::format(" {}{}", l, link == nullptr ? "(unknown)" : link->up ? "" : "(down)");
        }
      }
      out += "]";
    }
    return out + "\n";
  }

 private:
  // Looked up by system id. A node with nothing read from Redis gives nullptr.
  const StoredForwarding* forwarding_of(const FabricNode& node) const {
    const auto it = forwarding_.find(node.systemid);
    return it == forwarding_.end() ? nullptr : &it->second;
  }

  static const StoredRoute* match(const StoredForwarding& stored, uint32_t address, int length) {
    const StoredRoute* best = nullptr;
    for (const auto& [text, route] : stored.routes) {
      if (covers(route, address, length) && (best == nullptr || route.length > best->length)) best = &route;
    }
    return best;
  }

  // Linear search of the node's view by local link id. Gives nullptr when the node has no view or
  // no such link.
  const LinkView* link_of(const FabricNode& node, int32_t id) const {
    const auto view = links_.find(node.name);
    if (view == links_.end()) return nullptr;
    for (const auto& l : view->second.links) {
      if (l.id == id) return &l;
    }
    return nullptr;
  }

  static std::vector<std::string> names(const std::vector<const FabricNode*>& path) {
    std::vector<std::string> out;
    for (const auto* n : path) out.push_back(n->name);
    return out;
  }

  void end(std::vector<const FabricNode*>& path, WalkedBranch::End how, std::string why,
           std::vector<WalkedBranch>& branches) {
    // Stores a copy of the current path, including the node where the branch ended.
    branches.push_back({how, names(path), std::move(why)});
  }

  // The loop check runs before the push, so the repeated node appears twice in the recorded path,
  // as in A -> B -> A. Reaching the owner ends the branch whatever routes the owner holds. The
  // final pop keeps the path right for sibling branches.
  void step(const FabricNode& node, uint32_t address, int length, const FabricNode& owner,
            std::vector<const FabricNode*>& path, std::vector<WalkedBranch>& branches) {
    const bool seen = std::find(path.begin(), path.end(), &node) != path.end();
    path.push_back(&node);
    if (seen) {
      end(path, WalkedBranch::End::Loop, node.name + " reached twice", branches);
    } else if (&node == &owner) {
      end(path, WalkedBranch::End::Delivered, {}, branches);
    } else {
      forward(node, address, length, owner, path, branches);
    }
    path.pop_back();
  }

  void forward(const FabricNode& node, uint32_t address, int length, const FabricNode& owner,
               std::vector<const FabricNode*>& path, std::vector<WalkedBranch>& branches) {
    using End = WalkedBranch::End;
    const auto* stored = forwarding_of(node);
    const auto* route = stored == nullptr ? nullptr : match(*stored, address, length);
    // A missing route, or one without next hops, ends the branch as a single black hole.
    if (route == nullptr || route->nexthops.empty()) {
      end(path, End::BlackHole, node.name + " has no matching route", branches);
      return;
    }
    // Traffic takes the next hops of the lowest metric.
    int32_t lowest = route->nexthops.front().second;
    for (const auto& [id, metric] : route->nexthops) lowest = std::min(lowest, metric);
    // Neighbours are collected in a set, so several links or next hops towards one neighbour lead
    // to one recursion into it. Every failed link still records its own black-hole branch.
    // Recursion waits until all hops are checked and then goes in pointer order.
    std::set<const FabricNode*> next;
    for (const auto& [id, metric] : route->nexthops) {
      if (metric != lowest) continue;
      const auto nh = stored->nexthops.find(id);
      if (nh == stored->nexthops.end()) {
        end(path, End::BlackHole, fmt::format("{}: next hop {} not stored", node.name, id), branches);
        continue;
      }
      for (const auto& [system, links] : nh->second.links) {
        const auto* neighbour = fabric_.find(static_cast<uint64_t>(system));
        const std::string towards = neighbour ? neighbour->name : "system " + std::to_string(system);
        if (neighbour == nullptr || links.empty()) {
          end(path, End::BlackHole, fmt::format("{}: next hop {} towards {} without a link", node.name, id, towards),
              branches);
          continue;
        }
        for (auto l : links) {
          const auto* link = link_of(node, l);
          std::string why;
          if (link == nullptr) {
            why = fmt::format("{}: link {} towards {} unknown", node.name, l, towards);
          } else if (!link->up) {
            why = fmt::format("{}: link {} ({}) towards {} down", node.name, l, link->name, towards);
          } else if (link->neighbour != static_cast<int64_t>(neighbour->systemid)) {
            why = fmt::format("{}: link {} ({}) leads to {}, not {}", node.name, l, link->name,
                              link->neighbour ? std::to_string(*link->neighbour) : "no neighbour", towards);
          }
          if (why.empty()) {
            next.insert(neighbour);
          } else {
            end(path, End::BlackHole, why, branches);
          }
        }
      }
    }
    for (const auto* n : next) step(*n, address, length, owner, path, branches);
  }

  const Fabric& fabric_;
  const FabricForwarding& forwarding_;
  const std::map<std::string, NodeView>& links_;
};

}  // namespace

// Walks every node against every prefix it does not own, in fabric.nodes order and then prefixes()
// order. For a failing pair, the text has one line per branch that was not delivered, followed by
// node_routes for each distinct node on those branches, sorted by name.
ForwardingReport walk_forwarding(const Fabric& fabric, const FabricForwarding& forwarding,
                                 const std::map<std::string, NodeView>& links) {
  ForwardingReport report;
  Walker walker(fabric, forwarding, links);
  for (const auto& node : fabric.nodes) {
    for (const auto& [prefix, owner] : fabric.prefixes()) {
      if (owner == &node) continue;
      auto pair = walker.walk(node, prefix, *owner);
      if (!pair.delivered()) {
        std::string text;
        std::set<std::string> on_path;
        for (const auto& b : pair.branches) {
          if (b.end == WalkedBranch::End::Delivered) continue;
          text +=
              fmt::format("{} -> {} (owned by {}): {} after {}: {}\n", pair.node, pair.prefix, pair.owner,
                          b.end == WalkedBranch::End::Loop ? "loop" : "black hole", fmt::join(b.path, " -> "), b.why);
          on_path.insert(b.path.begin(), b.path.end());
        }
        for (const auto& name : on_path) text += walker.node_routes(name, pair.prefix);
        report.failures[{pair.node, pair.prefix}] = std::move(text);
      }
      report.pairs.push_back(std::move(pair));
    }
  }
  return report;
}

std::set<std::pair<std::string, std::string>> pairs_without_up_down_path(const Fabric& fabric,
                                                                         const std::set<FabricLink>& down) {
  // The level is parsed again on every use, and a missing or non-numeric level throws.
  auto level = [](const FabricNode& n) {
    char* end = nullptr;
    const long l = std::strtol(n.level.c_str(), &end, 10);
    if (n.level.empty() || *end != '\0') throw std::runtime_error(n.name + " has no numeric level");
    return l;
  };
  auto is_down = [&](const std::string& a, const std::string& b) {
    return down.contains({a, b}) || down.contains({b, a});
  };
  // Reached going only up (phase 0), then only down (phase 1).
  auto reaches = [&](const FabricNode& from, const FabricNode& to) {
    std::set<std::pair<const FabricNode*, int>> seen{{&from, 0}};
    std::deque<std::pair<const FabricNode*, int>> queue{{&from, 0}};
    while (!queue.empty()) {
      const auto [n, phase] = queue.front();
      queue.pop_front();
      if (n == &to) return true;
      for (const auto& intf : n->interfaces) {
        const auto* peer = fabric.find(intf.peer_node);
        if (peer == nullptr || is_down(n->name, peer->name)) continue;
        const bool up = level(*peer) > level(*n);
        const bool sideways = level(*peer) == level(*n);
        if (sideways || (up && phase == 1)) continue;
        // A move down enters phase 1. A move up keeps phase 0, since moves up are refused in phase
        // 1.
        const std::pair<const FabricNode*, int> next{peer, up ? 0 : 1};
        if (seen.insert(next).second) queue.push_back(next);
      }
    }
    return false;
  };
  std::set<std::pair<std::string, std::string>> out;
  for (const auto& node : fabric.nodes) {
    for (const auto& [prefix, owner] : fabric.prefixes()) {
      if (owner != &node && !reaches(node, *owner)) out.insert({node.name, prefix});
    }
  }
  return out;
}

// Any unreadable key, or any view error, makes the snapshot incomplete. An empty snapshot counts
// as complete.
bool FabricSnapshot::complete() const {
  for (const auto& [system, stored] : forwarding) {
    if (!stored.unreadable.empty()) return false;
  }
  for (const auto& [name, view] : views) {
    if (!view.error.empty()) return false;
  }
  return true;
}

FabricSnapshot read_snapshot(const Fabric& fabric, RedisConnection& redis) {
  FabricSnapshot snapshot;
  // The time is taken before reading, so `at` marks the start of the read.
  snapshot.at = Clock::now();
  snapshot.forwarding = read_forwarding(redis);
  snapshot.views = read_state_services(fabric, true);
  return snapshot;
}

// Each poll's deadline is set before reading, so reads do not stretch the spacing, and a read
// longer than `interval` makes sleep_until return at once. An incomplete snapshot restarts the
// count, and a changed one becomes the new start. For example, quiet_for 3 s with a 250 ms
// interval needs about 13 equal reads. Patience is checked only between reads.
std::optional<FabricSnapshot> wait_quiet(const Fabric& fabric, RedisConnection& redis, Clock::duration quiet_for,
                                         Clock::duration patience, Clock::duration interval) {
  const auto until = Clock::now() + patience;
  std::optional<FabricSnapshot> since;  // the first of the current unchanged stretch
  while (Clock::now() < until) {
    const auto next = Clock::now() + interval;
    auto snapshot = read_snapshot(fabric, redis);
    if (!snapshot.complete()) {
      since.reset();
    } else if (!since || !since->same_state(snapshot)) {
      since = std::move(snapshot);
    } else if (snapshot.at - since->at >= quiet_for) {
      return snapshot;
    }
    std::this_thread::sleep_until(next);
  }
  return std::nullopt;
}

}  // namespace rift_fabric_test

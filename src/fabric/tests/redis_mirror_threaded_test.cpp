// A generated fat tree watched through a local redis-server, judged from
// outside as a user would: once converged, the fabric goes quiet (no peer's
// retransmission counter grows over several TIDE intervals, as the peers'
// statistics in Redis show) with its routes still there; and a server that
// is stopped and started again under the running fabric gets back the keys
// it held (TIEs, routes, next hops, statistics), with one line in the log
// when each connection breaks and one when it is back; and connections
// killed while the server stays up never leave a reader without a route
// that a node holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "support/fabric.hpp"
#include "support/fabric_view.hpp"
#include "support/forwarding.hpp"
#include "support/program.hpp"
#include "support/redis_server.hpp"
#include "support/session.hpp"

namespace rift_fabric_test {
// This file's own names, apart from those of the test files it may share a
// unity batch with.
namespace redis_mirror_threaded_test {

namespace {

namespace rp = rift_foundation::models::redispublisher;

// 20 nodes, 32 links.
constexpr int K = 4;

// Several TIDE intervals.
constexpr auto QUIET_STRETCH = std::chrono::seconds(12);

// How long a restarted server waits for every key it held, and for its
// routes and next hops to be those of before.
constexpr auto RETURN_WITHIN = std::chrono::seconds(20);

uint64_t wall_seconds() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

std::optional<std::string> get(rp::RedisConnection& redis, const std::string& key) {
  auto r = redis.command({"GET", key});
  if (!r.ok() || r->type != rp::Reply::Type::String) return std::nullopt;
  return r->str;
}

// Every peer's statistics key, with the stamp of its last write and its
// retransmission counter (flooding field 4, its field 6; 0 while the peer
// has no flooding statistics).
struct PeerCounters {
  uint64_t stamp = 0;
  int64_t retransmitted = 0;
};
std::map<std::string, PeerCounters> read_peer_counters(rp::RedisConnection& redis) {
  std::map<std::string, PeerCounters> out;
  auto keys = redis.scan_keys("7#*/PEERSTATS");
  if (!keys.ok()) return out;
  for (const auto& key : *keys) {
    PeerCounters c;
    if (auto stamp = get(redis, key)) c.stamp = std::stoull(*stamp);
    if (auto retransmitted = get(redis, key + ":ID004:ID006")) c.retransmitted = std::stoll(*retransmitted);
    out.emplace(key, c);
  }
  return out;
}

// The counters of every peer as written after `after` (a wall-clock second):
// statistics passes may be skipped while the connection is busy, so a record
// read too early could be older than the moment it stands for.
std::map<std::string, PeerCounters> counters_written_after(rp::RedisConnection& redis, uint64_t after,
                                                          std::size_t peers) {
  std::map<std::string, PeerCounters> counters;
  poll_until(
      [&] {
        counters = read_peer_counters(redis);
        if (counters.size() != peers) return false;
        for (const auto& [key, c] : counters)
          if (c.stamp <= after) return false;
        return true;
      },
      PATIENCE);
  return counters;
}

std::vector<std::string> wait_for_routes(const Fabric& fabric, rp::RedisConnection& redis) {
  std::vector<std::string> routes;
  poll_until(
      [&] {
        routes = route_problems(fabric, read_routes(redis));
        return routes.empty();
      },
      PATIENCE);
  return routes;
}

// A generated fat tree run with a local redis-server, brought to where every
// link is up and every leaf prefix has a route in Redis, read over the
// test's own connection.
class RedisMirror : public testing::Test {
 protected:
  void converge() {
    ASSERT_TRUE(redis.running());
    program.emplace(std::vector<std::string>{"-vv", "-r", redis.url(), "topology", "-u", generated.path()});
    const auto links = wait_for_links(fabric, PATIENCE);
    ASSERT_TRUE(links.empty()) << "links not up:\n" << join(links) << log_tail(*program);
    auto opened = redis.connect();
    ASSERT_TRUE(opened.ok()) << opened.error().display();
    connection.emplace(std::move(opened).value());
    auto routes = wait_for_routes(fabric, *connection);
    ASSERT_TRUE(routes.empty()) << "prefixes without a route:\n" << join(routes) << log_tail(*program);
  }

  // What `read` finds once two reads a few seconds apart agree; empty when
  // they never do.
  template <class Read>
  std::set<std::string> settled(Read read) {
    std::set<std::string> keys;
    const bool agreed = poll_until(
        [&] {
          auto first = read(*connection);
          std::this_thread::sleep_for(std::chrono::seconds(3));
          keys = read(*connection);
          return first == keys;
        },
        PATIENCE, std::chrono::milliseconds(0));
    if (!agreed) keys.clear();
    return keys;
  }

  GeneratedFabric generated{K, false};
  const Fabric& fabric = generated.fabric();
  rift_test::RedisServer redis;
  std::optional<Program> program;
  std::optional<rp::RedisConnection> connection;
};

TEST_F(RedisMirror, ConvergedFabricGoesQuietAndKeepsItsRoutes) {
  ASSERT_NO_FATAL_FAILURE(converge());
  Program& rift = *program;

  // One peer per interface.
  std::size_t peers = 0;
  for (const auto& node : fabric.nodes) peers += node.interfaces.size();
  const auto start = counters_written_after(*connection, wall_seconds(), peers);
  ASSERT_EQ(start.size(), peers);
  std::this_thread::sleep_for(QUIET_STRETCH);
  const auto end = counters_written_after(*connection, wall_seconds(), peers);
  ASSERT_EQ(end.size(), peers);

  std::vector<std::string> grown;
  for (const auto& [key, c] : end) {
    const auto before = start.find(key);
    const int64_t was = before == start.end() ? 0 : before->second.retransmitted;
    if (c.retransmitted != was)
      grown.push_back(key + ": " + std::to_string(was) + " -> " + std::to_string(c.retransmitted));
  }
  EXPECT_TRUE(grown.empty()) << "retransmissions in a quiet fabric:\n" << join(grown) << log_tail(rift);
  EXPECT_EQ(log_lines_with(rift.log(), "adjacency on "), std::vector<std::string>{});
  // The routes in Redis still deliver every leaf prefix, walked hop by hop.
  const auto snapshot = read_snapshot(fabric, *connection);
  EXPECT_TRUE(snapshot.complete());
  const auto report = walk_forwarding(fabric, snapshot.forwarding, snapshot.views);
  EXPECT_EQ(report.looped() + report.black_holed(), 0u)
      << report.describe([](const PairWalk& p) { return !p.delivered(); }) << log_tail(rift);

  rift.type("quit\n");
  EXPECT_TRUE(rift.wait(PATIENCE).success()) << log_tail(rift);
}

// What a reader finds: the top-level keys of TIEs, routes, next hops and
// of every statistics family, those written on every pass and those written
// only when their figures change.
std::set<std::string> mirrored_keys(rp::RedisConnection& redis) {
  std::set<std::string> out;
  for (const char* pattern : {"9#*LSDB:*:*:*:*/", "9#*ROUTE:*/", "9#*NHOP:*/", "7#*/PEERSTATS", "7#*DBSTATS",
                              "7#*RTTABLESTATS", "7#*SPFSTATS", "7#*SOUTHPREFIXORIGSTATS", "7#*ZEROCONFIGSTATS"}) {
    auto keys = redis.scan_keys(pattern);
    if (keys.ok()) out.insert(keys->begin(), keys->end());
  }
  return out;
}

std::vector<std::string> difference(const std::set<std::string>& a, const std::set<std::string>& b) {
  std::vector<std::string> out;
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  return out;
}

// The key families a reader finds, with how many keys of each.
std::map<std::string, std::size_t> families(const std::set<std::string>& keys) {
  static const std::regex FAMILY(R"((LSDB|ROUTE|NHOP):|([A-Z]+STATS)$)");
  std::map<std::string, std::size_t> out;
  for (const auto& key : keys) {
    std::smatch m;
    if (!std::regex_search(key, m, FAMILY)) ++out[key];
    else ++out[m[1].matched ? m[1].str() : m[2].str()];
  }
  return out;
}

TEST_F(RedisMirror, RestartedServerGetsItsKeysBack) {
  ASSERT_NO_FATAL_FAILURE(converge());
  Program& rift = *program;
  const auto before = settled(mirrored_keys);
  ASSERT_FALSE(before.empty()) << "the keys never settled" << log_tail(rift);
  const auto forwarding_before = read_forwarding(*connection);
  // Every family is there before the restart, each node's statistics of
  // every component among them.
  const auto families_before = families(before);
  EXPECT_EQ(families_before.size(), 9u) << fmt::format("{}", fmt::join(families_before, ", "));
  for (const char* family : {"RTTABLESTATS", "SPFSTATS", "SOUTHPREFIXORIGSTATS", "ZEROCONFIGSTATS", "DBSTATS"}) {
    EXPECT_EQ(families_before.count(family) ? families_before.at(family) : 0u, fabric.nodes.size()) << family;
  }

  redis.stop();
  // The fabric runs on without its server for a while: the statistics
  // passes and the watch of each connection meet it gone.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  ASSERT_TRUE(redis.restart());

  const auto back_by = Clock::now() + RETURN_WITHIN;
  auto reopened = redis.connect();
  ASSERT_TRUE(reopened.ok()) << reopened.error().display();
  connection.emplace(std::move(reopened).value());
  std::set<std::string> after;
  // Every key comes back within seconds, those of the statistics that
  // nothing in a quiet fabric changes among them. A peer whose statistics
  // pass was skipped while the connection was busy may write its key for the
  // first time meanwhile, so keys may also be added.
  poll_until(
      [&] {
        after = mirrored_keys(*connection);
        return difference(before, after).empty();
      },
      back_by - Clock::now());
  EXPECT_EQ(difference(before, after), std::vector<std::string>{}) << "keys not back" << log_tail(rift);
  // The routes and next hops are those of before, as the forwarding reads them.
  rift_fabric_test::FabricForwarding forwarding_after;
  poll_until(
      [&] {
        forwarding_after = read_forwarding(*connection);
        return forwarding_after == forwarding_before;
      },
      back_by - Clock::now());
  EXPECT_TRUE(forwarding_after == forwarding_before)
      << "routes or next hops differ after the restart" << log_tail(rift);

  // One line per connection when it breaks and one when it is back: the
  // node's shared connection, the LSDB's and the RIB's of every node.
  // A connection opened again in the moment the server went away breaks once
  // more, so a few connections may show a second pair; never a line per write.
  const std::string log = rift.log();
  const std::size_t nodes = fabric.nodes.size();
  const auto pairs = [&](const std::string& text, std::size_t per_node) {
    const std::size_t n = log_lines_with(log, text).size();
    EXPECT_GE(n, per_node * nodes) << text << log_tail(rift, 80);
    EXPECT_LE(n, 2 * per_node * nodes) << text << log_tail(rift, 80);
  };
  pairs("redis connection node to ", 2);
  pairs("redis connection LSDB to ", 2);
  pairs("redis connection RIB to ", 2);
  pairs(" is back", 3);
  // Not one line per write while the server is away.
  EXPECT_LE(log_lines_with(log, "to redis failed").size(), 3 * nodes) << log_tail(rift, 80);

  rift.type("quit\n");
  EXPECT_TRUE(rift.wait(PATIENCE).success()) << log_tail(rift);
}

// A reader's view of the route and next-hop keys of every node, and of its
// TIE keys.
std::set<std::string> encoded_keys(rp::RedisConnection& redis) {
  std::set<std::string> out;
  for (const auto& key : mirrored_keys(redis))
    if (key.rfind("9#", 0) == 0) out.insert(key);
  return out;
}

TEST_F(RedisMirror, KilledConnectionsNeverEmptyANodesRoutes) {
  ASSERT_NO_FATAL_FAILURE(converge());
  Program& rift = *program;
  const auto before = settled(encoded_keys);
  ASSERT_FALSE(before.empty()) << "the keys never settled" << log_tail(rift);
  const auto held = read_forwarding(*connection);
  ASSERT_EQ(held.size(), fabric.nodes.size());
  // A route key of a node that no route of the node owns, as a delete lost
  // with a connection leaves it.
  const auto some_route = std::find_if(before.begin(), before.end(),
                                       [](const std::string& key) { return key.find("/ROUTE:") != std::string::npos; });
  ASSERT_NE(some_route, before.end());
  const std::string stale = some_route->substr(0, some_route->find("ROUTE:")) + "ROUTE:c0a80000/10/";
  ASSERT_TRUE(connection->command({"SET", stale, "1"}).ok());

  // Every client's connection but the test's own; the server stays up.
  auto killed = connection->command({"CLIENT", "KILL", "TYPE", "normal"});
  ASSERT_TRUE(killed.ok()) << killed.error().display();
  const std::size_t nodes = fabric.nodes.size();
  // Read as the forwarding walk reads them, no node's routes are ever
  // missing one it held, until every LSDB and RIB connection is back and the
  // stale key is gone.
  std::size_t samples = 0;
  std::vector<std::string> missing;
  const bool back = poll_until(
      [&] {
        ++samples;
        const auto now = read_forwarding(*connection);
        for (const auto& [system, node] : held) {
          const auto found = now.find(system);
          std::size_t lost = 0;
          for (const auto& [prefix, route] : node.routes)
            if (found == now.end() || !found->second.routes.contains(prefix)) ++lost;
          if (lost > 0)
            missing.push_back("sample " + std::to_string(samples) + ": node " + std::to_string(system) + " lacks " +
                              std::to_string(lost) + " of " + std::to_string(node.routes.size()) + " routes");
        }
        const std::string log = rift.log();
        std::size_t reopened = 0;
        for (const auto& line : log_lines_with(log, " is back"))
          if (line.find("redis connection LSDB to ") != std::string::npos ||
              line.find("redis connection RIB to ") != std::string::npos)
            ++reopened;
        return reopened >= 2 * nodes && encoded_keys(*connection) == before;
      },
      PATIENCE, std::chrono::milliseconds(50));
  EXPECT_TRUE(missing.empty()) << join(missing) << log_tail(rift, 80);
  EXPECT_TRUE(back) << "not every connection back, or keys differ" << log_tail(rift, 80);
  EXPECT_EQ(difference(before, encoded_keys(*connection)), std::vector<std::string>{});
  EXPECT_EQ(difference(encoded_keys(*connection), before), std::vector<std::string>{});
  // Not one line per write while the connections were down.
  EXPECT_LE(log_lines_with(rift.log(), "to redis failed").size(), 3 * nodes) << log_tail(rift, 80);
  const auto snapshot = read_snapshot(fabric, *connection);
  EXPECT_TRUE(snapshot.complete());
  const auto report = walk_forwarding(fabric, snapshot.forwarding, snapshot.views);
  EXPECT_EQ(report.looped() + report.black_holed(), 0u)
      << report.describe([](const PairWalk& p) { return !p.delivered(); }) << log_tail(rift);

  rift.type("quit\n");
  EXPECT_TRUE(rift.wait(PATIENCE).success()) << log_tail(rift);
}

}  // namespace
}  // namespace rift_fabric_test

}  // namespace redis_mirror_threaded_test

// The rift program in topology mode on generated fat trees (k=4: 20 nodes,
// 32 links; k=8: 80 nodes, 256 links; any even k by hand), watched from
// outside: every node's state service is polled every 100 ms. Reports the
// time from start to convergence (the earliest poll from which every link is
// up with the neighbour the file gives and no node's TIE headers change any
// more until the end of the run), the peak resident memory and thread count
// of the process, and the time from typing quit to the process's end; beside
// the convergence time, the shortest one the protocol's own timers allow and
// the ratio of the two.
//
// With a local redis-server, on a converged fabric (numeric levels): the
// time from "bfd down" at both ends of a spine-to-top link to forwarding
// that is loop-free and stays as it is, and from "bfd up" to forwarding that
// delivers every pair and stays as it is, each with the bound the
// protocol's timers set. Forwarding is walked as the program-level
// forwarding test walks it, from the routes and next hops in Redis and the
// links the state services show, polled every 100 ms.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "rift_peering/flood.hpp"
#include "rift_peering/peer.hpp"
#include "support/fabric.hpp"
#include "support/fabric_view.hpp"
#include "support/forwarding.hpp"
#include "support/program.hpp"
#include "support/redis_server.hpp"
#include "rift_spf/fsm.hpp"
#include "rift_spo/fsm.hpp"

namespace {

using namespace rift_fabric_test;
using std::chrono::duration;

constexpr auto POLL_INTERVAL = std::chrono::milliseconds(100);
// How long the headers must stay unchanged before the run ends: more than a
// TIDE interval, so that a late TIE would have shown.
constexpr auto SETTLED_FOR = std::chrono::seconds(6);
constexpr auto GIVE_UP_AFTER = std::chrono::seconds(300);
constexpr int BASE_PORT = 23000;

// The shortest convergence the protocol's timers allow. A spine learns its
// level from a top's first LIE, which goes out FIRST_TIMEOUT after the top's
// peer starts, just as its leaves' first LIEs do; the spine's level change
// sends a LIE at once, the leaf answers at once and enters three-way on the
// spine's immediate reflection, but entering three-way sends nothing, so the
// spine gets the leaf's reflection only with the leaf's next periodic LIE,
// LIE_INTERVAL later. Meanwhile the leaf floods: its first TIDE pass goes out
// on its first 100 ms tick and finds no flooding on the spine. The spine's
// own TIDEs never name the TIEs that lie between their headers, and a leaf's
// North TIEs always lie between the spine's South and North TIEs, so the
// leaf's unchanged TIEs (its prefixes) reach the spine only with the leaf's
// next TIDE pass: after the pass, TIDE_INTERVAL_TICS + 1 LIE ticks count
// down (the peer's LIE timer fires at FIRST_TIMEOUT + n x LIE_INTERVAL, the
// tick at FIRST_TIMEOUT coming before any pass), and the next 100 ms tick
// starts the pass. From there the spine's request, the leaf's TIE and the
// spine's flooding on to the tops wait for no timer.
duration<double> protocol_bound() {
  using namespace rift_peering;
  const auto countdown_ends = peer::FIRST_TIMEOUT + peer::LIE_INTERVAL * (static_cast<long>(flood::TIDE_INTERVAL_TICS) + 1);
  const auto ticks = (countdown_ends + peer::HUNDRED_MILLIS - std::chrono::nanoseconds(1)) / peer::HUNDRED_MILLIS;
  return peer::HUNDRED_MILLIS * ticks;
}

struct ProcessStatus {
  double peak_rss_mb = 0;
  long threads = 0;
  long descriptors = 0;
};

ProcessStatus read_status(pid_t pid) {
  ProcessStatus status;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (in >> key) {
    if (key == "VmHWM:") {
      double kb = 0;
      in >> kb;
      status.peak_rss_mb = kb / 1024;
    } else if (key == "Threads:") {
      in >> status.threads;
    }
    in.ignore(1 << 20, '\n');
  }
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    (void)entry;
    status.descriptors += 1;
  }
  return status;
}

struct Poll {
  Clock::time_point at;
  bool links_up = false;
  std::map<std::string, TieVersions> headers;
};

// Every node's state service, read in parallel by a few clients so that one
// round fits the poll interval.
Poll poll_fabric(const Fabric& fabric) {
  Poll poll{Clock::now(), false, {}};
  constexpr std::size_t CLIENTS = 8;
  std::vector<std::future<std::map<std::string, NodeView>>> parts;
  for (std::size_t c = 0; c < CLIENTS; ++c) {
    parts.push_back(std::async(std::launch::async, [&fabric, c] {
      std::map<std::string, NodeView> views;
      for (std::size_t i = c; i < fabric.nodes.size(); i += CLIENTS) {
        const auto& node = fabric.nodes[i];
        if (node.state_port) views[node.name] = read_state_service(*node.state_port, true);
      }
      return views;
    }));
  }
  std::map<std::string, NodeView> views;
  for (auto& part : parts) views.merge(part.get());
  poll.links_up = link_problems(fabric, views).empty();
  for (auto& [name, view] : views) poll.headers[name] = std::move(view.headers);
  return poll;
}

// Second argument 1: the fabric is watched through a local redis-server
// (`-r`), which must cost no more than a little time.
void BM_FabricConvergence(benchmark::State& state) {
  const int k = static_cast<int>(state.range(0));
  const bool with_redis = state.range(1) != 0;
  for (auto _ : state) {
    GeneratedFabric generated(k, false, BASE_PORT);
    const Fabric& fabric = generated.fabric();
    std::optional<rift_test::RedisServer> redis;
    std::vector<std::string> args = {"topology", "-u", generated.path()};
    if (with_redis) {
      redis.emplace();
      if (!redis->running()) {
        state.SkipWithError("no redis-server");
        break;
      }
      args.insert(args.begin(), {"-r", redis->url()});
    }
    const auto started = Clock::now();
    Program rift(args);

    std::vector<Poll> polls;
    ProcessStatus peak;
    // The first poll of the current unchanged stretch, if the links are up.
    std::optional<std::size_t> stable_from;
    while (Clock::now() - started < GIVE_UP_AFTER) {
      const auto next = Clock::now() + POLL_INTERVAL;
      polls.push_back(poll_fabric(fabric));
      if (rift.ended()) break;
      const auto status = read_status(rift.pid());
      peak.peak_rss_mb = std::max(peak.peak_rss_mb, status.peak_rss_mb);
      peak.threads = std::max(peak.threads, status.threads);
      peak.descriptors = std::max(peak.descriptors, status.descriptors);
      const auto& last = polls.back();
      if (!last.links_up) {
        stable_from.reset();
      } else if (!stable_from || polls[*stable_from].headers != last.headers) {
        stable_from = polls.size() - 1;
      }
      if (stable_from && last.at - polls[*stable_from].at >= SETTLED_FOR) break;
      std::this_thread::sleep_until(next);
    }
    if (rift.ended()) {
      const std::string log = rift.log();
      const std::string why = "the program ended early, its log ends with: " +
                              log.substr(log.rfind('\n', log.size() > 1 ? log.size() - 2 : 0) + 1);
      state.SkipWithError(why.c_str());
      break;
    }
    if (!stable_from || polls.back().at - polls[*stable_from].at < SETTLED_FOR) {
      state.SkipWithError("the fabric did not converge");
      break;
    }
    const double converged = duration<double>(polls[*stable_from].at - started).count();
    // The earliest poll from which every link stayed up.
    std::size_t links_from = *stable_from;
    while (links_from > 0 && polls[links_from - 1].links_up) --links_from;

    const auto quit = Clock::now();
    rift.type("quit\n");
    const auto ending = rift.wait(std::chrono::seconds(120));
    if (!ending.success()) {
      state.SkipWithError(("the program " + ending.describe()).c_str());
      break;
    }
    state.SetIterationTime(converged);
    const double bound = protocol_bound().count();
    state.counters["nodes"] = static_cast<double>(fabric.nodes.size());
    state.counters["links"] = static_cast<double>(fabric.link_count());
    state.counters["converged_s"] = converged;
    state.counters["links_up_s"] = duration<double>(polls[links_from].at - started).count();
    state.counters["bound_s"] = bound;
    state.counters["ratio"] = converged / bound;
    state.counters["peak_rss_MB"] = peak.peak_rss_mb;
    state.counters["peak_threads"] = static_cast<double>(peak.threads);
    state.counters["peak_fds"] = static_cast<double>(peak.descriptors);
    state.counters["quit_to_exit_ms"] = duration<double, std::milli>(rift.ended_at() - quit).count();
  }
}
// k=12 (180 nodes, 864 links, some 3,400 threads and 13,800 descriptors) fits a
// 20,000 descriptor limit. k=16 (320 nodes, some 7,000 threads) by hand:
// --benchmark_filter=BM_FabricConvergence/16
BENCHMARK(BM_FabricConvergence)
    ->ArgNames({"k", "redis"})
    ->Args({4, 0})
    ->Args({4, 1})
    ->Args({8, 0})
    ->Args({8, 1})
    ->Args({12, 0})
    ->Args({16, 0})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);


// Sums over every peer's statistics in Redis: TIEs sent (flooding field 2)
// and retransmitted (field 6).
struct FloodTotals {
  int64_t ties_sent = 0;
  int64_t retransmitted = 0;
};

FloodTotals read_flood_totals(rift_foundation::models::redispublisher::RedisConnection& redis) {
  FloodTotals totals;
  auto keys = redis.scan_keys("7#*/PEERSTATS");
  if (!keys.ok()) return totals;
  for (const auto& key : *keys) {
    for (auto [suffix, total] : {std::pair{":ID004:ID002", &totals.ties_sent},
                                 std::pair{":ID004:ID006", &totals.retransmitted}}) {
      auto r = redis.command({"GET", key + suffix});
      if (r.ok() && r->type == rift_foundation::models::redispublisher::Reply::Type::String) *total += std::stoll(r->str);
    }
  }
  return totals;
}

// CPU seconds (user and system) a process has used so far.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i)
    if (i == 14 || i == 15) ticks += std::stod(field);
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::set<std::string> route_and_nexthop_keys(rift_foundation::models::redispublisher::RedisConnection& redis) {
  std::set<std::string> out;
  for (const char* pattern : {"9#*ROUTE:*/", "9#*NHOP:*/"}) {
    auto keys = redis.scan_keys(pattern);
    if (keys.ok()) out.insert(keys->begin(), keys->end());
  }
  return out;
}

// A converged fabric watched through Redis, over QUIET_FOR: TIEs sent and
// retransmitted per second (from the peers' statistics; the goal is zero),
// the redis-server's CPU share, and how long after a link goes down (bfd
// down on a leaf's first interface) the change of routes or next hops shows
// in Redis.
constexpr auto QUIET_FOR = std::chrono::seconds(30);

void BM_QuietFabricWithRedis(benchmark::State& state) {
  const int k = static_cast<int>(state.range(0));
  for (auto _ : state) {
    GeneratedFabric generated(k, false, BASE_PORT);
    const Fabric& fabric = generated.fabric();
    rift_test::RedisServer redis;
    auto connection = redis.connect();
    if (!redis.running() || !connection.ok()) {
      state.SkipWithError("no redis-server");
      break;
    }
    Program rift({"-r", redis.url(), "topology", "-u", generated.path()});
    const auto started = Clock::now();
    bool converged = false;
    while (!converged && Clock::now() - started < GIVE_UP_AFTER && !rift.ended()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      converged = route_problems(fabric, read_routes(*connection)).empty() &&
                  link_problems(fabric, read_state_services(fabric, false)).empty();
    }
    if (!converged) {
      state.SkipWithError("the fabric did not converge");
      break;
    }
    // Let the last statistics passes of the convergence land.
    std::this_thread::sleep_for(std::chrono::seconds(5));
    const auto before = read_flood_totals(*connection);
    const double cpu_before = cpu_seconds(redis.pid());
    std::this_thread::sleep_for(QUIET_FOR);
    const auto after = read_flood_totals(*connection);
    const double cpu_after = cpu_seconds(redis.pid());
    const double seconds = duration<double>(QUIET_FOR).count();

    const rift_fabric_test::FabricNode* leaf = nullptr;
    for (const auto& node : fabric.nodes)
      if (!node.interfaces.empty() && node.name.rfind("leaf", 0) == 0) leaf = &node;
    double route_change_ms = -1;
    if (leaf != nullptr) {
      const auto keys = route_and_nexthop_keys(*connection);
      const auto down = Clock::now();
      rift.type("bfd down node \"" + leaf->name + "\" interface \"" + leaf->interfaces.front().name + "\"\n");
      while (Clock::now() - down < std::chrono::seconds(30)) {
        if (route_and_nexthop_keys(*connection) != keys) {
          route_change_ms = duration<double, std::milli>(Clock::now() - down).count();
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    rift.type("quit\n");
    (void)rift.wait(std::chrono::seconds(120));
    state.SetIterationTime(seconds);
    state.counters["ties_sent_per_s"] = static_cast<double>(after.ties_sent - before.ties_sent) / seconds;
    state.counters["retransmitted_per_s"] = static_cast<double>(after.retransmitted - before.retransmitted) / seconds;
    state.counters["redis_cpu_pct"] = 100 * (cpu_after - cpu_before) / seconds;
    state.counters["route_change_ms"] = route_change_ms;
  }
}
BENCHMARK(BM_QuietFabricWithRedis)->Arg(4)->Arg(8)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// Every node's links (without TIE headers), read in parallel by a few
// clients.
std::map<std::string, NodeView> read_links(const Fabric& fabric) {
  constexpr std::size_t CLIENTS = 8;
  std::vector<std::future<std::map<std::string, NodeView>>> parts;
  for (std::size_t c = 0; c < CLIENTS; ++c) {
    parts.push_back(std::async(std::launch::async, [&fabric, c] {
      std::map<std::string, NodeView> views;
      for (std::size_t i = c; i < fabric.nodes.size(); i += CLIENTS) {
        const auto& node = fabric.nodes[i];
        if (node.state_port) views[node.name] = read_state_service(*node.state_port, false);
      }
      return views;
    }));
  }
  std::map<std::string, NodeView> views;
  for (auto& part : parts) views.merge(part.get());
  return views;
}

struct ForwardingPoll {
  Clock::time_point at;
  FabricForwarding forwarding;
  std::map<std::string, NodeView> links;
  bool same(const ForwardingPoll& o) const { return forwarding == o.forwarding && links == o.links; }
};

// Polls until the forwarding and the links have stayed unchanged for
// SETTLED_FOR; the first poll of that stretch, or nothing (with what the
// polls saw in `why`).
std::optional<ForwardingPoll> settle(const Fabric& fabric,
                                     rift_foundation::models::redispublisher::RedisConnection& redis,
                                     std::string& why) {
  const auto started = Clock::now();
  std::optional<ForwardingPoll> since;
  std::size_t polls = 0, half_written = 0, changes = 0;
  while (Clock::now() - started < GIVE_UP_AFTER) {
    const auto next = Clock::now() + POLL_INTERVAL;
    ForwardingPoll poll{Clock::now(), read_forwarding(redis), read_links(fabric)};
    ++polls;
    bool whole = true;
    for (const auto& [system, stored] : poll.forwarding) whole = whole && stored.unreadable.empty();
    for (const auto& [name, view] : poll.links) whole = whole && view.error.empty();
    if (!whole) {
      ++half_written;
      since.reset();
    } else if (!since || !since->same(poll)) {
      ++changes;
      since = std::move(poll);
    } else if (poll.at - since->at >= SETTLED_FOR) {
      return since;
    }
    std::this_thread::sleep_until(next);
  }
  why = fmt::format("{} polls, {} incomplete, {} changes", polls, half_written, changes);
  return std::nullopt;
}

// The bounds the timers set once a link's ends go down: the ends' new node
// TIEs go out on the next flooding tick, the spines reflect the top's TIE to
// the other tops of its plane on theirs, one of those disaggregates after
// its hold-down and floods the prefixes on the next tick, and the spines
// recompute after theirs.
duration<double> failure_bound() {
  return rift_peering::peer::HUNDRED_MILLIS * 3 + rift_spo::fsm::SPO_FSM::holddown_duration() +
         rift_spf::fsm::SPF_FSM::holddown_duration();
}

// Once the link's ends come up again: the adjacency and the exchange of TIEs
// over it take what a converging link takes (protocol_bound), then the same
// chain as on failure withdraws the disaggregated prefixes.
duration<double> restore_bound() { return protocol_bound() + failure_bound(); }

void BM_ForwardingAfterSpineTopFailure(benchmark::State& state) {
  const int k = static_cast<int>(state.range(0));
  for (auto _ : state) {
    // A free run of ports: this benchmark runs for minutes, beside others.
    GeneratedFabric generated(k, true);
    const Fabric& fabric = generated.fabric();
    rift_test::RedisServer redis;
    auto connection = redis.connect();
    if (!redis.running() || !connection.ok()) {
      state.SkipWithError("no redis-server");
      break;
    }
    Program rift({"-r", redis.url(), "topology", "-u", generated.path()});
    std::string why;
    if (!settle(fabric, *connection, why)) {
      if (rift.ended()) why += "; the program ended: " + rift.log().substr(rift.log().size() > 600 ? rift.log().size() - 600 : 0);
      state.SkipWithError(("the fabric did not converge: " + why).c_str());
      break;
    }
    auto bfd = [&](const std::string& what) {
      rift.type("bfd " + what + " node \"spine_0_0\" interface \"if_top_0\"\n");
      rift.type("bfd " + what + " node \"top_0\" interface \"if_spine_0_0\"\n");
      return Clock::now();
    };
    const auto down_at = bfd("down");
    const auto failed = settle(fabric, *connection, why);
    if (!failed) {
      state.SkipWithError(("forwarding did not settle after bfd down: " + why).c_str());
      break;
    }
    const auto after_failure = walk_forwarding(fabric, failed->forwarding, failed->links);
    if (after_failure.looped() > 0) {
      state.SkipWithError("forwarding loops after bfd down");
      break;
    }
    const auto up_at = bfd("up");
    const auto restored = settle(fabric, *connection, why);
    if (!restored) {
      state.SkipWithError(("forwarding did not settle after bfd up: " + why).c_str());
      break;
    }
    const auto after_restore = walk_forwarding(fabric, restored->forwarding, restored->links);
    if (after_restore.looped() > 0 || after_restore.black_holed() > 0) {
      state.SkipWithError("forwarding does not deliver every pair after bfd up");
      break;
    }
    rift.type("quit\n");
    (void)rift.wait(std::chrono::seconds(120));

    const double failure = duration<double>(failed->at - down_at).count();
    const double restore = duration<double>(restored->at - up_at).count();
    state.SetIterationTime(failure);
    state.counters["nodes"] = static_cast<double>(fabric.nodes.size());
    state.counters["failure_s"] = failure;
    state.counters["failure_bound_s"] = failure_bound().count();
    state.counters["restore_s"] = restore;
    state.counters["restore_bound_s"] = restore_bound().count();
    state.counters["pairs"] = static_cast<double>(after_failure.pairs.size());
    state.counters["undelivered_after_failure"] = static_cast<double>(after_failure.black_holed());
  }
}
BENCHMARK(BM_ForwardingAfterSpineTopFailure)->Arg(4)->Arg(8)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

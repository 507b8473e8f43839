// Two nodes start their real components against one redis-server: each
// node's components write and publish only under that node's own key
// prefixes, neither start-up flush touches the other node's keys, and every
// thread answers MoveToIdle, ends on Quit and is joined, leaving no thread
// and no descriptor behind.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "rift_extended_structures/task_pool.hpp"
#include "rift_foundation/models/redispublisher/redis_url.hpp"
#include "rift_foundation/models/redispublisher/shared_connection.hpp"
#include "rift_foundation/net.hpp"
#include "rift_node/real_constructors.hpp"
#include "rift_node/redis_prefixes.hpp"
#include "rift_node/runhelpers_redis.hpp"
#include "rift_node/runhelpers_startup.hpp"
#include "support/free_port.hpp"
#include "support/log_capture.hpp"
#include "support/redis_server.hpp"

namespace {

namespace ipc = rift_foundation::ipc;
namespace runtime = rift_foundation::runtime;
namespace redispublisher = rift_foundation::models::redispublisher;
using namespace std::chrono_literals;
using rift_node::NodeSubSystemsTokensIndex;

// Counts the entries of a directory with opendir and readdir, giving 0 when it cannot be opened.
// The count includes "." and "..", but the test only compares two counts of the same directory, so
// that offset cancels out.
std::size_t entries_of(const char* dir) {
  std::size_t n = 0;
  if (DIR* d = ::opendir(dir)) {
    while (::readdir(d) != nullptr) ++n;
    ::closedir(d);
  }
  return n;
}

// One node's side of its start-up, as its main loop holds it.
struct RunningNode {
  // Opens Redis, then runs start_components with this node's poll, tokens, scope and thread list.
  // Those members are declared after the ones in the initializer list, but as default member
  // initializers they are all built before the body runs. A failed Redis check leaves redis
  // default-built and start-up still runs. A failed start leaves started empty, which the test
  // checks before touching any channel.
  RunningNode(const runtime::Logger& parent, std::string name_, uint64_t systemid_, uint16_t level_,
              const redispublisher::RedisUrl& url)
      : name(std::move(name_)),
        systemid(systemid_),
        level(level_),
        node_log(parent.child({{"nodeid", "undefined"}, {"subsystem", "node"}})),
        redis_url(url) {
    if (auto connection = rift_node::runhelpers::open_and_check_redis(node_log, url)) {
      redis = redispublisher::share_connection(std::move(*connection)).value();
    }
    // The statistics and encoding prefixes are derived from the system id, so nodes with ids 10
    // and 11 get distinct key prefixes. Each node also gets its own fresh, empty flood-reduction
    // slot.
    auto result = rift_node::runhelpers::start_components(rift_node::runhelpers::StartupInputs{
        node_log, scope, poll, tokens, threads, name, level, systemid, std::nullopt, false, false, context,
        rift_node::node_statistics_prefix(systemid), rift_node::node_encoding_prefix(systemid),
        parent.child("nodeid", name), redis_url, redis,
        std::make_shared<rift_foundation::SharedSlot<rift_foundation::FloodReductionSet>>(),
        rift_node::runhelpers::real_constructors()});
    EXPECT_TRUE(result.ok());
    if (result.ok()) started.emplace(std::move(result).value());
  }

  void add_north_prefix(uint32_t address) {
    const auto prefix = rift_foundation::models::encoding::IPPrefixType::v4(static_cast<int32_t>(address), 24);
    ASSERT_TRUE(started->channels.lsdb->tx()
                    .send(ipc::Node2LSDB{ipc::Node2LSDB::LSDBAddLocalNorthBoundPrefixes{{{prefix, 1}}}})
                    .ok());
  }

  // MoveToIdle to every component; true once each has answered.
  bool idle_all() {
    // Every component is sent MoveToIdle before any answer is read. A failed send returns false at
    // once.
    for (auto& [token, sender] : started->thread_channels) {
      if (!sender.send(ipc::MoveToIdle{}).ok()) return false;
    }
    using I = NodeSubSystemsTokensIndex;
    // Answers are recorded by poll token, so a component that answers twice still counts once.
    // Eight is the number of component receivers dispatched below.
    std::set<uint64_t> idle;
    runtime::Events events(16);
    auto& ch = started->channels;
    // The 20 s deadline bounds the loop, and each poll waits at most 1 s. A silent component
    // therefore makes this return false after about 20 s rather than hang.
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (idle.size() < 8 && std::chrono::steady_clock::now() < until) {
      if (!poll.poll(events, 1s).ok()) return false;
      for (const auto& e : events) {
        // The receivers are edge-triggered, so each ready one is read until try_recv fails and is
        // then re-registered; reading a single message could leave the rest unsignalled. Messages
        // other than the idle answer are dropped.
        auto drain = [&](auto& rx) {
          for (auto m = rx.try_recv(); m.ok(); m = rx.try_recv()) {
            if (std::remove_cvref_t<decltype(*m)>::is_idle2node(std::move(*m))) idle.insert(e.token.value);
          }
          (void)poll.reregister(rx, e.token, runtime::Interest::read(), runtime::PollOpt::edge_triggered());
        };
        // Each event token is matched to its component's receiver. Events with any other token are
        // ignored.
        if (e.token == tokens[I::LSDB]) drain(ch.lsdb->rx());
        else if (e.token == tokens[I::ZTP]) drain(ch.ztp->rx());
        else if (e.token == tokens[I::SPF]) drain(ch.spf->rx());
        else if (e.token == tokens[I::SPO]) drain(ch.spo->rx());
        else if (e.token == tokens[I::RIB]) drain(ch.rib->rx());
        else if (e.token == tokens[I::FRE]) drain(ch.fre->rx());
        else if (e.token == tokens[I::LSDBPERSISTENCY]) drain(ch.lsdbp->rx());
        else if (e.token == tokens[I::RIBPERSISTENCY]) drain(ch.ribp->rx());
      }
    }
    return idle.size() == 8;
  }

  // Sends Quit to every component, ignoring send results, then joins each listed thread. An
  // abnormal end or any result text fails the test, labelled with the node and thread name.
  void quit_and_join() {
    for (auto& [token, sender] : started->thread_channels) (void)sender.send(ipc::Quit{});
    for (auto& t : threads) {
      const auto& end = t.handle.join();
      EXPECT_FALSE(end.abnormal) << name << " " << t.name;
      EXPECT_EQ(end.result, std::nullopt) << name << " " << t.name;
    }
  }

  std::string name;
  uint64_t systemid;
  uint16_t level;
  runtime::Logger node_log;
  redispublisher::RedisUrl redis_url;
  redispublisher::SharedRedisConnection redis;
  runtime::Poll poll = runtime::Poll::create().value();
  rift_node::NodeSubSystemsTokens tokens = rift_node::make_node_tokens();
  rift_node::thrift_context::NodeThriftContext context;
  rift_node::ThreadScope scope;
  rift_node::runhelpers::ThreadList threads;
  std::optional<rift_node::runhelpers::Started> started;
};

// Runs a SCAN for the pattern. A failed scan is a test failure and yields an empty list, which
// callers read as "no keys".
std::vector<std::string> keys_with(redispublisher::RedisConnection& c, const std::string& pattern) {
  auto keys = c.scan_keys(pattern);
  EXPECT_TRUE(keys.ok());
  return keys.ok() ? std::move(keys).value() : std::vector<std::string>{};
}

// Re-scans every 50 ms for up to 15 s until at least one key matches the pattern.
bool wait_for_keys(redispublisher::RedisConnection& c, const std::string& pattern) {
  const auto until = std::chrono::steady_clock::now() + 15s;
  while (std::chrono::steady_clock::now() < until) {
    if (!keys_with(c, pattern).empty()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// The keys and channels a command names.
std::vector<std::string> names_of(const rift_test::Command& command) {
  // Upper-cases the verb so "del" and "DEL" are treated alike. Keyless verbs name nothing. SCAN
  // names its MATCH pattern, or "" without one. DEL, UNLINK and EXISTS name every argument. Any
  // other verb names its first argument, or "" when it has none. A "" result fails the prefix
  // check, so a pattern-less scan or a bare command is caught.
  if (command.empty()) return {};
  std::string verb = command[0];
  for (auto& ch : verb) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  static const std::set<std::string> keyless = {"INFO", "PING", "MULTI", "EXEC", "DISCARD", "SELECT", "AUTH",
                                                "CLIENT", "HELLO", "COMMAND", "ECHO", "MONITOR"};
  if (keyless.contains(verb)) return {};
  if (verb == "SCAN") {
    for (std::size_t i = 1; i + 1 < command.size(); ++i) {
      if (command[i] == "MATCH" || command[i] == "match") return {command[i + 1]};
    }
    return {""};
  }
  if (verb == "DEL" || verb == "UNLINK" || verb == "EXISTS") return {command.begin() + 1, command.end()};
  if (command.size() < 2) return {""};
  return {command[1]};
}

TEST(RealComponents, TwoNodesKeepToTheirOwnKeysAndStopCleanly) {
  rift_test::RedisServer server;
  ASSERT_TRUE(server.running());
  auto url = redispublisher::RedisUrl::parse(server.url());
  ASSERT_TRUE(url.ok());
  rift_test::LogCapture capture(runtime::Level::Info);
  // Process-wide singletons made on first use are made before counting:
  // the task pool, and the default log drain that a default-built logger
  // of some component reaches.
  (void)rift_extended_structures::TaskPool::global();
  (void)runtime::default_drain();
  auto reader = server.connect();
  ASSERT_TRUE(reader.ok());
  std::optional<rift_test::RedisMonitor> monitor(std::in_place, server.port());
  ASSERT_TRUE(monitor->ok());
  // Threads and descriptors are counted after the server, capture, reader and monitor already
  // exist, so only what the nodes create and leave behind can change the counts.
  const std::size_t threads_before = entries_of("/proc/self/task");
  const std::size_t fds_before = entries_of("/proc/self/fd");
  {
    // Node A (system id 10) is started and given a prefix. The test waits for its LSDB keys before
    // B starts, so B's start-up flush runs while A's keys are present.
    auto a = std::make_unique<RunningNode>(capture.logger(), "leaf1", 10, 0, *url);
    ASSERT_TRUE(a->started.has_value());
    a->add_north_prefix(0x0a000100);
    ASSERT_TRUE(wait_for_keys(*reader, "9#0000000a/LSDB:*"));

    auto b = std::make_unique<RunningNode>(capture.logger(), "spine1", 11, 24, *url);
    ASSERT_TRUE(b->started.has_value());
    b->add_north_prefix(0x0b000100);
    ASSERT_TRUE(wait_for_keys(*reader, "9#0000000b/LSDB:*"));
    // B's start-up flush left A's TIEs alone.
    EXPECT_FALSE(keys_with(*reader, "9#0000000a/LSDB:*").empty());

    // Each node is idled, then quit and joined. Both unique_ptrs are destroyed at the closing
    // brace, before threads and descriptors are counted again.
    for (auto* node : {a.get(), b.get()}) {
      EXPECT_TRUE(node->idle_all()) << node->name;
      node->quit_and_join();
    }
  }
  // Every name in a monitored command must begin with one of these 11-character prefixes;
  // "9#0000000a/" is 2 + 8 + 1 characters. The test's own SCANs through the reader are also
  // monitored, and they pass because their patterns start with these prefixes.
  const std::set<std::string> prefixes = {"9#0000000a/", "7#0000000a/", "9#0000000b/", "7#0000000b/"};
  std::size_t named = 0;
  for (const auto& command : monitor->take(*reader)) {
    for (const auto& n : names_of(command)) {
      ++named;
      EXPECT_TRUE(prefixes.contains(n.substr(0, 11))) << rift_test::render(command);
    }
  }
  // Requires at least one named command, so an empty capture cannot pass the prefix check
  // vacuously.
  EXPECT_GT(named, 0u);
  EXPECT_EQ(entries_of("/proc/self/task"), threads_before);
  EXPECT_EQ(entries_of("/proc/self/fd"), fds_before);
}

using rift_test::free_udp_port;

// Builds one real peer on an interface with free UDP ports and spawns it on a scoped thread. It
// waits for the peer's idle answer to MoveToIdle, then stops it with Quit.
TEST(RealComponents, APeerThreadRunsTheRealPeerUntilQuit) {
  rift_test::LogCapture capture(runtime::Level::Info);
  rift_foundation::models::services::LinkCreationParameters parameters;
  parameters.interface_name = "eth0";
  parameters.local_link_id = 7;
  parameters.lie_rx_port = static_cast<int16_t>(free_udp_port());
  parameters.lie_tx_port = static_cast<int16_t>(free_udp_port());
  parameters.tie_rx_port = static_cast<int16_t>(free_udp_port());
  auto created = rift_foundation::interface::Interface::create(parameters);
  ASSERT_TRUE(created.ok());
  auto intf = rift_foundation::routes::AsyncObjectRef<rift_foundation::interface::Interface>::from(
      std::move(created).value());
  // The peer is handed to_node and from_node, while the test keeps from_peer and to_peer to talk
  // to it.
  auto [to_node, from_peer] = runtime::channel<ipc::FromPeerIPCMessage>().value();
  auto [to_peer, from_node] = runtime::channel<ipc::FromNodeIPCMessage>().value();
  // Only the first end of each LSDB and ZTP pair goes to the peer; the other ends stay alive in
  // this scope until the test ends.
  auto lsdb = ipc::link_pair<ipc::FromPeerIPCMessage, ipc::FromLSDBIPCMessage>().value();
  auto ztp = ipc::link_pair<ipc::FromPeerIPCMessage, ipc::FromZTPIPCMessage>().value();
  rift_node::ThreadScope scope;
  auto constructed = rift_node::runhelpers::real_constructors().peer(rift_node::runhelpers::PeerStart{
      capture.logger(), 10, intf.id(),
      std::make_shared<rift_foundation::ties::Locked<rift_foundation::models::statistics::PeerStatistics>>(),
      nullptr, rift_node::node_statistics_prefix(10), false,
      rift_foundation::models::encoding::NodeCapabilities::default_capabilities(), false, intf,
      std::make_shared<rift_foundation::SharedSlot<rift_foundation::FloodReductionSet>>(), std::string("leaf1"),
      {std::move(to_node), std::move(from_node)}, std::move(lsdb.first), std::move(ztp.first)});
  ASSERT_TRUE(constructed.ok()) << constructed.error().display;
  auto handle =
      rift_node::runhelpers::spawn_peer(scope, capture.logger(), "leaf1", "eth0", std::move(constructed).value()).value();
  ASSERT_TRUE(to_peer.send(ipc::MoveToIdle{}).ok());
  const auto until = std::chrono::steady_clock::now() + 10s;
  bool idle = false;
  // Waits up to 10 s. Each received message is checked for the idle answer and any other is
  // dropped; an empty channel is retried after 5 ms.
  while (!idle && std::chrono::steady_clock::now() < until) {
    auto m = from_peer.try_recv();
    if (m.ok()) {
      idle = ipc::FromPeerIPCMessage::is_idle2node(std::move(*m));
    } else {
      std::this_thread::sleep_for(5ms);
    }
  }
  EXPECT_TRUE(idle);
  // After Quit the peer thread must end normally and with no result text.
  ASSERT_TRUE(to_peer.send(ipc::Quit{}).ok());
  const auto& end = handle.join();
  EXPECT_FALSE(end.abnormal);
  EXPECT_EQ(end.result, std::nullopt);
}

}  // namespace

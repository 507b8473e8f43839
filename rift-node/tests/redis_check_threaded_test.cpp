// The node's check of its Redis server, against a real redis-server and
// against a tiny scripted server whose INFO reply the test chooses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rift_foundation/models/redispublisher/redis_url.hpp"
#include "rift_foundation/runtime/channel.hpp"
#include "rift_node/run_context.hpp"
#include "rift_node/runhelpers_redis.hpp"
#include "support/fake_redis.hpp"
#include "support/log_capture.hpp"
#include "support/redis_server.hpp"

namespace {

using rift_foundation::models::redispublisher::RedisUrl;

// Parses a Redis URL, reporting the offending text if parsing fails.
RedisUrl parse(const std::string& text) {
  auto url = RedisUrl::parse(text);
  EXPECT_TRUE(url.ok()) << text;
  return std::move(url).value();
}

// A real server answers PING with PONG through the returned connection, and the check logs nothing
// at all.
TEST(RedisCheck, ARealServerGivesAConnectionAndNoWarning) {
  rift_test::RedisServer server;
  ASSERT_TRUE(server.running());
  rift_test::LogCapture capture;
  auto connection = rift_node::runhelpers::open_and_check_redis(capture.logger(), parse(server.url()));
  ASSERT_TRUE(connection.has_value());
  auto pong = connection->command({"PING"});
  ASSERT_TRUE(pong.ok());
  EXPECT_EQ(pong->str, "PONG");
  EXPECT_TRUE(capture.bodies().empty());
}

TEST(RedisCheck, ScriptedInfoReplies) {
  struct Case {
    std::string info;
    std::vector<std::string> lines;
  };
  // Each case pairs an INFO reply with the exact lines expected. Version 2.8.19 is below 3 and is
  // warned about, while 3.0.0 passes silently. An unparseable version, a missing redis_version
  // field or an error reply each give "cannot determine". A connection is returned in every case.
  const std::vector<Case> cases = {
      {"# Server\r\nredis_version:2.8.19\r\nredis_mode:standalone\r\n",
       {"WARN REDIS version too old, may cause problems, use at least 3.x"}},
      {"# Server\r\nredis_version:3.0.0\r\n", {}},
      {"# Server\r\nredis_version:x.y\r\n", {"WARN cannot determine redis version"}},
      {"# Server\r\nredis_mode:standalone\r\n", {"WARN cannot determine redis version"}},
      {"-ERR unknown command 'INFO'", {"WARN cannot determine redis version"}},
  };
  for (const auto& c : cases) {
    // A fresh scripted server and log capture per case keep one case's commands and lines out of
    // the next.
    rift_node_test::FakeRedis fake(c.info);
    ASSERT_NE(fake.port(), 0);
    rift_test::LogCapture capture;
    auto connection = rift_node::runhelpers::open_and_check_redis(
        capture.logger(), parse("redis://127.0.0.1:" + std::to_string(fake.port())));
    EXPECT_TRUE(connection.has_value()) << c.info;
    EXPECT_EQ(capture.bodies(), c.lines) << c.info;
    // With no credentials in the URL, INFO is the only command sent.
    EXPECT_EQ(fake.commands(), std::vector<std::string>{"INFO"}) << c.info;
  }
}

TEST(RedisCheck, ThePasswordAppearsInNoLine) {
  const std::string secret = "s3cr3t-pw";
  {
    // Reached: AUTH goes first, the old version is warned about.
    rift_node_test::FakeRedis fake("redis_version:2.6.0\r\n");
    rift_test::LogCapture capture;
    auto connection = rift_node::runhelpers::open_and_check_redis(
        capture.logger(), parse("redis://rift:" + secret + "@127.0.0.1:" + std::to_string(fake.port())));
    EXPECT_TRUE(connection.has_value());
    // AUTH carries the user and password from the URL and is sent before INFO.
    EXPECT_EQ(fake.commands(), (std::vector<std::string>{"AUTH rift " + secret, "INFO"}));
    const auto lines = capture.lines();
    // Exactly one line, the old-version warning, is logged, and it must not contain the password.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].find(secret), std::string::npos);
  }
  {
    // Unreachable: an error line and no connection.
    const uint16_t port = rift_test::free_tcp_port();
    rift_test::LogCapture capture;
    auto connection = rift_node::runhelpers::open_and_check_redis(
        capture.logger(), parse("redis://rift:" + secret + "@127.0.0.1:" + std::to_string(port)));
    EXPECT_FALSE(connection.has_value());
    const auto bodies = capture.bodies();
    ASSERT_EQ(bodies.size(), 1u);
    // The open failure is logged as a single ERRO line, and every captured line is then searched
    // for the password.
    EXPECT_TRUE(bodies[0].starts_with("ERRO cannot open redis: ")) << bodies[0];
    for (const auto& line : capture.lines()) EXPECT_EQ(line.find(secret), std::string::npos) << line;
  }
}

// The run context of a node with a reachable server, an unreachable one and
// none: the shared connection exists only for the first; the node runs on.
TEST(RunContext, PreparedWithTheNodesRedisServerWhenItOpens) {
  namespace ipc = rift_foundation::ipc;
  namespace runtime = rift_foundation::runtime;
  rift_test::RedisServer server;
  ASSERT_TRUE(server.running());
  struct Case {
    std::string what;
    std::optional<std::string> url;
    bool connected;
    std::size_t error_lines;
  };
  // A reachable URL gives a shared connection and no error line. An unreachable one gives no
  // connection and one "cannot open redis" error. No URL gives neither. In all three cases
  // Node::create and prepare_run_context still succeed.
  const std::vector<Case> cases = {
      {"reachable", server.url(), true, 0},
      {"unreachable", "redis://127.0.0.1:" + std::to_string(rift_test::free_tcp_port()), false, 1},
      {"no URL", std::nullopt, false, 0},
  };
  for (const auto& c : cases) {
    rift_test::LogCapture capture;
    auto [ttx, trx] = runtime::channel<ipc::FromTopologyIPCMessage>().value();
    auto [ntx, nrx] = runtime::channel<ipc::FromNodeIPCMessage>().value();
    std::optional<RedisUrl> url;
    if (c.url) url = parse(*c.url);
    auto node = rift_node::Node::create(capture.logger(), std::move(trx), std::move(ntx), false, url, false, false,
                                        std::nullopt, std::nullopt,
                                        rift_node::NodeCapabilities::default_capabilities());
    ASSERT_TRUE(node.ok());
    auto prepared = rift_node::prepare_run_context(std::move(node).value());
    ASSERT_TRUE(prepared.ok());
    auto& context = *prepared;
    // The flood-reduction slot always exists but starts empty. No threads, garbage peers or
    // component channels exist before start-up.
    EXPECT_EQ(context.redis != nullptr, c.connected) << c.what;
    ASSERT_NE(context.flood_reduction, nullptr);
    EXPECT_EQ(context.flood_reduction->load(), nullptr) << c.what;
    EXPECT_TRUE(context.threads.empty());
    EXPECT_TRUE(context.peersgarbage.empty());
    using rift_node::runhelpers::LinkAction;
    // action_name maps each LinkAction, MAX included, to its upper-case name.
    for (auto [action, name] : {std::pair{LinkAction::START, "START"}, std::pair{LinkAction::STOP, "STOP"},
                                std::pair{LinkAction::DESTROY, "DESTROY"}, std::pair{LinkAction::MAX, "MAX"}}) {
      EXPECT_EQ(rift_node::runhelpers::action_name(context.action_names, action), name);
    }
    // The thread list is still empty but already has room for COMPONENT_THREADS entries.
    EXPECT_GE(context.threads.capacity(), rift_node::COMPONENT_THREADS);
    EXPECT_FALSE(context.channels.lsdb || context.channels.ztp || context.channels.spf || context.channels.rib);
    EXPECT_GE(context.tokens[rift_node::NodeSubSystemsTokensIndex::TIC].value,
              rift_extended_structures::uniqueid::UniqueSystemID::FIRST);
    std::size_t errors = 0;
    for (const auto& b : capture.bodies()) {
      if (b.starts_with("ERRO cannot open redis: ")) {
        ++errors;
        // The error line carries the node logger's fields, which still show nodeid as undefined at
        // this stage.
        EXPECT_TRUE(b.ends_with(", nodeid: undefined, subsystem: node")) << b;
      }
    }
    EXPECT_EQ(errors, c.error_lines) << c.what;
  }
}

}  // namespace

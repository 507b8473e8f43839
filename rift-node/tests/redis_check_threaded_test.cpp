// The node's check of its Redis server, against a real redis-server and
// against a tiny scripted server whose INFO reply the test chooses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rift_foundation/models/redispublisher/redis_url.hpp"
#include "rift_node/runhelpers_redis.hpp"
#include "support/fake_redis.hpp"
#include "support/log_capture.hpp"
#include "support/redis_server.hpp"

namespace {

using rift_foundation::models::redispublisher::RedisUrl;

RedisUrl parse(const std::string& text) {
  auto url = RedisUrl::parse(text);
  EXPECT_TRUE(url.ok()) << text;
  return std::move(url).value();
}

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
  const std::vector<Case> cases = {
      {"# Server\r\nredis_version:2.8.19\r\nredis_mode:standalone\r\n",
       {"WARN REDIS version too old, may cause problems, use at least 3.x"}},
      {"# Server\r\nredis_version:3.0.0\r\n", {}},
      {"# Server\r\nredis_version:x.y\r\n", {"WARN cannot determine redis version"}},
      {"# Server\r\nredis_mode:standalone\r\n", {"WARN cannot determine redis version"}},
      {"-ERR unknown command 'INFO'", {"WARN cannot determine redis version"}},
  };
  for (const auto& c : cases) {
    rift_node_test::FakeRedis fake(c.info);
    ASSERT_NE(fake.port(), 0);
    rift_test::LogCapture capture;
    auto connection = rift_node::runhelpers::open_and_check_redis(
        capture.logger(), parse("redis://127.0.0.1:" + std::to_string(fake.port())));
    EXPECT_TRUE(connection.has_value()) << c.info;
    EXPECT_EQ(capture.bodies(), c.lines) << c.info;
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
    EXPECT_EQ(fake.commands(), (std::vector<std::string>{"AUTH rift " + secret, "INFO"}));
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].find(secret), std::string::npos);
  }
  {
    // Unreachable: an error line and no connection.
    const uint16_t port = rift_test::free_loopback_port();
    rift_test::LogCapture capture;
    auto connection = rift_node::runhelpers::open_and_check_redis(
        capture.logger(), parse("redis://rift:" + secret + "@127.0.0.1:" + std::to_string(port)));
    EXPECT_FALSE(connection.has_value());
    const auto bodies = capture.bodies();
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_TRUE(bodies[0].starts_with("ERRO cannot open redis: ")) << bodies[0];
    for (const auto& line : capture.lines()) EXPECT_EQ(line.find(secret), std::string::npos) << line;
  }
}

}  // namespace

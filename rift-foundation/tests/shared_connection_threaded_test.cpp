// The node's shared connection and its writer thread, against a real
// redis-server: writes handed over run in order on the writer thread, a
// newer write replaces the one waiting under its key, what waits when the
// connection goes away is still written, and a server met again after the
// connection was opened anew gets every key's last write back.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "rift_foundation/models/redispublisher/shared_connection.hpp"
#include "support/held_connection.hpp"
#include "support/log_capture.hpp"
#include "support/redis_server.hpp"

namespace {

using namespace std::chrono_literals;
using namespace rift_foundation::models::redispublisher;

constexpr auto PATIENCE = 30s;

// A write that appends its name to the list "written".
SharedConnection::Write append(std::string name) {
  return [name = std::move(name)](RedisConnection& c) { ASSERT_TRUE(c.command({"RPUSH", "written", name}).ok()); };
}

std::vector<std::string> written(const rift_test::RedisServer& server) {
  auto reader = server.connect();
  EXPECT_TRUE(reader.ok());
  if (!reader.ok()) return {};
  auto r = reader->command({"LRANGE", "written", "0", "-1"});
  EXPECT_TRUE(r.ok());
  std::vector<std::string> out;
  if (r.ok())
    for (const auto& e : r->elements) out.push_back(e.str);
  return out;
}

class SharedConnectionWriter : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.running()) << "redis-server did not start";
    auto c = server.connect();
    ASSERT_TRUE(c.ok());
    shared = share_connection(std::move(c).value()).value();
  }

  // Keeps the writer thread, and with it the connection, busy in a write of
  // its own until the returned promise is set; returns once the writer is in
  // that write, so that what is posted next waits.
  std::shared_ptr<std::promise<void>> occupy_writer() {
    auto entered = std::make_shared<std::promise<void>>();
    auto in = entered->get_future();
    auto release = std::make_shared<std::promise<void>>();
    shared->post("occupied", [entered, released = release->get_future().share()](RedisConnection&) {
      entered->set_value();
      released.wait();
    });
    EXPECT_EQ(in.wait_for(PATIENCE), std::future_status::ready) << "the writer never took the first write";
    return release;
  }

  // Hands the writes over while the writer holds the connection: each post
  // must return at once all the same.
  void post_while_held(std::vector<std::pair<std::string, std::string>> writes) {
    auto release = occupy_writer();
    auto posted = std::async(std::launch::async, [&] {
      for (auto& [key, name] : writes) shared->post(key, append(name));
    });
    const bool returned = posted.wait_for(PATIENCE) == std::future_status::ready;
    release->set_value();
    EXPECT_TRUE(returned) << "a post waited for the held connection";
  }

  rift_test::RedisServer server;
  SharedRedisConnection shared;
};

TEST_F(SharedConnectionWriter, WritesRunInOrderAndANewerOneTakesTheWaitingOnesPlace) {
  post_while_held({{"a", "a1"}, {"b", "b1"}, {"a", "a2"}, {"c", "c1"}, {"b", "b2"}});
  shared->flush();
  EXPECT_EQ(written(server), (std::vector<std::string>{"a2", "b2", "c1"}));

  // Once written, a key's next write is a write of its own.
  shared->post("a", append("a3"));
  shared->flush();
  EXPECT_EQ(written(server), (std::vector<std::string>{"a2", "b2", "c1", "a3"}));
}

TEST_F(SharedConnectionWriter, WhatWaitsIsWrittenBeforeTheConnectionGoes) {
  {
    rift_test::HeldConnection held(shared);
    shared->post("a", append("a1"));
    shared->post("b", append("b1"));
    // The holder keeps the connection alive until it lets go; the last
    // reference then goes with it.
    shared.reset();
  }
  EXPECT_EQ(written(server), (std::vector<std::string>{"a1", "b1"}));
}

// A write that sets `key` to `value`.
SharedConnection::Write set(std::string key, std::string value) {
  return [key = std::move(key), value = std::move(value)](RedisConnection& c) {
    (void)c.command({"SET", key, value});
  };
}

// The server forgets everything (a restart with persistence off), and the
// writer learns of it only from a write that meets the old connection's end;
// nothing is posted after that one. Each key's last write comes back all
// the same, in time, with one line for the break and one for the return.
TEST(SharedConnectionReopened, EveryKeysLastWriteComesBackAfterARestart) {
  rift_test::RedisServer server;
  ASSERT_TRUE(server.running()) << "redis-server did not start";
  rift_test::LogCapture capture;
  auto c = server.connect();
  ASSERT_TRUE(c.ok());
  c->reopen_when_broken(capture.logger(), "test");
  auto shared = share_connection(std::move(c).value());
  ASSERT_TRUE(shared.ok());
  SharedRedisConnection connection = std::move(shared).value();

  connection->post("a", set("a", "a1"));
  connection->post("a", set("a", "a2"));
  connection->post("b", set("b", "b1"));
  connection->flush();
  server.stop();
  ASSERT_TRUE(server.restart());
  connection->post("c", set("c", "c1"));

  auto reader = server.connect();
  ASSERT_TRUE(reader.ok());
  const auto value = [&](const char* key) -> std::string {
    auto r = reader->command({"GET", key});
    return r.ok() && r->type == Reply::Type::String ? r->str : std::string("(none)");
  };
  const auto until = std::chrono::steady_clock::now() + PATIENCE;
  while (std::chrono::steady_clock::now() < until &&
         (value("a") != "a2" || value("b") != "b1" || value("c") != "c1")) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(value("a"), "a2");
  EXPECT_EQ(value("b"), "b1");
  EXPECT_EQ(value("c"), "c1");
  connection.reset();
  std::size_t broke = 0, back = 0;
  for (const auto& line : capture.lines()) {
    broke += line.find("redis connection test to ") != std::string::npos && line.find(" broken: ") != std::string::npos;
    back += line.find("redis connection test to ") != std::string::npos && line.find(" is back") != std::string::npos;
  }
  EXPECT_EQ(broke, 1u);
  EXPECT_EQ(back, 1u);
}

}  // namespace

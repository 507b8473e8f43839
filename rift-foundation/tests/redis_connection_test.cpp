#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include "rift_foundation/models/redispublisher/connection.hpp"
#include "support/redis_server.hpp"

namespace {

using namespace rift_foundation::models::redispublisher;
using rift_test::RedisServer;

RedisConnection must(RedisResult<RedisConnection> r) {
  if (!r.ok()) ADD_FAILURE() << r.error().display();
  return std::move(r).value();
}

RedisUrl url_of(const std::string& text) {
  auto u = RedisUrl::parse(text);
  EXPECT_TRUE(u.ok()) << u.error().display();
  return std::move(u).value();
}

std::optional<std::string> get(RedisConnection& c, std::string_view key) {
  auto r = c.command({"GET", key});
  if (!r.ok() || r->is_nil()) return std::nullopt;
  return r->str;
}

class RedisConnectionTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server.running()) << "redis-server did not start"; }
  RedisServer server;
};

TEST_F(RedisConnectionTest, ArgumentsTravelAsTheyAre) {
  auto c = must(server.connect());
  const std::string key = "k \"with\" spaces\r\n*1\r\n$4\r\nPING";
  const std::string value = std::string("a b\r\nSET x y\0z", 15);
  ASSERT_TRUE(c.command({"SET", key, value}).ok());
  EXPECT_EQ(get(c, key), value);
  EXPECT_EQ(get(c, "x"), std::nullopt);
  auto ping = c.command({"PING"});
  ASSERT_TRUE(ping.ok());
  EXPECT_EQ(ping->str, "PONG");
}

TEST_F(RedisConnectionTest, SelectsTheDatabaseOfTheUrl) {
  auto in3 = must(RedisConnection::open(url_of(server.url("/3"))));
  ASSERT_TRUE(in3.command({"SET", "where", "three"}).ok());
  auto in0 = must(server.connect());
  EXPECT_EQ(get(in0, "where"), std::nullopt);
  ASSERT_TRUE(in0.command({"SELECT", "3"}).ok());
  EXPECT_EQ(get(in0, "where"), "three");

  auto bad = RedisConnection::open(url_of(server.url("/99999")));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind(), RedisError::Kind::Response);
}

TEST_F(RedisConnectionTest, AuthenticatesUserAndPassword) {
  const std::string secret = "s3cret-Pa55";
  auto admin = must(server.connect());
  ASSERT_TRUE(admin.command({"ACL", "SETUSER", "alice", "on", ">" + secret, "~*", "&*", "+@all"}).ok());

  auto alice = must(RedisConnection::open(url_of(server.url().replace(0, 8, "redis://alice:" + secret + "@"))));
  auto who = alice.command({"ACL", "WHOAMI"});
  ASSERT_TRUE(who.ok());
  EXPECT_EQ(who->str, "alice");

  const std::string wrong = "wrong-" + secret;
  auto refused = RedisConnection::open(url_of(server.url().replace(0, 8, "redis://alice:" + wrong + "@")));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), RedisError::Kind::Auth);
  EXPECT_EQ(refused.error().display().find(wrong), std::string::npos) << refused.error().display();
  EXPECT_EQ(refused.error().display().find(secret), std::string::npos) << refused.error().display();
}

TEST_F(RedisConnectionTest, AuthenticatesPasswordOnly) {
  const std::string secret = "only-a-password";
  auto admin = must(server.connect());
  ASSERT_TRUE(admin.command({"CONFIG", "SET", "requirepass", secret}).ok());

  auto anonymous = must(server.connect());
  EXPECT_FALSE(anonymous.command({"GET", "k"}).ok());

  auto with = must(RedisConnection::open(url_of(server.url().replace(0, 8, "redis://:" + secret + "@"))));
  EXPECT_TRUE(with.command({"GET", "k"}).ok());

  auto refused = RedisConnection::open(url_of(server.url().replace(0, 8, "redis://:nope" + secret + "@")));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), RedisError::Kind::Auth);
  EXPECT_EQ(refused.error().display().find(secret), std::string::npos);
}

TEST(RedisConnection, RefusedConnectionKeepsThePasswordOut) {
  uint16_t port = rift_test::free_tcp_port();
  auto r = RedisConnection::open(url_of("redis://u:topsecret@127.0.0.1:" + std::to_string(port)));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), RedisError::Kind::Io);
  EXPECT_NE(r.error().display().find("127.0.0.1:" + std::to_string(port)), std::string::npos);
  EXPECT_EQ(r.error().display().find("topsecret"), std::string::npos);
}

// A peer that accepts the connection (through the listen backlog) and never
// answers: the command time-out ends the wait and the connection is done.
TEST(RedisConnection, CommandTimeOut) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);

  ConnectOptions options;
  options.command_timeout = std::chrono::milliseconds(200);
  auto c = must(RedisConnection::open(url_of("redis://127.0.0.1:" + std::to_string(ntohs(addr.sin_port))), options));
  auto r = c.command({"PING"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), RedisError::Kind::Io);
  EXPECT_TRUE(c.broken());
  Transaction tx;
  tx.add({"SET", "a", "1"});
  EXPECT_FALSE(c.exec_transaction(tx).ok());
  ::close(fd);
}

TEST_F(RedisConnectionTest, TransactionRunsItsCommands) {
  auto c = must(server.connect());
  Transaction tx;
  tx.add({"SET", "a", "1"}).add({"EXPIRE", "a", "600"}).add({"SET", "b", "2"});
  ASSERT_TRUE(c.exec_transaction(tx).ok());
  EXPECT_EQ(get(c, "a"), "1");
  EXPECT_EQ(get(c, "b"), "2");
  auto ttl = c.command({"TTL", "a"});
  ASSERT_TRUE(ttl.ok());
  EXPECT_GT(ttl->integer, 590);
}

// Each way a transaction can fail is reported, and afterwards the
// connection still pairs every command with its own reply.
TEST_F(RedisConnectionTest, TransactionFailures) {
  auto c = must(server.connect());
  auto other = must(server.connect());
  struct Case {
    std::string name;
    std::function<void()> before;
    Transaction tx;
    RedisError::Kind kind;
    std::string_view text;
  };
  std::vector<Case> cases;
  {
    Case k{"command not queued", [] {}, {}, RedisError::Kind::Response, "did not queue"};
    k.tx.add({"SET", "nq", "1"}).add({"NOSUCHCOMMAND", "x"}).add({"SET", "nq2", "1"});
    cases.push_back(std::move(k));
  }
  {
    Case k{"wrong arity", [] {}, {}, RedisError::Kind::Response, "did not queue"};
    k.tx.add({"SET", "only-key"});
    cases.push_back(std::move(k));
  }
  {
    Case k{"error element", [&] { (void)other.command({"SET", "text", "abc"}); }, {}, RedisError::Kind::Response,
           "failed: "};
    k.tx.add({"SET", "before", "1"}).add({"INCR", "text"}).add({"SET", "after", "1"});
    cases.push_back(std::move(k));
  }
  {
    Case k{"nil EXEC",
           [&] {
             (void)c.command({"WATCH", "watched"});
             (void)other.command({"SET", "watched", "changed"});
           },
           {},
           RedisError::Kind::ExecAbort,
           "nil"};
    k.tx.add({"SET", "watched", "mine"});
    cases.push_back(std::move(k));
  }
  {
    Case k{"MULTI refused", [&] { (void)c.command({"MULTI"}); }, {}, RedisError::Kind::Response, "MULTI"};
    k.tx.add({"SET", "m", "1"});
    cases.push_back(std::move(k));
  }
  for (auto& k : cases) {
    SCOPED_TRACE(k.name);
    k.before();
    auto r = c.exec_transaction(k.tx);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), k.kind) << r.error().display();
    EXPECT_NE(r.error().display().find(k.text), std::string::npos) << r.error().display();
    EXPECT_FALSE(c.broken());
    auto echo = c.command({"ECHO", k.name});
    ASSERT_TRUE(echo.ok());
    EXPECT_EQ(echo->str, k.name);
  }
  EXPECT_EQ(get(c, "nq"), std::nullopt);
  EXPECT_EQ(get(c, "nq2"), std::nullopt);
  EXPECT_EQ(get(c, "watched"), "changed");
}

TEST_F(RedisConnectionTest, DeadConnectionFailsEveryTransaction) {
  auto c = must(server.connect());
  auto admin = must(server.connect());
  auto id = c.command({"CLIENT", "ID"});
  ASSERT_TRUE(id.ok());
  ASSERT_TRUE(admin.command({"CLIENT", "KILL", "ID", std::to_string(id->integer)}).ok());

  Transaction tx;
  tx.add({"SET", "a", "1"});
  auto first = c.exec_transaction(tx);
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().kind(), RedisError::Kind::Io);
  EXPECT_TRUE(c.broken());
  auto again = c.exec_transaction(tx);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().kind(), RedisError::Kind::Io);
  EXPECT_FALSE(c.command({"PING"}).ok());
  EXPECT_EQ(get(admin, "a"), std::nullopt);
}

TEST_F(RedisConnectionTest, StoppedServerFailsTheTransaction) {
  auto c = must(server.connect());
  server.stop();
  Transaction tx;
  tx.add({"SET", "a", "1"});
  auto r = c.exec_transaction(tx);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), RedisError::Kind::Io);
}

bool sigpipe_pending() {
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  return sigismember(&pending, SIGPIPE) == 1;
}

bool sigpipe_blocked() {
  sigset_t mask;
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  return sigismember(&mask, SIGPIPE) == 1;
}

// A large write to a server that has gone away raises SIGPIPE, whose default
// action would end this process: the connection keeps it from doing so,
// reports the broken connection, leaves the thread's mask as it found it and
// consumes only a SIGPIPE of its own.
TEST(RedisConnection, WriteToAKilledServerFailsAndTheProcessLives) {
  struct sigaction action {};
  ASSERT_EQ(sigaction(SIGPIPE, nullptr, &action), 0);
  ASSERT_EQ(action.sa_handler, SIG_DFL) << "the test needs SIGPIPE's default action";
  const std::string megabyte(std::size_t{1} << 20, 'x');
  using Write = std::function<RedisResult<void>(RedisConnection&)>;
  const Write transaction = [&](RedisConnection& c) {
    Transaction tx;
    tx.add({"SET", "big", megabyte});
    return c.exec_transaction(tx);
  };
  const Write command = [&](RedisConnection& c) -> RedisResult<void> {
    auto r = c.command({"SET", "big", megabyte});
    if (!r.ok()) return rift_foundation::err(std::move(r).error());
    return {};
  };
  struct Case {
    std::string name;
    Write write;
    bool pending_before;  // a SIGPIPE of someone else's, blocked and pending
  };
  const Case cases[] = {
      {"1 MB transaction", transaction, false},
      {"1 MB command", command, false},
      {"1 MB transaction, a SIGPIPE pending before", transaction, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RedisServer server;
    ASSERT_TRUE(server.running()) << "redis-server did not start";
    auto conn = must(server.connect());
    server.stop();
    sigset_t sigpipe, previous;
    sigemptyset(&sigpipe);
    sigaddset(&sigpipe, SIGPIPE);
    if (c.pending_before) {
      pthread_sigmask(SIG_BLOCK, &sigpipe, &previous);
      pthread_kill(pthread_self(), SIGPIPE);
      ASSERT_TRUE(sigpipe_pending());
    }

    auto r = c.write(conn);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), RedisError::Kind::Io);
    EXPECT_TRUE(conn.broken());
    EXPECT_EQ(sigpipe_blocked(), c.pending_before);
    EXPECT_EQ(sigpipe_pending(), c.pending_before);

    if (c.pending_before) {
      const timespec none{0, 0};
      sigtimedwait(&sigpipe, nullptr, &none);
      pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    }
  }
}

TEST_F(RedisConnectionTest, ScanFindsEveryMatchingKeyOnce) {
  auto c = must(server.connect());
  std::vector<std::string> want;
  for (int i = 0; i < 250; ++i) {
    std::string k = "9#n/LSDB:" + std::to_string(i) + "/";
    want.push_back(k);
    ASSERT_TRUE(c.command({"SET", k, "1"}).ok());
    ASSERT_TRUE(c.command({"SET", k + ":ID001", "1"}).ok());
  }
  std::sort(want.begin(), want.end());
  auto keys = c.scan_keys("9#n/LSDB:*/", 7);
  ASSERT_TRUE(keys.ok()) << keys.error().display();
  EXPECT_EQ(*keys, want);
  auto none = c.scan_keys("nothing:*");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

}  // namespace

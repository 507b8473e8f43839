// The RIB's Redis mirror against a real redis-server of the test's own: the
// start-up clearing, the keys and values it writes, its batches, the order
// of next hops and routes, failures and a server that goes away.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "rift_foundation/models/redispublisher/route_layout.hpp"
#include "support/mirror_harness.hpp"
#include "support/redis_layout.hpp"
#include "support/rib_values.hpp"

namespace {

using namespace rift_test;
namespace ipc = rift_foundation::ipc;
namespace rp = rift_foundation::models::redispublisher;
using rift_foundation::models::encoding::RouteType;
using rift_rib::redispersistence::RIBOnRedisError;

const auto PREFIX_A = v4(10, 0, 1, 0, 24);
const auto PREFIX_B = v4(10, 0, 2, 0, 24);

// The i-th of many /32 prefixes.
rift_foundation::models::encoding::IPPrefixType host(int i) {
  return v4(10, 1, static_cast<uint8_t>(i / 256), static_cast<uint8_t>(i % 256), 32);
}

std::vector<std::string> keys_with_prefix(rp::RedisConnection& conn, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& [key, value] : dump_values(conn))
    if (key.rfind(prefix, 0) == 0) out.push_back(key);
  return out;
}

// Every message a subscriber gets before it waits in vain.
std::vector<std::string> publications(RedisSubscriber& subscriber) {
  std::vector<std::string> out;
  while (auto m = subscriber.next_message()) out.push_back(std::move(*m));
  return out;
}

// Where the server executed the first DEL of the key, or the first SET of
// it; the number of commands when it did not.
std::size_t index_of(const Lines& commands, const std::string& command_and_key) {
  auto it = std::find_if(commands.begin(), commands.end(), [&](const std::string& c) {
    return c == command_and_key || c.rfind(command_and_key + " ", 0) == 0;
  });
  return static_cast<std::size_t>(it - commands.begin());
}

// Takes a stopped server's port and closes every connection as soon as it
// comes, counting them: a client that sends a password is refused at once.
class RefusingListener {
 public:
  explicit RefusingListener(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    const int on = 1;
    (void)::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 16) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    acceptor_ = std::thread([this] {
      for (;;) {
        const int client = ::accept(fd_, nullptr, nullptr);
        if (client < 0) return;
        ::close(client);
        accepted_.fetch_add(1);
      }
    });
  }
  ~RefusingListener() {
    if (fd_ < 0) return;
    // Wakes the blocked accept, which then fails and ends the thread.
    ::shutdown(fd_, SHUT_RDWR);
    acceptor_.join();
    ::close(fd_);
  }
  RefusingListener(const RefusingListener&) = delete;
  RefusingListener& operator=(const RefusingListener&) = delete;

  bool ok() const { return fd_ >= 0; }
  std::size_t accepted() const { return accepted_.load(); }

 private:
  int fd_ = -1;
  std::atomic<std::size_t> accepted_{0};
  std::thread acceptor_;
};

class RibMirrorTest : public RedisLayoutTest {
 protected:
  std::unique_ptr<MirrorHarness> mirror(std::optional<std::string> url) {
    return std::make_unique<MirrorHarness>(std::move(url));
  }
  std::unique_ptr<MirrorHarness> started() {
    auto m = mirror(server.url());
    m->start();
    // The first flush time-out of a quiet start passes before the test begins.
    m->step_until([&] { return !m->thread->flush_armed(); });
    (void)commands();
    return m;
  }
};

TEST_F(RibMirrorTest, StartupClearsThisNodesRoutesAndNextHopsOnly) {
  const auto own_route = route(PREFIX_A, RouteType::SOUTHPREFIX, {{7, 2}});
  const auto own_nexthop = nexthop(7, {{2, {1, 2}}});
  ASSERT_TRUE(rp::write_route_to_redis(*conn, route_key(PREFIX_A), own_route, 1).ok());
  ASSERT_TRUE(rp::write_nexthop_to_redis(*conn, nexthop_key(7), own_nexthop, 1).ok());
  const std::string other = "9#00001002/";
  ASSERT_TRUE(rp::write_route_to_redis(*conn, *rp::route_key(PREFIX_A, other), own_route, 1).ok());
  ASSERT_TRUE(rp::write_nexthop_to_redis(*conn, rp::nexthop_key(7, other), own_nexthop, 1).ok());
  set(KEY_PREFIX + "LSDB:1:00001001:0001:02/", "1");
  set(stats_key(), "1");
  set("9#ROUTE:0a000100/18/", "1");
  auto before = dump_values(*conn);
  ASSERT_FALSE(keys_with_prefix(*conn, KEY_PREFIX + "ROUTE:").empty());
  ASSERT_FALSE(keys_with_prefix(*conn, KEY_PREFIX + "NHOP:").empty());

  auto m = mirror(server.url());
  m->start();

  // Sub-keys included: nothing of the old values is left behind.
  EXPECT_TRUE(keys_with_prefix(*conn, KEY_PREFIX + "ROUTE:").empty());
  EXPECT_TRUE(keys_with_prefix(*conn, KEY_PREFIX + "NHOP:").empty());
  auto after = dump_values(*conn);
  for (const auto& [key, value] : before) {
    const bool own = key.rfind(KEY_PREFIX + "ROUTE:", 0) == 0 || key.rfind(KEY_PREFIX + "NHOP:", 0) == 0;
    if (!own) {
      EXPECT_EQ(after.count(key), 1u) << key;
    }
  }
}

TEST_F(RibMirrorTest, WritesRoutesAndNextHopsInTheirLayoutsAndAnnouncesEachKey) {
  RedisSubscriber routes_sub(server.port(), route_channel(), std::chrono::milliseconds(300));
  RedisSubscriber nexthops_sub(server.port(), nexthop_channel(), std::chrono::milliseconds(300));
  ASSERT_TRUE(routes_sub.ok() && nexthops_sub.ok());
  auto m = started();
  const auto r1 = route(PREFIX_A, RouteType::SOUTHPREFIX, {{7, 2}, {8, 3}});
  const auto r2 = route(v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 32), RouteType::NORTHPREFIX,
                        {{8, 1}});
  const auto n7 = nexthop(7, {{2, {1, 2}}, {3, {4}}});
  const auto n8 = nexthop(8, {{5, {6}}});
  m->nexthops({{7, n7}, {8, n8}});
  m->routes({{r1.prefix, r1}, {r2.prefix, r2}});
  m->flush_all();

  EXPECT_EQ(route_key(PREFIX_A), "9#00001001/ROUTE:0a000100/18/");
  EXPECT_EQ(nexthop_key(7), "9#00001001/NHOP:00000007/");
  // The stored trees are those the layouts write, whatever the stamp.
  auto stored = dump_values(*conn);
  const std::string scratch = "scratch/";
  ASSERT_TRUE(rp::write_route_to_redis(*conn, *rp::route_key(r1.prefix, scratch), r1, 0).ok());
  ASSERT_TRUE(rp::write_route_to_redis(*conn, *rp::route_key(r2.prefix, scratch), r2, 0).ok());
  ASSERT_TRUE(rp::write_nexthop_to_redis(*conn, rp::nexthop_key(7, scratch), n7, 0).ok());
  ASSERT_TRUE(rp::write_nexthop_to_redis(*conn, rp::nexthop_key(8, scratch), n8, 0).ok());
  std::map<std::string, std::string> expected;
  for (const auto& [key, value] : dump_values(*conn))
    if (key.rfind(scratch, 0) == 0) expected[KEY_PREFIX + key.substr(scratch.size())] = value;
  std::map<std::string, std::string> written;
  for (const auto& [key, value] : stored)
    if (key.rfind(KEY_PREFIX, 0) == 0) written[key] = value;
  ASSERT_EQ(written.size(), expected.size());
  for (const auto& [key, value] : expected) {
    ASSERT_EQ(written.count(key), 1u) << key;
    if (value != "0") {
      EXPECT_EQ(written[key], value) << key;
    }
  }

  auto announced_routes = publications(routes_sub);
  std::sort(announced_routes.begin(), announced_routes.end());
  EXPECT_EQ(announced_routes,
            (std::vector<std::string>{route_key(PREFIX_A), "9#00001001/ROUTE:20010db8000000000000000000000000/20/"}));
  auto announced_nexthops = publications(nexthops_sub);
  std::sort(announced_nexthops.begin(), announced_nexthops.end());
  EXPECT_EQ(announced_nexthops, (std::vector<std::string>{nexthop_key(7), nexthop_key(8)}));
}

TEST_F(RibMirrorTest, FourHundredFiftyRoutesGoOutAsTwoHundredTwoHundredAndFifty) {
  RedisSubscriber sub(server.port(), route_channel(), std::chrono::milliseconds(300));
  ASSERT_TRUE(sub.ok());
  auto m = started();
  std::vector<ipc::RouteChange> changes;
  for (int i = 0; i < 450; ++i) changes.emplace_back(host(i), route(host(i), RouteType::SOUTHPREFIX, {{7, 1}}));
  m->routes(std::move(changes));
  std::vector<std::size_t> left;
  std::size_t pending = 450;
  m->step_until([&] { return m->thread->pending_routes() == 450; });
  for (int flush = 0; flush < 3; ++flush) {
    m->step_until([&] { return m->thread->pending_routes() != pending; });
    pending = m->thread->pending_routes();
    left.push_back(pending);
    EXPECT_EQ(publications(sub).size(), flush < 2 ? 200u : 50u);
  }
  EXPECT_EQ(left, (std::vector<std::size_t>{250, 50, 0}));
  auto own_keys = keys_with_prefix(*conn, KEY_PREFIX + "ROUTE:");
  EXPECT_EQ(std::count_if(own_keys.begin(), own_keys.end(), [](const std::string& k) { return k.back() == '/'; }), 450);
  EXPECT_FALSE(m->thread->flush_armed());
}

struct CoalesceCase {
  std::string name;
  bool route_first;
  bool stored;
};

TEST_F(RibMirrorTest, LastChangeOfAPrefixBeforeTheFlushWins) {
  const std::vector<CoalesceCase> cases = {{"route, then no route: deleted", true, false},
                                           {"no route, then route: written", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    flush();
    RedisSubscriber sub(server.port(), route_channel(), std::chrono::milliseconds(300));
    ASSERT_TRUE(sub.ok());
    auto m = started();
    const ipc::RouteChange with{PREFIX_A, route(PREFIX_A, RouteType::SOUTHPREFIX, {{7, 1}})};
    const ipc::RouteChange without{PREFIX_A, std::nullopt};
    m->routes({c.route_first ? with : without});
    m->routes({c.route_first ? without : with});
    m->step_until([&] { return m->thread->pending_routes() == 1; });
    m->step_until([&] { return m->thread->pending_routes() == 0; });

    EXPECT_EQ(exists(route_key(PREFIX_A)), c.stored);
    auto sent = commands();
    const bool written = index_of(sent, "SET " + route_key(PREFIX_A)) < sent.size();
    const bool deleted = index_of(sent, "DEL " + route_key(PREFIX_A)) < sent.size();
    EXPECT_EQ(written, c.stored);
    EXPECT_EQ(deleted, !c.stored);
    EXPECT_EQ(publications(sub), std::vector<std::string>{route_key(PREFIX_A)});
  }
}

TEST_F(RibMirrorTest, FailedWritesAndDeletesAreLoggedAndNotAnnounced) {
  RedisSubscriber routes_sub(server.port(), route_channel(), std::chrono::milliseconds(300));
  RedisSubscriber nexthops_sub(server.port(), nexthop_channel(), std::chrono::milliseconds(300));
  ASSERT_TRUE(routes_sub.ok() && nexthops_sub.ok());
  auto m = started();
  m->nexthops({{7, nexthop(7, {{2, {1}}})}});
  m->routes({{PREFIX_A, route(PREFIX_A, RouteType::SOUTHPREFIX, {{7, 1}})}});
  m->flush_all();
  ASSERT_EQ(publications(routes_sub).size(), 1u);
  ASSERT_EQ(publications(nexthops_sub).size(), 1u);

  ASSERT_TRUE(conn->command({"ACL", "SETUSER", "default", "-del"}).ok());
  m->nexthops({{7, std::nullopt}});
  m->routes({{PREFIX_A, std::nullopt}});
  m->flush_all();
  EXPECT_TRUE(exists(route_key(PREFIX_A)));
  EXPECT_TRUE(exists(nexthop_key(7)));
  EXPECT_EQ(m->lines_with("deleting " + route_key(PREFIX_A) + " from redis failed: ").size(), 1u);
  EXPECT_EQ(m->lines_with("deleting " + nexthop_key(7) + " from redis failed: ").size(), 1u);
  EXPECT_TRUE(publications(routes_sub).empty());
  EXPECT_TRUE(publications(nexthops_sub).empty());

  ASSERT_TRUE(conn->command({"ACL", "SETUSER", "default", "+del", "-set"}).ok());
  m->routes({{PREFIX_B, route(PREFIX_B, RouteType::SOUTHPREFIX, {{7, 1}})}});
  m->flush_all();
  EXPECT_EQ(m->lines_with("writing " + route_key(PREFIX_B) + " to redis failed: ").size(), 1u);
  EXPECT_TRUE(publications(routes_sub).empty());

  ASSERT_TRUE(conn->command({"ACL", "SETUSER", "default", "+@all"}).ok());
  m->routes({{PREFIX_A, std::nullopt}, {PREFIX_B, route(PREFIX_B, RouteType::SOUTHPREFIX, {{7, 1}})}});
  m->flush_all();
  EXPECT_FALSE(exists(route_key(PREFIX_A)));
  EXPECT_TRUE(exists(route_key(PREFIX_B)));
  auto announced = publications(routes_sub);
  std::sort(announced.begin(), announced.end());
  EXPECT_EQ(announced, (std::vector<std::string>{route_key(PREFIX_A), route_key(PREFIX_B)}));
}

TEST_F(RibMirrorTest, EveryAnnouncedRouteFindsItsNextHops) {
  RedisSubscriber sub(server.port(), route_channel(), std::chrono::milliseconds(300));
  ASSERT_TRUE(sub.ok());
  auto m = started();
  // More next hops than one flush writes, each named by one route.
  std::vector<ipc::NextHopChange> nexthops;
  std::vector<ipc::RouteChange> routes;
  std::map<std::string, int64_t> nexthop_of;
  for (int i = 0; i < 250; ++i) {
    const int64_t id = 1000 + i;
    nexthops.emplace_back(id, nexthop(id, {{2, {i}}}));
    routes.emplace_back(host(i), route(host(i), RouteType::SOUTHPREFIX, {{id, 1}}));
    nexthop_of[route_key(host(i))] = id;
  }
  m->routes(std::move(routes));
  m->nexthops(std::move(nexthops));
  m->step_until([&] { return m->thread->pending_nexthops() == 250; });

  std::size_t announced = 0;
  for (std::size_t left : {50u, 0u}) {
    m->step_until([&] { return m->thread->pending_nexthops() == left; });
    EXPECT_EQ(m->thread->pending_routes(), left);
    for (const auto& key : publications(sub)) {
      ++announced;
      EXPECT_TRUE(exists(nexthop_key(nexthop_of.at(key)))) << key;
    }
  }
  EXPECT_EQ(announced, 250u);
  const auto sent = commands();
  for (int i : {0, 100, 249}) {
    EXPECT_LT(index_of(sent, "SET " + nexthop_key(1000 + i)), index_of(sent, "SET " + route_key(host(i))));
  }

  // Deletions go the other way: the route first, then its next hop.
  m->nexthops({{1000, std::nullopt}});
  m->routes({{host(0), std::nullopt}});
  m->flush_all();
  const auto deletions = commands();
  EXPECT_LT(index_of(deletions, "DEL " + route_key(host(0))), index_of(deletions, "DEL " + nexthop_key(1000)));
  EXPECT_LT(index_of(deletions, "DEL " + nexthop_key(1000)), deletions.size());
}

TEST_F(RibMirrorTest, StatisticsEqualToTheLastAreNotWritten) {
  RedisSubscriber sub(server.port(), stats_channel(), std::chrono::milliseconds(300));
  ASSERT_TRUE(sub.ok());
  auto m = started();
  rift_foundation::models::statistics::RoutingTableStatistics s;
  s.transactions = 1;
  m->statistics(s);
  m->step_until([&] { return exists(stats_key()); });
  EXPECT_EQ(publications(sub), std::vector<std::string>{stats_key()});

  (void)commands();
  m->statistics(s);
  ASSERT_FALSE(m->thread->step().has_value());
  EXPECT_TRUE(publications(sub).empty());
  for (const auto& c : commands()) EXPECT_EQ(c.find(stats_key()), std::string::npos) << c;

  s.transactions = 2;
  m->statistics(s);
  ASSERT_FALSE(m->thread->step().has_value());
  EXPECT_EQ(publications(sub), std::vector<std::string>{stats_key()});
}

TEST_F(RibMirrorTest, WithoutUrlChangesWaitAndNoCommandIsSent) {
  auto m = mirror(std::nullopt);
  m->start();
  m->routes({{PREFIX_A, route(PREFIX_A, RouteType::SOUTHPREFIX, {{7, 1}})}});
  m->nexthops({{7, nexthop(7, {{2, {1}}})}});
  rift_foundation::models::statistics::RoutingTableStatistics s;
  s.transactions = 3;
  m->statistics(s);
  int flushes = 0;
  m->step_until([&] { return m->thread->pending_routes() == 1 && ++flushes > 4; });
  EXPECT_EQ(m->thread->pending_nexthops(), 1u);
  EXPECT_TRUE(m->thread->flush_armed());

  ASSERT_TRUE(m->node->send(ipc::MoveToIdle{}).ok());
  ASSERT_TRUE(m->node->send(ipc::Quit{}).ok());
  std::optional<RIBOnRedisError> exit;
  for (int i = 0; i < 10 && !exit; ++i) exit = m->thread->step();
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(m->thread->finish(std::move(*exit)).kind(), RIBOnRedisError::NormalExit);
  auto idle = m->at_node->try_recv();
  ASSERT_TRUE(idle.ok());
  EXPECT_TRUE(idle->is<ipc::Idle2Node>());
  EXPECT_FALSE(m->thread->flush_armed());
  EXPECT_TRUE(commands().empty());
  EXPECT_TRUE(m->lines_with("redis").empty());
}

TEST_F(RibMirrorTest, MoveToIdleWritesNothingMore) {
  auto m = started();
  m->routes({{PREFIX_A, route(PREFIX_A, RouteType::SOUTHPREFIX, {{7, 1}})}});
  ASSERT_TRUE(m->node->send(ipc::MoveToIdle{}).ok());
  ASSERT_TRUE(m->node->send(ipc::Quit{}).ok());
  std::optional<RIBOnRedisError> exit;
  for (int i = 0; i < 10 && !exit; ++i) exit = m->thread->step();
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(m->thread->finish(std::move(*exit)).kind(), RIBOnRedisError::NormalExit);
  EXPECT_FALSE(m->thread->flush_armed());
  EXPECT_FALSE(exists(route_key(PREFIX_A)));
}

TEST_F(RibMirrorTest, ServerKilledAndStartedAgain) {
  const std::string secret = "s3cret-pw";
  rift_test::RedisServer own({.password = secret});
  ASSERT_TRUE(own.running());
  auto m = mirror(own.url());
  m->start();
  ASSERT_TRUE(m->thread->connected());
  std::vector<ipc::RouteChange> changes;
  for (int i = 0; i < 450; ++i) changes.emplace_back(host(i), route(host(i), RouteType::SOUTHPREFIX, {{7, 1}}));
  m->routes(std::move(changes));
  m->step_until_routes(250);

  own.stop();
  // The connection is found lost by a write that meets the dead server
  // (that write is lost; the rest wait) or by the watch before any write
  // meets it: which comes first depends on the timing.
  m->step_until([&] { return !m->thread->connected(); });
  const std::string shown = "redis://:***@127.0.0.1:" + std::to_string(own.port());
  EXPECT_EQ(m->lines_with("redis connection RIB to " + shown + " broken: ").size(), 1u);
  const std::size_t failed = m->lines_with("to redis failed: ").size();
  EXPECT_LE(failed, 1u);
  const std::size_t waiting = m->thread->pending_routes();
  EXPECT_EQ(waiting, 250u - failed);

  {
    // While the server is away, whatever answers on its port refuses the
    // password: every flush (each 250 ms) would try it without a back-off.
    // With the back-off of 100 ms doubling up to 2 s, a span of at least
    // 4 s holds at most 5 tries of the doubling and one per 2 s after it.
    RefusingListener listener(own.port());
    ASSERT_TRUE(listener.ok());
    const auto from = std::chrono::steady_clock::now();
    m->step_until([&] { return std::chrono::steady_clock::now() - from >= std::chrono::seconds(4); });
    const auto span = std::chrono::steady_clock::now() - from;
    const auto tries = listener.accepted();
    EXPECT_GE(tries, 1u);
    EXPECT_LE(tries, 5u + static_cast<std::size_t>(span / rp::RedisConnection::REOPEN_MAX_BACKOFF) + 1u);
  }
  EXPECT_EQ(m->thread->pending_routes(), waiting);
  EXPECT_EQ(m->lines_with("redis connection RIB to ").size(), 1u);

  ASSERT_TRUE(own.restart());
  // The restarted server has lost what was written before: every route is
  // written again, not only the ones still pending.
  m->step_until_routes(0);
  EXPECT_TRUE(m->thread->connected());
  m->routes({{PREFIX_A, route(PREFIX_A, RouteType::SOUTHPREFIX, {{7, 1}})}});
  m->flush_all();
  auto check = rp::RedisConnection::open(*rp::RedisUrl::parse(own.url()));
  ASSERT_TRUE(check.ok());
  auto found = check->command({"EXISTS", route_key(PREFIX_A)});
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found->integer, 1);
  int missing = 0;
  for (int i = 0; i < 450; ++i) {
    auto one = check->command({"EXISTS", route_key(host(i))});
    if (!one.ok() || one->integer != 1) ++missing;
  }
  EXPECT_EQ(missing, 0);
  // One line when it broke, one when it came back.
  EXPECT_EQ(m->lines_with("redis connection RIB to " + shown + " is back").size(), 1u);
  EXPECT_EQ(m->lines_with("redis connection RIB to ").size(), 2u);
  EXPECT_TRUE(m->lines_with(secret).empty());
}

TEST_F(RibMirrorTest, KilledConnectionNeverEmptiesTheMirrorAndOnlyStaleKeysGo) {
  auto m = started();
  // More routes than one flush writes.
  std::vector<ipc::NextHopChange> hops;
  std::vector<ipc::RouteChange> changes;
  for (int64_t id = 1; id <= 20; ++id) hops.emplace_back(id, nexthop(id, {{id + 100, {1}}}));
  for (int i = 0; i < 300; ++i)
    changes.emplace_back(host(i), route(host(i), RouteType::SOUTHPREFIX, {{i % 20 + 1, 1}}));
  std::set<std::string> current;
  for (const auto& [id, hop] : hops) current.insert(nexthop_key(id));
  for (const auto& [prefix, r] : changes) current.insert(route_key(prefix));
  m->nexthops(std::move(hops));
  m->routes(std::move(changes));
  m->flush_all();
  // What a lost delete leaves behind, and a key of another node.
  const auto gone = v4(10, 9, 0, 0, 16);
  const std::string stale_route = route_key(gone);
  const std::string stale_nexthop = nexthop_key(99);
  const std::string foreign = *rp::route_key(gone, "9#00001002/");
  for (const auto& key : {stale_route, foreign})
    ASSERT_TRUE(rp::write_route_to_redis(*conn, key, route(gone, RouteType::SOUTHPREFIX, {{99, 1}}), 1).ok());
  ASSERT_TRUE(rp::write_nexthop_to_redis(*conn, stale_nexthop, nexthop(99, {{5, {1}}}), 1).ok());

  // How many of the node's keys a reader finds now.
  auto present = [&] {
    std::vector<std::string_view> args{"EXISTS"};
    args.insert(args.end(), current.begin(), current.end());
    auto found = conn->command(args);
    return found.ok() ? static_cast<std::size_t>(found->integer) : 0u;
  };
  ASSERT_EQ(present(), current.size());
  // Every client's connection but the test's own; the server stays up.
  auto killed = conn->command({"CLIENT", "KILL", "TYPE", "normal"});
  ASSERT_TRUE(killed.ok()) << killed.error().display();
  ASSERT_GE(killed->integer, 1);
  std::size_t fewest = current.size();
  m->step_until([&] {
    fewest = std::min(fewest, present());
    return !m->lines_with(" is back").empty() && m->pending() == 0 && !exists(stale_route) &&
           !exists(stale_nexthop);
  });
  EXPECT_EQ(fewest, current.size());
  // Afterwards the keys are the node's routes and next hops, no more.
  std::set<std::string> found;
  for (const auto& pattern : {rp::route_key_pattern(KEY_PREFIX), rp::nexthop_key_pattern(KEY_PREFIX)}) {
    auto keys = conn->scan_keys(pattern);
    ASSERT_TRUE(keys.ok());
    found.insert(keys->begin(), keys->end());
  }
  EXPECT_EQ(found, current);
  EXPECT_TRUE(exists(foreign));
  EXPECT_EQ(m->lines_with("redis connection RIB to ").size(), 2u);
  EXPECT_TRUE(m->lines_with("to redis failed").empty());
}

TEST_F(RibMirrorTest, UrlPasswordsNeverReachTheLog) {
  const std::string port = std::to_string(server.port());
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"redis://user:s3cret@127.0.0.1:" + port, "redis://user:***@127.0.0.1:" + port},
      {"redis://:s3cret@127.0.0.1:" + port + "/2", "redis://:***@127.0.0.1:" + port + "/2"},
      {"redis://user:s3cret@127.0.0.1:notaport", "<unparsable URL>"},
  };
  for (const auto& [url, shown] : cases) {
    SCOPED_TRACE(shown);
    auto m = mirror(url);
    EXPECT_FALSE(m->thread->connected());
    EXPECT_EQ(m->lines_with("cannot open redis RIB connection on " + shown + " :").size(), 1u);
    EXPECT_TRUE(m->lines_with("s3cret").empty());
  }
}

}  // namespace

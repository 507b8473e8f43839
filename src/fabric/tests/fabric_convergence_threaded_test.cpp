// A generated fat tree run by the program in topology mode and judged from
// outside, as a user would: every link three-way with the neighbour the
// file gives (each node's state service), the TIE databases in agreement and
// settled (two console dumps at least one TIDE interval apart), routes to
// every leaf prefix (the ROUTE keys in a local redis-server), and a clean
// end on quit.
#include <gtest/gtest.h>

#include <thread>

#include "support/fabric.hpp"
#include "support/fabric_view.hpp"
#include "support/program.hpp"
#include "support/redis_server.hpp"
#include "support/session.hpp"

namespace rift_fabric_test {
// This file's own names, apart from those of the test files it may share a
// unity batch with.
namespace fabric_convergence_threaded_test {

namespace {

// 20 nodes, 32 links.
constexpr int K = 4;

// At least one TIDE interval between the two dumps that must agree.
constexpr auto SETTLING = std::chrono::milliseconds(3500);

struct Levels {
  const char* name;
  bool numeric;
};

void PrintTo(const Levels& levels, std::ostream* out) { *out << levels.name; }

class FabricConvergence : public ::testing::TestWithParam<Levels> {};

TEST_P(FabricConvergence, LinksComeUpTiesAgreeAndEveryLeafPrefixIsRouted) {
  GeneratedFabric generated(K, GetParam().numeric);
  const Fabric& fabric = generated.fabric();
  rift_test::RedisServer redis;
  ASSERT_TRUE(redis.running());
  Program rift({"-vv", "-r", redis.url(), "topology", "-u", generated.path()});

  const auto links = wait_for_links(fabric, PATIENCE);
  ASSERT_TRUE(links.empty()) << "links not up:\n" << join(links) << log_tail(rift);

  std::vector<DumpBlock> before;
  std::vector<DumpBlock> after;
  std::vector<std::string> ties;
  const bool settled = poll_until(
      [&] {
        auto first = console_dump(rift, fabric);
        std::this_thread::sleep_for(SETTLING);
        auto second = console_dump(rift, fabric);
        if (!first || !second) {
          ties = {"no dump from \"show node * lsdb\""};
          return false;
        }
        before = std::move(*first);
        after = std::move(*second);
        ties = tie_problems(fabric, after);
        for (auto& d : dump_differences(before, after)) ties.push_back("changed between two dumps: " + d);
        return ties.empty();
      },
      PATIENCE, std::chrono::milliseconds(0));
  ASSERT_TRUE(settled) << "TIE databases differ:\n" << join(ties) << log_tail(rift);

  auto connection = redis.connect();
  ASSERT_TRUE(connection.ok()) << connection.error().display();
  std::vector<std::string> routes;
  poll_until(
      [&] {
        routes = route_problems(fabric, read_routes(*connection));
        return routes.empty();
      },
      PATIENCE);
  EXPECT_TRUE(routes.empty()) << "prefixes without a route:\n" << join(routes) << log_tail(rift);

  const std::string log_before_quit = rift.log();
  rift.type("quit\n");
  const auto ending = rift.wait(PATIENCE);
  EXPECT_TRUE(ending.success()) << ending.describe() << log_tail(rift);
  EXPECT_EQ(log_lines_with(rift.log(), "Waiting for Idles expired"), std::vector<std::string>{});
  EXPECT_EQ(log_lines_with(log_before_quit, " ERRO "), std::vector<std::string>{});
  EXPECT_EQ(log_lines_with(log_before_quit, " CRIT "), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Levels, FabricConvergence,
                         ::testing::Values(Levels{"ZtpWords", false}, Levels{"Numbers", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace rift_fabric_test

}  // namespace fabric_convergence_threaded_test

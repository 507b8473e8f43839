// Forwarding across a generated k=4 fat tree (numeric levels), judged from
// outside as a user would: the program in topology mode with a local
// redis-server and the console on a pipe; every node's routes and next hops
// read from Redis, next-hop links mapped to neighbours through the state
// services, and every (node, leaf prefix) pair walked through every
// equal-cost branch. Once converged, after a spine-to-top link goes down,
// after a leaf-to-spine link goes down as well, and after both come back.
#include <gtest/gtest.h>

#include "support/fabric.hpp"
#include "support/fabric_view.hpp"
#include "support/forwarding.hpp"
#include "support/program.hpp"
#include "support/redis_server.hpp"
#include "support/session.hpp"

namespace rift_fabric_test {
namespace {

using Pairs = std::set<std::pair<std::string, std::string>>;

// Longer than a TIDE interval and the hold-downs of route computation and
// disaggregation together: a change still on its way would show.
constexpr auto QUIET_FOR = std::chrono::seconds(5);

class FabricForwarding : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(redis_.running());
    rift_ = std::make_unique<Program>(
        std::vector<std::string>{"-vv", "-r", redis_.url(), "topology", "-u", generated_.path()});
    const auto links = wait_for_links(fabric(), PATIENCE);
    ASSERT_TRUE(links.empty()) << "links not up:\n" << join(links) << log_tail(*rift_);
    auto connection = redis_.connect();
    ASSERT_TRUE(connection.ok()) << connection.error().display();
    connection_.emplace(std::move(connection).value());
  }

  void TearDown() override {
    if (!rift_) return;
    rift_->type("quit\n");
    const auto ending = rift_->wait(PATIENCE);
    EXPECT_TRUE(ending.success()) << ending.describe() << log_tail(*rift_);
  }

  const Fabric& fabric() const { return generated_.fabric(); }

  // "bfd down" or "bfd up" at both ends of the link between `a` and `b`.
  void bfd(const std::string& what, const std::string& a, const std::string& b) {
    rift_->type("bfd " + what + " node \"" + a + "\" interface \"if_" + b + "\"\n");
    rift_->type("bfd " + what + " node \"" + b + "\" interface \"if_" + a + "\"\n");
  }

  // Waits until both ends of every link in `down` are down and every other
  // link of the file is up with its neighbour.
  ::testing::AssertionResult links_become(const std::set<FabricLink>& down) {
    std::vector<std::string> wrong;
    const bool done = poll_until(
        [&] {
          wrong.clear();
          const auto views = read_state_services(fabric(), false);
          for (const auto& line : link_problems(fabric(), views)) {
            bool expected = false;
            for (const auto& [a, b] : down) {
              expected = expected || line.starts_with(a + " if_" + b + "->") || line.starts_with(b + " if_" + a + "->");
            }
            if (!expected || !line.ends_with(": down")) wrong.push_back(line);
          }
          for (const auto& [a, b] : down) {
            for (const auto& [node, peer] : {std::pair{a, b}, std::pair{b, a}}) {
              const auto view = views.find(node);
              if (view == views.end()) continue;
              for (const auto& l : view->second.links) {
                if (l.name.starts_with("if_" + peer + "->") && l.up) wrong.push_back(node + " if_" + peer + ": up");
              }
            }
          }
          return wrong.empty();
        },
        PATIENCE);
    if (done) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "links not as expected:\n" << join(wrong) << log_tail(*rift_);
  }

  // The walk over the quiet fabric.
  std::optional<ForwardingReport> walk_when_quiet() {
    const auto quiet = wait_quiet(fabric(), *connection_, QUIET_FOR, PATIENCE);
    if (!quiet) return std::nullopt;
    return walk_forwarding(fabric(), quiet->forwarding, quiet->views);
  }

  // No loop anywhere; every pair delivered on every branch but those in
  // `undeliverable` (which may end anyhow but in a loop) and those in
  // `partial` (at least one branch delivered, the others black holes).
  static ::testing::AssertionResult judge(const ForwardingReport& report, const Pairs& undeliverable,
                                          const Pairs& partial) {
    std::string failures = report.describe([&](const PairWalk& p) {
      const std::pair<std::string, std::string> key{p.node, p.prefix};
      if (p.looped()) return true;
      if (undeliverable.contains(key)) return false;
      if (partial.contains(key)) {
        for (const auto& b : p.branches) {
          if (b.end == WalkedBranch::End::Delivered) return false;
        }
        return true;
      }
      return !p.delivered();
    });
    if (failures.empty()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << report.looped() << " pairs loop, " << report.black_holed()
                                         << " pairs end in a black hole on some branch:\n"
                                         << failures;
  }

  GeneratedFabric generated_{4, true};
  rift_test::RedisServer redis_;
  std::unique_ptr<Program> rift_;
  std::optional<rift_foundation::models::redispublisher::RedisConnection> connection_;
};

TEST_F(FabricForwarding, LoopFreeThroughSpineAndLeafFailuresAndAfterRestore) {
  ASSERT_TRUE(connection_.has_value());
  {
    SCOPED_TRACE("converged");
    const auto report = walk_when_quiet();
    ASSERT_TRUE(report) << "the fabric did not become quiet" << log_tail(*rift_);
    EXPECT_EQ(report->pairs.size(), 20u * 8u - 8u);  // every node to every leaf prefix it does not own
    EXPECT_TRUE(judge(*report, {}, {}));
  }

  // spine_0_0 loses its link to top_0, the first of its two tops. top_0
  // reaches pod 0 only through spine_0_0 and, being at the top, cannot go up:
  // it can no longer deliver the pod's two prefixes. Everyone else still has
  // a way up to top_1 and down through spine_0_0, or through spine_0_1; top_1
  // disaggregates the pod's prefixes southwards, and spine_0_0 must keep
  // sending them down to its leaves rather than back up to top_1.
  const FabricLink spine_top{"spine_0_0", "top_0"};
  bfd("down", spine_top.first, spine_top.second);
  ASSERT_TRUE(links_become({spine_top}));
  {
    SCOPED_TRACE("spine_0_0 to top_0 down");
    const Pairs undeliverable{{"top_0", "10.0.0.0/24"}, {"top_0", "10.0.1.0/24"}};
    EXPECT_EQ(pairs_without_up_down_path(fabric(), {spine_top}), undeliverable);
    const auto report = walk_when_quiet();
    ASSERT_TRUE(report) << "the fabric did not become quiet" << log_tail(*rift_);
    EXPECT_TRUE(judge(*report, undeliverable, {}));
  }

  // leaf_0_0 loses its link to spine_0_1 as well: leaf_0_0 now hangs off
  // spine_0_0 alone, which only top_1 reaches. The tops of the other plane
  // (top_2, top_3) and the spines under them (spine_p_1) reach leaf_0_0 by
  // no up-then-down path. spine_0_0 disaggregates 10.0.0.0/24 to leaf_0_1.
  // The leaves of the other pods still have a path (up to spine_p_0, top_1,
  // down through spine_0_0), but nothing tells them that the default route
  // through spine_p_1 no longer leads to 10.0.0.0/24: disaggregation is
  // positive only, by a node towards the systems that its own level's
  // other nodes miss, and spine_p_0 and spine_p_1 miss nothing below them.
  // Their branches through spine_p_1 end in a black hole at the other
  // plane's tops; the branch through spine_p_0 must deliver.
  const FabricLink leaf_spine{"leaf_0_0", "spine_0_1"};
  bfd("down", leaf_spine.first, leaf_spine.second);
  ASSERT_TRUE(links_become({spine_top, leaf_spine}));
  {
    SCOPED_TRACE("leaf_0_0 to spine_0_1 down as well");
    const Pairs undeliverable{{"top_0", "10.0.0.0/24"},     {"top_0", "10.0.1.0/24"},     {"top_2", "10.0.0.0/24"},
                              {"top_3", "10.0.0.0/24"},     {"spine_0_1", "10.0.0.0/24"}, {"spine_1_1", "10.0.0.0/24"},
                              {"spine_2_1", "10.0.0.0/24"}, {"spine_3_1", "10.0.0.0/24"}};
    EXPECT_EQ(pairs_without_up_down_path(fabric(), {spine_top, leaf_spine}), undeliverable);
    const Pairs partial{{"leaf_1_0", "10.0.0.0/24"}, {"leaf_1_1", "10.0.0.0/24"}, {"leaf_2_0", "10.0.0.0/24"},
                        {"leaf_2_1", "10.0.0.0/24"}, {"leaf_3_0", "10.0.0.0/24"}, {"leaf_3_1", "10.0.0.0/24"}};
    const auto report = walk_when_quiet();
    ASSERT_TRUE(report) << "the fabric did not become quiet" << log_tail(*rift_);
    EXPECT_TRUE(judge(*report, undeliverable, partial));
  }

  bfd("up", spine_top.first, spine_top.second);
  bfd("up", leaf_spine.first, leaf_spine.second);
  ASSERT_TRUE(links_become({}));
  {
    SCOPED_TRACE("both links up again");
    const auto report = walk_when_quiet();
    ASSERT_TRUE(report) << "the fabric did not become quiet" << log_tail(*rift_);
    EXPECT_TRUE(judge(*report, {}, {}));
  }
}

}  // namespace
}  // namespace rift_fabric_test

// The README's run of the example fabric, so that it cannot rot: the same
// command with a shorter run time ends with status 0 and prints a dump that
// holds every node's own South and North node TIEs.
#include <gtest/gtest.h>

#include "support/fabric.hpp"
#include "support/fabric_view.hpp"
#include "support/program.hpp"
#include "support/session.hpp"

namespace rift_fabric_test {
namespace {

TEST(ReadmeExample, RunsTheExampleFabricAndDumpsEveryNode) {
  const std::string path = std::string(RIFT_EXAMPLES_DIR) + "/fat_tree_k2.yaml";
  const auto fabric = Fabric::load(path);
  Program rift({"-vv", "-R", "4", "topology", "-D", path});
  const auto ending = rift.wait(PATIENCE);
  ASSERT_TRUE(ending.success()) << ending.describe() << log_tail(rift);

  const auto dump = parse_dump(rift.output());
  EXPECT_EQ(dump.size(), 2 * fabric.nodes.size()) << rift.output();
  std::vector<std::string> missing;
  for (const auto& p : tie_problems(fabric, dump)) {
    if (p.find(": no ") != std::string::npos) missing.push_back(p);
  }
  EXPECT_TRUE(missing.empty()) << join(missing) << "\n" << rift.output();
}

}  // namespace
}  // namespace rift_fabric_test

// A fabric whose one link finds both its flooding ports held by another
// program (this test) for the first seconds of the run, as two fabrics whose
// ports overlap do: the two ends must not rebuild the adjacency round and
// round on loopback. Judged from outside: a few error lines for that link,
// the link reported down by both nodes' state services while the ports are
// held, and up with the rest of the fabric once they are free.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "rift_foundation/net.hpp"
#include "support/fabric.hpp"
#include "support/fabric_view.hpp"
#include "support/program.hpp"
#include "support/session.hpp"

namespace rift_fabric_test {
// This file's own names, apart from those of the test files it may share a
// unity batch with.
namespace taken_flooding_port_threaded_test {

namespace {

// 5 nodes, 4 links: the README's example on ports of its own.
constexpr int K = 2;

// How long the ports are held at least, counted from the start.
constexpr auto HELD = std::chrono::seconds(8);

std::vector<std::string> with(const std::vector<std::string>& lines, const std::string& text) {
  std::vector<std::string> out;
  for (const auto& line : lines)
    if (line.find(text) != std::string::npos) out.push_back(line);
  return out;
}

}  // namespace

TEST(TakenFloodingPort, BothEndsHeldGiveAFewLinesAndTheLinkComesUpOnceFree) {
  GeneratedFabric generated(K, false);
  const Fabric& fabric = generated.fabric();
  // The first leaf's link to its spine, at both ends.
  const FabricNode& leaf = fabric.nodes.front();
  ASSERT_FALSE(leaf.interfaces.empty());
  const FabricInterface& leaf_end = leaf.interfaces.front();
  const FabricNode* spine = fabric.find(leaf_end.peer_node);
  ASSERT_NE(spine, nullptr);
  const FabricInterface* spine_end = nullptr;
  for (const auto& intf : spine->interfaces)
    if (intf.peer_node == leaf.name) spine_end = &intf;
  ASSERT_NE(spine_end, nullptr);

  // Bound without address or port reuse, as the nodes bind them.
  std::vector<rift_foundation::net::UdpSocket> held;
  for (uint16_t port : {leaf_end.flood_port, spine_end->flood_port}) {
    auto bound = rift_foundation::net::bind_udp_socket(rift_foundation::net::SocketAddrV4::loopback(port));
    ASSERT_TRUE(bound.ok()) << port << ": " << bound.error().to_string();
    held.push_back(std::move(bound).value());
  }
  const auto started = Clock::now();
  Program rift({"-vv", "topology", "-u", generated.path()});

  // Every other link comes up; this one is down at both ends meanwhile.
  const std::vector<std::string> held_down = {leaf.name + " " + leaf_end.label + ": down",
                                              spine->name + " " + spine_end->label + ": down"};
  std::vector<std::string> problems;
  const bool only_held_down = poll_until(
      [&] {
        problems = link_problems(fabric, read_state_services(fabric, false));
        return problems == held_down;
      },
      PATIENCE);
  ASSERT_TRUE(only_held_down) << "link problems:\n" << join(problems) << log_tail(rift);
  // Both ends have met the taken port.
  for (const auto* end : {&leaf_end, spine_end}) {
    const std::string failure = "cannot bind flood rx socket Address already in use (os error 98); flooding on " +
                                end->label + " (port " + std::to_string(end->flood_port) + ")";
    ASSERT_TRUE(rift.wait_log_contains(failure, PATIENCE)) << log_tail(rift);
  }
  std::this_thread::sleep_until(started + HELD);
  problems = link_problems(fabric, read_state_services(fabric, false));
  EXPECT_EQ(problems, held_down) << log_tail(rift);
  held.clear();

  problems = wait_for_links(fabric, PATIENCE);
  EXPECT_TRUE(problems.empty()) << "links not up:\n" << join(problems) << log_tail(rift);
  rift.type("quit\n");
  EXPECT_TRUE(rift.wait(PATIENCE).success()) << log_tail(rift);

  const auto errors = log_lines_with(rift.log(), " ERRO ");
  for (const auto* end : {&leaf_end, spine_end}) {
    SCOPED_TRACE(end->label);
    // One line when the failure began; the storm this replaces logged ten
    // thousand a second.
    EXPECT_EQ(with(errors, end->label).size(), 1u) << join(with(errors, end->label));
    // The adjacency went down at each attempt, a few times at most while
    // the ports were held, and flooding started once, with its line.
    const auto drops = log_lines_with(rift.log(), "adjacency on " + end->label + " down");
    EXPECT_GE(drops.size(), 1u);
    EXPECT_LE(drops.size(), 20u) << join(drops);
    EXPECT_EQ(log_lines_with(rift.log(), "flooding on " + end->label + " started after ").size(), 1u)
        << log_tail(rift);
  }
  // With the LSDB's line on the first adjacency down that no up preceded,
  // one per end.
  EXPECT_LE(errors.size(), 4u) << join(errors);
}

}  // namespace taken_flooding_port_threaded_test
}  // namespace rift_fabric_test

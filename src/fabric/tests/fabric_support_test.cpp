// The readers the program-level tests judge the program with: the dump
// parser against the program's own printer, the file reader against the
// example fabric.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/fabric.hpp"
#include "support/fabric_view.hpp"
#include "support/forwarding.hpp"
#include "support/free_port.hpp"
#include "rift_foundation/net.hpp"
#include "rift_foundation/thrift_server.hpp"
#include "topology/dump.hpp"

namespace rift_fabric_test {
namespace {

namespace ties = rift_foundation::ties;
using rift_foundation::ipc::FromTopologyIPCMessage;
using Encoding = rift_foundation::models::encoding::TIETypeType;

TEST(FabricSupport, ParsesTheDumpThePrinterWrites) {
  const ties::Instant stamp{};
  auto key = [&](ties::CompassDirection dir, uint64_t originator, Encoding type, uint32_t nr, uint32_t seq) {
    return ties::TIEKeyWithLifetime::make(dir, originator, type, nr, seq, 600, stamp);
  };
  const auto S = ties::CompassDirection::South;
  const auto N = ties::CompassDirection::North;
  FromTopologyIPCMessage::LSDBSnap snap{{{20, N, {key(N, 20, Encoding::NODETIETYPE, 1, 2)}},
                                         {3, N, {}},
                                         {20, S, {key(S, 20, Encoding::NODETIETYPE, 1, 3),
                                                  key(S, 7, Encoding::PREFIXTIETYPE, 2, 1)}},
                                         {3, S, {}}}};
  // A prompt before the dump, as a terminal shows it.
  const std::string text = "[RIFT] " + rift::topology::format_dump(snap, stamp + std::chrono::seconds(2));

  const auto blocks = parse_dump(text);
  ASSERT_EQ(blocks.size(), 4u);
  EXPECT_EQ(blocks[0].systemid, 3u);
  EXPECT_EQ(blocks[0].direction, "South");
  EXPECT_TRUE(blocks[1].ties.empty());
  EXPECT_EQ(blocks[2].systemid, 20u);
  const TieVersions south{{TieId{"South", 20, "NODETIETYPE", 1}, 3}, {TieId{"South", 7, "PREFIXTIETYPE", 2}, 1}};
  EXPECT_EQ(blocks[2].ties, south);
  EXPECT_EQ(blocks[3].direction, "North");

  // A dump cut anywhere yields only its whole blocks.
  for (std::size_t cut = 0; cut < text.size(); ++cut) {
    const auto partial = parse_dump(std::string_view(text).substr(0, cut));
    ASSERT_LE(partial.size(), 4u);
    if (!partial.empty()) {
      EXPECT_EQ(partial.back().systemid, blocks[partial.size() - 1].systemid);
    }
  }
  EXPECT_EQ(split_dumps(text + text.substr(7) + text.substr(7, 40), 4).size(), 2u);
  EXPECT_THROW(parse_dump("Topology (holding node,TIEs)\n(\n    x,\n    South,\n    []\n)\n"), std::exception);
}

TEST(FabricSupport, ChecksTiesAgainstTheFile) {
  const auto fabric = Fabric::load(std::string(RIFT_EXAMPLES_DIR) + "/fat_tree_k2.yaml");
  ASSERT_EQ(fabric.nodes.size(), 5u);
  EXPECT_EQ(fabric.link_count(), 4u);
  const auto* spine = fabric.find("spine_0_0");
  ASSERT_NE(spine, nullptr);
  ASSERT_EQ(spine->interfaces.size(), 2u);
  EXPECT_EQ(spine->interfaces[0].peer_node, "leaf_0_0");
  EXPECT_EQ(spine->interfaces[1].peer_systemid, fabric.find("top_0")->systemid);
  EXPECT_TRUE(fabric.find("top_0")->top_of_fabric);
  EXPECT_FALSE(spine->top_of_fabric);

  std::vector<DumpBlock> dump;
  for (const auto& node : fabric.nodes) {
    for (const std::string dir : {"South", "North"}) {
      dump.push_back({node.systemid, dir, {{TieId{dir, node.systemid, "NODETIETYPE", 1}, 1}}});
    }
  }
  EXPECT_TRUE(tie_problems(fabric, dump).empty()) << join(tie_problems(fabric, dump));
  auto other = dump;
  other[0].ties[TieId{"North", 5, "NODETIETYPE", 1}] = 2;
  other[1].ties.clear();
  EXPECT_EQ(tie_problems(fabric, other),
            (std::vector<std::string>{"leaf_0_0: no own North node TIE",
                                      "TIE North/5/NODETIETYPE/1 differs: seq 1 at top_0; seq 2 at leaf_0_0;"}));
  EXPECT_EQ(dump_differences(dump, other),
            (std::vector<std::string>{"node 1 North: North/1/NODETIETYPE/1 gone", "node 1 South: North/5/NODETIETYPE/1 new"}));

  std::map<uint64_t, std::set<std::string>> routes{{fabric.find("leaf_0_0")->systemid, {"0.0.0.0/0"}},
                                                   {fabric.find("top_0")->systemid, {"10.0.0.0/24"}}};
  EXPECT_EQ(route_problems(fabric, routes),
            (std::vector<std::string>{"leaf_1_0: no route to 10.0.0.0/24", "spine_0_0: no route to 10.0.0.0/24, 10.1.0.0/24",
                                      "spine_1_0: no route to 10.0.0.0/24, 10.1.0.0/24",
                                      "top_0 (top of fabric): no route to 10.1.0.0/24"}));
}

// The forwarding walk on the example fabric (two leaves, each under its
// spine, both spines under one top), from hand-written Redis contents: each
// case changes a converged fabric's forwarding and counts the pairs that
// loop or end in a black hole.
TEST(FabricSupport, WalksForwardingThroughLoopsAndBlackHoles) {
  const auto fabric = Fabric::load(std::string(RIFT_EXAMPLES_DIR) + "/fat_tree_k2.yaml");
  constexpr int NORTH = 6, SOUTH = 7;
  auto v4 = [](uint32_t a, int len) { return StoredRoute{a, len, 0, {}}; };
  auto route = [&](uint32_t a, int len, int type, int64_t nh) {
    auto r = v4(a, len);
    r.type = type;
    r.nexthops = {{nh, 2}};
    return r;
  };
  // Interface i of a node is its link i + 1, towards the file's peer.
  std::map<std::string, NodeView> links;
  for (const auto& node : fabric.nodes) {
    for (std::size_t i = 0; i < node.interfaces.size(); ++i) {
      links[node.name].links.push_back({static_cast<int32_t>(i + 1), node.interfaces[i].label, true,
                                        static_cast<int64_t>(node.interfaces[i].peer_systemid)});
    }
  }
  auto system = [&](const char* name) { return fabric.find(name)->systemid; };
  // Composite next hop 1 leaves over link 1, 2 over link 2.
  auto hops = [&](const char* first, const char* second = nullptr) {
    std::map<int64_t, StoredNextHop> out{{1, {{{static_cast<int64_t>(system(first)), {1}}}}}};
    if (second) out[2] = {{{static_cast<int64_t>(system(second)), {2}}}};
    return out;
  };
  constexpr uint32_t P0 = 0x0a000000, P1 = 0x0a010000;
  FabricForwarding converged;
  converged[system("leaf_0_0")] = {{{"0.0.0.0/0", route(0, 0, SOUTH, 1)}}, hops("spine_0_0"), {}};
  converged[system("leaf_1_0")] = {{{"0.0.0.0/0", route(0, 0, SOUTH, 1)}}, hops("spine_1_0"), {}};
  converged[system("spine_0_0")] = {
      {{"10.0.0.0/24", route(P0, 24, NORTH, 1)}, {"0.0.0.0/0", route(0, 0, SOUTH, 2)}}, hops("leaf_0_0", "top_0"), {}};
  converged[system("spine_1_0")] = {
      {{"10.1.0.0/24", route(P1, 24, NORTH, 1)}, {"0.0.0.0/0", route(0, 0, SOUTH, 2)}}, hops("leaf_1_0", "top_0"), {}};
  converged[system("top_0")] = {
      {{"10.0.0.0/24", route(P0, 24, NORTH, 1)}, {"10.1.0.0/24", route(P1, 24, NORTH, 2)}},
      hops("spine_0_0", "spine_1_0"),
      {}};

  struct Case {
    const char* name;
    std::function<void(FabricForwarding&, std::map<std::string, NodeView>&)> change;
    std::size_t looped;
    std::size_t black_holed;
    // In the failure text of the pair top_0 -> 10.0.0.0/24: how it ended,
    // and the routes on the path with their types.
    std::vector<std::string> shows;
  };
  const std::vector<Case> cases{
      {"converged", [](auto&, auto&) {}, 0, 0, {}},
      // The spine prefers the route from above: top_0 and the spine send the
      // leaf's prefix to each other.
      {"route from above wins at the spine",
       [&](FabricForwarding& f, auto&) { f[system("spine_0_0")].routes["10.0.0.0/24"] = route(P0, 24, SOUTH, 2); }, 4,
       0,
       {"loop after top_0 -> spine_0_0 -> top_0",
        "spine_0_0 (system 3): 10.0.0.0/24 SOUTHPREFIX [next hop 2 metric 2: top_0 over 2]"}},
      {"link down at the top", [](auto&, std::map<std::string, NodeView>& l) { l["top_0"].links[0].up = false; }, 0, 3,
       {"link 1 (if_spine_0_0->",
        "top_0 (system 5): 10.0.0.0/24 NORTHPREFIX [next hop 1 metric 2: spine_0_0 over 1(down)]"}},
      {"no route at the top",
       [&](FabricForwarding& f, auto&) { f[system("top_0")].routes.erase("10.0.0.0/24"); }, 0, 3,
       {"top_0 has no matching route", "top_0 (system 5): no matching route"}},
      // A longer match wins over the default.
      {"a longer match at a leaf",
       [&](FabricForwarding& f, auto&) {
         f[system("leaf_1_0")].routes["10.0.0.0/16"] = route(P0, 16, SOUTH, 7);
       },
       0, 1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto forwarding = converged;
    auto views = links;
    c.change(forwarding, views);
    const auto report = walk_forwarding(fabric, forwarding, views);
    EXPECT_EQ(report.pairs.size(), 8u);
    EXPECT_EQ(report.looped(), c.looped);
    EXPECT_EQ(report.black_holed(), c.black_holed);
    const auto text = report.describe([](const PairWalk& p) { return p.node == "top_0" && p.prefix == "10.0.0.0/24"; });
    for (const auto& shown : c.shows) EXPECT_NE(text.find(shown), std::string::npos) << shown << " not in\n" << text;
  }
}

// Runs of ports for generated fabrics: every port of a run can be bound,
// runs do not overlap, and a port taken by someone else is never in one.
TEST(FabricSupport, FreePortRunsAreBindableDisjointAndSkipTakenPorts) {
  using rift_foundation::net::SocketAddrV4;
  constexpr uint16_t COUNT = 40;
  const uint16_t first = rift_test::free_port_range(COUNT);
  // Where the next run would begin.
  const auto taken_port = static_cast<uint16_t>(first + COUNT);
  auto taken = rift_foundation::net::bind_udp_socket(SocketAddrV4::loopback(taken_port));
  ASSERT_TRUE(taken.ok());
  const uint16_t second = rift_test::free_port_range(COUNT);
  EXPECT_TRUE(second >= first + COUNT || second + COUNT <= first) << first << " and " << second;
  EXPECT_FALSE(second <= taken_port && taken_port < second + COUNT) << second << " holds the taken " << taken_port;
  for (uint16_t port = second; port < second + COUNT; ++port) {
    EXPECT_TRUE(rift_foundation::thrift_server::TcpListener::bind(SocketAddrV4::loopback(port)).ok()) << port;
    EXPECT_TRUE(rift_foundation::net::bind_udp_socket(SocketAddrV4::loopback(port)).ok()) << port;
  }
}

// Another test process may have been handed a port or a run that it has not
// bound yet: this process must not hand it out too. The child is forked after
// the helpers have started, so that it carries on from the very offsets this
// process goes on from, and asks first.
TEST(FabricSupport, PortsHandedToAnotherProcessAreNotHandedOutAgain) {
  constexpr uint16_t COUNT = 40;
  (void)rift_test::free_port_range(1);
  (void)rift_test::free_udp_port();
  (void)rift_test::free_tcp_port();
  int to_parent[2];
  int to_child[2];
  ASSERT_EQ(::pipe(to_parent), 0);
  ASSERT_EQ(::pipe(to_child), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(to_child[1]);
    const uint16_t got[3] = {rift_test::free_port_range(COUNT), rift_test::free_udp_port(),
                             rift_test::free_tcp_port()};
    (void)!::write(to_parent[1], got, sizeof got);
    char end;
    (void)!::read(to_child[0], &end, 1);  // holds its claims until the parent has asked
    ::_exit(0);
  }
  ::close(to_child[0]);
  uint16_t theirs[3];
  ASSERT_EQ(::read(to_parent[0], theirs, sizeof theirs), static_cast<ssize_t>(sizeof theirs));
  const uint16_t run = rift_test::free_port_range(COUNT);
  const uint16_t udp = rift_test::free_udp_port();
  const uint16_t tcp = rift_test::free_tcp_port();
  ::close(to_child[1]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(run >= theirs[0] + COUNT || run + COUNT <= theirs[0]) << run << " and the child's " << theirs[0];
  EXPECT_NE(udp, theirs[1]);
  EXPECT_NE(tcp, theirs[2]);
  ::close(to_parent[0]);
  ::close(to_parent[1]);
}

}  // namespace
}  // namespace rift_fabric_test

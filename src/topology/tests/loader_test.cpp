#include <sys/stat.h>

#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/stand_in.hpp"
#include "topology/topology.hpp"

namespace rift::topology {
namespace {

using testing::LogCapture;
using testing::RecordingNodes;
using testing::TempFile;
using rift_foundation::err;
using rift_foundation::models::services::LinkCreationParameters;

// The two good nodes have distinct flood ports and crossed LIE ports (20002 and 20003 swapped), so
// both start cleanly ahead of the node under test.
constexpr const char* GOOD_1 =
    "{name: n1, systemid: 1, level: leaf, interfaces: "
    "[{name: if_a, flood_server_port: 20001, tx_lie_port: 20002, rx_lie_port: 20003}]}";
constexpr const char* GOOD_2 =
    "{name: n2, systemid: 2, level: 1, interfaces: "
    "[{name: if_b, flood_server_port: 20004, tx_lie_port: 20003, rx_lie_port: 20002}]}";

// Writes the group into const and places the given node texts under a single shard with id 0, the
// shard chosen when options name none.
std::string with_nodes(const std::vector<std::string>& nodes, const std::string& group = "224.0.1.150") {
  std::string text = "const:\n  lie_mcast_address: " + group + "\nshards:\n  - id: 0\n    nodes:\n";
  for (const auto& n : nodes) text += "      - " + n + "\n";
  return text;
}

// A node whose own keys are `keys` and whose one interface has `intf`.
std::string node(const std::string& keys, const std::string& intf = "") {
  // The default interface omits its closing brace, which the return adds. A given intf replaces
  // the whole interface, so any field it leaves out is absent.
  std::string i = "{name: if_a, flood_server_port: 20001, tx_lie_port: 20002, rx_lie_port: 20003";
  if (!intf.empty()) i = "{" + intf;
  return "{" + keys + ", interfaces: [" + i + "}]}";
}

struct LoadRun {
  LogCapture log;
  RecordingNodes stand_ins;
  std::optional<Topology> topology;
  // A placeholder only; the constructor always overwrites it with the load error or the start
  // result.
  Result<void, LoadError> result = err(LoadError("not run"));

  explicit LoadRun(const std::string& text, TopologyOptions options = {}, NodeThreadResult node_result = std::nullopt,
               bool keep_inbox = true) {
    // The temporary file lives until the constructor returns, so it exists through both the load
    // and the start.
    TempFile file(text);
    auto loaded = Topology::load(log.logger(), file.path(), std::move(options));
    if (!loaded.ok()) {
      result = err(std::move(loaded).error());
      return;
    }
    topology.emplace(std::move(loaded).value());
    result = topology->start_nodes(stand_ins.spawner(std::move(node_result), keep_inbox));
  }
  // "<ok>" lets a test print the outcome without checking it first.
  std::string error() const { return result.ok() ? "<ok>" : result.error(); }
};

// ---- failures of the file as a whole ------------------------------------------

struct FileCase {
  const char* what;
  std::string text;
  std::string message;
};

TEST(TopologyLoader, FileLevelFailuresNameTheirCause) {
  // A quoted id is a string, so '0' is refused even though it reads as a number. A missing id
  // prints as None, and only the first YAML document of the file is read.
  const std::vector<FileCase> cases = {
      {"empty file", "", "no Yaml loader found or empty config file"},
      {"only a comment", "# nothing\n", "no Yaml loader found or empty config file"},
      {"no const", "shards: []\n", "no lie mcast address in config file"},
      {"group not a string", "const: {lie_mcast_address: 5}\nshards: []\n", "no lie mcast address in config file"},
      {"group as a list", "const: {lie_mcast_address: [224.0.1.150]}\n", "no lie mcast address in config file"},
      {"shards missing", "const: {lie_mcast_address: 224.0.1.150}\n", "no shards in yaml file"},
      {"shards a mapping", "const: {lie_mcast_address: 224.0.1.150}\nshards: {id: 0}\n", "no shards in yaml file"},
      {"shard id a string", "const: {lie_mcast_address: 224.0.1.150}\nshards: [{id: zero}]\n",
       "cannot parse shard id \"zero\""},
      {"shard id quoted", "const: {lie_mcast_address: 224.0.1.150}\nshards: [{id: '0'}]\n",
       "cannot parse shard id \"0\""},
      {"shard id missing", "const: {lie_mcast_address: 224.0.1.150}\nshards: [{nodes: []}]\n",
       "cannot parse shard id None"},
      {"shard id a list", "const: {lie_mcast_address: 224.0.1.150}\nshards: [{id: [1, 2]}]\n",
       "cannot parse shard id [1, 2]"},
      {"shard not there", "const: {lie_mcast_address: 224.0.1.150}\nshards: [{id: 1}, {id: 2}]\n",
       "cannot find shard number 0 in yaml file"},
      {"only the first document counts",
       "const: {lie_mcast_address: 224.0.1.150}\n---\nconst: {lie_mcast_address: 224.0.1.150}\nshards: [{id: 0}]\n",
       "no shards in yaml file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LoadRun run(c.text);
    EXPECT_EQ(run.error(), c.message);
    // Each of these errors must come before any node is spawned.
    EXPECT_TRUE(run.stand_ins.nodes.empty());
  }
}

TEST(TopologyLoader, FileThatCannotBeOpenedOrRead) {
  LogCapture log;
  // A path that does not exist fails at opening, while a directory opens but fails at reading.
  auto missing = Topology::load(log.logger(), "/tmp/rift_topology_no_such_file.yaml", {});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "cannot open config file");

  char dir[] = "/tmp/rift_topology_dir_XXXXXX";
  // mkdtemp replaces the trailing XXXXXX in place, giving a fresh directory name.
  ASSERT_NE(::mkdtemp(dir), nullptr);
  // Removed right after the load and before the assertions, so a failing assertion cannot leave
  // the directory behind.
  auto directory = Topology::load(log.logger(), dir, {});
  ::rmdir(dir);
  ASSERT_FALSE(directory.ok());
  EXPECT_EQ(directory.error(), "cannot read config file");
}

TEST(TopologyLoader, YamlSyntaxErrorIsLoggedAndEndsTheLoad) {
  LoadRun run("const: {lie_mcast_address: [unclosed\n");
  EXPECT_TRUE(run.error().starts_with("loading config file error: ")) << run.error();
  bool logged = false;
  for (const auto& line : run.log.lines()) {
    // Captured lines carry the level as a four-letter tag such as ERRO.
    logged |= line.find("ERRO loading config file error: ") != std::string::npos;
  }
  EXPECT_TRUE(logged);
}

// ---- failures at a node: two good nodes come first --------------------------------

struct NodeCase {
  const char* what;
  std::string bad_node;
  std::string message;
  bool bad_node_started;  // its thread had been started when the error came
  // Defaults to the same multicast group the good nodes are meant for.
  std::string group = "224.0.1.150";
};

TEST(TopologyLoader, NodeFailureStopsTheNodesStartedBefore) {
  // The expected texts fix the accepted ranges. A system id may run from -2^63 to 2^64-1, an
  // interface metric and bandwidth up to 2147483647, and a prefix metric up to 4294967295. The
  // missing tx or rx messages already name the interface with its flood address, so the flood port
  // is read first. A tx port of 40000 is also reported under that flood-named interface.
  const std::vector<NodeCase> cases = {
      {"name missing", node("systemid: 3, level: 0"), "no node name or not a strings", false},
      {"name an integer", node("name: 123, systemid: 3, level: 0"), "no node name or not a strings", false},
      {"name a list", node("name: [a], systemid: 3, level: 0"), "no node name or not a strings", false},
      {"not a mapping", "just_a_word", "no node name or not a strings", false},
      {"systemid missing", node("name: n3, level: 0"), "no systemid can be parsed", false},
      {"systemid a string", node("name: n3, systemid: three, level: 0"), "no systemid can be parsed", false},
      {"systemid beyond 64 bits", node("name: n3, systemid: 18446744073709551616, level: 0"),
       "node n3: systemid 18446744073709551616 out of range -9223372036854775808 to 18446744073709551615", false},
      {"level word unknown", node("name: n3, systemid: 3, level: spine"), "cannot parse level value spine", false},
      {"level quoted number", node("name: n3, systemid: 3, level: '3'"), "cannot parse level value 3", false},
      {"level a list", node("name: n3, systemid: 3, level: [1]"), "cannot parse level value [1]", false},
      {"level missing", node("name: n3, systemid: 3"), "cannot parse level value None", false},
      {"level a boolean", node("name: n3, systemid: 3, level: true"), "cannot parse level value true", false},
      {"level above 24", node("name: n3, systemid: 3, level: 25"), "cannot parse level value 25", false},
      {"level above 16 bits", node("name: n3, systemid: 3, level: 65536"), "cannot parse level value 65536", false},
      {"level negative", node("name: n3, systemid: 3, level: -1"), "cannot parse level value -1", false},
      {"state port above 16 bits", node("name: n3, systemid: 3, level: 0, state_thrift_services_port: 70000"),
       "node n3: state_thrift_services_port 70000 out of range 0 to 65535", false},
      {"config port negative", node("name: n3, systemid: 3, level: 0, config_thrift_services_port: -1"),
       "node n3: config_thrift_services_port -1 out of range 0 to 65535", false},
      {"prefix address missing", node("name: n3, systemid: 3, level: 0, v4prefixes: [{mask: 24}]"),
       "no IP address on prefix", true},
      {"prefix address an integer", node("name: n3, systemid: 3, level: 0, v4prefixes: [{address: 10, mask: 8}]"),
       "no IP address on prefix", true},
      {"prefix address unparsable",
       node("name: n3, systemid: 3, level: 0, v4prefixes: [{address: 10.0.0.256, mask: 24}]"),
       "cannot parse IP address on prefix: invalid IPv4 address syntax", true},
      {"prefix address short", node("name: n3, systemid: 3, level: 0, v4prefixes: [{address: 10.0.0, mask: 24}]"),
       "cannot parse IP address on prefix: invalid IPv4 address syntax", true},
      {"prefix mask missing", node("name: n3, systemid: 3, level: 0, v4prefixes: [{address: 10.0.0.0}]"),
       "missing prefix len", true},
      {"prefix mask above 32",
       node("name: n3, systemid: 3, level: 0, v4prefixes: [{address: 10.0.0.0, mask: 33}]"),
       "node n3: mask 33 out of range 0 to 32", true},
      {"prefix mask above 8 bits",
       node("name: n3, systemid: 3, level: 0, v4prefixes: [{address: 10.0.0.0, mask: 256}]"),
       "node n3: mask 256 out of range 0 to 32", true},
      {"prefix metric above 32 bits",
       node("name: n3, systemid: 3, level: 0, v4prefixes: [{address: 10.0.0.0, mask: 8, metric: 4294967296}]"),
       "node n3: metric 4294967296 out of range 0 to 4294967295", true},
      {"interfaces missing", "{name: n3, systemid: 3, level: 0}", "no interfaces parsed in instance n3", true},
      {"interfaces a mapping", "{name: n3, systemid: 3, level: 0, interfaces: {name: if_a}}",
       "no interfaces parsed in instance n3", true},
      {"interface name missing", node("name: n3, systemid: 3, level: 0", "flood_server_port: 20001"),
       "no interface name", true},
      {"flood port missing", node("name: n3, systemid: 3, level: 0", "name: if_a, tx_lie_port: 2, rx_lie_port: 3"),
       "missing flood server port if_a", true},
      {"flood port a string",
       node("name: n3, systemid: 3, level: 0", "name: if_a, flood_server_port: x, tx_lie_port: 2, rx_lie_port: 3"),
       "missing flood server port if_a", true},
      {"tx port missing", node("name: n3, systemid: 3, level: 0", "name: if_a, flood_server_port: 20001, rx_lie_port: 3"),
       "tx lie port missing or not integer if_a->127.0.0.1:20001", true},
      {"rx port missing", node("name: n3, systemid: 3, level: 0", "name: if_a, flood_server_port: 20001, tx_lie_port: 2"),
       "rx lie port missing or not integer if_a->127.0.0.1:20001", true},
      {"flood port 70000",
       node("name: n3, systemid: 3, level: 0",
            "name: if_a, flood_server_port: 70000, tx_lie_port: 20002, rx_lie_port: 20003"),
       "cannot parse 127.0.0.1:70000: invalid socket address syntax", true},
      {"flood port negative",
       node("name: n3, systemid: 3, level: 0",
            "name: if_a, flood_server_port: -5, tx_lie_port: 20002, rx_lie_port: 20003"),
       "cannot parse 127.0.0.1:-5: invalid socket address syntax", true},
      {"tx port 70000",
       node("name: n3, systemid: 3, level: 0",
            "name: if_a, flood_server_port: 20001, tx_lie_port: 70000, rx_lie_port: 20003"),
       "cannot parse 224.0.1.150:70000: invalid socket address syntax", true},
      {"rx port 65536",
       node("name: n3, systemid: 3, level: 0",
            "name: if_a, flood_server_port: 20001, tx_lie_port: 20002, rx_lie_port: 65536"),
       "cannot parse 224.0.1.150:65536: invalid socket address syntax", true},
      {"flood port 1000",
       node("name: n3, systemid: 3, level: 0",
            "name: if_a, flood_server_port: 1000, tx_lie_port: 20002, rx_lie_port: 20003"),
       "cannot create peer if_a->127.0.0.1:1000 : INVALIDPORT", true},
      {"port above 32767",
       node("name: n3, systemid: 3, level: 0",
            "name: if_a, flood_server_port: 20001, tx_lie_port: 40000, rx_lie_port: 20003"),
       "cannot create peer if_a->127.0.0.1:20001 : INVALIDPORT", true},
      {"metric 0",
       node("name: n3, systemid: 3, level: 0",
            "name: if_a, flood_server_port: 20001, tx_lie_port: 20002, rx_lie_port: 20003, metric: 0"),
       "cannot create peer if_a->127.0.0.1:20001 : INVALIDDISTANCE", true},
      {"metric beyond 32 bits",
       node("name: n3, systemid: 3, level: 0",
            "name: if_a, flood_server_port: 20001, tx_lie_port: 20002, rx_lie_port: 20003, metric: 4294967296"),
       "node n3: metric 4294967296 out of range 0 to 2147483647", true},
      {"bandwidth negative",
       node("name: n3, systemid: 3, level: 0",
            "name: if_a, flood_server_port: 20001, tx_lie_port: 20002, rx_lie_port: 20003, bandwidth: -1"),
       "node n3: bandwidth -1 out of range 0 to 2147483647", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The bad node always comes third, so two good nodes have started before its error.
    LoadRun run(with_nodes({GOOD_1, GOOD_2, c.bad_node}, c.group));
    EXPECT_EQ(run.error(), c.message);
    // Errors in the name, systemid, level or ports come before the bad node's thread is spawned;
    // errors in prefixes and interfaces come after it.
    ASSERT_EQ(run.stand_ins.nodes.size(), c.bad_node_started ? 3u : 2u);
    for (std::size_t i = 0; i < run.stand_ins.nodes.size(); ++i) {
      auto sent = run.stand_ins.sent(i);
      ASSERT_FALSE(sent.empty());
      EXPECT_EQ(sent.back(), "StopNode") << "node " << i;
    }
    // A failed start leaves no nodes in the topology.
    EXPECT_TRUE(run.topology->nodes().empty());
  }
}

TEST(TopologyLoader, MissingInterfacesIsLoggedAsCritical) {
  LoadRun run(with_nodes({"{name: n3, systemid: 3, level: 0}"}));
  EXPECT_EQ(run.error(), "no interfaces parsed in instance n3");
  // A missing interfaces list is logged at the CRIT level, not only returned.
  EXPECT_TRUE(run.log.contains("CRIT no interfaces parsed in instance n3"));
}

TEST(TopologyLoader, MulticastGroupIsCheckedOnlyAtTheFirstInterface) {
  // With no interfaces the group is never checked, so a unicast address loads.
  LoadRun without_interfaces(with_nodes({"{name: n1, systemid: 1, level: 0, interfaces: []}"}, "10.0.0.1"));
  EXPECT_TRUE(without_interfaces.result.ok()) << without_interfaces.error();
  EXPECT_EQ(without_interfaces.topology->nodes().size(), 1u);

  LoadRun not_multicast(with_nodes({GOOD_1}, "10.0.0.1"));
  // A parsable but non-multicast group is refused when the first peer is created.
  EXPECT_EQ(not_multicast.error(), "cannot create peer if_a->127.0.0.1:20001 : INVALIDMULTICASTADDRESS");

  LoadRun unparsable(with_nodes({GOOD_1}, "bogus"));
  // An unparsable group fails when joined with the first interface's tx LIE port, 20002.
  EXPECT_EQ(unparsable.error(), "cannot parse bogus:20002: invalid socket address syntax");
}

TEST(TopologyLoader, NodeThatCannotBeSentToFailsItsStart) {
  // With keep_inbox false the first send to n1 fails, so the start fails before any peering.
  LoadRun run(with_nodes({GOOD_1}), {}, std::nullopt, /*keep_inbox=*/false);
  EXPECT_EQ(run.error(), "cannot start node n1 : Disconnected");
  // names_dropped records the node whose inbox was dropped.
  EXPECT_EQ(run.stand_ins.names_dropped, std::vector<std::string>{"n1"});
  // The node has ended: its refusal of the stop follows from that end.
  EXPECT_TRUE(run.log.contains("INFO stopping node n1: Disconnected"));
}

TEST(TopologyLoader, PeeringThatCannotBeSentEndsTheLoad) {
  // The node goes away after its start: its inbox is dropped while the
  // loader logs the interface it is about to send.
  RecordingNodes stand_ins;
  // The log's time source runs as lines are stamped, and clearing the recorded nodes there drops
  // the node's inbox mid-start.
  LogCapture log([&stand_ins] {
    if (!stand_ins.nodes.empty()) stand_ins.nodes.clear();
    return std::chrono::system_clock::now();
  });
  TempFile file(with_nodes({GOOD_1}));
  auto topology = Topology::load(log.logger(), file.path(), {});
  ASSERT_TRUE(topology.ok());
  auto result = topology->start_nodes(stand_ins.spawner());
  ASSERT_FALSE(result.ok());
  // The send of the first peering fails after the StartNode went through, and that failure is
  // returned.
  EXPECT_EQ(result.error(), "cannot send peer configuration if_a->127.0.0.1:20001 to node : Disconnected");
}

TEST(TopologyLoader, NodeThreadTextsAreLoggedAndReturnedWhenAFailedLoadJoinsThem) {
  LoadRun run(with_nodes({GOOD_1, "{name: n2, systemid: 2, level: 0}"}), {}, "node n1 creation failed with boom");
  // Both stand-ins end with the same text.
  EXPECT_EQ(run.error(),
            "no interfaces parsed in instance n2\n"
            "node n1 creation failed with boom\n"
            "node n1 creation failed with boom");
  // A thread's text is also logged at the ERRO level as it is joined.
  EXPECT_TRUE(run.log.contains("ERRO Node n1 exited with node n1 creation failed with boom "));
}

// ---- what a node is sent ----------------------------------------------------------

TEST(TopologyLoader, NodeIsSentStartPrefixesThenEachPeeringInOrder) {
  // One leaf node with a state port, two prefixes (one without a metric) and two interfaces (the
  // second with metric and bandwidth).
  LoadRun run(with_nodes({"{name: n1, systemid: 1001, level: leaf, state_thrift_services_port: 5001, "
                      "v4prefixes: [{address: 10.1.0.0, mask: 16}, {address: 192.168.1.0, mask: 24, metric: 7}], "
                      "interfaces: [{name: if_a, flood_server_port: 20001, tx_lie_port: 20002, rx_lie_port: 20003},"
                      " {name: if_b, flood_server_port: 20004, tx_lie_port: 20005, rx_lie_port: 20006,"
                      " metric: 9, bandwidth: 400}]}"}));
  ASSERT_TRUE(run.result.ok()) << run.error();
  ASSERT_EQ(run.stand_ins.nodes.size(), 1u);
  // The order is StartNode, then Prefixes, then CreatePeering and StartPeering for each interface
  // in file order. Links are numbered L1, L2 in that order, and a prefix without a metric gets
  // metric 1.
  EXPECT_EQ(run.stand_ins.sent(0), (std::vector<std::string>{
                                       "StartNode n1 level None systemid 1001 flood_reduction true leaf LEAF_ONLY",
                                       "Prefixes [10.1.0.0/16 metric 1, 192.168.1.0/24 metric 7] install true",
                                       "CreatePeering if_a->127.0.0.1:20001 link L1",
                                       "StartPeering L1",
                                       "CreatePeering if_b->127.0.0.1:20004 link L2",
                                       "StartPeering L2",
                                   }));

  auto& nodes = run.topology->nodes();
  ASSERT_EQ(nodes.size(), 1u);
  const TopologyNode& n = nodes.begin()->second;
  EXPECT_EQ(n.name, "n1");
  EXPECT_EQ(n.systemid, 1001u);
  // Each node's id field must equal the key it is stored under.
  EXPECT_EQ(n.id, nodes.begin()->first);
  ASSERT_EQ(n.interfaces.size(), 2u);
  std::vector<LinkCreationParameters> params;
  for (const auto& [id, intf] : n.interfaces) {
    // Likewise each interface's id must equal its key.
    EXPECT_EQ(id, intf.id());
    params.push_back(intf.with([](const Interface& i) { return i.parameters(); }));
  }
  EXPECT_EQ(params[0].interface_name, "if_a->127.0.0.1:20001");
  EXPECT_EQ(params[0].lie_multicast_group, 3758096790);
  EXPECT_EQ(params[0].tie_rx_port, 20001);
  EXPECT_EQ(params[0].lie_tx_port, 20002);
  EXPECT_EQ(params[0].lie_rx_port, 20003);
  // An interface without metric or bandwidth gets distance 1 and bandwidth 100.
  EXPECT_EQ(params[0].distance, 1);
  EXPECT_EQ(params[0].bandwidth, 100);
  // Passes when either link id is absent or the two differ; two interfaces must never share one.
  EXPECT_FALSE(params[0].local_link_id.has_value() && params[0].local_link_id == params[1].local_link_id);
  EXPECT_EQ(params[1].interface_name, "if_b->127.0.0.1:20004");
  EXPECT_EQ(params[1].distance, 9);
  EXPECT_EQ(params[1].bandwidth, 400);

  // The ports are printed config first, then state, so None/Some(5001) means no config port and
  // state port 5001.
  const std::regex started(
      "INFO node n1 configured & started on [0-9]+\\.([1-9][0-9]{0,2}|0) with thrift config/state server on "
      "ports None/Some\\(5001\\)");
  bool found = false;
  for (const auto& line : run.log.lines()) found |= std::regex_search(line, started);
  EXPECT_TRUE(found);
  // The level word is logged before it is parsed.
  EXPECT_TRUE(run.log.contains("DEBG parsing \"leaf\" as level"));
  EXPECT_TRUE(run.log.contains("DEBG starting peering if_b->127.0.0.1:20004 with bw 400"));
  EXPECT_TRUE(run.log.contains("DEBG peering if_a->127.0.0.1:20001 started"));
}

struct LevelCase {
  std::string level;
  std::string start;  // the StartNode's level and capabilities as described
};

TEST(TopologyLoader, LevelTable) {
  // A number gives that level. "undefined", "leaf" and "leaf_2_leaf" give no level, and
  // "superspine" gives 24. Only the leaf words set a leaf capability. Unlike '3', a quoted 'leaf'
  // is accepted, since level words are strings anyway.
  const std::vector<LevelCase> cases = {
      {"0", "level 0 systemid 7 flood_reduction true leaf None"},
      {"24", "level 24 systemid 7 flood_reduction true leaf None"},
      {"undefined", "level None systemid 7 flood_reduction true leaf None"},
      {"leaf", "level None systemid 7 flood_reduction true leaf LEAF_ONLY"},
      {"leaf_2_leaf", "level None systemid 7 flood_reduction true leaf LEAF_2_LEAF"},
      {"superspine", "level 24 systemid 7 flood_reduction true leaf None"},
      {"'leaf'", "level None systemid 7 flood_reduction true leaf LEAF_ONLY"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    // With no prefixes key and an empty interface list, StartNode is the only message a node gets.
    LoadRun run(with_nodes({"{name: n, systemid: 7, level: " + c.level + ", interfaces: []}"}));
    ASSERT_TRUE(run.result.ok()) << run.error();
    EXPECT_EQ(run.stand_ins.sent(0), std::vector<std::string>{"StartNode n " + c.start});
  }
}

TEST(TopologyLoader, LeafIndicationAndFlagsReachTheNodeThread) {
  TopologyOptions options;
  options.flat_flooding = true;
  options.no_flood_reduction = true;
  options.end_of_run_dump = true;
  // Turning off install_interface_routes shows up twice: as suppress_interface_routes in the
  // thread parameters and as "install false" on the Prefixes message.
  options.install_interface_routes = false;
  options.redis_url = RedisUrl::parse("redis://127.0.0.1:6390").value();
  LoadRun run(with_nodes({"{name: n9, systemid: 9, level: leaf_2_leaf, state_thrift_services_port: 5001, "
                      "config_thrift_services_port: 5002, v4prefixes: [], interfaces: []}"}),
          options);
  ASSERT_TRUE(run.result.ok()) << run.error();
  const NodeThreadParams& p = run.stand_ins.nodes.at(0).params;
  EXPECT_EQ(p.name, "n9");
  EXPECT_EQ(p.state_port, 5001);
  EXPECT_EQ(p.config_port, 5002);
  EXPECT_TRUE(p.flat_flooding);
  EXPECT_TRUE(p.end_of_run_dump);
  EXPECT_TRUE(p.suppress_interface_routes);
  // no_flood_reduction turns into flood_reduction false, also printed in StartNode.
  EXPECT_FALSE(p.flood_reduction);
  // leaf_2_leaf turns into the combined leaf-only and leaf-2-leaf indication.
  EXPECT_EQ(p.leaf_indication, LeafIndications::LEAF_ONLY_AND_LEAF_2_LEAF_PROCEDURES);
  ASSERT_TRUE(p.redis_url.has_value());
  EXPECT_EQ(p.redis_url->port(), 6390);
  EXPECT_EQ(run.stand_ins.sent(0),
            (std::vector<std::string>{"StartNode n9 level None systemid 9 flood_reduction false leaf LEAF_2_LEAF",
                                      "Prefixes [] install false"}));
  // Config port 5002 comes before state port 5001 in this line.
  EXPECT_TRUE(run.log.contains("with thrift config/state server on ports Some(5002)/Some(5001)"));
}

// ---- the file's edge cases ---------------------------------------------------------

TEST(TopologyLoader, ShardWithoutNodesStartsNone) {
  // A missing nodes key, a scalar and a null all start no nodes and are not errors.
  for (const std::string nodes : {"", "    nodes: 5\n", "    nodes: ~\n"}) {
    SCOPED_TRACE(nodes);
    LoadRun run("const: {lie_mcast_address: 224.0.1.150}\nshards:\n  - id: 0\n" + nodes);
    ASSERT_TRUE(run.result.ok()) << run.error();
    EXPECT_TRUE(run.stand_ins.nodes.empty());
    EXPECT_TRUE(run.topology->nodes().empty());
  }
}

TEST(TopologyLoader, LaterShardWithTheSameIdWinsAndTheShardIsChosenByNumber) {
  const std::string text =
      "const: {lie_mcast_address: 224.0.1.150}\n"
      "shards:\n"
      "  - {id: 1, nodes: [{name: first, systemid: 1, level: 0, interfaces: []}]}\n"
      "  - {id: 0, nodes: [{name: zero, systemid: 5, level: 0, interfaces: []}]}\n"
      "  - {id: 1, nodes: [{name: second, systemid: 2, level: 0, interfaces: []}]}\n";
  TopologyOptions one;
  // The shard is chosen by its id number, not by its position in the list.
  one.shard = 1;
  LoadRun run(text, one);
  ASSERT_TRUE(run.result.ok()) << run.error();
  ASSERT_EQ(run.stand_ins.nodes.size(), 1u);
  // Of the two shards with id 1, the later one is used, so only "second" starts.
  EXPECT_EQ(run.stand_ins.nodes[0].params.name, "second");
}

TEST(TopologyLoader, PrefixesAndInterfacesMissingOrEmpty) {
  struct Case {
    std::string keys;
    std::vector<std::string> sent;
  };
  const std::string start = "StartNode n level 0 systemid 1 flood_reduction true leaf None";
  // Prefixes is sent only when v4prefixes is a list, even an empty one; a mapping there is ignored
  // without an error.
  const std::vector<Case> cases = {
      {"interfaces: []", {start}},
      {"v4prefixes: [], interfaces: []", {start, "Prefixes [] install true"}},
      {"v4prefixes: {address: 10.0.0.0}, interfaces: []", {start}},
      {"v4prefixes: [{address: 10.0.0.0, mask: 8}], interfaces: []", {start, "Prefixes [10.0.0.0/8 metric 1] install true"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keys);
    LoadRun run(with_nodes({"{name: n, systemid: 1, level: 0, " + c.keys + "}"}));
    ASSERT_TRUE(run.result.ok()) << run.error();
    EXPECT_EQ(run.stand_ins.sent(0), c.sent);
  }
}

TEST(TopologyLoader, ValuesOfTheWrongTypeCountAsAbsent) {
  // Quoted numbers are strings: the ports are absent, not 5001.
  LoadRun run(with_nodes({"{name: n, systemid: 1, level: 0, state_thrift_services_port: '5001', "
                      "config_thrift_services_port: [5002], interfaces: []}"}));
  ASSERT_TRUE(run.result.ok()) << run.error();
  // A list in place of the config port counts as absent too.
  EXPECT_EQ(run.stand_ins.nodes[0].params.state_port, std::nullopt);
  EXPECT_EQ(run.stand_ins.nodes[0].params.config_port, std::nullopt);
}

TEST(TopologyLoader, SystemIdsTakeTheFull64Bits) {
  LoadRun run(with_nodes({"{name: a, systemid: 18446744073709551615, level: 0, interfaces: []}",
                      "{name: b, systemid: -1, level: 0, interfaces: []}",
                      "{name: c, systemid: 0x10, level: 0, interfaces: []}"}));
  ASSERT_TRUE(run.result.ok()) << run.error();
  std::vector<uint64_t> ids;
  for (const auto& [id, n] : run.topology->nodes()) ids.push_back(n.systemid);
  // -1 is taken as its 64-bit two's complement, equal to 2^64-1, and 0x10 is read as hex 16.
  EXPECT_EQ(ids, (std::vector<uint64_t>{18446744073709551615u, 18446744073709551615u, 16u}));
}

TEST(TopologyLoader, NodesAreKeptInFileOrder) {
  LoadRun run(with_nodes({"{name: z, systemid: 3, level: 0, interfaces: []}",
                      "{name: a, systemid: 1, level: 0, interfaces: []}",
                      "{name: m, systemid: 2, level: 0, interfaces: []}"}));
  ASSERT_TRUE(run.result.ok()) << run.error();
  std::string order;
  for (const auto& [id, n] : run.topology->nodes()) order += n.name;
  // Iteration follows the file order, not the order of names or system ids.
  EXPECT_EQ(order, "zam");
}

}  // namespace
}  // namespace rift::topology

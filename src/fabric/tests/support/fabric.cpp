/*
 * Reads shard 0 of a topology YAML file into a Fabric, then fills in what each node can only learn
 * from the others: whether it is top of fabric, and which node sits at the far end of each
 * interface. The find, link_count and prefixes methods all walk the loaded nodes vector, so
 * pointers they return last only as long as that vector is unchanged. GeneratedFabric runs the
 * Python fat-tree generator into a mkstemp file and loads it. Its two-argument form generates
 * twice: once at the lowest port to measure the span of ports, then on a free run of that length.
 */
#include "support/fabric.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

#include <yaml-cpp/yaml.h>

#include "support/free_port.hpp"

namespace rift_fabric_test {

namespace {

// The generator's lowest port: where the file that only counts ports starts.
constexpr uint16_t LOWEST_GENERATED_PORT = 1025;

// Returns node[key] as T; a missing key throws naming `where`, for example "spine_0_0 has no
// level", while a present key of the wrong type fails inside yaml-cpp's conversion.
template <class T>
T required(const YAML::Node& node, const char* key, const std::string& where) {
  const auto value = node[key];
  if (!value) throw std::runtime_error(where + " has no " + key);
  return value.as<T>();
}

}  // namespace

Fabric Fabric::load(const std::string& path) {
  const auto root = YAML::LoadFile(path);
  const auto shards = root["shards"];
  std::optional<std::size_t> zero;
  // The shard is chosen by its id, not its position; if several shards carry id 0, the last one
  // wins.
  for (std::size_t i = 0; i < shards.size(); ++i) {
    if (shards[i]["id"].as<uint64_t>() == 0) zero = i;
  }
  if (!zero) throw std::runtime_error(path + " has no shard 0");
  const YAML::Node shard = shards[*zero];
  Fabric fabric;
  // Only levels that parse wholly as base-10 integers count: "2" does, while "2a" leaves end at
  // 'a' and "superspine" is skipped. The empty level is excluded explicitly because strtol leaves
  // end on its terminator.
  std::optional<long> highest_numeric_level;
  for (const auto& n : shard["nodes"]) {
    FabricNode node;
    node.name = required<std::string>(n, "name", "a node");
    node.systemid = required<uint64_t>(n, "systemid", node.name);
    node.level = required<std::string>(n, "level", node.name);
    char* end = nullptr;
    const long numeric = std::strtol(node.level.c_str(), &end, 10);
    if (!node.level.empty() && *end == '\0') {
      highest_numeric_level = std::max(highest_numeric_level.value_or(numeric), numeric);
    }
    // Nodes without this key keep nullopt and are skipped when state services are read.
    if (n["state_thrift_services_port"]) node.state_port = n["state_thrift_services_port"].as<uint16_t>();
    for (const auto& p : n["v4prefixes"]) {
      node.prefixes.push_back(required<std::string>(p, "address", node.name) + "/" +
                              std::to_string(required<int>(p, "mask", node.name)));
    }
    for (const auto& i : n["interfaces"]) {
      FabricInterface intf;
      intf.name = required<std::string>(i, "name", node.name);
      intf.flood_port = required<uint16_t>(i, "flood_server_port", intf.name);
      intf.tx_lie_port = required<uint16_t>(i, "tx_lie_port", intf.name);
      intf.rx_lie_port = required<uint16_t>(i, "rx_lie_port", intf.name);
      intf.label = intf.name + "->127.0.0.1:" + std::to_string(intf.flood_port);
      node.interfaces.push_back(std::move(intf));
    }
    fabric.nodes.push_back(std::move(node));
  }
  // Runs as a second pass because a peer may come later in file order than the node it answers.
  for (auto& node : fabric.nodes) {
    // With levels 0, 1 and 2 only the "2" nodes are top of fabric; with no numeric levels only
    // "superspine" nodes are.
    node.top_of_fabric = node.level == "superspine" ||
                         (highest_numeric_level && node.level == std::to_string(*highest_numeric_level));
    for (auto& intf : node.interfaces) {
      for (const auto& other : fabric.nodes) {
        for (const auto& far : other.interfaces) {
          // The far end must receive on this end's transmit port and transmit on its receive port.
          // If several ends match, the last in file order wins; if none does, peer_node stays
          // empty and peer_systemid stays 0.
          if (&other != &node && far.rx_lie_port == intf.tx_lie_port && far.tx_lie_port == intf.rx_lie_port) {
            intf.peer_node = other.name;
            intf.peer_systemid = other.systemid;
          }
        }
      }
    }
  }
  return fabric;
}

const FabricNode* Fabric::find(const std::string& name) const {
  for (const auto& n : nodes) {
    // Returns the first match.
    if (n.name == name) return &n;
  }
  return nullptr;
}

const FabricNode* Fabric::find(uint64_t systemid) const {
  for (const auto& n : nodes) {
    if (n.systemid == systemid) return &n;
  }
  return nullptr;
}

// Counts interface ends and halves them, so an odd total is rounded down: 7 ends give 3.
std::size_t Fabric::link_count() const {
  std::size_t ends = 0;
  for (const auto& n : nodes) ends += n.interfaces.size();
  return ends / 2;
}

std::vector<std::pair<std::string, const FabricNode*>> Fabric::prefixes() const {
  std::vector<std::pair<std::string, const FabricNode*>> out;
  for (const auto& n : nodes) {
    for (const auto& p : n.prefixes) out.emplace_back(p, &n);
  }
  return out;
}

GeneratedFabric::GeneratedFabric(int k, bool numeric_levels, int base_port) { generate(k, numeric_levels, base_port); }

GeneratedFabric::GeneratedFabric(int k, bool numeric_levels) {
  // The generator owns the count of ports a fabric takes: a first file tells
  // it, the second takes a free run of that length.
  generate(k, numeric_levels, LOWEST_GENERATED_PORT);
  // Starting at the lowest port keeps the span at least 1; ports reaching up to 1124 ask for a run
  // of 100.
  uint16_t highest = LOWEST_GENERATED_PORT;
  for (const auto& node : fabric_.nodes) {
    if (node.state_port) highest = std::max(highest, *node.state_port);
    for (const auto& intf : node.interfaces) {
      highest = std::max({highest, intf.flood_port, intf.tx_lie_port, intf.rx_lie_port});
    }
  }
  ::unlink(path_.c_str());
  generate(k, numeric_levels, rift_test::free_port_range(static_cast<uint16_t>(highest - LOWEST_GENERATED_PORT + 1)));
}

void GeneratedFabric::generate(int k, bool numeric_levels, int base_port) {
  char pattern[] = "/tmp/rift_fabric_XXXXXX";
  // mkstemp fills in the X's in place; the descriptor is closed at once because the generator
  // writes the file itself through -o.
  const int fd = ::mkstemp(pattern);
  if (fd < 0) throw std::runtime_error("cannot create a temporary file");
  ::close(fd);
  path_ = pattern;
  const std::string command = std::string(RIFT_PYTHON) + " " + RIFT_FAT_TREE_SCRIPT + " " + std::to_string(k) +
                              " --base-port " + std::to_string(base_port) +
                              (numeric_levels ? " --levels numbers" : "") + " -o " + path_;
  const int status = std::system(command.c_str());
  // std::system returns a wait status: death by a signal fails WIFEXITED, and any non-zero exit
  // code counts as failure too.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    ::unlink(path_.c_str());
    throw std::runtime_error("the generator failed: " + command);
  }
  fabric_ = Fabric::load(path_);
}

// Removes whichever file the last generate wrote.
GeneratedFabric::~GeneratedFabric() { ::unlink(path_.c_str()); }

}  // namespace rift_fabric_test

// A fabric as its topology file describes it, read back by the tests to
// know what the running program must show: every node with its system
// identifier, state port and prefixes, every interface with the label the
// program gives it and the node at its other end.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace rift_fabric_test {

struct FabricInterface {
  std::string name;
  // The interface's name in the running program: "<name>->127.0.0.1:<flood port>".
  std::string label;
  uint16_t flood_port = 0;
  uint16_t tx_lie_port = 0;
  uint16_t rx_lie_port = 0;
  // The node whose interface sends to this one's receive port and receives
  // on its transmit port; empty when the file has none.
  std::string peer_node;
  uint64_t peer_systemid = 0;
};

struct FabricNode {
  std::string name;
  uint64_t systemid = 0;
  // As written: a ZTP word or a number.
  std::string level;
  bool top_of_fabric = false;
  std::optional<uint16_t> state_port;
  // "10.0.0.0/24"
  std::vector<std::string> prefixes;
  std::vector<FabricInterface> interfaces;
};

struct Fabric {
  std::vector<FabricNode> nodes;  // file order

  // Shard 0 of the file; throws std::runtime_error naming what is missing.
  static Fabric load(const std::string& path);

  const FabricNode* find(const std::string& name) const;
  const FabricNode* find(uint64_t systemid) const;
  std::size_t link_count() const;  // both ends of a link count once
  // Every node's prefixes with the node that advertises them.
  std::vector<std::pair<std::string, const FabricNode*>> prefixes() const;
};

// A topology file written by scripts/fat_tree.py into a temporary file that
// goes with the object. Throws when the generator fails.
class GeneratedFabric {
 public:
  // On a run of ports free when asked, so that tests running side by side,
  // from this clone or another, never share one.
  GeneratedFabric(int k, bool numeric_levels);
  // On the ports from `base_port` on.
  GeneratedFabric(int k, bool numeric_levels, int base_port);
  ~GeneratedFabric();
  GeneratedFabric(const GeneratedFabric&) = delete;
  GeneratedFabric& operator=(const GeneratedFabric&) = delete;

  const std::string& path() const { return path_; }
  const Fabric& fabric() const { return fabric_; }

 private:
  void generate(int k, bool numeric_levels, int base_port);

  std::string path_;
  Fabric fabric_;
};

}  // namespace rift_fabric_test

// A node's picture of its own level (its adjacencies per direction and the
// other nodes of its level with theirs) and the bandwidth that lies behind
// each of its North neighbours.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "rift_foundation/dag_closure/tie_index.hpp"
#include "rift_foundation/flat_containers.hpp"
#include "rift_foundation/runtime/log.hpp"

namespace rift_foundation::dag_closure {

// Unset plus unset is unset, unset plus b is b, otherwise the sum saturated
// to the signed 32-bit range.
std::optional<int32_t> add_bandwidth(std::optional<int32_t> a, std::optional<int32_t> b);

// The adjacencies of one node in one direction.
struct SystemIDSetWithBandwidth {
  std::unordered_set<uint64_t> systems_;
  std::optional<int32_t> bandwidth;

  const std::unordered_set<uint64_t>& systems() const { return systems_; }
  // SystemIDSetWithBandwidth { systems: {1, 2}, bandwidth: Some(200) }
  std::string to_string() const;
  friend bool operator==(const SystemIDSetWithBandwidth&, const SystemIDSetWithBandwidth&) = default;
};

// Adjacencies by compass direction; the MIN_ entry stays empty.
struct SystemIDSetWithBandwidthPerDirection {
  std::array<SystemIDSetWithBandwidth, 4> entries{};

  // MAX_ is fatal.
  SystemIDSetWithBandwidth& index(CompassDirection dir);
  const SystemIDSetWithBandwidth& index(CompassDirection dir) const;
  // Adds the other's South, EastWest and North systems and bandwidths.
  void merge_from(SystemIDSetWithBandwidthPerDirection other);
  // SystemIDSetWithBandwidthPerDirection([..., ..., ..., ...])
  std::string to_string() const;
  friend bool operator==(const SystemIDSetWithBandwidthPerDirection&,
                         const SystemIDSetWithBandwidthPerDirection&) = default;
};

// What is known of another node of the origin's level.
struct NodeAtSameLevelResult {
  SystemIDSetWithBandwidthPerDirection adjacencies;
  bool overloaded = false;
  bool flood_reduction = false;

  static NodeAtSameLevelResult merge(NodeAtSameLevelResult a, NodeAtSameLevelResult b);
  // NodeAtSameLevelResult { adjacencies: ..., overloaded: false, flood_reduction: true }
  std::string to_string() const;
  friend bool operator==(const NodeAtSameLevelResult&, const NodeAtSameLevelResult&) = default;
};

struct NodeCollectionAtSameLevel {
  SystemIDSetWithBandwidthPerDirection origin_adjacencies;
  std::unordered_map<uint64_t, NodeAtSameLevelResult> others;

  // The non-overloaded others with a North neighbour the origin lacks, in
  // ascending signed order.
  FlatSet<int64_t> same_level_unknown_north_partitions() const;
  // NodeCollectionAtSameLevel { origin_adjacencies: ..., others: {...} }
  std::string to_string() const;
};

// None when the index holds no South node TIE of the origin, or none of them
// could be read as a node element (the origin's level is then unknown).
std::optional<NodeCollectionAtSameLevel> nodes_at_same_level(const TIEIndex& index, const runtime::Logger& logger,
                                                             uint64_t origin, bool connected_only);

// Per North neighbour of the own node, the bandwidth of the own link to it
// plus that of the neighbour's own North links.
using BandwidthModifiers = std::unordered_map<uint64_t, std::optional<int32_t>>;

// None when the index holds no South node TIE of the own node.
std::optional<BandwidthModifiers> bandwidth_modifiers(const TIEIndex& index, uint64_t own,
                                                      const runtime::Logger& logger);

}  // namespace rift_foundation::dag_closure

// TIE elements the Redis benchmarks write.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "rift_foundation/models/encoding.hpp"

namespace rift_bench {

// A level-1 leaf's node element with the given number of neighbours, each on one link.
inline rift_foundation::models::encoding::NodeTIEElement node_element(int32_t neighbours) {
  namespace enc = rift_foundation::models::encoding;
  enc::NodeTIEElement node;
  node.level = 1;
  for (int32_t i = 0; i < neighbours; ++i)
    node.neighbors.insert_or_assign(1000 + i, enc::NodeNeighborsTIEElement{
                                                  2, 1, rift_foundation::FlatSet<enc::LinkIDPair>{{i + 1, i + 101}},
                                                  std::nullopt});
  node.capabilities = enc::NodeCapabilities::default_capabilities();
  node.name = "leaf-101";
  return node;
}

}  // namespace rift_bench

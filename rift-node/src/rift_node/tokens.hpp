// The poll tokens of a node: one fresh value of the process-wide identifier
// counter per slot, so no two nodes, peers, listeners or configuration tasks
// of the process share a token.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "rift_foundation/enum_array.hpp"
#include "rift_foundation/runtime/poll.hpp"

namespace rift_node {

enum class NodeSubSystemsTokensIndex : uint8_t {
  TIC = 0,  // drawn but never registered
  MAIN = 1,
  LSDB = 2,
  SPF = 3,
  SPO = 4,
  RIB = 5,
  ZTP = 6,
  FRE = 7,
  LSDBPERSISTENCY = 8,
  RIBPERSISTENCY = 9,
  TIMERS = 10,
  // Carried by node-timer time-outs rather than registered.
  PEERSGARBAGECOLLECTTIMER = 11,
  TIMEROFLASTRESORT = 12,
  _MAX = 13,
};

inline constexpr std::size_t NODE_TOKEN_COUNT = static_cast<std::size_t>(NodeSubSystemsTokensIndex::_MAX);

using NodeSubSystemsTokens =
    rift_foundation::EnumArray<NodeSubSystemsTokensIndex, rift_foundation::runtime::Token, NODE_TOKEN_COUNT>;

// Every slot a fresh UniqueSystemID, drawn in index order.
NodeSubSystemsTokens make_node_tokens();

// "TIC" ... "TIMEROFLASTRESORT"; "unknown" for an index of 13 or more.
std::string_view node_token_name(std::size_t index);
inline std::string_view node_token_name(NodeSubSystemsTokensIndex index) {
  return node_token_name(static_cast<std::size_t>(index));
}

}  // namespace rift_node

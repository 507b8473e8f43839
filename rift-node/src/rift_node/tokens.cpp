/*
 * Builds a node's token array by drawing one fresh UniqueSystemID per slot, and maps a slot index
 * to the name of its NodeSubSystemsTokensIndex entry.
 */
#include "rift_node/tokens.hpp"

#include <array>

#include "rift_extended_structures/uniqueid.hpp"

namespace rift_node {

using rift_extended_structures::uniqueid::UniqueSystemID;

NodeSubSystemsTokens make_node_tokens() {
  NodeSubSystemsTokens tokens("NodeSubSystemsTokens");
  for (auto& token : tokens) token = UniqueSystemID::next().into_token();
  return tokens;
}

std::string_view node_token_name(std::size_t index) {
  static constexpr std::array<std::string_view, NODE_TOKEN_COUNT> names = {
      "TIC", "MAIN", "LSDB", "SPF", "SPO", "RIB", "ZTP", "FRE", "LSDBPERSISTENCY", "RIBPERSISTENCY", "TIMERS",
      "PEERSGARBAGECOLLECTTIMER", "TIMEROFLASTRESORT"};
  return index < names.size() ? names[index] : "unknown";
}

}  // namespace rift_node

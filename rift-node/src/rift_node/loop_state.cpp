/*
 * Builds the map the node loop checks first when dispatching a token: each silent component's poll
 * token mapped to its name.
 */
#include "rift_node/loop_state.hpp"

namespace rift_node {

SilentTokens make_silent_tokens(const NodeSubSystemsTokens& tokens) {
  using I = NodeSubSystemsTokensIndex;
  SilentTokens silent;
  for (const I index : {I::SPF, I::SPO, I::RIB, I::FRE, I::LSDBPERSISTENCY, I::RIBPERSISTENCY}) {
    silent.emplace(tokens[index], node_token_name(index));
  }
  return silent;
}

}  // namespace rift_node

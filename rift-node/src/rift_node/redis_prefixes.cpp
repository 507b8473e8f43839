/*
 * Builds the key prefixes under which a node's components write to Redis: a lead text, the system
 * identifier in hexadecimal, then "/", with the schema's statistics or encoding prefix in front.
 */
#include "rift_node/redis_prefixes.hpp"

#include <fmt/format.h>

#include "rift_foundation/models/redispublisher/keys.hpp"
#include "rift_foundation/runtime/fatal.hpp"

namespace rift_node {

namespace redispublisher = rift_foundation::models::redispublisher;

std::string node_redis_key_prefix(std::optional<std::string_view> lead, std::optional<uint64_t> systemid) {
  if (!systemid) rift_foundation::runtime::fatal("No SystemID set for node");
  // {:08x} pads to at least eight lower-case digits, so 10 gives "0000000a/" and 2^32 gives
  // "100000000/".
  return fmt::format("{}{:08x}/", lead.value_or(""), *systemid);
}

std::string node_statistics_prefix(std::optional<uint64_t> systemid) {
  return redispublisher::redis_statistics_prefix() + node_redis_key_prefix(std::nullopt, systemid);
}

std::string node_encoding_prefix(std::optional<uint64_t> systemid) {
  return redispublisher::redis_encoding_prefix() + node_redis_key_prefix(std::nullopt, systemid);
}

}  // namespace rift_node

// The beginnings of every Redis key and publish channel of a node's
// components: the schema's prefix, then the node's system identifier as at
// least 8 lower-case hexadecimal digits, then "/".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace rift_node {

// lead (empty when none), the system identifier, "/". Without a system
// identifier the process stops: "No SystemID set for node".
std::string node_redis_key_prefix(std::optional<std::string_view> lead, std::optional<uint64_t> systemid);
// "7#0000000a/" for system identifier 10.
std::string node_statistics_prefix(std::optional<uint64_t> systemid);
// "9#0000000a/" for system identifier 10.
std::string node_encoding_prefix(std::optional<uint64_t> systemid);

}  // namespace rift_node

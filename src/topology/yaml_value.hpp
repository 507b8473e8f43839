// Typed reading of YAML values. yaml-cpp keeps every scalar as text; the
// topology file's keys are typed, so a plain scalar is resolved the way a
// YAML reader types it (integer, real, boolean, null or string) and a quoted
// one is always a string. A value of another type than asked reads as absent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <yaml-cpp/yaml.h>

namespace rift::topology::yaml {

// Wide enough for every 64-bit value, signed or unsigned, and beyond.
using Integer = __int128;

// The value under `key` of a mapping; an undefined node when `map` is not a
// mapping or has no such key.
YAML::Node get(const YAML::Node& map, std::string_view key);

std::optional<Integer> as_integer(const YAML::Node& value);
std::optional<std::string> as_string(const YAML::Node& value);

// The value as a log line shows it: integers, reals, booleans as written,
// strings in double quotes, null as "null", lists and mappings in flow form,
// an absent value as "None".
std::string printable(const YAML::Node& value);

std::string to_string(Integer value);

// a.b.c.d, first octet in the top byte.
std::optional<uint32_t> parse_ipv4(std::string_view text);

// "a.b.c.d:port": the failure's text when `text` is no IPv4 socket address.
std::optional<std::string> check_socket_address(std::string_view text);

inline constexpr std::string_view INVALID_IPV4 = "invalid IPv4 address syntax";
inline constexpr std::string_view INVALID_SOCKET_ADDRESS = "invalid socket address syntax";

}  // namespace rift::topology::yaml

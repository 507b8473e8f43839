// The names under which the system keeps its values in Redis: the schema
// prefixes, the keys and SCAN match patterns of TIEs, routes and composite
// next hops, the statistics keys, and the channels on which written keys
// are announced. Every builder puts the caller's prefix first, unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "rift_foundation/models/encoding.hpp"
#include "rift_foundation/ties.hpp"

namespace rift_foundation::models::redispublisher {

using KeyPrefix = std::optional<std::string_view>;

// "9#": begins the prefixes of TIE, route and next-hop keys and channels.
const std::string& redis_encoding_prefix();
// "7#": begins the prefixes of statistics keys and channels.
const std::string& redis_statistics_prefix();

// prefix LSDB:<0 South | 1 North>:<originator, 8+ hex>:<TIE number, 4+ hex>:<TIE type, 2+ hex>/
std::string tie_key(const ties::TIEID& id, KeyPrefix prefix = std::nullopt);
// The same key from the wire form. A direction other than SOUTH or NORTH is
// a broken invariant and stops the process.
std::string tie_key(const encoding::TIEID& id, KeyPrefix prefix = std::nullopt);
std::string tie_key_pattern(KeyPrefix prefix = std::nullopt);
std::string lsdb_channel(KeyPrefix prefix = std::nullopt);

// prefix ROUTE:<address>/<length, 2 hex>/ with the IPv4 address as 8 hex
// digits or the IPv6 address as 32 (a shorter one filled with zero bytes).
// An IPv6 address longer than 16 bytes has no key: nothing is returned.
std::optional<std::string> route_key(const encoding::IPPrefixType& prefix_of_route, KeyPrefix prefix = std::nullopt);
std::string route_key_pattern(KeyPrefix prefix = std::nullopt);
std::string route_publisher_channel(KeyPrefix prefix = std::nullopt);

// prefix NHOP:<identifier, 8+ hex>/
std::string nexthop_key(uint64_t id, KeyPrefix prefix = std::nullopt);
std::string nexthop_key_pattern(KeyPrefix prefix = std::nullopt);
std::string nexthop_publisher_channel(KeyPrefix prefix = std::nullopt);

// The key words of the statistics records.
inline constexpr std::string_view DBSTATS_KEY_WORD = "DBSTATS";
inline constexpr std::string_view SPFSTATS_KEY_WORD = "SPFSTATS";
inline constexpr std::string_view PEERSTATS_KEY_WORD = "PEERSTATS";
inline constexpr std::string_view RTTABLESTATS_KEY_WORD = "RTTABLESTATS";
inline constexpr std::string_view SOUTHPREFIXORIGSTATS_KEY_WORD = "SOUTHPREFIXORIGSTATS";
inline constexpr std::string_view ZEROCONFIGSTATS_KEY_WORD = "ZEROCONFIGSTATS";

// prefix followed by the key word.
std::string statistics_key(std::string_view key_word, KeyPrefix prefix = std::nullopt);
// prefix STATS <key word> :PUBLISHER
std::string statistics_channel(std::string_view key_word, KeyPrefix prefix = std::nullopt);

}  // namespace rift_foundation::models::redispublisher

#include "rift_foundation/models/redispublisher/keys.hpp"
#include "rift_foundation/models/statistics.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

namespace rift_foundation::models::redispublisher {

namespace {

std::string_view text_of(KeyPrefix prefix) { return prefix.value_or(std::string_view{}); }

[[noreturn]] void unreachable() {
  std::fputs("internal error: entered unreachable code\n", stderr);
  std::abort();
}

std::string tie_key_of(char direction, uint64_t originator, uint32_t tie_nr, uint8_t tie_type, KeyPrefix prefix) {
  return fmt::format("{}LSDB:{}:{:08x}:{:04x}:{:02x}/", text_of(prefix), direction, originator, tie_nr,
                     static_cast<uint64_t>(tie_type));
}

}  // namespace

const std::string& redis_encoding_prefix() { return encoding::protocol_key_prefix(); }

const std::string& redis_statistics_prefix() { return statistics::statistics_key_prefix(); }

std::string tie_key(const ties::TIEID& id, KeyPrefix prefix) {
  char direction;
  switch (id.dir()) {
    case ties::CompassDirection::South:
      direction = '0';
      break;
    case ties::CompassDirection::North:
      direction = '1';
      break;
    default:
      unreachable();
  }
  return tie_key_of(direction, id.originator(), id.tienr(), static_cast<uint8_t>(id.tietype().value), prefix);
}

std::string tie_key(const encoding::TIEID& id, KeyPrefix prefix) {
  char direction;
  switch (id.direction) {
    case encoding::TieDirectionType::SOUTH:
      direction = '0';
      break;
    case encoding::TieDirectionType::NORTH:
      direction = '1';
      break;
    default:
      unreachable();
  }
  return tie_key_of(direction, static_cast<uint64_t>(id.originator), static_cast<uint32_t>(id.tie_nr),
                    static_cast<uint8_t>(id.tietype), prefix);
}

std::string tie_key_pattern(KeyPrefix prefix) { return fmt::format("{}LSDB:*:*:*:*/", text_of(prefix)); }

std::string lsdb_channel(KeyPrefix prefix) { return fmt::format("{}LSDB:PUBLISHER", text_of(prefix)); }

std::optional<std::string> route_key(const encoding::IPPrefixType& prefix_of_route, KeyPrefix prefix) {
  std::string key = fmt::format("{}ROUTE:", text_of(prefix));
  int8_t length = 0;
  if (const auto* v4 = prefix_of_route.ipv4prefix()) {
    fmt::format_to(std::back_inserter(key), "{:08x}", static_cast<uint32_t>(v4->address));
    length = v4->prefixlen;
  } else {
    const auto* v6 = prefix_of_route.ipv6prefix();
    if (v6->address.size() > 16) return std::nullopt;
    for (std::size_t i = 0; i < 16; ++i)
      fmt::format_to(std::back_inserter(key), "{:02x}", i < v6->address.size() ? v6->address[i] : uint8_t{0});
    length = v6->prefixlen;
  }
  fmt::format_to(std::back_inserter(key), "/{:02x}/", static_cast<uint8_t>(length));
  return key;
}

std::string route_key_pattern(KeyPrefix prefix) { return fmt::format("{}ROUTE:*/", text_of(prefix)); }

std::string route_publisher_channel(KeyPrefix prefix) { return fmt::format("{}ROUTE:PUBLISHER", text_of(prefix)); }

std::string nexthop_key(uint64_t id, KeyPrefix prefix) { return fmt::format("{}NHOP:{:08x}/", text_of(prefix), id); }

std::string nexthop_key_pattern(KeyPrefix prefix) { return fmt::format("{}NHOP:*/", text_of(prefix)); }

std::string nexthop_publisher_channel(KeyPrefix prefix) { return fmt::format("{}NHOP:PUBLISHER", text_of(prefix)); }

std::string statistics_key(std::string_view key_word, KeyPrefix prefix) {
  return fmt::format("{}{}", text_of(prefix), key_word);
}

std::string statistics_channel(std::string_view key_word, KeyPrefix prefix) {
  return fmt::format("{}STATS{}:PUBLISHER", text_of(prefix), key_word);
}

}  // namespace rift_foundation::models::redispublisher

// The check every received packet header passes before its content reaches
// the LIE or flooding state machine: the first reason to refuse it, if any.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "rift_foundation/models/encoding.hpp"

namespace rift_foundation {

// The highest level a node can have; anything above it is not a level.
inline constexpr uint16_t TOP_OF_FABRIC_LEVEL = 24;

struct PacketHeaderRejection {
  enum class Kind : uint8_t {
    WrongMajorVersion = 0,
    RemoteUsesOurOwnSystemID = 1,
    IllegalSystemID = 2,
    EastWestLinkUnsupported = 3,
    UndefinedLevelDisallowed = 4,
    UnacceptableHeaderLevel = 5,
    RemoteUndefinedLevel = 6,
    LeafAndRemoteLevelLowerThanHAT = 7,
    LocalLevelUndefined = 8,
  };
  Kind kind;
  // The received major version or level, for the kinds that carry one.
  uint16_t value = 0;

  // WrongMajorVersion(8), IllegalSystemID, ...
  std::string to_string() const;
  friend bool operator==(const PacketHeaderRejection&, const PacketHeaderRejection&) = default;
};

// None when the header is accepted. Levels take part as unsigned 16-bit
// numbers; a received level above TOP_OF_FABRIC_LEVEL is refused as
// UnacceptableHeaderLevel as soon as it is known to be present.
std::optional<PacketHeaderRejection> check_packet_header(const models::encoding::PacketHeader& header,
                                                         uint64_t own_systemid, std::optional<uint16_t> own_level,
                                                         std::optional<uint16_t> hat, bool reject_same_level,
                                                         bool allow_undefined_levels);

}  // namespace rift_foundation

template <>
struct fmt::formatter<rift_foundation::PacketHeaderRejection> : fmt::formatter<std::string_view> {
  auto format(const rift_foundation::PacketHeaderRejection& r, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(r.to_string(), ctx);
  }
};

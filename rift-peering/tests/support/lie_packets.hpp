// LIEs as a neighbour would send them, built with the project's codec.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "rift_foundation/models/encoding.hpp"

namespace rift_test {

struct LieFields {
  int64_t sender = 200;
  std::optional<int16_t> level = 0;
  int32_t local_id = 9;
  int16_t flood_port = 7001;
  // The reflected (originator, remote_id), when set.
  std::optional<rift_foundation::models::encoding::Neighbor> neighbor = std::nullopt;
  int16_t holdtime = 3;
  std::optional<std::string> name = std::nullopt;
  std::optional<bool> not_a_ztp_offer = std::nullopt;
  int16_t major_version = 9;
};

rift_foundation::models::encoding::ProtocolPacket lie_packet(const LieFields& fields);
std::vector<uint8_t> encode(const rift_foundation::models::encoding::ProtocolPacket& packet);
inline std::vector<uint8_t> encode_lie(const LieFields& fields) { return encode(lie_packet(fields)); }
// A packet with an empty TIDE in place of a LIE.
std::vector<uint8_t> encode_tide(int64_t sender, std::optional<int16_t> level);

}  // namespace rift_test

#include "support/lie_packets.hpp"

#include <cstdlib>

namespace rift_test {

using namespace rift_foundation::models::encoding;

ProtocolPacket lie_packet(const LieSpec& spec) {
  ProtocolPacket p;
  p.header.major_version = spec.major_version;
  p.header.minor_version = 0;
  p.header.sender = spec.sender;
  p.header.level = spec.level;
  LIEPacket lie;
  lie.name = spec.name;
  lie.local_id = spec.local_id;
  lie.flood_port = spec.flood_port;
  lie.neighbor = spec.neighbor;
  lie.holdtime = spec.holdtime;
  lie.not_a_ztp_offer = spec.not_a_ztp_offer;
  p.content.value = std::move(lie);
  return p;
}

std::vector<uint8_t> encode(const ProtocolPacket& packet) {
  auto buffer = rift_foundation::thrift::PacketBuffer::with_capacity(512);
  auto bytes = encode_packet(packet, buffer);
  if (!bytes.ok()) std::abort();
  return std::move(bytes).value();
}

std::vector<uint8_t> encode_tide(int64_t sender, std::optional<int16_t> level) {
  ProtocolPacket p;
  p.header.major_version = 9;
  p.header.sender = sender;
  p.header.level = level;
  p.content.value = TIDEPacket{};
  return encode(p);
}

}  // namespace rift_test

/*
 * Copies LieFields into a LIE packet with minor version 0 and encodes packets through a buffer
 * with 512 bytes of initial capacity. encode_tide gives a version 9 packet whose content is an
 * empty TIDE.
 */
#include "support/lie_packets.hpp"

#include <cstdlib>

namespace rift_test {

using namespace rift_foundation::models::encoding;

ProtocolPacket lie_packet(const LieFields& fields) {
  ProtocolPacket p;
  p.header.major_version = fields.major_version;
  p.header.minor_version = 0;
  p.header.sender = fields.sender;
  p.header.level = fields.level;
  LIEPacket lie;
  lie.name = fields.name;
  lie.local_id = fields.local_id;
  lie.flood_port = fields.flood_port;
  lie.neighbor = fields.neighbor;
  lie.holdtime = fields.holdtime;
  lie.not_a_ztp_offer = fields.not_a_ztp_offer;
  p.content.value = std::move(lie);
  return p;
}

std::vector<uint8_t> encode(const ProtocolPacket& packet) {
  auto buffer = rift_foundation::thrift::PacketBuffer::with_capacity(512);
  auto bytes = encode_packet(packet, buffer);
  // An encoding failure aborts the whole test process instead of returning bytes.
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

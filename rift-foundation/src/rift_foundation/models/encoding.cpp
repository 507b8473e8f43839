/*
 * Defines the out-of-line parts of the protocol model: the Redis key prefix, the address-family
 * walk, datagram encode and decode, and the prefix hash.
 */
#include "rift_foundation/models/encoding.hpp"

#include <fmt/format.h>

namespace rift_foundation::models::encoding {

const std::string& protocol_key_prefix() {
  // A function-local static, so C++ builds it once, thread-safely, on first call, and it lives for
  // the whole program.
  static const std::string prefix = fmt::format("{}#", PROTOCOL_MAJOR_VERSION);
  return prefix;
}

std::optional<AddressFamilyType> AddressFamilyTypeIterator::next() {
  if (ended_) return std::nullopt;
  // From ADDRESSFAMILYMINVALUE (1) this yields IPV4 (2), then IPV6 (3); reaching 4
  // (ADDRESSFAMILYMAXVALUE), or any value enum_try_from rejects, sets ended_ for good.
  auto n = thrift::enum_try_from<AddressFamilyType>(static_cast<int32_t>(held_) + 1);
  if (!n.ok() || *n == AddressFamilyType::ADDRESSFAMILYMAXVALUE) {
    ended_ = true;
    return std::nullopt;
  }
  held_ = *n;
  return held_;
}

CodecResult<std::vector<uint8_t>> encode_packet(const ProtocolPacket& packet, PacketBuffer& buffer) {
  buffer.clear();
  buffer.reset_read();
  thrift::OutputProtocol out(buffer);
  thrift::write_value(out, packet);
  out.finish();
  if (out.failed()) return err(out.take_error());
  std::size_t n = buffer.take_written();
  std::vector<uint8_t> datagram;
  datagram.reserve(n);
  buffer.read_into(datagram);
  return datagram;
}

CodecResult<ProtocolPacket> decode_packet(std::span<const uint8_t> datagram) {
  return thrift::read_from_bytes<ProtocolPacket>(datagram);
}

}  // namespace rift_foundation::models::encoding

std::size_t std::hash<rift_foundation::models::encoding::IPPrefixType>::operator()(
    const rift_foundation::models::encoding::IPPrefixType& p) const noexcept {
  if (const auto* v4 = p.ipv4prefix()) {
    return std::hash<uint64_t>{}((uint64_t{static_cast<uint32_t>(v4->address)} << 8) |
                                 static_cast<uint8_t>(v4->prefixlen));
  }
  const auto* v6 = p.ipv6prefix();
  // IPv6: seeds from the length, then folds in each address byte by xor and multiply.
  std::size_t h = std::hash<int>{}(v6->prefixlen) ^ 0x9e3779b97f4a7c15ULL;
  for (uint8_t b : v6->address) h = (h ^ b) * 0x100000001b3ULL;
  return h;
}

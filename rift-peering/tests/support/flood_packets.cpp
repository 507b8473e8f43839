/*
 * Builds wire TIE IDs, headers and elements, and TIE, TIDE and TIRE packets for tests; every
 * packet header is at major version 9 and minor version 0. TIEStore keeps LSDB entries alive:
 * flooding gets weak references to them, which stay valid until drop_all or until the store is
 * gone.
 */
#include "support/flood_packets.hpp"

namespace rift_test {

using namespace flood_p;

enc::TIEID wire_id(ties::CompassDirection dir, uint64_t originator, enc::TIETypeType type, uint32_t nr) {
  return ties::TIEID(dir, originator, type, nr).to_thrift();
}

enc::TIEHeader wire_header(const enc::TIEID& id, uint32_t seq, uint32_t lifetime) {
  return enc::TIEHeader{id, static_cast<int32_t>(seq), static_cast<int32_t>(lifetime)};
}

enc::TIEElement element_for(enc::TIETypeType type, int16_t level) {
  // Node TIEs get a node element at `level` and key-value TIEs an empty element. Every other type
  // gets one fixed v4 prefix of length 24.
  if (type == enc::TIETypeType::NODETIETYPE) {
    enc::NodeTIEElement node;
    node.level = level;
    return enc::TIEElement::node(std::move(node));
  }
  if (type == enc::TIETypeType::KEYVALUETIETYPE) return enc::TIEElement::keyvalues({});
  enc::PrefixTIEElement prefixes;
  prefixes.prefixes[enc::IPPrefixType::v4(0x0a000000, 24)] = enc::PrefixAttributes{1};
  return enc::TIEElement::prefixes(std::move(prefixes));
}

enc::ProtocolPacket flood_envelope(int64_t sender, std::optional<int16_t> level, enc::PacketContent c) {
  enc::ProtocolPacket p;
  p.header.major_version = 9;
  p.header.minor_version = 0;
  p.header.sender = sender;
  p.header.level = level;
  p.content = std::move(c);
  return p;
}

enc::TIEPacket tie_packet(const enc::TIEHeader& header, int16_t level) {
  return enc::TIEPacket{header, element_for(header.tieid.tietype, level)};
}

enc::TIDEPacket tide_packet(const enc::TIEID& start, const enc::TIEID& end, std::vector<enc::TIEHeader> headers) {
  return enc::TIDEPacket{start, end, std::move(headers)};
}

enc::TIREPacket tire_packet(std::vector<enc::TIEHeader> headers) {
  enc::TIREPacket t;
  for (auto& h : headers) t.headers.insert(h);
  return t;
}

ties::TIEWeakAsyncRef TIEStore::add(const ties::TIEKeyWithLifetime& key, std::optional<enc::TIEElement> element,
                                    int16_t level) {
  // Without an element, one fitting the key's TIE type is built at `level`.
  if (!element) element = element_for(key.id().tietype().value, level);
  auto entry = std::make_shared<ties::Locked<ties::TIEEntry>>(std::move(ties::TIEEntry::create(key, element)).value());
  // The store's copy of the shared entry is what keeps the returned weak reference alive.
  entries_.push_back(entry);
  return ties::TIEWeakAsyncRef{key, entry};
}

}  // namespace rift_test

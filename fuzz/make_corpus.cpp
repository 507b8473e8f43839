// Writes the fuzzer's seed corpus: one file per valid packet, covering every
// content kind and every optional field at least once.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "rift_foundation/models/encoding.hpp"

namespace {

using namespace rift_foundation::models::encoding;
using rift_foundation::FlatSet;

// Every seed uses the protocol version constants and sender 1001, and differs only in level;
// nullopt leaves the optional level out of the header.
PacketHeader header(std::optional<int16_t> level) {
  return {PROTOCOL_MAJOR_VERSION, PROTOCOL_MINOR_VERSION, 1001, level};
}

ProtocolPacket packet(std::optional<int16_t> level, PacketContent content) {
  return {header(level), std::move(content)};
}

TIEID tie_id(TieDirectionType direction, int64_t originator, TIETypeType type, int32_t nr) {
  return {direction, originator, type, nr};
}

TIEHeader tie_header(TIEID id, int32_t seq, int32_t lifetime) { return {id, seq, lifetime}; }

// Every TIE seed is sent at level 2.
ProtocolPacket tie(TIEHeader h, TIEElement element) {
  return packet(2, {TIEPacket{std::move(h), std::move(element)}});
}

// Builds a 16-byte IPv6 address from its leading bytes, with zeros after them: v6({0x20, 0x01,
// 0x0d, 0xb8}) gives those four bytes followed by twelve zero bytes. The head must be no longer
// than 16 bytes.
Binary v6(std::initializer_list<uint8_t> head) {
  Binary b(16, 0);
  std::copy(head.begin(), head.end(), b.begin());
  return b;
}

// Each name becomes the seed's file name, with .bin added in main.
std::vector<std::pair<std::string, ProtocolPacket>> seeds() {
  std::vector<std::pair<std::string, ProtocolPacket>> out;

  // The minimal LIE sets only local_id, flood_port and holdtime, so every optional field is
  // absent.
  LIEPacket minimal_lie;
  minimal_lie.local_id = 1;
  minimal_lie.flood_port = 6950;
  minimal_lie.holdtime = 3;
  out.emplace_back("lie_minimal", packet(std::nullopt, {minimal_lie}));

  // Copies the minimal LIE and fills every optional field. The negative nonce and flood_port put
  // negative values into signed fields.
  LIEPacket full_lie = minimal_lie;
  full_lie.name = "leaf-1";
  full_lie.link_mtu_size = 1400;
  full_lie.neighbor = Neighbor{1002, 4097};
  full_lie.pod = 7;
  full_lie.nonce = -5;
  full_lie.capabilities = NodeCapabilities{true, LeafIndications::LEAF_ONLY_AND_LEAF_2_LEAF_PROCEDURES};
  full_lie.flood_port = -1;
  full_lie.not_a_ztp_offer = true;
  out.emplace_back("lie_full", packet(1, {full_lie}));

  NodeTIEElement node;
  node.level = 1;
  // The first neighbor fills each of its optional fields, and the second, keyed by the negative
  // system ID -3, sets only its level.
  NodeNeighborsTIEElement n1;
  n1.level = 2;
  n1.cost = 1;
  n1.link_ids = FlatSet<LinkIDPair>{{4096, 4097}, {4098, 4099}};
  n1.bandwidth = 100;
  node.neighbors.insert_or_assign(2001, n1);
  NodeNeighborsTIEElement n2;
  n2.level = 0;
  node.neighbors.insert_or_assign(-3, n2);
  node.capabilities = NodeCapabilities{false, LeafIndications::LEAF_ONLY};
  node.flags = NodeFlags{true};
  node.name = "spine-1";
  node.visible_in_same_level = FlatSet<int64_t>{1002, 1003};
  // An empty set is set on purpose, so the encoding of a present but empty set is covered as well
  // as an absent one.
  node.same_level_unknown_north_partitions = FlatSet<int64_t>{};
  out.emplace_back("tie_node",
                   tie(tie_header(tie_id(TieDirectionType::NORTH, 1001, TIETypeType::NODETIETYPE, 1), 3, 604800),
                       TIEElement::node(node)));

  // A node TIE with only its level set, and sequence number and lifetime both 1.
  NodeTIEElement bare_node;
  bare_node.level = 24;
  out.emplace_back("tie_node_bare",
                   tie(tie_header(tie_id(TieDirectionType::SOUTH, 1001, TIETypeType::NODETIETYPE, 1), 1, 1),
                       TIEElement::node(bare_node)));

  PrefixTIEElement prefixes;
  prefixes.prefixes.insert_or_assign(IPPrefixType::v4(0x0A000000, 8), PrefixAttributes{1});
  // 0xC0A80000 is above the int32 maximum, so the cast yields the negative int32 with the same
  // bits.
  prefixes.prefixes.insert_or_assign(IPPrefixType::v4(static_cast<int32_t>(0xC0A80000), 16), PrefixAttributes{2});
  prefixes.prefixes.insert_or_assign(IPPrefixType::v6(v6({0x20, 0x01, 0x0d, 0xb8}), 32), PrefixAttributes{3});
  // A prefix length of -128 puts a negative value into the length field.
  prefixes.prefixes.insert_or_assign(IPPrefixType::v6(v6({0xfe, 0x80}), -128), PrefixAttributes{4});
  out.emplace_back("tie_prefix",
                   tie(tie_header(tie_id(TieDirectionType::SOUTH, 1001, TIETypeType::PREFIXTIETYPE, 2), 7, 3600),
                       TIEElement::prefixes(prefixes)));

  PrefixTIEElement transitive;
  transitive.prefixes.insert_or_assign(IPPrefixType::v4(0, 0), PrefixAttributes{1});
  transitive.prefixes.insert_or_assign(IPPrefixType::v6({0x20, 0x01}, 16), PrefixAttributes{1});
  out.emplace_back(
      "tie_transitive_prefix",
      tie(tie_header(tie_id(TieDirectionType::NORTH, 1001, TIETypeType::TRANSITIVEPREFIXTIETYPE, 3), 1, 600),
          TIEElement::transitive_prefixes(transitive)));

  KeyValueTIEElement keyvalues;
  keyvalues.keyvalues.insert_or_assign("role", "leaf");
  // Covers a value with bytes above 0x7F, and an entry whose key and value are both empty.
  keyvalues.keyvalues.insert_or_assign("site", "r\xC3\xA9seau");
  keyvalues.keyvalues.insert_or_assign("", "");
  out.emplace_back("tie_keyvalue",
                   tie(tie_header(tie_id(TieDirectionType::SOUTH, 1001, TIETypeType::KEYVALUETIETYPE, 4), 2, 600),
                       TIEElement::keyvalues(keyvalues)));

  // Start and end IDs use the outermost enum values and originators 0 and -1, with no headers.
  TIDEPacket empty_tide{tie_id(TieDirectionType::ILLEGAL, 0, TIETypeType::ILLEGAL, 0),
                        tie_id(TieDirectionType::DIRECTIONMAXVALUE, -1, TIETypeType::TIETYPEMAXVALUE, -1),
                        {}};
  out.emplace_back("tide_empty", packet(2, {empty_tide}));

  TIDEPacket tide = empty_tide;
  // The first and third headers are identical, so the seed holds a repeated entry.
  tide.headers = {tie_header(tie_id(TieDirectionType::SOUTH, 1001, TIETypeType::NODETIETYPE, 1), 5, 600),
                  tie_header(tie_id(TieDirectionType::NORTH, 1002, TIETypeType::PREFIXTIETYPE, 2), 9, 300),
                  tie_header(tie_id(TieDirectionType::SOUTH, 1001, TIETypeType::NODETIETYPE, 1), 5, 600)};
  out.emplace_back("tide_headers", packet(2, {tide}));

  TIREPacket tire;
  // The last two headers differ only in sequence number.
  tire.headers = FlatSet<TIEHeader>{
      tie_header(tie_id(TieDirectionType::SOUTH, -1, TIETypeType::PGPREFIXTIETYPE, 1), 1, 1),
      tie_header(tie_id(TieDirectionType::SOUTH, 1, TIETypeType::NODETIETYPE, 1), 4, 600),
      tie_header(tie_id(TieDirectionType::SOUTH, 1, TIETypeType::NODETIETYPE, 1), 5, 600)};
  out.emplace_back("tire_headers", packet(0, {tire}));
  // An empty TIRE sent with no level.
  out.emplace_back("tire_empty", packet(std::nullopt, {TIREPacket{}}));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  // Exits with 2 on wrong usage and with 1 when a seed fails to encode or write.
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <directory>\n", argv[0]);
    return 2;
  }
  std::filesystem::path dir(argv[1]);
  // Creates missing parent directories, and does nothing when the directory already exists.
  std::filesystem::create_directories(dir);
  PacketBuffer buffer = PacketBuffer::with_capacity(1024);
  for (const auto& [name, p] : seeds()) {
    auto bytes = encode_packet(p, buffer);
    // The first seed that fails to encode stops the run; files written before it stay on disk.
    if (!bytes.ok()) {
      std::fprintf(stderr, "%s: %s\n", name.c_str(), bytes.error().describe().c_str());
      return 1;
    }
    // trunc replaces any older file of the same name.
    std::ofstream f(dir / (name + ".bin"), std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
    // The stream state covers both a failed open and a failed write.
    if (!f) {
      std::fprintf(stderr, "%s: cannot write\n", name.c_str());
      return 1;
    }
  }
  return 0;
}

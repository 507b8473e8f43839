// Throughput of the packet codec against libthrift's generated code
// (TBinaryProtocolT over TMemoryBuffer, the library's fastest form) and
// against a plain memcpy of the encoded bytes, on the packets a fabric sends
// most: a LIE, a large node TIE, a large prefix TIE, a TIDE and a TIRE.
#include <benchmark/benchmark.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "rift_foundation/models/encoding.hpp"
#include "rift_wire_types.h"

// libthrift leaves the order of set elements and map keys to us: the same
// orders as the protocol model, so that both codecs write the same bytes.
namespace rift_bench_thrift {

// Orders pairs by local_id, then remote_id, for the std::set that to_thrift builds for link_ids.
bool LinkIDPair::operator<(const LinkIDPair& o) const {
  return std::tie(local_id, remote_id) < std::tie(o.local_id, o.remote_id);
}

// Orders headers by the TIEID fields in their declared order, then seq_nr, then lifetime; the
// TIRE's std::set of headers keeps this order.
bool TIEHeader::operator<(const TIEHeader& o) const {
  return std::tie(tieid.direction, tieid.originator, tieid.tietype, tieid.tie_nr, seq_nr, lifetime) <
         std::tie(o.tieid.direction, o.tieid.originator, o.tieid.tietype, o.tieid.tie_nr, o.seq_nr, o.lifetime);
}

bool IPPrefixType::operator<(const IPPrefixType& o) const {
  // IPv4 prefixes sort before IPv6 ones: when exactly one side is v4, this side is the lesser only
  // if it is the v4 one.
  if (__isset.ipv4prefix != o.__isset.ipv4prefix) return __isset.ipv4prefix;
  // Within one family the address decides first and the prefix length breaks ties.
  if (__isset.ipv4prefix)
    return std::tie(ipv4prefix.address, ipv4prefix.prefixlen) < std::tie(o.ipv4prefix.address, o.ipv4prefix.prefixlen);
  return std::tie(ipv6prefix.address, ipv6prefix.prefixlen) < std::tie(o.ipv6prefix.address, o.ipv6prefix.prefixlen);
}

}  // namespace rift_bench_thrift

namespace {

namespace rift = rift_foundation::models::encoding;
namespace tw = rift_bench_thrift;
using apache::thrift::protocol::TBinaryProtocolT;
using apache::thrift::transport::TMemoryBuffer;
using rift_foundation::FlatSet;
using rift_foundation::thrift::OutputProtocol;
using rift_foundation::thrift::PacketBuffer;
using ThriftProtocol = TBinaryProtocolT<TMemoryBuffer>;

// ---- the packets -------------------------------------------------------

rift::PacketHeader packet_header() {
  // The same header for every packet in this file.
  return {rift::PROTOCOL_MAJOR_VERSION, rift::PROTOCOL_MINOR_VERSION, 0x0102030405060708, 1};
}

rift::TIEID tie_id(rift::TieDirectionType direction, int64_t originator, rift::TIETypeType type, int32_t nr) {
  return {direction, originator, type, nr};
}

// Sets each optional field that to_thrift copies, so the libthrift side has all of them present as
// well.
rift::ProtocolPacket lie_packet() {
  rift::LIEPacket lie;
  lie.name = "leaf-0017.pod-3";
  lie.local_id = 4101;
  lie.flood_port = 10001;
  lie.link_mtu_size = 1400;
  lie.neighbor = rift::Neighbor{0x0102030405060709, 4102};
  lie.pod = 3;
  lie.nonce = 0x1234567890;
  lie.capabilities = rift::NodeCapabilities::default_capabilities();
  lie.holdtime = 3;
  lie.not_a_ztp_offer = false;
  return {packet_header(), {lie}};
}

rift::ProtocolPacket node_tie_packet() {
  rift::NodeTIEElement node;
  node.level = 1;
  // 64 neighbours alternating between level 0 and level 2, each with two link id pairs; for i = 0
  // the pairs are {4096, 8192} and {4097, 8193}.
  for (int32_t i = 0; i < 64; ++i) {
    rift::NodeNeighborsTIEElement n;
    n.level = (i % 2 == 0) ? 0 : 2;
    n.cost = 1;
    n.link_ids = FlatSet<rift::LinkIDPair>{{4096 + 2 * i, 8192 + 2 * i}, {4097 + 2 * i, 8193 + 2 * i}};
    n.bandwidth = 100000;
    // The system ids are distinct, so all 64 entries remain.
    node.neighbors.insert_or_assign(0x0102030400000000 + i, std::move(n));
  }
  node.capabilities = rift::NodeCapabilities::default_capabilities();
  node.flags = rift::NodeFlags{false};
  node.name = "spine-0001.pod-3";
  rift::TIEHeader header{tie_id(rift::TieDirectionType::NORTH, 0x0102030405060708, rift::TIETypeType::NODETIETYPE, 1),
                         17, 604800};
  return {packet_header(), {rift::TIEPacket{header, rift::TIEElement::node(std::move(node))}}};
}

rift::ProtocolPacket prefix_tie_packet() {
  rift::PrefixTIEElement element;
  for (int32_t i = 0; i < 1000; ++i) {
    // Half below 128.0.0.0 and half above, so both signs of the address occur.
    uint32_t base = (i < 500) ? 0x0A000000u : 0xC0000000u;
    // Consecutive i differ by 256, so i = 1 gives 0x0A000100. Once cast to int32_t, the addresses
    // built on 0xC0000000 become negative.
    auto address = static_cast<int32_t>(base + static_cast<uint32_t>(i) * 256u);
    // Metrics cycle through 1 to 10.
    element.prefixes.insert_or_assign(rift::IPPrefixType::v4(address, 24), rift::PrefixAttributes{1 + i % 10});
  }
  for (int i = 0; i < 100; ++i) {
    // Bytes 6 and 7 carry i. i >> 8 is 0 for every i below 100, so only byte 7 varies, and the 100
    // prefixes still stay distinct.
    rift_foundation::thrift::Binary address{0x20, 0x01, 0x0d, 0xb8, 0, 0, static_cast<uint8_t>(i >> 8),
                                            static_cast<uint8_t>(i), 0, 0, 0, 0, 0, 0, 0, 0};
    element.prefixes.insert_or_assign(rift::IPPrefixType::v6(std::move(address), 64), rift::PrefixAttributes{1});
  }
  rift::TIEHeader header{tie_id(rift::TieDirectionType::SOUTH, 0x0102030405060708, rift::TIETypeType::PREFIXTIETYPE, 2),
                         9, 604800};
  return {packet_header(), {rift::TIEPacket{header, rift::TIEElement::prefixes(std::move(element))}}};
}

// Headers that vary in every field: directions alternate, every third header is a node TIE, two
// consecutive i share an originator, tie_nr cycles 1 to 4, seq_nr rises and lifetime falls. For i
// = 3 this gives North, node TIE, originator base + 1, tie_nr 4, seq_nr 4, lifetime 604797.
std::vector<rift::TIEHeader> tie_headers(int count) {
  std::vector<rift::TIEHeader> headers;
  for (int i = 0; i < count; ++i) {
    auto direction = (i % 2 == 0) ? rift::TieDirectionType::SOUTH : rift::TieDirectionType::NORTH;
    auto type = (i % 3 == 0) ? rift::TIETypeType::NODETIETYPE : rift::TIETypeType::PREFIXTIETYPE;
    headers.push_back({tie_id(direction, 0x0102030400000000 + i / 2, type, 1 + i % 4), 1 + i, 604800 - i});
  }
  // Sorted with rift's header order. The TIDE's list, which to_thrift copies in sequence, is
  // therefore ascending.
  std::sort(headers.begin(), headers.end());
  return headers;
}

rift::ProtocolPacket tide_packet() {
  // The range runs from the ILLEGAL enumerators with zeros to the MAXVALUE enumerators with -1.
  rift::TIDEPacket tide{tie_id(rift::TieDirectionType::ILLEGAL, 0, rift::TIETypeType::ILLEGAL, 0),
                        tie_id(rift::TieDirectionType::DIRECTIONMAXVALUE, -1, rift::TIETypeType::TIETYPEMAXVALUE, -1),
                        tie_headers(32)};
  return {packet_header(), {std::move(tide)}};
}

rift::ProtocolPacket tire_packet() {
  auto headers = tie_headers(100);
  // The set is built from the already sorted headers.
  return {packet_header(), {rift::TIREPacket{FlatSet<rift::TIEHeader>(headers.begin(), headers.end())}}};
}

// ---- the same packets in libthrift's generated model -------------------

tw::TIEID to_thrift(const rift::TIEID& id) {
  tw::TIEID t;
  // Enums pass by numeric value, so both models must give each enumerator the same number.
  t.direction = static_cast<tw::TieDirectionType::type>(id.direction);
  t.originator = id.originator;
  t.tietype = static_cast<tw::TIETypeType::type>(id.tietype);
  t.tie_nr = id.tie_nr;
  return t;
}

tw::TIEHeader to_thrift(const rift::TIEHeader& h) {
  tw::TIEHeader t;
  t.tieid = to_thrift(h.tieid);
  t.seq_nr = h.seq_nr;
  t.lifetime = h.lifetime;
  return t;
}

tw::NodeCapabilities to_thrift(const rift::NodeCapabilities& c) {
  tw::NodeCapabilities t;
  // Optional fields go through __set_ so that libthrift marks them present and writes them. An
  // absent value leaves the field unset, as in our model.
  if (c.flood_reduction) t.__set_flood_reduction(*c.flood_reduction);
  if (c.leaf_indications) t.__set_leaf_indications(static_cast<tw::LeafIndications::type>(*c.leaf_indications));
  return t;
}

tw::LIEPacket to_thrift(const rift::LIEPacket& l) {
  tw::LIEPacket t;
  if (l.name) t.__set_name(*l.name);
  t.local_id = l.local_id;
  t.flood_port = l.flood_port;
  if (l.link_mtu_size) t.__set_link_mtu_size(*l.link_mtu_size);
  if (l.neighbor) {
    tw::Neighbor n;
    n.originator = l.neighbor->originator;
    n.remote_id = l.neighbor->remote_id;
    t.__set_neighbor(n);
  }
  if (l.pod) t.__set_pod(*l.pod);
  if (l.nonce) t.__set_nonce(*l.nonce);
  if (l.capabilities) t.__set_capabilities(to_thrift(*l.capabilities));
  t.holdtime = l.holdtime;
  if (l.not_a_ztp_offer) t.__set_not_a_ztp_offer(*l.not_a_ztp_offer);
  return t;
}

tw::NodeTIEElement to_thrift(const rift::NodeTIEElement& e) {
  tw::NodeTIEElement t;
  t.level = e.level;
  for (const auto& [system_id, n] : e.neighbors) {
    tw::NodeNeighborsTIEElement tn;
    tn.level = n.level;
    if (n.cost) tn.__set_cost(*n.cost);
    if (n.link_ids) {
      // Copied into a std::set, so the links are ordered by LinkIDPair::operator<.
      std::set<tw::LinkIDPair> links;
      for (const auto& l : *n.link_ids) {
        tw::LinkIDPair tl;
        tl.local_id = l.local_id;
        tl.remote_id = l.remote_id;
        links.insert(tl);
      }
      tn.__set_link_ids(links);
    }
    if (n.bandwidth) tn.__set_bandwidth(*n.bandwidth);
    t.neighbors.emplace(system_id, tn);
  }
  if (e.capabilities) t.__set_capabilities(to_thrift(*e.capabilities));
  if (e.flags) {
    tw::NodeFlags f;
    if (e.flags->overload) f.__set_overload(*e.flags->overload);
    t.__set_flags(f);
  }
  if (e.name) t.__set_name(*e.name);
  if (e.visible_in_same_level)
    t.__set_visible_in_same_level({e.visible_in_same_level->begin(), e.visible_in_same_level->end()});
  if (e.same_level_unknown_north_partitions)
    t.__set_same_level_unknown_north_partitions(
        {e.same_level_unknown_north_partitions->begin(), e.same_level_unknown_north_partitions->end()});
  return t;
}

tw::PrefixTIEElement to_thrift(const rift::PrefixTIEElement& e) {
  tw::PrefixTIEElement t;
  for (const auto& [prefix, attributes] : e.prefixes) {
    tw::IPPrefixType tp;
    // A prefix without a v4 part is taken as v6.
    if (const auto* v4 = prefix.ipv4prefix()) {
      tw::IPv4PrefixType p;
      p.address = v4->address;
      p.prefixlen = v4->prefixlen;
      tp.__set_ipv4prefix(p);
    } else {
      const auto* v6 = prefix.ipv6prefix();
      tw::IPv6PrefixType p;
      // The binary address is copied byte by byte into libthrift's string.
      p.address.assign(v6->address.begin(), v6->address.end());
      p.prefixlen = v6->prefixlen;
      tp.__set_ipv6prefix(p);
    }
    tw::PrefixAttributes a;
    a.metric = attributes.metric;
    // The map orders its keys with IPPrefixType::operator<, so v4 prefixes come first.
    t.prefixes.emplace(tp, a);
  }
  return t;
}

tw::KeyValueTIEElement to_thrift(const rift::KeyValueTIEElement& e) {
  tw::KeyValueTIEElement t;
  t.keyvalues.insert(e.keyvalues.begin(), e.keyvalues.end());
  return t;
}

tw::TIEElement to_thrift(const rift::TIEElement& e) {
  tw::TIEElement t;
  // Each kind goes to the matching union member through __set_, which also records which member is
  // set.
  switch (e.kind()) {
    case rift::TIEElement::NODE: t.__set_node(to_thrift(*e.as_node())); break;
    case rift::TIEElement::PREFIXES: t.__set_prefixes(to_thrift(*e.as_prefixes())); break;
    case rift::TIEElement::TRANSITIVE_PREFIXES:
      t.__set_transitive_prefixes(to_thrift(*e.as_transitive_prefixes()));
      break;
    case rift::TIEElement::KEYVALUES: t.__set_keyvalues(to_thrift(*e.as_keyvalues())); break;
  }
  return t;
}

tw::ProtocolPacket to_thrift(const rift::ProtocolPacket& p) {
  tw::ProtocolPacket t;
  t.header.major_version = p.header.major_version;
  t.header.minor_version = p.header.minor_version;
  t.header.sender = p.header.sender;
  if (p.header.level) t.header.__set_level(*p.header.level);
  // std::visit picks the branch from the content's alternative; the final else takes the
  // TIEPacket.
  std::visit(
      [&t](const auto& content) {
        using C = std::decay_t<decltype(content)>;
        if constexpr (std::is_same_v<C, rift::LIEPacket>) {
          t.content.__set_lie(to_thrift(content));
        } else if constexpr (std::is_same_v<C, rift::TIDEPacket>) {
          tw::TIDEPacket tide;
          tide.start_range = to_thrift(content.start_range);
          tide.end_range = to_thrift(content.end_range);
          // The TIDE's headers stay a list in their given order, while the TIRE's headers go into
          // a set.
          for (const auto& h : content.headers) tide.headers.push_back(to_thrift(h));
          t.content.__set_tide(tide);
        } else if constexpr (std::is_same_v<C, rift::TIREPacket>) {
          tw::TIREPacket tire;
          for (const auto& h : content.headers) tire.headers.insert(to_thrift(h));
          t.content.__set_tire(tire);
        } else {
          tw::TIEPacket tie;
          tie.header = to_thrift(content.header);
          tie.element = to_thrift(content.element);
          t.content.__set_tie(tie);
        }
      },
      p.content.value);
  return t;
}

// A memory buffer over fixed bytes that can be read again from the start
// without building a new transport.
class ReplayBuffer : public TMemoryBuffer {
 public:
  // OBSERVE makes the transport read the caller's bytes in place, without copying or owning them,
  // so the vector must outlive the buffer. The const_cast only satisfies the constructor's
  // signature.
  explicit ReplayBuffer(const std::vector<uint8_t>& bytes)
      : TMemoryBuffer(const_cast<uint8_t*>(bytes.data()), static_cast<uint32_t>(bytes.size()), OBSERVE) {}
  void rewind() {
    // Reading starts over at the first byte.
    rBase_ = buffer_;
    // Also clears the transport's count of consumed bytes, which would otherwise grow with each
    // replay toward the transport's message size limit.
    resetConsumedMessageSize();
  }
};

// Encodes with libthrift into a growing memory buffer and copies the written bytes out, because
// getBuffer's pointer belongs to a buffer that is destroyed on return.
std::vector<uint8_t> thrift_bytes(const tw::ProtocolPacket& p) {
  auto buffer = std::make_shared<TMemoryBuffer>();
  ThriftProtocol protocol(buffer);
  p.write(&protocol);
  uint8_t* data = nullptr;
  uint32_t size = 0;
  buffer->getBuffer(&data, &size);
  return {data, data + size};
}

// Decodes the bytes in place through a ReplayBuffer.
tw::ProtocolPacket thrift_decode(const std::vector<uint8_t>& bytes) {
  auto buffer = std::make_shared<ReplayBuffer>(bytes);
  ThriftProtocol protocol(buffer);
  tw::ProtocolPacket p;
  p.read(&protocol);
  return p;
}

// ---- fixtures, checked once --------------------------------------------

enum class Kind { Lie, NodeTie, PrefixTie, Tide, Tire };

struct Fixture {
  const char* name;
  rift::ProtocolPacket packet;
  // The same packet converted to libthrift's generated model.
  tw::ProtocolPacket thrift_packet;
  // Our codec's encoding, which libthrift must reproduce byte for byte.
  std::vector<uint8_t> bytes;
  std::size_t buffer_capacity;  // what the sending peer's buffer starts with
};

// Reports which check failed for which fixture and ends the process with status 1, so no benchmark
// runs on packets that the two codecs treat differently.
[[noreturn]] void unfair(const char* name, const char* what) {
  std::fprintf(stderr, "codec_bench: %s: %s; the comparison would not be fair\n", name, what);
  std::exit(1);
}

// Four checks: our codec encodes the packet; libthrift writes the same bytes from the converted
// packet; libthrift reads those bytes back to the converted packet; our codec reads them back to
// the original. Every benchmark of a kind then works on the same bytes and the same packet.
Fixture make_fixture(const char* name, rift::ProtocolPacket packet, std::size_t capacity) {
  Fixture f{name, std::move(packet), {}, {}, capacity};
  f.thrift_packet = to_thrift(f.packet);
  // Encoded with the same starting capacity that the benchmarks give the peer's buffer.
  PacketBuffer buffer = PacketBuffer::with_capacity(capacity);
  auto ours = rift::encode_packet(f.packet, buffer);
  if (!ours.ok()) unfair(name, "our codec fails to encode the packet");
  f.bytes = std::move(*ours);
  if (thrift_bytes(f.thrift_packet) != f.bytes) unfair(name, "libthrift encodes different bytes");
  if (!(thrift_decode(f.bytes) == f.thrift_packet)) unfair(name, "libthrift decodes a different packet");
  auto back = rift::decode_packet(f.bytes);
  if (!back.ok() || !(*back == f.packet)) unfair(name, "our codec decodes a different packet");
  return f;
}

const Fixture& fixture(Kind kind) {
  // Built on first use, in Kind order, so the cast index picks the matching fixture: Lie is 0
  // through Tire, which is 4.
  static const std::array<Fixture, 5> fixtures = {
      make_fixture("lie", lie_packet(), 512),
      make_fixture("node_tie_64x2", node_tie_packet(), 1024),
      make_fixture("prefix_tie_1000v4_100v6", prefix_tie_packet(), 1024),
      make_fixture("tide_32", tide_packet(), 1024),
      make_fixture("tire_100", tire_packet(), 1024),
  };
  return fixtures[static_cast<std::size_t>(kind)];
}

void count(benchmark::State& state, const Fixture& f) {
  // One item per packet; bytes per second then follow from the encoded size.
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(f.bytes.size()));
  state.counters["packet_bytes"] = static_cast<double>(f.bytes.size());
}

// ---- benchmarks --------------------------------------------------------

// The peers' encode step: into the peer's reused buffer, out as a datagram.
void rift_encode(benchmark::State& state, Kind kind) {
  const Fixture& f = fixture(kind);
  // One buffer serves all iterations, as a peer reuses its own.
  PacketBuffer buffer = PacketBuffer::with_capacity(f.buffer_capacity);
  for (auto _ : state) {
    auto datagram = rift::encode_packet(f.packet, buffer);
    benchmark::DoNotOptimize(datagram);
  }
  count(state, f);
}

// The same datagram from libthrift: a reused memory buffer, then a copy out.
void thrift_encode(benchmark::State& state, Kind kind) {
  const Fixture& f = fixture(kind);
  // Starts with buffer_capacity bytes, so both encoders begin with the same room.
  auto buffer = std::make_shared<TMemoryBuffer>(static_cast<uint32_t>(f.buffer_capacity));
  ThriftProtocol protocol(buffer);
  for (auto _ : state) {
    // resetBuffer rewinds the write position and keeps the memory for reuse.
    buffer->resetBuffer();
    f.thrift_packet.write(&protocol);
    uint8_t* data = nullptr;
    uint32_t size = 0;
    buffer->getBuffer(&data, &size);
    // The copy yields a datagram that the caller owns, matching what encode_packet returns.
    std::vector<uint8_t> datagram(data, data + size);
    benchmark::DoNotOptimize(datagram);
  }
  count(state, f);
}

// The writers alone, into a buffer that already has room for the packet.
void rift_write(benchmark::State& state, Kind kind) {
  const Fixture& f = fixture(kind);
  // Sized exactly to the packet, so the buffer does not grow inside the loop.
  PacketBuffer buffer = PacketBuffer::with_capacity(f.bytes.size());
  for (auto _ : state) {
    // Rewinds the write position, so each iteration overwrites the same bytes.
    buffer.set_position(0);
    OutputProtocol out(buffer);
    rift_foundation::thrift::write_value(out, f.packet);
    out.finish();
    benchmark::DoNotOptimize(buffer.bytes().data());
    // ClobberMemory keeps the compiler from dropping the writes as unread.
    benchmark::ClobberMemory();
  }
  count(state, f);
}

void thrift_write(benchmark::State& state, Kind kind) {
  const Fixture& f = fixture(kind);
  // The libthrift counterpart: nothing is copied out, so only the writer is timed.
  auto buffer = std::make_shared<TMemoryBuffer>(static_cast<uint32_t>(f.bytes.size()));
  ThriftProtocol protocol(buffer);
  for (auto _ : state) {
    buffer->resetBuffer();
    f.thrift_packet.write(&protocol);
    benchmark::ClobberMemory();
  }
  count(state, f);
}

// The peers' decode step: a fresh packet from the datagram's bytes.
void rift_decode(benchmark::State& state, Kind kind) {
  const Fixture& f = fixture(kind);
  for (auto _ : state) {
    // No state carries over between iterations.
    auto packet = rift::decode_packet(f.bytes);
    benchmark::DoNotOptimize(packet);
  }
  count(state, f);
}

void thrift_decode(benchmark::State& state, Kind kind) {
  const Fixture& f = fixture(kind);
  auto buffer = std::make_shared<ReplayBuffer>(f.bytes);
  ThriftProtocol protocol(buffer);
  for (auto _ : state) {
    // Each iteration reads the same bytes from the start into a fresh packet.
    buffer->rewind();
    tw::ProtocolPacket packet;
    packet.read(&protocol);
    benchmark::DoNotOptimize(packet);
  }
  count(state, f);
}

// The floor: copying the encoded bytes.
void copy_bytes(benchmark::State& state, Kind kind) {
  const Fixture& f = fixture(kind);
  // The destination is allocated once, so only the copy is timed.
  std::vector<uint8_t> destination(f.bytes.size());
  for (auto _ : state) {
    std::memcpy(destination.data(), f.bytes.data(), f.bytes.size());
    benchmark::DoNotOptimize(destination.data());
    benchmark::ClobberMemory();
  }
  count(state, f);
}

// Runs during static initialisation and registers every packet with every run: 5 × 7 = 35
// benchmarks.
const bool registered = [] {
  // These names repeat the fixture names but are separate strings, so changing one does not change
  // the other.
  const std::pair<Kind, const char*> kinds[] = {{Kind::Lie, "lie"},
                                                {Kind::NodeTie, "node_tie_64x2"},
                                                {Kind::PrefixTie, "prefix_tie_1000v4_100v6"},
                                                {Kind::Tide, "tide_32"},
                                                {Kind::Tire, "tire_100"}};
  const std::pair<const char*, void (*)(benchmark::State&, Kind)> runs[] = {
      {"encode/rift", rift_encode}, {"encode/thrift", thrift_encode}, {"write/rift", rift_write},
      {"write/thrift", thrift_write}, {"decode/rift", rift_decode},   {"decode/thrift", thrift_decode},
      {"memcpy", copy_bytes}};
  for (const auto& [kind, packet_name] : kinds)
    for (const auto& [run_name, fn] : runs)
      benchmark::RegisterBenchmark((std::string("codec/") + packet_name + "/" + run_name).c_str(), fn, kind);
  return true;
}();

}  // namespace

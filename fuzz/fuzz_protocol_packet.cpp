// Decodes arbitrary bytes as a protocol packet. Whatever decodes must encode
// and decode again to the same packet, and encode to the same bytes twice.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "rift_foundation/models/encoding.hpp"

namespace {

using rift_foundation::models::encoding::decode_packet;
using rift_foundation::models::encoding::encode_packet;
using rift_foundation::models::encoding::ProtocolPacket;
using rift_foundation::thrift::PacketBuffer;
using rift_foundation::thrift::to_debug_string;

// Prints the message and the first packet's debug form, plus the second packet when one is given,
// to stderr, then aborts so the fuzzer keeps the input as a crash.
[[noreturn]] void fail(const char* what, const ProtocolPacket& first, const ProtocolPacket* second) {
  std::fprintf(stderr, "%s\nfirst:  %s\n", what, to_debug_string(first).c_str());
  if (second) std::fprintf(stderr, "second: %s\n", to_debug_string(*second).c_str());
  std::abort();
}

}  // namespace

// Inputs that do not decode are of no interest and return 0 at once, so only packets that decode
// are checked.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  auto first = decode_packet(std::span<const uint8_t>(data, size));
  if (!first.ok()) return 0;

  // One buffer serves both encodes below, so the second encode reuses the buffer the first encode
  // used.
  PacketBuffer buffer = PacketBuffer::with_capacity(1024);
  auto bytes = encode_packet(*first, buffer);
  if (!bytes.ok()) fail("a decoded packet does not encode", *first, nullptr);

  auto second = decode_packet(*bytes);
  if (!second.ok()) {
    std::fprintf(stderr, "re-decode error: %s\n", second.error().describe().c_str());
    fail("an encoded packet does not decode", *first, nullptr);
  }
  // Comparing the re-decoded packet with the first catches any field that the encode and decode
  // round trip lost or altered.
  if (!(*second == *first)) fail("the packet changed through encode and decode", *first, &*second);

  auto again = encode_packet(*second, buffer);
  // Encoding the re-decoded packet must give exactly the first bytes, so equal packets always
  // encode the same way.
  if (!again.ok() || *again != *bytes) fail("equal packets encode to different bytes", *first, &*second);
  return 0;
}

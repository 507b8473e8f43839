/*
 * Implements the generators: a process-wide atomic counter for system IDs starting at 2^31, a
 * compare-exchange loop over each LocalIDGenerator's own counter, two generators made on first
 * use, and UUIDs built from a per-thread Mersenne Twister.
 */
#include "rift_extended_structures/uniqueid.hpp"

#include <cstdio>
#include <cstdlib>
#include <random>

namespace rift_extended_structures::uniqueid {

namespace {
[[noreturn]] void fatal(const char* message) {
  std::fprintf(stderr, "%s\n", message);
  std::fflush(stderr);
  std::abort();
}

std::atomic<uint64_t> system_ids{UniqueSystemID::FIRST};
}  // namespace

UniqueSystemID UniqueSystemID::next() {
  uint64_t v = system_ids.fetch_add(1, std::memory_order_relaxed);
  // Values from UINT64_MAX - 1 upward are never handed out; reaching them aborts.
  if (v >= UINT64_MAX - 1) fatal("no global system IDs left");
  return UniqueSystemID(v);
}

std::optional<LocalIDGenerator> LocalIDGenerator::create(uint64_t min, uint64_t max, bool circular,
                                                         std::string name) {
  if (min >= max || min >= LIMIT || max >= LIMIT) return std::nullopt;
  return LocalIDGenerator(std::move(name), min, max, circular);
}

// A failed compare-exchange reloads current and retries. Example with min 8192, max 8194,
// wrapping: the generator hands out 8192 and 8193, then at 8194 hands out 8192 again and stores
// 8193.
std::optional<UniqueComponentID> LocalIDGenerator::next() const {
  uint64_t current = counter_->load(std::memory_order_relaxed);
  for (;;) {
    uint64_t handed;
    if (current < max_) {
      handed = current;
    } else if (circular_) {
      handed = min_;  // the reset and the hand-out of min are one step
    } else {
      return std::nullopt;
    }
    // compare_exchange_weak may fail spuriously; the loop simply tries again.
    if (counter_->compare_exchange_weak(current, handed + 1, std::memory_order_relaxed)) return UniqueComponentID(handed);
  }
}

const LocalIDGenerator& LocalSPFIDs() {
  // A function-local static is initialised once even when several threads call at the same time; a
  // failed create is fatal.
  static const LocalIDGenerator g = [] {
    auto created = LocalIDGenerator::create(8192, 2147483647, true, "LocalSPFIDs");
    if (!created) fatal("cannot create SPF ID generator");
    return *created;
  }();
  return g;
}

const LocalIDGenerator& LocalLinkIDs() {
  static const LocalIDGenerator g = [] {
    auto created = LocalIDGenerator::create(4096, 2147483646, false, "LocalLinkIDs");
    if (!created) fatal("cannot create local link ID generator");
    return *created;
  }();
  return g;
}

std::string Uuid::to_string() const {
  std::string s;
  s.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 digit groups.
    if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
    s += fmt::format("{:02x}", bytes[i]);
  }
  return s;
}

Uuid new_v4_uuid() {
  thread_local std::mt19937_64 rng{[] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd()};
    return std::mt19937_64(seq);
  }()};
  Uuid u;
  // Two 64-bit draws fill the 16 bytes, each draw's lowest byte first.
  for (std::size_t i = 0; i < u.bytes.size(); i += 8) {
    uint64_t r = rng();
    for (std::size_t j = 0; j < 8; ++j) u.bytes[i + j] = static_cast<uint8_t>(r >> (8 * j));
  }
  // The high nibble of byte 6 becomes 4 (the version) and the top two bits of byte 8 become binary
  // 10 (the variant).
  u.bytes[6] = static_cast<uint8_t>((u.bytes[6] & 0x0F) | 0x40);
  u.bytes[8] = static_cast<uint8_t>((u.bytes[8] & 0x3F) | 0x80);
  return u;
}

}  // namespace rift_extended_structures::uniqueid

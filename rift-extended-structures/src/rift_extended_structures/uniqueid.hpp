// Identifier generators: process-unique system identifiers (from 2^31 up),
// bounded local generators for component identifiers and poll tokens (below
// 2^31, so the two spaces never meet), and random version-4 UUIDs.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "rift_extended_structures/token.hpp"

namespace rift_extended_structures::uniqueid {

// An identifier from the one process-wide counter; never repeats.
class UniqueSystemID {
 public:
  static constexpr uint64_t FIRST = uint64_t{1} << 31;

  explicit constexpr UniqueSystemID(uint64_t raw) : raw_(raw) {}
  // The next identifier of the process; running out is fatal.
  static UniqueSystemID next();
  constexpr uint64_t raw() const { return raw_; }
  // A poll token carrying the same number, and back.
  constexpr Token into_token() const { return Token{raw_}; }
  static constexpr UniqueSystemID from_token(Token t) { return UniqueSystemID(t.value); }

  // S80000000
  std::string to_string() const { return fmt::format("S{:x}", raw_); }
  // UniqueSystemID(2147483648)
  std::string debug() const { return fmt::format("UniqueSystemID({})", raw_); }
  friend constexpr bool operator==(UniqueSystemID, UniqueSystemID) = default;
  friend constexpr auto operator<=>(UniqueSystemID, UniqueSystemID) = default;

 private:
  uint64_t raw_;
};

// A value handed out by a LocalIDGenerator.
class UniqueComponentID {
 public:
  explicit constexpr UniqueComponentID(uint64_t raw) : raw_(raw) {}
  constexpr uint64_t raw() const { return raw_; }
  // A poll token carrying the same number, and back.
  constexpr Token into_token() const { return Token{raw_}; }
  static constexpr UniqueComponentID from_token(Token t) { return UniqueComponentID(t.value); }

  // C1000
  std::string to_string() const { return fmt::format("C{:x}", raw_); }
  // UniqueComponentID(4096)
  std::string debug() const { return fmt::format("UniqueComponentID({})", raw_); }
  friend constexpr bool operator==(UniqueComponentID, UniqueComponentID) = default;
  friend constexpr auto operator<=>(UniqueComponentID, UniqueComponentID) = default;

 private:
  uint64_t raw_;
};

// A named generator over [min, max) that either wraps around (handing out min
// once per cycle) or runs out. Every generator has a counter of its own, shared
// only by its copies, so creating another generator of the same name never
// resets the sequence that live users draw from. Any thread may draw.
class LocalIDGenerator {
 public:
  static constexpr uint64_t LIMIT = uint64_t{1} << 31;

  // None when min is not below max, or either bound is 2^31 or more.
  static std::optional<LocalIDGenerator> create(uint64_t min, uint64_t max, bool circular, std::string name);

  // None once a generator that does not wrap has run out.
  std::optional<UniqueComponentID> next() const;

  const std::string& name() const { return name_; }
  uint64_t min() const { return min_; }
  uint64_t max() const { return max_; }
  bool circular() const { return circular_; }

 private:
  LocalIDGenerator(std::string name, uint64_t min, uint64_t max, bool circular)
      : name_(std::move(name)), counter_(std::make_shared<std::atomic<uint64_t>>(min)), max_(max), min_(min),
        circular_(circular) {}

  std::string name_;
  std::shared_ptr<std::atomic<uint64_t>> counter_;
  uint64_t max_;
  uint64_t min_;
  bool circular_;
};

// Graph-closure computation identifiers: [8192, 2147483647), wrapping.
const LocalIDGenerator& LocalSPFIDs();
// Local link identifiers: [4096, 2147483646), not wrapping.
const LocalIDGenerator& LocalLinkIDs();

// A random version-4 UUID (RFC 4122 version and variant bits).
struct Uuid {
  std::array<uint8_t, 16> bytes{};

  // 8-4-4-4-12 lowercase hexadecimal digits.
  std::string to_string() const;
  friend bool operator==(const Uuid&, const Uuid&) = default;
};
Uuid new_v4_uuid();

}  // namespace rift_extended_structures::uniqueid

template <class T>
  requires(std::is_same_v<T, rift_extended_structures::uniqueid::UniqueSystemID> ||
           std::is_same_v<T, rift_extended_structures::uniqueid::UniqueComponentID> ||
           std::is_same_v<T, rift_extended_structures::uniqueid::Uuid>)
struct fmt::formatter<T> : fmt::formatter<std::string_view> {
  auto format(const T& v, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(v.to_string(), ctx);
  }
};

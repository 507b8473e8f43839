// The node's own names for TIEs: directions, the internal TIE identifier and
// its order, keys with an ageing lifetime and the newer/older/same judgement,
// the LSDB's shared TIE entries with the weak references its clients get,
// TIE filters, the node TIE level cache and the RIB's prefix normalisation.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "rift_foundation/component_error.hpp"
#include "rift_foundation/models/encoding.hpp"
#include "rift_foundation/result.hpp"

namespace rift_foundation::ties {

namespace encoding = models::encoding;

// Ends the process on a broken invariant: the text goes to standard error.
[[noreturn]] void fatal(std::string_view message);

// ---- directions and TIE types --------------------------------------------

enum class CompassDirection : uint8_t { MIN_ = 0, South = 1, EastWest = 2, North = 3, MAX_ = 4 };

inline constexpr CompassDirection SOUTH = CompassDirection::South;
inline constexpr encoding::TIETypeType NODETIE = encoding::TIETypeType::NODETIETYPE;

// Per-direction state lives in arrays of four slots indexed by direction.
constexpr std::size_t index(CompassDirection d) { return static_cast<std::size_t>(d); }
// South and North swap, EastWest stays; MIN_ and MAX_ are fatal.
CompassDirection reverse(CompassDirection d);
// South gives SOUTH, North gives NORTH; any other direction is fatal.
encoding::TieDirectionType to_tie_direction(CompassDirection d);
std::string_view to_string(CompassDirection d);

// A wire TIE type held by the node; usable as an array index.
struct InternalTIETypeType {
  encoding::TIETypeType value = encoding::TIETypeType::ILLEGAL;

  constexpr InternalTIETypeType() = default;
  constexpr InternalTIETypeType(encoding::TIETypeType t) : value(t) {}  // NOLINT: a plain wrapper
  constexpr std::size_t index() const { return static_cast<std::size_t>(value); }
  // InternalTIETypeType(NODETIETYPE)
  std::string to_string() const;
  friend constexpr bool operator==(InternalTIETypeType, InternalTIETypeType) = default;
  friend constexpr auto operator<=>(InternalTIETypeType a, InternalTIETypeType b) {
    return static_cast<uint8_t>(a.value) <=> static_cast<uint8_t>(b.value);
  }
};

// Visits the real TIE types: NODETIETYPE up to KEYVALUETIETYPE, then none.
class TIETypeTypeIterator {
 public:
  static TIETypeTypeIterator start() { return TIETypeTypeIterator(); }
  std::optional<encoding::TIETypeType> next();

 private:
  uint8_t cursor_ = static_cast<uint8_t>(encoding::TIETypeType::TIETYPEMINVALUE);
};

// ---- identifiers and keys ------------------------------------------------

// Why a wire TIE identifier has no internal form: the node handles only the
// directions SOUTH and NORTH and the TIE types NODETIETYPE to KEYVALUETIETYPE.
struct TIEIDRejection {
  enum class Kind : uint8_t { UnsupportedDirection, UnsupportedTIEType };
  Kind kind;
  int32_t value;  // the wire enumeration value

  // "unsupported TIE direction DIRECTIONMAXVALUE"
  std::string to_string() const;
  friend bool operator==(const TIEIDRejection&, const TIEIDRejection&) = default;
};

// The internal TIE identifier. Ordered by direction (every South before every
// North), then originator, TIE type and TIE number, all unsigned.
class TIEID {
 public:
  // A direction other than South or North is fatal.
  TIEID(CompassDirection direction, uint64_t originator, InternalTIETypeType tietype, uint32_t tienr);

  // The single checkpoint for identifiers from the wire: unsupported
  // directions and TIE types are refused, never fatal.
  static Result<TIEID, TIEIDRejection> from_thrift(const encoding::TIEID& wire);
  encoding::TIEID to_thrift() const;

  CompassDirection dir() const { return direction_; }
  uint64_t originator() const { return originator_; }
  uint32_t tienr() const { return tienr_; }
  InternalTIETypeType tietype() const { return tietype_; }

  // TIEID { originator: 1, tienr: 0, tietype: InternalTIETypeType(NODETIETYPE), direction: South }
  std::string to_string() const;

  friend bool operator==(const TIEID&, const TIEID&) = default;
  friend std::strong_ordering operator<=>(const TIEID& a, const TIEID& b) {
    if (auto c = static_cast<uint8_t>(a.direction_) <=> static_cast<uint8_t>(b.direction_); c != 0) return c;
    if (auto c = a.originator_ <=> b.originator_; c != 0) return c;
    if (auto c = a.tietype_ <=> b.tietype_; c != 0) return c;
    return a.tienr_ <=> b.tienr_;
  }

 private:
  uint64_t originator_;
  uint32_t tienr_;
  InternalTIETypeType tietype_;
  CompassDirection direction_;
};

// A TIE identifier with its sequence number.
struct TIEKey {
  TIEID id;
  uint32_t seqnr = 0;

  // TIEKey { id: TIEID { ... }, seqnr: 5 }
  std::string to_string() const;
  friend bool operator==(const TIEKey&, const TIEKey&) = default;
  friend auto operator<=>(const TIEKey&, const TIEKey&) = default;
};

using MonotonicClock = std::chrono::steady_clock;
using Instant = MonotonicClock::time_point;

// The lifetime the LSDB gives every TIE it originates or re-originates.
inline constexpr std::chrono::seconds DEFAULT_TIE_LIFETIME{600};
inline constexpr uint32_t DEFAULT_TIE_LIFETIME_SECS = 600;

// Lifetimes closer than this count as the same version.
inline constexpr uint32_t LIFETIME_TOLERANCE_SECS = 2;

// How one TIE version relates to another.
enum class TIEVersionOrder : int8_t { Older = -1, Same = 0, Newer = 1 };

// A TIE key with an ageing lifetime. The lifetime is kept with the instant it
// was set, so a copy ages exactly like its original however often it is
// copied. Every time-dependent operation takes the current instant, which
// tests inject.
class TIEKeyWithLifetime {
 public:
  TIEKeyWithLifetime(TIEKey key, uint32_t lifetime_secs, Instant stamped = MonotonicClock::now())
      : key_(key), stamped_(stamped), lifetime_(lifetime_secs) {}
  static TIEKeyWithLifetime make(CompassDirection direction, uint64_t originator, InternalTIETypeType tietype,
                                 uint32_t tienr, uint32_t seqnr, uint32_t lifetime_secs,
                                 Instant stamped = MonotonicClock::now()) {
    return TIEKeyWithLifetime(TIEKey{TIEID(direction, originator, tietype, tienr), seqnr}, lifetime_secs, stamped);
  }
  // A received header: sequence number and lifetime read as unsigned; the
  // identifier goes through the wire checkpoint.
  static Result<TIEKeyWithLifetime, TIEIDRejection> from_thrift(const encoding::TIEHeader& header,
                                                                Instant now = MonotonicClock::now());
  // The header carries the remaining lifetime at `now`.
  encoding::TIEHeader to_thrift(Instant now = MonotonicClock::now()) const;

  const TIEKey& key() const { return key_; }
  const TIEID& id() const { return key_.id; }
  uint32_t seq_nr() const { return key_.seqnr; }
  Instant stamped() const { return stamped_; }
  uint32_t lifetime() const { return lifetime_; }

  // The lifetime minus the whole seconds elapsed since the stamp, never below 0.
  uint32_t remaining_lifetime(Instant now = MonotonicClock::now()) const;

  // The pairwise newer/older/same judgement: identifier, then sequence
  // number, then remaining lifetime with less than two seconds counted equal.
  // Not a strict weak order (Same is not transitive): never sort by it.
  TIEVersionOrder compare(const TIEKeyWithLifetime& other, Instant now = MonotonicClock::now()) const;

  // Key+Life: South/1/InternalTIETypeType(NODETIETYPE)/0/5/598/2.031
  std::string to_string(Instant now = MonotonicClock::now()) const;

 private:
  TIEKey key_;
  Instant stamped_;
  uint32_t lifetime_;
};

// ---- entries, references, filters ----------------------------------------

// Whether an element fits the TIE type it is stored under: node elements in
// node TIEs, prefixes in prefix TIEs, key-values in key-value TIEs; anything
// else (transitive prefixes included) is ElementTypeMismatched.
Result<void, ComponentError<>> check_element_fits(InternalTIETypeType tietype, const encoding::TIEElement* element);

// A value behind its own mutex, shared between threads by reference count.
template <class T>
class Locked {
 public:
  template <class... A>
  explicit Locked(A&&... args) : value_(std::forward<A>(args)...) {}

  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(value_);
  }
  template <class F>
  decltype(auto) with(F&& f) const {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(static_cast<const T&>(value_));
  }
  // For printing: the value while nobody else holds the lock, else nothing.
  template <class F>
  bool try_with(F&& f) const {
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return false;
    std::forward<F>(f)(static_cast<const T&>(value_));
    return true;
  }

 private:
  mutable std::mutex mutex_;
  T value_;
};

// A TIE as the LSDB holds it: its key and its decoded element. An entry only
// ever holds an element that fits its TIE type.
class TIEEntry {
 public:
  // Refuses an element that does not fit the key's TIE type.
  static Result<TIEEntry, ComponentError<>> create(TIEKeyWithLifetime key,
                                                   std::optional<encoding::TIEElement> element);
  // Without an element, the empty element of the key's TIE type; a TIE type
  // without one (ILLEGAL, TIETYPEMINVALUE, TIETYPEMAXVALUE) is refused.
  static Result<TIEEntry, ComponentError<>> new_with_default_element(TIEKeyWithLifetime key, int16_t level,
                                                                     std::optional<encoding::TIEElement> element);

  const TIEKeyWithLifetime& key() const { return key_; }
  uint32_t seq_nr() const { return key_.seq_nr(); }
  const std::optional<encoding::TIEElement>& parsed_element() const { return element_; }

  // Raises the sequence number to the larger of (value + 1) and the
  // suggestion, modulo 2^32; the lifetime is not touched.
  void bump_seq_nr(std::optional<uint32_t> suggested = std::nullopt);

  Result<void, ComponentError<>> check_parsed_element(const encoding::TIEElement* element) const {
    return check_element_fits(key_.id().tietype(), element);
  }
  // Replaces the element; on a mismatch the entry stays as it was. No
  // element empties the entry.
  Result<void, ComponentError<>> set_parsed_element(std::optional<encoding::TIEElement> element);

  // Runs `op` on the element's own record (NodeTIEElement&, PrefixTIEElement&
  // or KeyValueTIEElement&), so the element's kind cannot change under it. An
  // empty entry gives NoSuchElement, and the operation is not run.
  template <class F>
  auto with_parsed_content(F&& op) {
    using R = std::invoke_result_t<F&, encoding::NodeTIEElement&>;
    using Out = Result<R, ComponentError<>>;
    if (!element_) return Out(err(ComponentError<>(component_error::NoSuchElement{"TIE element"})));
    if constexpr (std::is_void_v<R>) {
      std::visit(op, element_->value);
      return Out();
    } else {
      return Out(std::visit(op, element_->value));
    }
  }

 private:
  TIEEntry(TIEKeyWithLifetime key, std::optional<encoding::TIEElement> element)
      : key_(key), element_(std::move(element)) {}
  TIEKeyWithLifetime key_;
  std::optional<encoding::TIEElement> element_;
};

using SharedTIEEntry = std::shared_ptr<Locked<TIEEntry>>;
using WeakTIEEntry = std::weak_ptr<Locked<TIEEntry>>;

// The element of every TIE change notice: the key as it was when the notice
// was made and a weak reference to the LSDB's entry, empty once dropped.
struct TIEWeakAsyncRef {
  TIEKeyWithLifetime tiekey;
  WeakTIEEntry weakref;

  const TIEKeyWithLifetime& key() const { return tiekey; }
  // TIEWeakAsyncRef { tiekey: Key+Life: ..., weakref: (Weak) }
  std::string to_string(Instant now = MonotonicClock::now()) const;
};

// A TIE that a peer offers the LSDB; its element always fits its type.
class SuggestedNewTIE {
 public:
  static Result<SuggestedNewTIE, ComponentError<>> create(TIEKeyWithLifetime key, encoding::TIEElement content);

  const TIEKeyWithLifetime& key() const { return key_; }
  const encoding::TIEElement& content() const { return content_; }
  encoding::TIEElement take_content() && { return std::move(content_); }

  // SuggestedNewTIE { key: Key+Life: ..., content: Node(NodeTIEElement { ... }) }
  std::string to_string(Instant now = MonotonicClock::now()) const;

 private:
  SuggestedNewTIE(TIEKeyWithLifetime key, encoding::TIEElement content) : key_(key), content_(std::move(content)) {}
  TIEKeyWithLifetime key_;
  encoding::TIEElement content_;
};

struct TIEFilterEntry {
  InternalTIETypeType tietype;
  CompassDirection dir = CompassDirection::MIN_;

  // TIEFilterEntry { tietype: InternalTIETypeType(NODETIETYPE), dir: South }
  std::string to_string() const;
  friend bool operator==(const TIEFilterEntry&, const TIEFilterEntry&) = default;
  friend auto operator<=>(const TIEFilterEntry& a, const TIEFilterEntry& b) {
    if (auto c = a.tietype <=> b.tietype; c != 0) return c;
    return static_cast<uint8_t>(a.dir) <=> static_cast<uint8_t>(b.dir);
  }
};

// The (TIE type, direction) pairs a client of the LSDB wants to hear of,
// sorted once so that every change notice is tested by a binary search.
class TIEFilter {
 public:
  explicit TIEFilter(std::vector<TIEFilterEntry> entries);
  bool contains(const TIEFilterEntry& entry) const;
  bool contains(InternalTIETypeType tietype, CompassDirection dir) const { return contains({tietype, dir}); }
  const std::vector<TIEFilterEntry>& entries() const { return entries_; }
  // TIEFilter([TIEFilterEntry { ... }, ...])
  std::string to_string() const;

 private:
  std::vector<TIEFilterEntry> entries_;
};

// One thread's cache of node TIEs per originator and the levels learnt from
// them, sparing the flooding scope decision from locking node TIEs.
class NodeTIECache {
 public:
  explicit NodeTIECache(uint64_t owner) : owner_(owner) {}

  // Keeps node TIEs only. A new node TIE of a system drops the level cached
  // for it; a new node TIE of the owner drops every cached level.
  void insert(TIEWeakAsyncRef tie);
  std::optional<uint16_t> level_of(uint64_t systemid);

 private:
  struct SlotHash {
    std::size_t operator()(const std::pair<CompassDirection, uint32_t>& s) const {
      return std::hash<uint64_t>{}((uint64_t{static_cast<uint8_t>(s.first)} << 32) | s.second);
    }
  };
  using Slots = std::unordered_map<std::pair<CompassDirection, uint32_t>, TIEWeakAsyncRef, SlotHash>;
  std::optional<uint16_t> level_from_any(uint64_t originator, const std::function<std::optional<uint16_t>(
                                                                  const encoding::NodeTIEElement&)>& pick) const;

  uint64_t owner_;
  std::unordered_map<uint64_t, uint16_t> levels_;
  std::unordered_map<uint64_t, Slots> nodeties_;
};

// The TIE number of a node's own node TIEs.
constexpr uint32_t default_node_tie_nr() { return 0; }

// ---- prefix normalisation --------------------------------------------------

// A received prefix that cannot be a route: a length beyond its family's
// address, or an IPv6 address that is not 16 bytes.
struct PrefixRejection {
  enum class Kind : uint8_t { IPv4LengthAbove32, IPv6LengthAbove128, IPv6AddressNot16Bytes };
  Kind kind;
  uint32_t value;  // the length, or the number of address bytes

  // "IPv4 prefix length 40 above 32"
  std::string to_string() const;
  friend bool operator==(const PrefixRejection&, const PrefixRejection&) = default;
};

// An IPv4 prefix with every address bit after its length cleared. Ordered by
// length first, then by address as a signed 32-bit number.
class NormalizedIPv4Prefix {
 public:
  uint32_t address() const { return address_; }
  uint8_t prefixlen() const { return prefixlen_; }
  friend bool operator==(const NormalizedIPv4Prefix&, const NormalizedIPv4Prefix&) = default;
  friend std::strong_ordering operator<=>(const NormalizedIPv4Prefix& a, const NormalizedIPv4Prefix& b) {
    if (auto c = a.prefixlen_ <=> b.prefixlen_; c != 0) return c;
    return static_cast<int32_t>(a.address_) <=> static_cast<int32_t>(b.address_);
  }

 private:
  friend Result<NormalizedIPv4Prefix, PrefixRejection> normalize_ipv4_prefix(uint32_t, uint8_t);
  NormalizedIPv4Prefix(uint32_t a, uint8_t l) : address_(a), prefixlen_(l) {}
  uint32_t address_;
  uint8_t prefixlen_;
};

// An IPv6 prefix with every address bit after its length cleared.
class NormalizedIPv6Prefix {
 public:
  const std::vector<uint8_t>& address() const { return address_; }
  uint8_t prefixlen() const { return prefixlen_; }
  friend bool operator==(const NormalizedIPv6Prefix&, const NormalizedIPv6Prefix&) = default;

 private:
  friend Result<NormalizedIPv6Prefix, PrefixRejection> normalize_ipv6_prefix(encoding::IPv6PrefixType);
  NormalizedIPv6Prefix(std::vector<uint8_t> a, uint8_t l) : address_(std::move(a)), prefixlen_(l) {}
  std::vector<uint8_t> address_;
  uint8_t prefixlen_;
};

// The length is read as an unsigned byte; above 32 is refused.
Result<NormalizedIPv4Prefix, PrefixRejection> normalize_ipv4_prefix(uint32_t address, uint8_t prefixlen);
// The length is read as an unsigned byte; above 128, or an address that is
// not 16 bytes, is refused.
Result<NormalizedIPv6Prefix, PrefixRejection> normalize_ipv6_prefix(encoding::IPv6PrefixType prefix);

}  // namespace rift_foundation::ties

template <>
struct std::hash<rift_foundation::ties::TIEID> {
  std::size_t operator()(const rift_foundation::ties::TIEID& id) const noexcept;
};
template <>
struct std::hash<rift_foundation::ties::NormalizedIPv4Prefix> {
  std::size_t operator()(const rift_foundation::ties::NormalizedIPv4Prefix& p) const noexcept {
    return std::hash<uint64_t>{}((uint64_t{p.address()} << 8) | p.prefixlen());
  }
};
template <>
struct std::hash<rift_foundation::ties::NormalizedIPv6Prefix> {
  std::size_t operator()(const rift_foundation::ties::NormalizedIPv6Prefix& p) const noexcept;
};

// Log lines print these types in their printable forms.
template <>
struct fmt::formatter<rift_foundation::ties::CompassDirection> : fmt::formatter<std::string_view> {
  auto format(rift_foundation::ties::CompassDirection d, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(rift_foundation::ties::to_string(d), ctx);
  }
};
template <class T>
  requires(std::is_same_v<T, rift_foundation::ties::InternalTIETypeType> ||
           std::is_same_v<T, rift_foundation::ties::TIEID> || std::is_same_v<T, rift_foundation::ties::TIEKey> ||
           std::is_same_v<T, rift_foundation::ties::TIEKeyWithLifetime> ||
           std::is_same_v<T, rift_foundation::ties::TIEWeakAsyncRef> ||
           std::is_same_v<T, rift_foundation::ties::SuggestedNewTIE> ||
           std::is_same_v<T, rift_foundation::ties::TIEFilterEntry> ||
           std::is_same_v<T, rift_foundation::ties::TIEFilter> ||
           std::is_same_v<T, rift_foundation::ties::TIEIDRejection> ||
           std::is_same_v<T, rift_foundation::ties::PrefixRejection>)
struct fmt::formatter<T> : fmt::formatter<std::string_view> {
  auto format(const T& v, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(v.to_string(), ctx);
  }
};

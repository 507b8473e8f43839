/*
 * Implements TIE identity and versioning: direction mapping, checked conversion of TIE IDs and
 * headers to and from their wire form, lifetime-aware version comparison, checks that an element
 * matches its TIE type, a sorted filter, a cache of node levels, and prefix normalisation. Wire
 * values are validated on the way in and turned into TIEIDRejection or PrefixRejection values,
 * while impossible internal states abort through fatal. TIEKeyWithLifetime keeps a lifetime
 * together with the instant it was stamped, so remaining lifetime and comparisons are computed
 * against a now supplied by the caller. The hashes combine the same fields that identify a TIEID
 * or prefix, using mix.
 */
#include "rift_foundation/ties.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace rift_foundation::ties {

using encoding::TIEElement;
using encoding::TIETypeType;

// Flushes so the message is not lost, then aborts. Because it never returns, the switch defaults
// below need no return value.
void fatal(std::string_view message) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

namespace {
constexpr std::string_view UNREACHABLE = "internal error: entered unreachable code";

// Folds one more value into a running hash, mixing in shifted copies of h, so the order in which
// fields are added changes the result.
std::size_t mix(std::size_t h, uint64_t v) {
  return h ^ (std::hash<uint64_t>{}(v) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

ComponentError<> mismatch() { return ComponentError<>(component_error::ElementTypeMismatched{}); }
}  // namespace

// ---- directions and TIE types --------------------------------------------

CompassDirection reverse(CompassDirection d) {
  // EastWest is its own reverse; any other value aborts.
  switch (d) {
    case CompassDirection::South: return CompassDirection::North;
    case CompassDirection::North: return CompassDirection::South;
    case CompassDirection::EastWest: return CompassDirection::EastWest;
    default: fatal(UNREACHABLE);
  }
}

encoding::TieDirectionType to_tie_direction(CompassDirection d) {
  // Only South and North have a wire direction; EastWest aborts here.
  switch (d) {
    case CompassDirection::South: return encoding::TieDirectionType::SOUTH;
    case CompassDirection::North: return encoding::TieDirectionType::NORTH;
    default: fatal(UNREACHABLE);
  }
}

std::string_view to_string(CompassDirection d) {
  // Any value outside the four named ones prints as MIN_.
  switch (d) {
    case CompassDirection::South: return "South";
    case CompassDirection::EastWest: return "EastWest";
    case CompassDirection::North: return "North";
    case CompassDirection::MAX_: return "MAX_";
    default: return "MIN_";
  }
}

std::string InternalTIETypeType::to_string() const {
  return fmt::format("InternalTIETypeType({})", thrift::enum_name(value));
}

std::optional<TIETypeType> TIETypeTypeIterator::next() {
  // Steps the cursor by one and yields the type at that index. Reaching TIETYPEMAXVALUE yields
  // nullopt, and stepping to 8 or beyond aborts.
  unsigned n = cursor_ + 1u;
  if (n >= 8) fatal(fmt::format("cannot convert enum constant {} to TIETypeType", n));
  cursor_ = static_cast<uint8_t>(n);
  auto t = static_cast<TIETypeType>(n);
  if (t == TIETypeType::TIETYPEMAXVALUE) return std::nullopt;
  return t;
}

// ---- identifiers and keys ------------------------------------------------

std::string TIEIDRejection::to_string() const {
  // value is the raw wire integer, printed through the enum that matches its kind.
  if (kind == Kind::UnsupportedDirection)
    return fmt::format("unsupported TIE direction {}",
                       thrift::enum_name(static_cast<encoding::TieDirectionType>(value)));
  return fmt::format("unsupported TIE type {}", thrift::enum_name(static_cast<TIETypeType>(value)));
}

TIEID::TIEID(CompassDirection direction, uint64_t originator, InternalTIETypeType tietype, uint32_t tienr)
    : originator_(originator), tienr_(tienr), tietype_(tietype), direction_(direction) {
  // from_thrift checks the direction before constructing, so wire input cannot reach this abort.
  if (direction != CompassDirection::South && direction != CompassDirection::North)
    fatal("assertion failed: direction == CompassDirection::South || direction == CompassDirection::North");
}

Result<TIEID, TIEIDRejection> TIEID::from_thrift(const encoding::TIEID& wire) {
  CompassDirection dir;
  // Rejects any direction other than South and North, and any tietype outside
  // NODETIETYPE..KEYVALUETIETYPE inclusive. originator and tie_nr are reinterpreted as unsigned,
  // e.g. -1 becomes 2^64-1 and 2^32-1.
  switch (wire.direction) {
    case encoding::TieDirectionType::SOUTH: dir = CompassDirection::South; break;
    case encoding::TieDirectionType::NORTH: dir = CompassDirection::North; break;
    default:
      return err(TIEIDRejection{TIEIDRejection::Kind::UnsupportedDirection, static_cast<int32_t>(wire.direction)});
  }
  auto t = static_cast<int32_t>(wire.tietype);
  if (t < static_cast<int32_t>(TIETypeType::NODETIETYPE) || t > static_cast<int32_t>(TIETypeType::KEYVALUETIETYPE))
    return err(TIEIDRejection{TIEIDRejection::Kind::UnsupportedTIEType, t});
  return TIEID(dir, static_cast<uint64_t>(wire.originator), wire.tietype, static_cast<uint32_t>(wire.tie_nr));
}

encoding::TIEID TIEID::to_thrift() const {
  // The casts back to signed restore the original wire bits, so a value round-trips unchanged.
  return encoding::TIEID{to_tie_direction(direction_), static_cast<int64_t>(originator_), tietype_.value,
                         static_cast<int32_t>(tienr_)};
}

std::string TIEID::to_string() const {
  return fmt::format("TIEID {{ originator: {}, tienr: {}, tietype: {}, direction: {} }}", originator_, tienr_,
                     tietype_.to_string(), ties::to_string(direction_));
}

std::string TIEKey::to_string() const { return fmt::format("TIEKey {{ id: {}, seqnr: {} }}", id.to_string(), seqnr); }

Result<TIEKeyWithLifetime, TIEIDRejection> TIEKeyWithLifetime::from_thrift(const encoding::TIEHeader& header,
                                                                           Instant now) {
  // The ID rejection is passed through unchanged. seq_nr and lifetime are read as unsigned, and
  // the key is stamped with now, so its lifetime counts down from this call.
  auto id = TIEID::from_thrift(header.tieid);
  if (!id.ok()) return err(id.error());
  return TIEKeyWithLifetime(TIEKey{*id, static_cast<uint32_t>(header.seq_nr)},
                            static_cast<uint32_t>(header.lifetime), now);
}

encoding::TIEHeader TIEKeyWithLifetime::to_thrift(Instant now) const {
  // Sends the lifetime remaining at now, not the stored one.
  return encoding::TIEHeader{key_.id.to_thrift(), static_cast<int32_t>(key_.seqnr),
                             static_cast<int32_t>(remaining_lifetime(now))};
}

// If now is at or before the stamp, the full lifetime is returned. Otherwise whole elapsed seconds
// are subtracted, floored at 0. Example: lifetime 100 with 30.9 s elapsed truncates to 30 and
// gives 70.
uint32_t TIEKeyWithLifetime::remaining_lifetime(Instant now) const {
  if (now <= stamped_) return lifetime_;
  auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - stamped_).count();
  if (static_cast<uint64_t>(elapsed) >= lifetime_) return 0;
  return lifetime_ - static_cast<uint32_t>(elapsed);
}

TIEVersionOrder TIEKeyWithLifetime::compare(const TIEKeyWithLifetime& other, Instant now) const {
  // Differing keys decide the order alone. With equal keys, remaining lifetimes closer than
  // LIFETIME_TOLERANCE_SECS count as Same; otherwise the one with more lifetime left is Newer. The
  // distance is taken without underflow.
  if (auto c = key_ <=> other.key_; c != 0) return c < 0 ? TIEVersionOrder::Older : TIEVersionOrder::Newer;
  uint32_t mine = remaining_lifetime(now);
  uint32_t theirs = other.remaining_lifetime(now);
  uint32_t apart = mine > theirs ? mine - theirs : theirs - mine;
  if (apart < LIFETIME_TOLERANCE_SECS) return TIEVersionOrder::Same;
  return mine > theirs ? TIEVersionOrder::Newer : TIEVersionOrder::Older;
}

std::string TIEKeyWithLifetime::to_string(Instant now) const {
  // Elapsed time prints as seconds.milliseconds, e.g. 2345 ms shows as 2.345, and is 0 before the
  // stamp.
  auto elapsed = now > stamped_ ? std::chrono::duration_cast<std::chrono::milliseconds>(now - stamped_)
                                : std::chrono::milliseconds(0);
  return fmt::format("Key+Life: {}/{}/{}/{}/{}/{}/{}.{:03}", ties::to_string(key_.id.dir()), key_.id.originator(),
                     key_.id.tietype().to_string(), key_.id.tienr(), key_.seqnr, remaining_lifetime(now),
                     elapsed.count() / 1000, elapsed.count() % 1000);
}

// ---- entries, references, filters ----------------------------------------

Result<void, ComponentError<>> check_element_fits(InternalTIETypeType tietype, const TIEElement* element) {
  // A missing element always fits, and a TRANSITIVE_PREFIXES element fits no type here.
  if (element == nullptr) return {};
  bool fits = false;
  switch (element->kind()) {
    case TIEElement::NODE: fits = tietype.value == TIETypeType::NODETIETYPE; break;
    case TIEElement::PREFIXES: fits = tietype.value == TIETypeType::PREFIXTIETYPE; break;
    case TIEElement::KEYVALUES: fits = tietype.value == TIETypeType::KEYVALUETIETYPE; break;
    case TIEElement::TRANSITIVE_PREFIXES: fits = false; break;
  }
  if (!fits) return err(mismatch());
  return {};
}

Result<TIEEntry, ComponentError<>> TIEEntry::create(TIEKeyWithLifetime key, std::optional<TIEElement> element) {
  // The type check runs before construction, so no mismatched entry is ever built here.
  if (auto c = check_element_fits(key.id().tietype(), element ? &*element : nullptr); !c.ok())
    return err(std::move(c).error());
  return TIEEntry(key, std::move(element));
}

Result<TIEEntry, ComponentError<>> TIEEntry::new_with_default_element(TIEKeyWithLifetime key, int16_t level,
                                                                      std::optional<TIEElement> element) {
  // A supplied element is checked as in create. Otherwise an empty element of the key's type is
  // built, and a node element carries the given level; any other type is a mismatch.
  if (element) return create(key, std::move(element));
  switch (key.id().tietype().value) {
    case TIETypeType::NODETIETYPE: {
      encoding::NodeTIEElement node;
      node.level = level;
      return TIEEntry(key, TIEElement::node(std::move(node)));
    }
    // The empty element of every prefix TIE type is a plain prefixes element.
    case TIETypeType::PREFIXTIETYPE:
    case TIETypeType::TRANSITIVEPREFIXTIETYPE:
    case TIETypeType::PGPREFIXTIETYPE: return TIEEntry(key, TIEElement::prefixes({}));
    case TIETypeType::KEYVALUETIETYPE: return TIEEntry(key, TIEElement::keyvalues({}));
    default: return err(mismatch());
  }
}

void TIEEntry::bump_seq_nr(std::optional<uint32_t> suggested) {
  // The next number is one past the current one, or the suggestion if that is larger. Example:
  // current 5 with suggestion 9 gives 9, and with suggestion 3 gives 6. Lifetime and stamp are
  // kept.
  uint32_t next = key_.seq_nr() + 1u;
  if (suggested && *suggested > next) next = *suggested;
  key_ = TIEKeyWithLifetime(TIEKey{key_.id(), next}, key_.lifetime(), key_.stamped());
}

Result<void, ComponentError<>> TIEEntry::set_parsed_element(std::optional<TIEElement> element) {
  // The element is replaced only when the check passes; on failure the old one stays.
  if (auto c = check_parsed_element(element ? &*element : nullptr); !c.ok()) return c;
  element_ = std::move(element);
  return {};
}

std::string TIEWeakAsyncRef::to_string(Instant now) const {
  // The weak reference prints as a fixed placeholder and is not locked.
  return fmt::format("TIEWeakAsyncRef {{ tiekey: {}, weakref: (Weak) }}", tiekey.to_string(now));
}

Result<SuggestedNewTIE, ComponentError<>> SuggestedNewTIE::create(TIEKeyWithLifetime key, TIEElement content) {
  // Unlike TIEEntry, the content is mandatory and is always checked against the key's type.
  if (auto c = check_element_fits(key.id().tietype(), &content); !c.ok()) return err(std::move(c).error());
  return SuggestedNewTIE(key, std::move(content));
}

std::string SuggestedNewTIE::to_string(Instant now) const {
  return fmt::format("SuggestedNewTIE {{ key: {}, content: {} }}", key_.to_string(now),
                     thrift::to_debug_string(content_));
}

std::string TIEFilterEntry::to_string() const {
  return fmt::format("TIEFilterEntry {{ tietype: {}, dir: {} }}", tietype.to_string(), ties::to_string(dir));
}

TIEFilter::TIEFilter(std::vector<TIEFilterEntry> entries) : entries_(std::move(entries)) {
  // Sorting here is what allows contains to use binary search.
  std::stable_sort(entries_.begin(), entries_.end());
}

bool TIEFilter::contains(const TIEFilterEntry& entry) const {
  return std::binary_search(entries_.begin(), entries_.end(), entry);
}

std::string TIEFilter::to_string() const {
  std::string s = "TIEFilter([";
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (i) s += ", ";
    s += entries_[i].to_string();
  }
  return s + "])";
}

void NodeTIECache::insert(TIEWeakAsyncRef tie) {
  const TIEID& id = tie.tiekey.id();
  // Only node TIEs are cached. A newer version from the same originator, direction and number
  // replaces the older one through insert_or_assign.
  if (id.tietype().value != TIETypeType::NODETIETYPE) return;
  // Levels read from an older version of this TIE may be stale now; the
  // owner's TIE lists the levels of all its neighbours.
  if (id.originator() == owner_)
    levels_.clear();
  else
    levels_.erase(id.originator());
  auto slot = std::make_pair(id.dir(), id.tienr());
  nodeties_[id.originator()].insert_or_assign(slot, std::move(tie));
}

std::optional<uint16_t> NodeTIECache::level_from_any(
    uint64_t originator, const std::function<std::optional<uint16_t>(const encoding::NodeTIEElement&)>& pick) const {
  // Walks the originator's cached node TIEs, skipping expired references and entries with no
  // parsed node element, and returns the first level that pick yields.
  auto it = nodeties_.find(originator);
  if (it == nodeties_.end()) return std::nullopt;
  for (const auto& [slot, ref] : it->second) {
    auto entry = ref.weakref.lock();
    if (!entry) continue;
    auto level = entry->with([&](const TIEEntry& e) -> std::optional<uint16_t> {
      const auto& element = e.parsed_element();
      if (!element || !element->as_node()) return std::nullopt;
      return pick(*element->as_node());
    });
    if (level) return level;
  }
  return std::nullopt;
}

std::optional<uint16_t> NodeTIECache::level_of(uint64_t systemid) {
  // Tries the cached level first, then the node's own TIE, then the neighbour level recorded in
  // the owner's TIE. A found level is cached until insert clears it; a miss is not cached, so the
  // next call searches again.
  if (auto it = levels_.find(systemid); it != levels_.end()) return it->second;
  auto level = level_from_any(systemid, [](const encoding::NodeTIEElement& node) -> std::optional<uint16_t> {
    return static_cast<uint16_t>(node.level);
  });
  if (!level) {
    level = level_from_any(owner_, [systemid](const encoding::NodeTIEElement& node) -> std::optional<uint16_t> {
      const auto* neighbor = node.neighbors.get(static_cast<int64_t>(systemid));
      if (!neighbor) return std::nullopt;
      return static_cast<uint16_t>(neighbor->level);
    });
  }
  if (level) levels_[systemid] = *level;
  return level;
}

// ---- prefix normalisation --------------------------------------------------

std::string PrefixRejection::to_string() const {
  switch (kind) {
    case Kind::IPv4LengthAbove32: return fmt::format("IPv4 prefix length {} above 32", value);
    case Kind::IPv6LengthAbove128: return fmt::format("IPv6 prefix length {} above 128", value);
    case Kind::IPv6AddressNot16Bytes: return fmt::format("IPv6 prefix address of {} bytes, not 16", value);
  }
  // Reached only for a kind outside the three named ones, which yields an empty string.
  return {};
}

Result<NormalizedIPv4Prefix, PrefixRejection> normalize_ipv4_prefix(uint32_t address, uint8_t prefixlen) {
  if (prefixlen > 32) return err(PrefixRejection{PrefixRejection::Kind::IPv4LengthAbove32, prefixlen});
  uint32_t mask = prefixlen == 0 ? 0 : ~uint32_t{0} << (32 - prefixlen);
  return NormalizedIPv4Prefix(address & mask, prefixlen);
}

Result<NormalizedIPv6Prefix, PrefixRejection> normalize_ipv6_prefix(encoding::IPv6PrefixType prefix) {
  // The length is checked before any indexing, so a[i] below stays within the 16 bytes.
  if (prefix.address.size() != 16)
    return err(PrefixRejection{PrefixRejection::Kind::IPv6AddressNot16Bytes,
                               static_cast<uint32_t>(prefix.address.size())});
  auto len = static_cast<uint8_t>(prefix.prefixlen);
  if (len > 128) return err(PrefixRejection{PrefixRejection::Kind::IPv6LengthAbove128, len});
  auto& a = prefix.address;
  if (len < 128) {
    // Example: length 20 gives i = 2 and keep = 4, so byte 2 keeps its top 4 bits and bytes 3 to
    // 15 are zeroed. Length 0 zeroes every byte, and length 128 leaves the address unchanged.
    std::size_t i = len / 8;
    unsigned keep = len % 8;
    a[i] = keep == 0 ? 0 : static_cast<uint8_t>(a[i] & (0xFFu << (8 - keep)));
    std::fill(a.begin() + static_cast<std::ptrdiff_t>(i) + 1, a.end(), uint8_t{0});
  }
  return NormalizedIPv6Prefix(std::move(a), len);
}

}  // namespace rift_foundation::ties

// Combines originator, TIE number, type index and direction, the fields a TIEID carries.
std::size_t std::hash<rift_foundation::ties::TIEID>::operator()(const rift_foundation::ties::TIEID& id) const noexcept {
  using rift_foundation::ties::mix;
  std::size_t h = std::hash<uint64_t>{}(id.originator());
  h = mix(h, id.tienr());
  h = mix(h, id.tietype().index());
  return mix(h, static_cast<uint8_t>(id.dir()));
}

std::size_t std::hash<rift_foundation::ties::NormalizedIPv6Prefix>::operator()(
    const rift_foundation::ties::NormalizedIPv6Prefix& p) const noexcept {
  using rift_foundation::ties::mix;
  // Seeding with the length keeps equal address bytes with different lengths from hashing alike.
  std::size_t h = p.prefixlen();
  for (uint8_t b : p.address()) h = mix(h, b);
  return h;
}

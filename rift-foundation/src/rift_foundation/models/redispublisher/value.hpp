// The flattening of model values into Redis keys: write_to_redis,
// read_from_redis and delete_from_redis for every kind of value.
//
// Leaves live under one key each: integers as signed decimal, booleans as
// "1"/"0", texts unchanged, enumerations as their number; sets of integers
// and maps of plain values as Redis sets and hashes; byte strings as a list
// of one element. Composite values own a key that holds the write's stamp
// and keep their parts under sub-keys: record field n under ":ID" + n,
// sequence sizes under ":ARRAYSIZE" and element fields under ":@" + i +
// ":ID" + n, map sizes under ":MAPSIZE" and entries under ":@" + i + ":0"
// (key) and ":1" (value), a union's value under ":ID" + v with v itself last
// under ":VARIANT". Numbers in suffixes are at least three lower-case hex
// digits. Optional values store their value as is, or nothing.
//
// Records are driven by their field table: `thrift_fields()`, or
// `redis_fields()` for types that are not protocol records. A record read
// starts from RedisDefault<T>::value(). Writes stop at the first failure and
// undo nothing; reads of records never fail; deletes go on past failures.
#pragma once

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "rift_foundation/flat_containers.hpp"
#include "rift_foundation/models/encoding.hpp"
#include "rift_foundation/models/redispublisher/connection.hpp"
#include "rift_foundation/thrift/record.hpp"

namespace rift_foundation::routes {
// Declared here only so HasOwnRedisLayout can name these types without their full definitions.
struct Route;
struct CompositeNextHop;
struct CompositeNextHopWithMetric;
struct LinkIDSet;
}  // namespace rift_foundation::routes

namespace rift_foundation::models::redispublisher {

// 365 days: the time to live of every key written without an explicit expiry.
inline constexpr uint64_t DEFAULT_REDIS_EXPIRY = 31536000;

// Seconds to live for every key a write creates; none means the default.
using Expiry = std::optional<uint64_t>;

// The value from which the read of a record starts; a field that cannot be
// read keeps its value from here. A specialisation belongs in the header
// that every reader of the record includes.
template <class T>
struct RedisDefault {
  // Value-initialised, so fields that are absent from Redis read as zero, as empty, or as their
  // member defaults.
  static T value() { return T{}; }
};

// Capabilities stored without their flood-reduction flag read as a node's
// starting capabilities: flood reduction on.
template <>
struct RedisDefault<encoding::NodeCapabilities> {
  static encoding::NodeCapabilities value() { return encoding::NodeCapabilities::default_capabilities(); }
};

// Flags stored without their overload flag read as not overloaded.
template <>
struct RedisDefault<encoding::NodeFlags> {
  static encoding::NodeFlags value() { return encoding::NodeFlags{false}; }
};

// Types that are not protocol records opt in by providing a static redis_fields() table.
template <class T>
concept HasRedisFields = requires { T::redis_fields(); };
template <class T>
concept RedisRecord = HasRedisFields<T> || thrift::ThriftRecord<T>;

// redis_fields() wins when a type has both tables, so such a type can be stored differently from
// its protocol table.
template <RedisRecord T>
constexpr auto redis_record_fields() {
  if constexpr (HasRedisFields<T>) return T::redis_fields();
  else return T::thrift_fields();
}

// Routes and their next hops are stored under field numbers other than
// their in-memory ones: they go through route_layout.hpp, and the generic
// calls below refuse them at compile time.
template <class T>
concept HasOwnRedisLayout = std::same_as<T, routes::Route> || std::same_as<T, routes::CompositeNextHop> ||
                            std::same_as<T, routes::CompositeNextHopWithMetric> ||
                            std::same_as<T, routes::LinkIDSet>;

// Entry points; each copies the key into a buffer that the detail functions extend and cut back
// for every sub-key.
template <class T>
  requires(!HasOwnRedisLayout<T>)
RedisResult<void> write_to_redis(RedisConnection& conn, std::string_view key, const T& value, uint64_t stamp,
                                 Expiry expiry = std::nullopt);
// Nothing when the key holds no value.
template <class T>
  requires(!HasOwnRedisLayout<T>)
RedisResult<std::optional<T>> read_from_redis(RedisConnection& conn, std::string_view key);
// Removes the key and every sub-key that the type's layout can produce.
template <class T>
  requires(!HasOwnRedisLayout<T>)
RedisResult<void> delete_from_redis(RedisConnection& conn, std::string_view key);

namespace detail {

// ---- commands shared by every kind (value.cpp) ---------------------------

std::string expiry_text(Expiry expiry);
// MULTI; [DEL key;] SET key text; EXPIRE key expiry; EXEC
RedisResult<void> set_leaf(RedisConnection& c, std::string_view key, std::string_view text, Expiry expiry,
                           bool delete_first);
// GET; nil gives nothing.
RedisResult<std::optional<std::string>> get_leaf(RedisConnection& c, std::string_view key);
RedisResult<void> del_key(RedisConnection& c, std::string_view key);
// Fails on a non-integer reply; record, sequence, map and union reads treat a failed EXISTS as an
// absent value.
RedisResult<bool> key_exists(RedisConnection& c, std::string_view key);
// MULTI; SET key stamp; EXPIRE key expiry; EXEC
RedisResult<void> write_own_key(RedisConnection& c, std::string_view key, uint64_t stamp, Expiry expiry);
// MULTI; SET key stamp; EXPIRE key; SET key+suffix n; EXPIRE key+suffix; EXEC
RedisResult<void> write_own_key_and_size(RedisConnection& c, std::string& key, std::string_view size_suffix,
                                         uint64_t stamp, std::size_t n, Expiry expiry);
// GET key+suffix as a signed 32-bit count; nil gives nothing, text that is
// no such number fails.
RedisResult<std::optional<int32_t>> read_count(RedisConnection& c, std::string& key, std::string_view size_suffix);
// MULTI; DEL key; <command> key args...; EXPIRE key; EXEC, or MULTI; DEL key; EXEC without args.
RedisResult<void> write_collection(RedisConnection& c, std::string_view key, std::string_view command,
                                   std::span<const std::string> args, Expiry expiry);
// SMEMBERS of an absent key is an empty array, so a missing set reads as an empty set.
RedisResult<std::vector<std::string>> set_members(RedisConnection& c, std::string_view key);
// Field and value alternate in the result.
RedisResult<std::vector<std::string>> hash_pairs(RedisConnection& c, std::string_view key);
// Returns the bytes of the first list element; an absent or empty list gives empty bytes.
RedisResult<thrift::Binary> list_bytes(RedisConnection& c, std::string_view key);
bool valid_utf8(std::string_view s);
RedisError conversion_error(std::string_view what, std::string_view key);

// At least three lower-case hex digits: id 5 gives ":ID005", id 300 gives ":ID12c" and id 4096
// gives ":ID1000".
inline void append_field_suffix(std::string& key, int id) { fmt::format_to(std::back_inserter(key), ":ID{:03x}", id); }
// Index 10 gives ":@00a"; this marks element i of a sequence or entry i of a map.
inline void append_index_suffix(std::string& key, std::size_t i) {
  fmt::format_to(std::back_inserter(key), ":@{:03x}", i);
}

// Cuts the key back to its length at construction: one buffer serves every
// sub-key of an operation.
class SubKey {
 public:
  // Records the current length; every suffix appended while the guard lives is removed when it
  // goes out of scope, so nested guards unwind in reverse order.
  explicit SubKey(std::string& key) : key_(key), size_(key.size()) {}
  ~SubKey() { key_.resize(size_); }
  // Not copyable, because two guards over one buffer would each restore it.
  SubKey(const SubKey&) = delete;
  SubKey& operator=(const SubKey&) = delete;

 private:
  std::string& key_;
  std::size_t size_;
};

// ---- kinds ---------------------------------------------------------------

template <class T>
concept PlainScalar = std::integral<T> || std::same_as<T, std::string>;

// Only sets of integers become Redis sets; sets of records go to is_sequence.
template <class T>
struct is_native_set : std::false_type {};
template <class K, class C>
  requires std::integral<K>
struct is_native_set<FlatSet<K, C>> : std::true_type {};

// Hash fields may also be enumerations, named by their number.
template <class T>
concept HashField = PlainScalar<T> || thrift::ThriftEnum<T>;

// A map becomes a Redis hash when its key is a HashField and its value a plain scalar, such as a
// map from enumerations to 32-bit integers.
template <class T>
struct is_hash : std::false_type {};
template <class K, class V, class C>
  requires HashField<K> && PlainScalar<V>
struct is_hash<FlatMap<K, V, C>> : std::true_type {};

// Collections of records, stored element by element under index sub-keys.
template <class T>
struct is_sequence : std::false_type {};
template <class R, class C>
  requires RedisRecord<R>
struct is_sequence<FlatSet<R, C>> : std::true_type {};
template <class R>
  requires RedisRecord<R>
struct is_sequence<std::vector<R>> : std::true_type {};

// Covers every FlatMap that is not a hash, so its key or value is composite and each entry gets
// its own sub-keys.
template <class T>
struct is_record_map : std::false_type {};
template <class K, class V, class C>
  requires(!is_hash<FlatMap<K, V, C>>::value)
struct is_record_map<FlatMap<K, V, C>> : std::true_type {};

// Declared ahead because the record, sequence, map and union code calls back into them for their
// parts.
template <class T>
RedisResult<void> write_part(RedisConnection& c, std::string& key, const T& v, uint64_t stamp, Expiry e);
template <class T>
RedisResult<std::optional<T>> read_part(RedisConnection& c, std::string& key);
template <class T>
RedisResult<void> delete_part(RedisConnection& c, std::string& key);

// ---- scalars -------------------------------------------------------------

template <class T>
constexpr std::string_view scalar_name() {
  // bool is tested first: it is integral and one byte wide, so it would otherwise be named an
  // 8-bit integer.
  if constexpr (std::same_as<T, bool>) return "boolean";
  else if constexpr (std::same_as<T, std::string>) return "UTF-8 text";
  else if constexpr (sizeof(T) == 1) return "8-bit integer";
  else if constexpr (sizeof(T) == 2) return "16-bit integer";
  else if constexpr (sizeof(T) == 4) return "32-bit integer";
  else return "64-bit integer";
}

// Integers go out as the signed number of their width: unsigned values
// keep their bits and read back unchanged.
template <PlainScalar T>
std::string scalar_text(const T& v) {
  if constexpr (std::same_as<T, bool>) return v ? "1" : "0";
  else if constexpr (std::same_as<T, std::string>) return v;
  else {
    // 24 characters hold any signed 64-bit number; the longest is its minimum, at 20 characters.
    std::array<char, 24> buf{};
    // A uint8_t 200 goes out as "-56", and parse_scalar turns that back into 200.
    auto [p, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), static_cast<std::make_signed_t<T>>(v));
    return std::string(buf.data(), p);
  }
}

template <PlainScalar T>
std::optional<T> parse_scalar(std::string_view text) {
  // Only exactly "1" or "0" is accepted; "true" or "2" fails.
  if constexpr (std::same_as<T, bool>) {
    if (text == "1") return true;
    if (text == "0") return false;
    return std::nullopt;
  } else if constexpr (std::same_as<T, std::string>) {
    // Stored text must be valid UTF-8 to read back as a std::string.
    if (!valid_utf8(text)) return std::nullopt;
    return std::string(text);
  } else {
    std::make_signed_t<T> n{};
    // from_chars accepts no leading '+' or space and reports a number outside the type's range as
    // an error, so "300" fails for an 8-bit value.
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    // The whole text must be consumed: "12a" parses 12 but fails here, and empty text is refused
    // outright.
    if (text.empty() || ec != std::errc{} || p != text.data() + text.size()) return std::nullopt;
    return static_cast<T>(n);
  }
}

// The failure carries the type's name: "stored value is not a 32-bit integer in " followed by the
// key.
template <PlainScalar T>
RedisResult<T> convert_scalar(std::string_view text, std::string_view key) {
  auto v = parse_scalar<T>(text);
  if (!v) return err(conversion_error(scalar_name<T>(), key));
  return std::move(*v);
}

template <PlainScalar T>
RedisResult<std::optional<T>> read_scalar(RedisConnection& c, std::string_view key) {
  auto text = get_leaf(c, key);
  if (!text.ok()) return err(std::move(text).error());
  // An absent key gives nothing, not a conversion error.
  if (!*text) return std::optional<T>{};
  auto v = convert_scalar<T>(**text, key);
  if (!v.ok()) return err(std::move(v).error());
  return std::optional<T>(std::move(*v));
}

// ---- enumerations --------------------------------------------------------

template <thrift::ThriftEnum E>
RedisResult<E> enum_from_number(int32_t v, std::string_view key) {
  // Accepts only 0 up to the count of names minus one; with three names, 3 or -1 fails.
  if (v < 0 || static_cast<std::size_t>(v) >= thrift::EnumInfo<E>::names.size())
    return err(RedisError::type(fmt::format("{} invalid enum value in ", thrift::EnumInfo<E>::type_name),
                                fmt::format("key {}: {}", key, v)));
  return static_cast<E>(v);
}

// Enumerations are stored as their 32-bit number and checked against the names after parsing.
template <thrift::ThriftEnum E>
RedisResult<std::optional<E>> read_enum(RedisConnection& c, std::string_view key) {
  auto n = read_scalar<int32_t>(c, key);
  if (!n.ok()) return err(std::move(n).error());
  if (!*n) return std::optional<E>{};
  auto v = enum_from_number<E>(**n, key);
  if (!v.ok()) return err(std::move(v).error());
  return std::optional<E>(*v);
}

template <HashField T>
std::string hash_field_text(const T& v) {
  // Enumeration keys of a hash are written as their 32-bit number, the same as enumeration leaves.
  if constexpr (thrift::ThriftEnum<T>) return scalar_text(static_cast<int32_t>(v));
  else return scalar_text(v);
}

template <HashField T>
RedisResult<T> convert_hash_field(std::string_view text, std::string_view key) {
  if constexpr (thrift::ThriftEnum<T>) {
    auto n = convert_scalar<int32_t>(text, key);
    if (!n.ok()) return err(std::move(n).error());
    return enum_from_number<T>(*n, key);
  } else {
    return convert_scalar<T>(text, key);
  }
}

// ---- native collections --------------------------------------------------

template <class S>
RedisResult<std::optional<S>> read_native_set(RedisConnection& c, std::string_view key) {
  // An absent key reads as an empty set, never as nothing.
  auto members = set_members(c, key);
  if (!members.ok()) return err(std::move(members).error());
  S out;
  for (const std::string& m : *members) {
    auto v = convert_scalar<typename S::value_type>(m, key);
    if (!v.ok()) return err(std::move(v).error());
    // Members come in whatever order SMEMBERS gives; they are appended unsorted, and normalize
    // runs once after the loop.
    out.append_unsorted(*v);
  }
  out.normalize();
  return std::optional<S>(std::move(out));
}

template <class M>
RedisResult<std::optional<M>> read_hash(RedisConnection& c, std::string_view key) {
  auto pairs = hash_pairs(c, key);
  if (!pairs.ok()) return err(std::move(pairs).error());
  M out;
  // Steps over field/value pairs; hash_pairs has already refused an odd count.
  for (std::size_t i = 0; i + 1 < pairs->size(); i += 2) {
    auto k = convert_hash_field<typename M::key_type>((*pairs)[i], key);
    if (!k.ok()) return err(std::move(k).error());
    auto v = convert_scalar<typename M::mapped_type>((*pairs)[i + 1], key);
    if (!v.ok()) return err(std::move(v).error());
    out.append_unsorted(std::move(*k), std::move(*v));
  }
  out.normalize();
  return std::optional<M>(std::move(out));
}

// ---- records -------------------------------------------------------------

template <class R, std::size_t... I>
constexpr bool ascending_field_ids(std::index_sequence<I...>) {
  constexpr auto fs = redis_record_fields<R>();
  // Gathers each field's id from the element types of the table.
  std::array<int, sizeof...(I)> ids = {std::tuple_element_t<I, decltype(fs)>::id...};
  // The ids must rise strictly, so ids 1, 3, 2 or a repeated id fail the check.
  for (std::size_t i = 1; i < ids.size(); ++i)
    if (ids[i - 1] >= ids[i]) return false;
  return true;
}

template <class R>
constexpr auto field_indices() {
  constexpr std::size_t n = std::tuple_size_v<decltype(redis_record_fields<R>())>;
  // Fires at compile time for any record whose table is out of order, wherever that record is
  // written, read or deleted.
  static_assert(ascending_field_ids<R>(std::make_index_sequence<n>{}), "fields must be listed in ascending id order");
  return std::make_index_sequence<n>{};
}

template <class R, std::size_t... I>
RedisResult<void> write_fields(RedisConnection& c, std::string& key, const R& r, uint64_t stamp, Expiry e,
                               std::index_sequence<I...>) {
  // The fold expression runs one lambda per field, left to right in table order.
  constexpr auto fs = redis_record_fields<R>();
  RedisResult<void> result;
  bool failed = false;
  (
      [&] {
        // After the first failure the remaining fields are skipped, and fields already written
        // stay in Redis.
        if (failed) return;
        SubKey sub(key);
        // Field n of record key K goes under K:IDn, such as K:ID002; the SubKey cuts the key back
        // to K afterwards.
        append_field_suffix(key, std::tuple_element_t<I, decltype(fs)>::id);
        // Reaches the member through the pointer stored in the field table.
        auto res = write_part(c, key, r.*(std::get<I>(fs).ptr), stamp, e);
        if (!res.ok()) {
          result = std::move(res);
          failed = true;
        }
      }(),
      ...);
  // Success unless a field failed, in which case that field's error.
  return result;
}

// Strict: a failing field read fails the whole read (sequence elements).
// Lenient: a failing field keeps its default (records).
template <bool Strict, class R, std::size_t... I>
RedisResult<void> read_fields(RedisConnection& c, std::string& key, R& r, std::index_sequence<I...>) {
  constexpr auto fs = redis_record_fields<R>();
  RedisResult<void> result;
  bool failed = false;
  (
      [&] {
        if (failed) return;
        using M = typename std::tuple_element_t<I, decltype(fs)>::member_type;
        SubKey sub(key);
        append_field_suffix(key, std::tuple_element_t<I, decltype(fs)>::id);
        // The member type of the field picks the read path.
        auto v = read_part<M>(c, key);
        if (!v.ok()) {
          if constexpr (Strict) {
            result = err(std::move(v).error());
            failed = true;
          }
          // A lenient read drops the error and leaves the field at its starting value, then goes
          // on to the next field.
          return;
        }
        // An absent field also keeps its starting value.
        if (*v) r.*(std::get<I>(fs).ptr) = std::move(**v);
      }(),
      ...);
  return result;
}

template <class R, std::size_t... I>
void delete_fields(RedisConnection& c, std::string& key, std::index_sequence<I...>) {
  constexpr auto fs = redis_record_fields<R>();
  (
      [&] {
        using M = typename std::tuple_element_t<I, decltype(fs)>::member_type;
        // Every listed field's sub-key is deleted and each result discarded, so one failure does
        // not stop the rest.
        SubKey sub(key);
        append_field_suffix(key, std::tuple_element_t<I, decltype(fs)>::id);
        (void)delete_part<M>(c, key);
      }(),
      ...);
}

template <class R>
RedisResult<void> write_record(RedisConnection& c, std::string& key, const R& r, uint64_t stamp, Expiry e) {
  // The record's own key holds the stamp and is written first; if it fails, no field is written.
  auto own = write_own_key(c, key, stamp, e);
  if (!own.ok()) return own;
  return write_fields(c, key, r, stamp, e, field_indices<R>());
}

template <class R>
RedisResult<std::optional<R>> read_record(RedisConnection& c, std::string& key) {
  // A failed EXISTS is treated as an absent record, so the read still succeeds.
  auto exists = key_exists(c, key);
  if (!exists.ok() || !*exists) return std::optional<R>{};
  // Starts from RedisDefault, which supplies the value of any field that is absent or unreadable.
  R r = RedisDefault<R>::value();
  (void)read_fields<false>(c, key, r, field_indices<R>());
  // Once the own key exists, the result is always success with a value.
  return std::optional<R>(std::move(r));
}

template <class R>
RedisResult<void> delete_record(RedisConnection& c, std::string& key) {
  (void)del_key(c, key);
  // Each field's sub-key is deleted even if the DEL of the own key failed.
  delete_fields<R>(c, key, field_indices<R>());
  return {};
}

// ---- sequences -----------------------------------------------------------

template <class S>
RedisResult<void> write_sequence(RedisConnection& c, std::string& key, const S& s, uint64_t stamp, Expiry e) {
  // Writes the stamp under K and the element count under K:ARRAYSIZE before any element.
  auto own = write_own_key_and_size(c, key, ":ARRAYSIZE", stamp, s.size(), e);
  if (!own.ok()) return own;
  std::size_t i = 0;
  for (const auto& element : s) {
    SubKey sub(key);
    append_index_suffix(key, i++);
    // Elements get no own key; their fields go straight under K:@i, so field 3 of element 1 lands
    // at K:@001:ID003.
    auto res = write_fields(c, key, element, stamp, e, field_indices<typename S::value_type>());
    if (!res.ok()) return res;
  }
  return {};
}

// The stored count bounds the loop only: nothing is reserved for it.
template <class S>
RedisResult<std::optional<S>> read_sequence(RedisConnection& c, std::string& key) {
  using R = typename S::value_type;
  auto exists = key_exists(c, key);
  if (!exists.ok() || !*exists) return std::optional<S>{};
  auto count = read_count(c, key, ":ARRAYSIZE");
  // An absent, unreadable or negative count fails the read even though the own key exists.
  if (!count.ok() || !*count || **count < 0)
    return err(RedisError::type("cannot find array size for ", key));
  S out;
  // A count of 3 reads K:@000 through K:@002.
  for (int32_t i = 0; i < **count; ++i) {
    SubKey sub(key);
    append_index_suffix(key, static_cast<std::size_t>(i));
    // Each element starts from its RedisDefault.
    R element = RedisDefault<R>::value();
    // Strict mode: an element field that fails to read fails the whole sequence, while an absent
    // field keeps its default.
    auto res = read_fields<true>(c, key, element, field_indices<R>());
    if (!res.ok()) return err(std::move(res).error());
    // Vectors keep the stored order; FlatSets are appended unsorted and normalized once below.
    if constexpr (thrift::is_list<S>::value) out.push_back(std::move(element));
    else out.append_unsorted(std::move(element));
  }
  if constexpr (!thrift::is_list<S>::value) out.normalize();
  return std::optional<S>(std::move(out));
}

template <class S>
RedisResult<void> delete_sequence(RedisConnection& c, std::string& key) {
  (void)del_key(c, key);
  // The count is read after the DEL of the own key; a failed read returns before anything else is
  // deleted, and a missing count leaves no elements to delete.
  auto count = read_count(c, key, ":ARRAYSIZE");
  if (!count.ok()) return err(std::move(count).error());
  {
    SubKey sub(key);
    key += ":ARRAYSIZE";
    (void)del_key(c, key);
  }
  // Elements are deleted as records, which also sends a DEL for K:@i itself.
  for (int32_t i = 0; *count && i < **count; ++i) {
    SubKey sub(key);
    append_index_suffix(key, static_cast<std::size_t>(i));
    (void)delete_record<typename S::value_type>(c, key);
  }
  return {};
}

// ---- maps with composite values or keys ----------------------------------

template <class M>
RedisResult<void> write_map(RedisConnection& c, std::string& key, const M& m, uint64_t stamp, Expiry e) {
  // The own key and K:MAPSIZE come first; the entries follow under K:@i.
  auto own = write_own_key_and_size(c, key, ":MAPSIZE", stamp, m.size(), e);
  if (!own.ok()) return own;
  std::size_t i = 0;
  for (const auto& [k, v] : m) {
    // entry cuts the key back to K after each entry; the inner SubKey returns it to K:@i before
    // ":1" is appended.
    SubKey entry(key);
    append_index_suffix(key, i++);
    {
      SubKey sub(key);
      key += ":0";
      // The key of entry i goes under K:@i:0 and its value under K:@i:1, such as K:@002:0 and
      // K:@002:1.
      auto res = write_part(c, key, k, stamp, e);
      if (!res.ok()) return res;
    }
    key += ":1";
    auto res = write_part(c, key, v, stamp, e);
    if (!res.ok()) return res;
  }
  return {};
}

// The stored count bounds the loop only: nothing is reserved for it.
template <class M>
RedisResult<std::optional<M>> read_map(RedisConnection& c, std::string& key) {
  using K = typename M::key_type;
  using V = typename M::mapped_type;
  auto exists = key_exists(c, key);
  if (!exists.ok() || !*exists) return std::optional<M>{};
  auto count = read_count(c, key, ":MAPSIZE");
  if (!count.ok() || !*count || **count < 0)
    return err(RedisError::type("cannot find map size for ", key));
  M out;
  for (int32_t i = 0; i < **count; ++i) {
    SubKey entry(key);
    append_index_suffix(key, static_cast<std::size_t>(i));
    // The read of an entry's key may give nothing.
    std::optional<K> k;
    {
      SubKey sub(key);
      key += ":0";
      auto r = read_part<K>(c, key);
      if (!r.ok()) return err(std::move(r).error());
      k = std::move(*r);
    }
    key += ":1";
    auto v = read_part<V>(c, key);
    if (!v.ok()) return err(std::move(v).error());
    // An entry whose key or value is absent is skipped rather than failing the read.
    if (k && *v) out.append_unsorted(std::move(*k), std::move(**v));
  }
  // Entries arrive in stored order, and normalize runs once.
  out.normalize();
  return std::optional<M>(std::move(out));
}

template <class M>
RedisResult<void> delete_map(RedisConnection& c, std::string& key) {
  (void)del_key(c, key);
  auto count = read_count(c, key, ":MAPSIZE");
  if (!count.ok()) return err(std::move(count).error());
  {
    SubKey sub(key);
    key += ":MAPSIZE";
    (void)del_key(c, key);
  }
  // A failing delete of an entry's key or value returns at once, and later entries are left
  // untouched.
  for (int32_t i = 0; *count && i < **count; ++i) {
    SubKey entry(key);
    append_index_suffix(key, static_cast<std::size_t>(i));
    {
      SubKey sub(key);
      key += ":0";
      auto r = delete_part<typename M::key_type>(c, key);
      if (!r.ok()) return r;
    }
    key += ":1";
    auto r = delete_part<typename M::mapped_type>(c, key);
    if (!r.ok()) return r;
  }
  return {};
}

// ---- unions --------------------------------------------------------------

template <class U, std::size_t... I>
RedisResult<void> write_union_value(RedisConnection& c, std::string& key, const U& u, uint64_t stamp, Expiry e,
                                    int& id, std::index_sequence<I...>) {
  constexpr auto ms = U::thrift_members();
  RedisResult<void> result;
  (
      [&] {
        // Only the alternative that the variant holds is written.
        if (u.value.index() != I) return;
        // Reports the held member's id back to write_union.
        id = std::tuple_element_t<I, decltype(ms)>::id;
        SubKey sub(key);
        append_field_suffix(key, id);
        result = write_part(c, key, std::get<I>(u.value), stamp, e);
      }(),
      ...);
  return result;
}

template <class U>
RedisResult<void> write_union(RedisConnection& c, std::string& key, const U& u, uint64_t stamp, Expiry e) {
  auto own = write_own_key(c, key, stamp, e);
  if (!own.ok()) return own;
  // Set by write_union_value; holding member id 4 writes the value under K:ID004 and "4" under
  // K:VARIANT.
  int id = 0;
  auto value = write_union_value(c, key, u, stamp, e, id,
                                 std::make_index_sequence<std::variant_size_v<decltype(U::value)>>{});
  if (!value.ok()) return value;
  // The variant marker is written last, and only after the value has succeeded.
  SubKey sub(key);
  key += ":VARIANT";
  // No DEL is sent before the SET, unlike for plain scalar leaves.
  return set_leaf(c, key, scalar_text(id), e, false);
}

template <class U, std::size_t... I>
RedisResult<std::optional<U>> read_union_value(RedisConnection& c, std::string& key, int32_t id,
                                               std::index_sequence<I...>) {
  constexpr auto ms = U::thrift_members();
  // Stays empty until a member with the stored id is found, so the first match settles the result.
  std::optional<RedisResult<std::optional<U>>> result;
  (
      [&] {
        if (result || std::tuple_element_t<I, decltype(ms)>::id != id) return;
        using A = std::variant_alternative_t<I, decltype(U::value)>;
        SubKey sub(key);
        append_field_suffix(key, id);
        auto v = read_part<A>(c, key);
        if (!v.ok()) {
          result.emplace(err(std::move(v).error()));
        } else if (!*v) {
          // A stored id whose value key is absent is an error, not an absent union.
          result.emplace(
              err(RedisError::type("cannot read indicated variant for ", std::string(std::get<I>(ms).variant))));
        } else {
          // Value-initialised, then the matching alternative is emplaced.
          U u{};
          u.value.template emplace<I>(std::move(**v));
          result.emplace(std::optional<U>(std::move(u)));
        }
      }(),
      ...);
  // No member has that id; id 7 in a union with ids 1 and 2 gives "<name> has no variant 7".
  if (!result) return err(RedisError::type(fmt::format("{} has no variant {}", U::thrift_name, id)));
  return std::move(*result);
}

template <class U>
RedisResult<std::optional<U>> read_union(RedisConnection& c, std::string& key) {
  auto exists = key_exists(c, key);
  if (!exists.ok() || !*exists) return std::optional<U>{};
  std::optional<int32_t> id;
  {
    SubKey sub(key);
    key += ":VARIANT";
    // A failed read of the marker counts as missing and fails just below.
    auto v = read_scalar<int32_t>(c, key);
    if (v.ok()) id = *v;
  }
  if (!id) return err(RedisError::type("cannot find union variant for ", key));
  return read_union_value<U>(c, key, *id, std::make_index_sequence<std::variant_size_v<decltype(U::value)>>{});
}

template <class U, std::size_t... I>
RedisResult<void> delete_union(RedisConnection& c, std::string& key, std::index_sequence<I...>) {
  // The stored variant is not read: the own key, the marker and the sub-key of every alternative
  // are all deleted, with errors ignored.
  constexpr auto ms = U::thrift_members();
  (void)del_key(c, key);
  {
    SubKey sub(key);
    key += ":VARIANT";
    (void)del_key(c, key);
  }
  (
      [&] {
        SubKey sub(key);
        append_field_suffix(key, std::tuple_element_t<I, decltype(ms)>::id);
        (void)delete_part<std::variant_alternative_t<I, decltype(U::value)>>(c, key);
      }(),
      ...);
  return {};
}

// ---- dispatch ------------------------------------------------------------

template <class T>
RedisResult<void> write_part(RedisConnection& c, std::string& key, const T& v, uint64_t stamp, Expiry e) {
  static_assert(!HasOwnRedisLayout<T>, "stored through route_layout.hpp, not field by field");
  // Branch order decides the encoding: optionals are tested before collections, and unions before
  // RedisRecord, so a type that matches both is stored as a union.
  if constexpr (PlainScalar<T>) {
    // Plain scalars send DEL, SET and EXPIRE in one transaction; enumerations below skip the DEL.
    return set_leaf(c, key, scalar_text(v), e, true);
  } else if constexpr (thrift::ThriftEnum<T>) {
    return set_leaf(c, key, scalar_text(static_cast<int32_t>(v)), e, false);
  } else if constexpr (std::same_as<T, thrift::Binary>) {
    std::string bytes(v.begin(), v.end());
    // Empty bytes only DEL the key, and they read back as empty bytes.
    if (v.empty()) return write_collection(c, key, "RPUSH", {}, e);
    return write_collection(c, key, "RPUSH", std::span<const std::string>(&bytes, 1), e);
  } else if constexpr (is_native_set<T>::value) {
    std::vector<std::string> members;
    members.reserve(v.size());
    for (const auto& m : v) members.push_back(scalar_text(m));
    // Integer members are stored as signed decimal text; an empty set leaves no key.
    return write_collection(c, key, "SADD", members, e);
  } else if constexpr (is_hash<T>::value) {
    std::vector<std::string> args;
    args.reserve(2 * v.size());
    for (const auto& [k, val] : v) {
      args.push_back(hash_field_text(k));
      args.push_back(scalar_text(val));
    }
    // Field and value texts alternate as HMSET arguments.
    return write_collection(c, key, "HMSET", args, e);
  } else if constexpr (thrift::is_optional<T>::value) {
    // The key is cleared first; an optional with a value then writes that value, and an empty one
    // deletes whatever the inner type stored under the key.
    auto d = del_key(c, key);
    if (!d.ok()) return d;
    if (v) return write_part(c, key, *v, stamp, e);
    return delete_part<typename T::value_type>(c, key);
  } else if constexpr (is_sequence<T>::value) {
    return write_sequence(c, key, v, stamp, e);
  } else if constexpr (is_record_map<T>::value) {
    return write_map(c, key, v, stamp, e);
  } else if constexpr (thrift::ThriftUnion<T>) {
    return write_union(c, key, v, stamp, e);
  } else if constexpr (RedisRecord<T>) {
    return write_record(c, key, v, stamp, e);
  } else {
    static_assert(sizeof(T) == 0, "no Redis encoding for this type");
  }
}

template <class T>
RedisResult<std::optional<T>> read_part(RedisConnection& c, std::string& key) {
  static_assert(!HasOwnRedisLayout<T>, "stored through route_layout.hpp, not field by field");
  if constexpr (PlainScalar<T>) {
    return read_scalar<T>(c, key);
  } else if constexpr (thrift::ThriftEnum<T>) {
    return read_enum<T>(c, key);
  } else if constexpr (std::same_as<T, thrift::Binary>) {
    // Absent lists read as empty bytes, so this branch never gives nothing.
    auto bytes = list_bytes(c, key);
    if (!bytes.ok()) return err(std::move(bytes).error());
    return std::optional<T>(std::move(*bytes));
  } else if constexpr (is_native_set<T>::value) {
    return read_native_set<T>(c, key);
  } else if constexpr (is_hash<T>::value) {
    return read_hash<T>(c, key);
  } else if constexpr (thrift::is_optional<T>::value) {
    // The key is checked first, so an absent optional reads as nothing rather than as the inner
    // type's reading of a missing key.
    auto exists = key_exists(c, key);
    if (!exists.ok()) return err(std::move(exists).error());
    if (!*exists) return std::optional<T>{};
    // If the inner read gives nothing, the result holds an empty optional, and read_fields sets
    // the field to empty.
    auto inner = read_part<typename T::value_type>(c, key);
    if (!inner.ok()) return err(std::move(inner).error());
    return std::optional<T>(std::move(*inner));
  } else if constexpr (is_sequence<T>::value) {
    return read_sequence<T>(c, key);
  } else if constexpr (is_record_map<T>::value) {
    return read_map<T>(c, key);
  } else if constexpr (thrift::ThriftUnion<T>) {
    return read_union<T>(c, key);
  } else if constexpr (RedisRecord<T>) {
    return read_record<T>(c, key);
  } else {
    static_assert(sizeof(T) == 0, "no Redis encoding for this type");
  }
}

template <class T>
RedisResult<void> delete_part(RedisConnection& c, std::string& key) {
  static_assert(!HasOwnRedisLayout<T>, "stored through route_layout.hpp, not field by field");
  // Kinds that live under a single key are removed with one DEL.
  if constexpr (PlainScalar<T> || thrift::ThriftEnum<T> || std::same_as<T, thrift::Binary> ||
                is_native_set<T>::value || is_hash<T>::value) {
    return del_key(c, key);
  } else if constexpr (thrift::is_optional<T>::value) {
    (void)del_key(c, key);
    return delete_part<typename T::value_type>(c, key);
  } else if constexpr (is_sequence<T>::value) {
    return delete_sequence<T>(c, key);
  } else if constexpr (is_record_map<T>::value) {
    return delete_map<T>(c, key);
  } else if constexpr (thrift::ThriftUnion<T>) {
    // Every alternative's sub-key is deleted, whichever one was stored.
    return delete_union<T>(c, key, std::make_index_sequence<std::variant_size_v<decltype(T::value)>>{});
  } else if constexpr (RedisRecord<T>) {
    return delete_record<T>(c, key);
  } else {
    static_assert(sizeof(T) == 0, "no Redis encoding for this type");
  }
}

}  // namespace detail

template <class T>
  requires(!HasOwnRedisLayout<T>)
RedisResult<void> write_to_redis(RedisConnection& conn, std::string_view key, const T& value, uint64_t stamp,
                                 Expiry expiry) {
  // An owned buffer that the detail functions extend with sub-key suffixes and cut back.
  std::string k(key);
  // One round trip for the whole value, not one per transaction.
  const bool outermost = conn.begin_pipeline();
  auto written = detail::write_part(conn, k, value, stamp, expiry);
  // Nested calls leave the sending to the call that opened the pipeline, so a write inside an open
  // pipeline returns its result unsent.
  if (!outermost) return written;
  auto sent = conn.end_pipeline();
  // end_pipeline runs even after a failed write, so the pipeline is closed; the write's own error
  // is reported in preference to the send result.
  if (!written.ok()) return written;
  return sent;
}

template <class T>
  requires(!HasOwnRedisLayout<T>)
RedisResult<std::optional<T>> read_from_redis(RedisConnection& conn, std::string_view key) {
  // Reads open no pipeline: existence checks and counts must be answered before the next command
  // can be chosen.
  std::string k(key);
  return detail::read_part<T>(conn, k);
}

template <class T>
  requires(!HasOwnRedisLayout<T>)
RedisResult<void> delete_from_redis(RedisConnection& conn, std::string_view key) {
  std::string k(key);
  // Deletes are batched in one pipeline in the same way as writes.
  const bool outermost = conn.begin_pipeline();
  auto deleted = detail::delete_part<T>(conn, k);
  if (!outermost) return deleted;
  auto sent = conn.end_pipeline();
  if (!deleted.ok()) return deleted;
  return sent;
}

}  // namespace rift_foundation::models::redispublisher

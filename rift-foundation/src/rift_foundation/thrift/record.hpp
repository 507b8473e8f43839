// Reading, writing and printing of protocol-model values from their field
// tables. A record declares `thrift_name` and `thrift_fields()` (id, name,
// member); a union declares `thrift_name`, `thrift_members()` (id, field
// name, printable variant) and holds a std::variant `value` whose
// alternatives follow the member table; an enumeration specialises
// EnumInfo. Everything else (fields in id order, optional fields only when
// present, required fields checked after the stop byte, unknown fields
// skipped, ordered containers, "Name { field: value }" printing) is here once.
#pragma once

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "rift_foundation/flat_containers.hpp"
#include "rift_foundation/thrift/protocol.hpp"

namespace rift_foundation::thrift {

// One entry of a record's field table. The id is a template parameter so the readers and writers
// can compare it and emit it as a constant. The member type decides the wire type, the minimum
// size and whether the field is optional.
template <int16_t Id, class C, class M>
struct FieldDesc {
  static constexpr int16_t id = Id;
  using member_type = M;
  std::string_view name;
  // Pointer to the member that this field reads into and writes from, applied as r.*ptr.
  M C::*ptr;
};

// Only the id is given explicitly and the class and member types are deduced, as in
// field<3>("name", &R::member).
template <int16_t Id, class C, class M>
constexpr FieldDesc<Id, C, M> field(std::string_view name, M C::*ptr) {
  return {name, ptr};
}

template <int16_t Id>
struct MemberDesc {
  static constexpr int16_t id = Id;
  std::string_view name;     // the Thrift field name ("lie")
  std::string_view variant;  // the printable variant ("Lie")
};

template <int16_t Id>
constexpr MemberDesc<Id> member(std::string_view name, std::string_view variant) {
  return {name, variant};
}

// Specialise with: static constexpr std::string_view type_name;
// static constexpr std::array<std::string_view, N> names; (value = index).
template <class E>
struct EnumInfo;

// Types are sorted into these kinds only by the names they provide. The dispatchers below test the
// fixed scalar types before these concepts.
template <class T>
concept ThriftEnum = requires { EnumInfo<T>::type_name; EnumInfo<T>::names; };
template <class T>
concept ThriftRecord = requires { T::thrift_name; T::thrift_fields(); };
template <class T>
concept ThriftUnion = requires(T t) {
  T::thrift_name;
  T::thrift_members();
  t.value.index();
};

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_list : std::false_type {};
// std::vector<uint8_t> is excluded so that Binary is encoded as a String rather than as a list of
// bytes. A vector of int8_t is still a list.
template <class T>
  requires(!std::is_same_v<T, uint8_t>)
struct is_list<std::vector<T>> : std::true_type {};
template <class T>
struct is_flat_set : std::false_type {};
template <class K, class C>
struct is_flat_set<FlatSet<K, C>> : std::true_type {};
template <class T>
struct is_flat_map : std::false_type {};
template <class K, class V, class C>
struct is_flat_map<FlatMap<K, V, C>> : std::true_type {};

using Binary = std::vector<uint8_t>;

// ---- enumerations ------------------------------------------------------

template <ThriftEnum E>
constexpr std::string_view enum_name(E e) {
  // A negative value converts through size_t to a huge index, so it also prints "?". With three
  // names, the values 5 and -1 both print "?".
  auto i = static_cast<std::size_t>(static_cast<int32_t>(e));
  return i < EnumInfo<E>::names.size() ? EnumInfo<E>::names[i] : std::string_view("?");
}

template <ThriftEnum E>
CodecError enum_conversion_error(int32_t v) {
  return CodecError::protocol(ProtocolErrorKind::InvalidData,
                              fmt::format("cannot convert enum constant {} to {}", v, EnumInfo<E>::type_name));
}

// The conversion of a number into an enumerator.
template <ThriftEnum E>
CodecResult<E> enum_try_from(int32_t v) {
  // Only 0 to names.size()-1 are accepted, since each enumerator's value is its index in names.
  // With three names, 3 and -1 are rejected with an InvalidData error.
  if (v < 0 || static_cast<std::size_t>(v) >= EnumInfo<E>::names.size()) return err(enum_conversion_error<E>(v));
  return static_cast<E>(v);
}

// ---- wire types and sizes ----------------------------------------------

template <class T>
constexpr TType ttype_of() {
  // Enumerations share the I32 code and Binary shares String with std::string. Sets carry the Set
  // code in their field header, although write_value and read_value handle their element header
  // through the list calls.
  if constexpr (std::is_same_v<T, bool>) return TType::Bool;
  else if constexpr (std::is_same_v<T, int8_t>) return TType::I08;
  else if constexpr (std::is_same_v<T, int16_t>) return TType::I16;
  else if constexpr (std::is_same_v<T, int32_t>) return TType::I32;
  else if constexpr (std::is_same_v<T, int64_t>) return TType::I64;
  else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, Binary>) return TType::String;
  else if constexpr (ThriftEnum<T>) return TType::I32;
  else if constexpr (ThriftRecord<T> || ThriftUnion<T>) return TType::Struct;
  else if constexpr (is_flat_map<T>::value) return TType::Map;
  else if constexpr (is_flat_set<T>::value) return TType::Set;
  else if constexpr (is_list<T>::value) return TType::List;
  else static_assert(sizeof(T) == 0, "not a protocol-model type");
}

// Declared ahead because record_min_size and union_min_size recurse into it for nested records and
// unions.
template <class T>
constexpr std::size_t min_wire_size();

template <class R, std::size_t... I>
constexpr std::size_t record_min_size(std::index_sequence<I...>) {
  constexpr auto fs = R::thrift_fields();
  // Each required field adds a 3-byte header (type byte and 2-byte id) plus its own minimum, and
  // optional fields add nothing because they may be absent. A required i32 with an optional string
  // gives 1 + (3 + 4) + 0 = 8.
  std::size_t n = 1;  // stop byte
  ((n += is_optional<typename std::tuple_element_t<I, decltype(fs)>::member_type>::value
             ? 0
             : 3 + min_wire_size<typename std::tuple_element_t<I, decltype(fs)>::member_type>()),
   ...);
  return n;
}

template <class U, std::size_t... I>
constexpr std::size_t union_min_size(std::index_sequence<I...>) {
  // A union holds exactly one field, so its smallest alternative is used. With alternatives i64
  // and bool the result is 3 + 1 + 1 = 5.
  std::size_t m = SIZE_MAX;
  ((m = std::min(m, min_wire_size<std::variant_alternative_t<I, decltype(U::value)>>())), ...);
  return 3 + m + 1;
}

// The fewest bytes a successfully read value of T occupies; bounds what a
// reader reserves for a container count it has not yet seen the bytes of.
template <class T>
constexpr std::size_t min_wire_size() {
  // Strings, maps, sets and lists count only their fixed-width headers, which an empty value still
  // takes up. Because every result is at least 1, reservation never divides by zero.
  if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, int8_t>) return 1;
  else if constexpr (std::is_same_v<T, int16_t>) return 2;
  else if constexpr (std::is_same_v<T, int32_t> || ThriftEnum<T>) return 4;
  else if constexpr (std::is_same_v<T, int64_t>) return 8;
  else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, Binary>) return 4;
  else if constexpr (ThriftRecord<T>)
    return record_min_size<T>(std::make_index_sequence<std::tuple_size_v<decltype(T::thrift_fields())>>{});
  else if constexpr (ThriftUnion<T>)
    return union_min_size<T>(std::make_index_sequence<std::variant_size_v<decltype(T::value)>>{});
  else if constexpr (is_flat_map<T>::value) return 6;
  else return 5;  // set, list
}

// ---- fixed-size records -------------------------------------------------

namespace detail {

// Returns 0 for anything that is not a plain scalar. That includes std::optional, so any optional,
// string, container or nested field keeps a record off the fixed-size path.
template <class T>
constexpr std::size_t scalar_size() {
  if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, int8_t>) return 1;
  else if constexpr (std::is_same_v<T, int16_t>) return 2;
  else if constexpr (std::is_same_v<T, int32_t> || ThriftEnum<T>) return 4;
  else if constexpr (std::is_same_v<T, int64_t>) return 8;
  else return 0;
}

template <class R, std::size_t... I>
constexpr std::size_t fixed_size_of(std::index_sequence<I...>) {
  constexpr auto fs = R::thrift_fields();
  // The size is 0, meaning "not fixed", unless every field is a required scalar. Callers test for
  // > 0.
  constexpr bool all_fixed = ((scalar_size<typename std::tuple_element_t<I, decltype(fs)>::member_type>() > 0) && ...);
  // Two required i32 fields give (3 + 4) + (3 + 4) + 1 = 15 bytes, the last one being the stop
  // byte.
  if constexpr (!all_fixed) return 0;
  else return (... + (3 + scalar_size<typename std::tuple_element_t<I, decltype(fs)>::member_type>())) + 1;
}

// Records made only of required scalars (TIE IDs, link pairs, IPv4
// prefixes, ...) have one encoded size: they are written through a local
// cursor after one room check, so the compiler can keep it in a register.
template <class R>
constexpr std::size_t fixed_record_size() {
  return fixed_size_of<R>(std::make_index_sequence<std::tuple_size_v<decltype(R::thrift_fields())>>{});
}

template <class T>
[[gnu::always_inline]] inline void put_scalar(uint8_t*& p, T v) {
  // Booleans take one byte, 1 or 0. Other scalars, with enumerations widened to int32, are written
  // most significant byte first through a same-width unsigned copy.
  if constexpr (std::is_same_v<T, bool>) {
    *p++ = v ? 1 : 0;
  } else {
    using S = std::conditional_t<ThriftEnum<T>, int32_t, T>;
    auto u = static_cast<std::make_unsigned_t<S>>(static_cast<S>(v));
    // The byte swap turns a little-endian host value into big-endian order, so int16 0x0102 is
    // written as 01 02.
    if constexpr (sizeof(S) == 2) u = __builtin_bswap16(u);
    else if constexpr (sizeof(S) == 4) u = __builtin_bswap32(u);
    else if constexpr (sizeof(S) == 8) u = __builtin_bswap64(u);
    // memcpy is used because the cursor has no alignment guarantee.
    std::memcpy(p, &u, sizeof(S));
    p += sizeof(S);
  }
}

template <class T>
[[gnu::always_inline]] inline T get_scalar(const uint8_t*& p) {
  if constexpr (std::is_same_v<T, bool>) {
    // Any nonzero byte reads as true.
    return *p++ != 0;
  } else {
    using S = std::conditional_t<ThriftEnum<T>, int32_t, T>;
    std::make_unsigned_t<S> u;
    std::memcpy(&u, p, sizeof(S));
    p += sizeof(S);
    if constexpr (sizeof(S) == 2) u = __builtin_bswap16(u);
    else if constexpr (sizeof(S) == 4) u = __builtin_bswap32(u);
    else if constexpr (sizeof(S) == 8) u = __builtin_bswap64(u);
    // Converts back through the signed type, so bytes FF FF read as int16 -1.
    return static_cast<T>(static_cast<S>(u));
  }
}

// Reads a fixed-size record laid out exactly as our writers lay it out;
// anything else (other order, other type codes, an undefined enumerator,
// too few bytes) returns false without consuming, for the general reader.
template <class R, std::size_t... I>
bool read_fixed_record(InputProtocol& in, R& r, std::index_sequence<I...>) {
  constexpr std::size_t N = fixed_record_size<R>();
  // Looks at the N bytes without consuming them. A null pointer, or a last byte that is not the
  // stop byte 0, sends the record to the general reader.
  const uint8_t* p = in.peek(N);
  if (!p || p[N - 1] != 0) return false;
  constexpr auto fs = R::thrift_fields();
  bool fits = true;
  const uint8_t* q = p;
  (
      [&] {
        using F = std::tuple_element_t<I, decltype(fs)>;
        using M = typename F::member_type;
        if (!fits) return;
        // The type code must match the declared type exactly and the id must match in big-endian
        // form: id 3 must appear as 00 03.
        if (q[0] != static_cast<uint8_t>(ttype_of<M>()) || q[1] != static_cast<uint8_t>(static_cast<uint16_t>(F::id) >> 8) ||
            q[2] != static_cast<uint8_t>(F::id)) {
          fits = false;
          return;
        }
        q += 3;
        if constexpr (ThriftEnum<M>) {
          // The enum value is decoded from a copy of the cursor, so it can be rejected without
          // moving q.
          const uint8_t* t = q;
          int32_t n = get_scalar<int32_t>(t);
          if (n < 0 || static_cast<std::size_t>(n) >= EnumInfo<M>::names.size()) {
            fits = false;
            return;
          }
        }
        // Fields matched before a later mismatch are already stored in r. This does no harm,
        // because the general reader starts again from the same unconsumed bytes and overwrites
        // them.
        r.*(std::get<I>(fs).ptr) = get_scalar<M>(q);
      }(),
      ...);
  // Input is consumed only when every field fit, which keeps the promise to leave the input
  // untouched on false.
  if (fits) in.advance(N);
  return fits;
}

}  // namespace detail

// ---- reading -----------------------------------------------------------

template <class T>
[[gnu::always_inline]] inline bool read_value(InputProtocol& in, T& v);

namespace detail {

inline std::size_t reservation(const InputProtocol& in, int32_t count, std::size_t min_size) {
  // Caps the reservation at what the remaining bytes could hold at the smallest element size. A
  // claimed 1,000,000 i32 entries with 40 bytes left reserves 10. A negative count converts to a
  // huge size_t, so the cap also applies then.
  std::size_t fits = in.remaining() / min_size;
  return std::min(static_cast<std::size_t>(count), fits);
}

template <class R, std::size_t... I>
bool read_record_field(InputProtocol& in, R& r, int16_t id, TType t, uint64_t& seen, std::index_sequence<I...>) {
  constexpr auto fs = R::thrift_fields();
  bool handled = false;
  bool ok = true;
  (
      [&] {
        using F = std::tuple_element_t<I, decltype(fs)>;
        // The fold visits every table entry, but only the first one whose id equals the wire id
        // reads. The bit at its table position is set in seen so check_required can find it.
        if (handled || F::id != id) return;
        handled = true;
        const bool again = (seen & (uint64_t{1} << I)) != 0;
        seen |= (uint64_t{1} << I);
        using M = typename F::member_type;
        auto& m = r.*(std::get<I>(fs).ptr);
        if constexpr (is_optional<M>::value) {
          // emplace() resets an optional to a default value before reading, so a repeated field
          // does not keep parts of the earlier copy.
          m.emplace();
          ok = read_value(in, *m);
        } else {
          // A required nested record or union seen a second time is reset first, so the last copy
          // wins whole. Other types are overwritten by read_value itself, and containers clear
          // themselves.
          if constexpr (ThriftRecord<M> || ThriftUnion<M>) if (again) m = M{};
          ok = read_value(in, m);
        }
      }(),
      ...);
  // An id that is not in the table is skipped according to its wire type, so extra fields from a
  // newer sender are tolerated.
  if (!handled) ok = in.skip(t);
  return ok;
}

template <class R, std::size_t... I>
bool check_required(InputProtocol& in, uint64_t seen, std::index_sequence<I...>) {
  constexpr auto fs = R::thrift_fields();
  bool ok = true;
  (
      [&] {
        using F = std::tuple_element_t<I, decltype(fs)>;
        // Stops at the first required field whose seen bit is clear, in table order. Only that
        // field is named in the error recorded on the input.
        if (!ok || is_optional<typename F::member_type>::value || (seen & (uint64_t{1} << I))) return;
        ok = in.fail(CodecError::protocol(ProtocolErrorKind::Unknown,
                                          fmt::format("missing required field {}.{}", R::thrift_name,
                                                      std::get<I>(fs).name)));
      }(),
      ...);
  return ok;
}

// Strips std::optional so the fast path can compare the header against the inner value's type
// code.
template <class M>
struct unwrap_optional {
  using type = M;
};
template <class M>
struct unwrap_optional<std::optional<M>> {
  using type = M;
};

// Fast path for what our own writers send: the fields in table order with
// their declared type codes, absent optional ones left out, then the stop
// byte. It stops at the first header that does not fit that pattern and
// returns with `complete` false; the general loop then reads the rest.
template <class R, std::size_t... I>
bool read_in_table_order(InputProtocol& in, R& r, uint64_t& seen, bool& complete, std::index_sequence<I...>) {
  constexpr auto fs = R::thrift_fields();
  bool ok = true;
  bool off_path = false;
  (
      [&] {
        // Once one required field does not match, the later entries are left alone and the general
        // loop takes over from the current position with seen kept.
        if (!ok || off_path) return;
        using F = std::tuple_element_t<I, decltype(fs)>;
        using M = typename F::member_type;
        constexpr auto code = static_cast<uint8_t>(ttype_of<typename unwrap_optional<M>::type>());
        // An optional field whose header does not match counts as absent and the next entry is
        // tried. With table {1 required, 2 optional, 3 required}, the wire order 1, 3, stop
        // completes here, while 3, 1 leaves the path at field 1.
        if (in.try_field_header(code, F::id)) {
          seen |= (uint64_t{1} << I);
          auto& m = r.*(std::get<I>(fs).ptr);
          if constexpr (is_optional<M>::value) {
            m.emplace();
            ok = read_value(in, *m);
          } else {
            ok = read_value(in, m);
          }
        } else if constexpr (!is_optional<M>::value) {
          off_path = true;
        }
      }(),
      ...);
  // complete stays false if the stop byte is not next, for example when an unknown or reordered
  // field follows. The general loop then reads those fields.
  complete = ok && !off_path && in.try_stop();
  return ok;
}

template <class R>
bool read_record(InputProtocol& in, R& r) {
  constexpr std::size_t N = std::tuple_size_v<decltype(R::thrift_fields())>;
  // seen keeps one bit per table position in 64 bits, so a record may have at most 64 fields.
  static_assert(N <= 64);
  if constexpr (fixed_record_size<R>() > 0)
    if (read_fixed_record(in, r, std::make_index_sequence<N>{})) return true;
  uint64_t seen = 0;
  bool complete = false;
  if (!read_in_table_order(in, r, seen, complete, std::make_index_sequence<N>{})) return false;
  while (!complete) {
    TType t = TType::Stop;
    int16_t id = 0;
    if (!in.read_field_begin(t, id)) return false;
    if (t == TType::Stop) break;
    // Fields are read one at a time until the stop byte. Any field read failure ends the record at
    // once, without the required-field check.
    if (!read_record_field(in, r, id, t, seen, std::make_index_sequence<N>{})) return false;
  }
  return check_required<R>(in, seen, std::make_index_sequence<N>{});
}

template <class U, std::size_t... I>
bool read_union_field(InputProtocol& in, U& u, int16_t id, TType t, bool keep, bool& known,
                      std::index_sequence<I...>) {
  constexpr auto ms = U::thrift_members();
  bool handled = false;
  bool ok = true;
  (
      [&] {
        using D = std::tuple_element_t<I, decltype(ms)>;
        if (handled || D::id != id) return;
        handled = true;
        // Only the first wire field is stored. An existing alternative is read into in place, and
        // any other alternative is first replaced by a default one.
        if (keep) {
          if (u.value.index() != I) u.value.template emplace<I>();
          ok = read_value(in, std::get<I>(u.value));
          known = true;
        } else {
          // Later fields are read into a temporary only to consume their bytes, so that read_union
          // can report the duplicate after reaching the stop byte.
          std::variant_alternative_t<I, decltype(U::value)> discard{};
          ok = read_value(in, discard);
        }
      }(),
      ...);
  if (!handled) ok = in.skip(t);
  return ok;
}

template <class U>
bool read_union(InputProtocol& in, U& u) {
  constexpr std::size_t N = std::variant_size_v<decltype(U::value)>;
  int count = 0;
  bool known = false;
  for (;;) {
    TType t = TType::Stop;
    int16_t id = 0;
    if (!in.read_field_begin(t, id)) return false;
    if (t == TType::Stop) break;
    // Unknown fields are counted too. With fields {unknown 9, known 1} the count of 2 gives the
    // multiple-fields error, even though no known field was kept.
    ++count;
    if (!read_union_field(in, u, id, t, count == 1, known, std::make_index_sequence<N>{})) return false;
  }
  if (count == 0)
    return in.fail(CodecError::protocol(ProtocolErrorKind::InvalidData,
                                        fmt::format("received empty union from remote {}", U::thrift_name)));
  if (count > 1)
    return in.fail(CodecError::protocol(
        ProtocolErrorKind::InvalidData, fmt::format("received multiple fields for union from remote {}", U::thrift_name)));
  // Reached with exactly one field whose id is not in the member table. That field was skipped and
  // the union is left as it was.
  if (!known)
    return in.fail(CodecError::protocol(ProtocolErrorKind::InvalidData,
                                        fmt::format("received unknown field for union from remote {}", U::thrift_name)));
  return true;
}

}  // namespace detail

// Forced inline so scalar and enumeration reads melt into their record's
// reader; records and unions stay out of line in read_record / read_union.
template <class T>
[[gnu::always_inline]] inline bool read_value(InputProtocol& in, T& v) {
  if constexpr (std::is_same_v<T, bool>) return in.read_bool(v);
  else if constexpr (std::is_same_v<T, int8_t>) return in.read_i8(v);
  else if constexpr (std::is_same_v<T, int16_t>) return in.read_i16(v);
  else if constexpr (std::is_same_v<T, int32_t>) return in.read_i32(v);
  else if constexpr (std::is_same_v<T, int64_t>) return in.read_i64(v);
  else if constexpr (std::is_same_v<T, std::string>) return in.read_string(v);
  else if constexpr (std::is_same_v<T, Binary>) return in.read_binary(v);
  else if constexpr (ThriftEnum<T>) {
    int32_t n = 0;
    if (!in.read_i32(n)) return false;
    // Uses the same range rule as enum_try_from, but the error is recorded on the input and false
    // is returned.
    if (n < 0 || static_cast<std::size_t>(n) >= EnumInfo<T>::names.size())
      return in.fail(enum_conversion_error<T>(n));
    v = static_cast<T>(n);
    return true;
  } else if constexpr (ThriftRecord<T>) return detail::read_record(in, v);
  else if constexpr (ThriftUnion<T>) return detail::read_union(in, v);
  else if constexpr (is_flat_map<T>::value) {
    using K = typename T::key_type;
    using V = typename T::mapped_type;
    TType kt = TType::Stop, vt = TType::Stop;
    int32_t n = 0;
    if (!in.read_map_begin(kt, vt, n)) return false;
    // The container is cleared so a value read twice does not keep entries from the first copy.
    v.clear();
    v.reserve(detail::reservation(in, n, min_wire_size<K>() + min_wire_size<V>()));
    for (int32_t i = 0; i < n; ++i) {
      // Entries are appended in wire order and normalize() is called once after the last one. If a
      // read fails partway, the map is left partly filled and is not normalized.
      auto& e = v.append_unsorted_default();
      if (!read_value(in, e.first) || !read_value(in, e.second)) return false;
    }
    v.normalize();
    return true;
  } else if constexpr (is_flat_set<T>::value) {
    using K = typename T::value_type;
    TType et = TType::Stop;
    int32_t n = 0;
    // Sets are read with the list header call, matching write_value, which writes them with
    // write_list_begin.
    if (!in.read_list_begin(et, n)) return false;
    v.clear();
    v.reserve(detail::reservation(in, n, min_wire_size<K>()));
    for (int32_t i = 0; i < n; ++i)
      if (!read_value(in, v.append_unsorted_default())) return false;
    v.normalize();
    return true;
  } else if constexpr (is_list<T>::value) {
    using K = typename T::value_type;
    TType et = TType::Stop;
    int32_t n = 0;
    if (!in.read_list_begin(et, n)) return false;
    v.clear();
    v.reserve(detail::reservation(in, n, min_wire_size<K>()));
    for (int32_t i = 0; i < n; ++i) {
      // Each element is default-constructed in place and then read into, so no temporary is
      // copied.
      v.emplace_back();
      if (!read_value(in, v.back())) return false;
    }
    return true;
  } else {
    static_assert(sizeof(T) == 0, "not a protocol-model type");
  }
}

// ---- writing -----------------------------------------------------------

template <class T>
void write_value(OutputProtocol& out, const T& v);

namespace detail {

template <class R, std::size_t... I>
void write_fixed_record(OutputProtocol& out, const R& r, std::index_sequence<I...>) {
  constexpr auto fs = R::thrift_fields();
  // Room for the whole record is claimed once. The bytes written match the layout
  // read_fixed_record expects: type byte, big-endian id and big-endian scalar for each field, then
  // the stop byte.
  uint8_t* p = out.claim(fixed_record_size<R>());
  (
      [&] {
        using F = std::tuple_element_t<I, decltype(fs)>;
        using M = typename F::member_type;
        p[0] = static_cast<uint8_t>(ttype_of<M>());
        p[1] = static_cast<uint8_t>(static_cast<uint16_t>(F::id) >> 8);
        p[2] = static_cast<uint8_t>(F::id);
        p += 3;
        put_scalar(p, r.*(std::get<I>(fs).ptr));
      }(),
      ...);
  *p = 0;
}

template <class R, std::size_t... I>
void write_record(OutputProtocol& out, const R& r, std::index_sequence<I...> seq) {
  // Records made only of required scalars never reach the general field-by-field writer below.
  if constexpr (fixed_record_size<R>() > 0) {
    write_fixed_record(out, r, seq);
    return;
  }
  constexpr auto fs = R::thrift_fields();
  (
      [&] {
        using F = std::tuple_element_t<I, decltype(fs)>;
        using M = typename F::member_type;
        const auto& m = r.*(std::get<I>(fs).ptr);
        // An absent optional writes nothing, and a present one is written under its inner type's
        // code. Fields are written in table order, which is the layout read_in_table_order reads
        // without leaving its path.
        if constexpr (is_optional<M>::value) {
          if (!m) return;
          out.write_field_begin(ttype_of<typename M::value_type>(), F::id);
          write_value(out, *m);
        } else {
          out.write_field_begin(ttype_of<M>(), F::id);
          write_value(out, m);
        }
      }(),
      ...);
  out.write_field_stop();
}

template <class U, std::size_t... I>
void write_union(OutputProtocol& out, const U& u, std::index_sequence<I...>) {
  constexpr auto ms = U::thrift_members();
  (
      [&] {
        // Only the active alternative writes a field. A variant that is valueless by exception
        // writes just the stop byte, and such a value reads back as an empty-union error.
        if (u.value.index() != I) return;
        using A = std::variant_alternative_t<I, decltype(U::value)>;
        out.write_field_begin(ttype_of<A>(), std::tuple_element_t<I, decltype(ms)>::id);
        write_value(out, std::get<I>(u.value));
      }(),
      ...);
  out.write_field_stop();
}

}  // namespace detail

template <class T>
void write_value(OutputProtocol& out, const T& v) {
  if constexpr (std::is_same_v<T, bool>) out.write_bool(v);
  else if constexpr (std::is_same_v<T, int8_t>) out.write_i8(v);
  else if constexpr (std::is_same_v<T, int16_t>) out.write_i16(v);
  else if constexpr (std::is_same_v<T, int32_t>) out.write_i32(v);
  else if constexpr (std::is_same_v<T, int64_t>) out.write_i64(v);
  else if constexpr (std::is_same_v<T, std::string>) out.write_string(v);
  else if constexpr (std::is_same_v<T, Binary>) out.write_binary(v);
  else if constexpr (ThriftEnum<T>) out.write_i32(static_cast<int32_t>(v));
  else if constexpr (ThriftRecord<T>)
    detail::write_record(out, v, std::make_index_sequence<std::tuple_size_v<decltype(T::thrift_fields())>>{});
  else if constexpr (ThriftUnion<T>)
    detail::write_union(out, v, std::make_index_sequence<std::variant_size_v<decltype(T::value)>>{});
  else if constexpr (is_flat_map<T>::value) {
    // The entry count comes from v.size(). Keys and values are written alternately in the
    // container's iteration order.
    out.write_map_begin(ttype_of<typename T::key_type>(), ttype_of<typename T::mapped_type>(), v.size());
    for (const auto& [k, val] : v) {
      write_value(out, k);
      write_value(out, val);
    }
  } else if constexpr (is_flat_set<T>::value || is_list<T>::value) {
    // Sets and lists share the list header and differ only in the type code of their field header.
    out.write_list_begin(ttype_of<typename T::value_type>(), v.size());
    for (const auto& e : v) write_value(out, e);
  } else {
    static_assert(sizeof(T) == 0, "not a protocol-model type");
  }
}

// ---- printable forms ---------------------------------------------------

template <class T>
void debug_value(std::string& out, const T& v);

void debug_string(std::string& out, std::string_view s);

// Appends each element of a range between `open` and `close`, ", " apart.
template <class Range, class Each>
void debug_join(std::string& out, const Range& range, char open, char close, Each&& each) {
  out += open;
  bool first = true;
  // With an empty range only the two brackets are written, so [] or {}.
  for (const auto& e : range) {
    if (!first) out += ", ";
    first = false;
    each(e);
  }
  out += close;
}

namespace detail {

template <class R, std::size_t... I>
void debug_record(std::string& out, const R& r, std::index_sequence<I...>) {
  constexpr auto fs = R::thrift_fields();
  out += R::thrift_name;
  out += " { ";
  (
      [&] {
        // Every field is printed, including absent optionals as None, for example "Point { x: 1,
        // y: None }".
        if (I > 0) out += ", ";
        out += std::get<I>(fs).name;
        out += ": ";
        debug_value(out, r.*(std::get<I>(fs).ptr));
      }(),
      ...);
  out += " }";
}

template <class U, std::size_t... I>
void debug_union(std::string& out, const U& u, std::index_sequence<I...>) {
  constexpr auto ms = U::thrift_members();
  (
      [&] {
        // Prints the active alternative as Variant(value). A valueless variant prints nothing.
        if (u.value.index() != I) return;
        out += std::get<I>(ms).variant;
        out += '(';
        debug_value(out, std::get<I>(u.value));
        out += ')';
      }(),
      ...);
}

}  // namespace detail

template <class T>
void debug_value(std::string& out, const T& v) {
  // bool is tested before the integral case because it is itself integral.
  if constexpr (std::is_same_v<T, bool>) out += v ? "true" : "false";
  else if constexpr (std::is_integral_v<T>) fmt::format_to(std::back_inserter(out), "{}", static_cast<int64_t>(v));
  else if constexpr (std::is_same_v<T, std::string>) debug_string(out, v);
  else if constexpr (std::is_same_v<T, Binary>) {
    // Binary prints each byte in decimal, as [1, 255].
    debug_join(out, v, '[', ']', [&](uint8_t b) { fmt::format_to(std::back_inserter(out), "{}", b); });
  } else if constexpr (ThriftEnum<T>) out += enum_name(v);
  else if constexpr (ThriftRecord<T>)
    detail::debug_record(out, v, std::make_index_sequence<std::tuple_size_v<decltype(T::thrift_fields())>>{});
  else if constexpr (ThriftUnion<T>)
    detail::debug_union(out, v, std::make_index_sequence<std::variant_size_v<decltype(T::value)>>{});
  else if constexpr (is_optional<T>::value) {
    if (!v) {
      out += "None";
    } else {
      out += "Some(";
      debug_value(out, *v);
      out += ')';
    }
  } else if constexpr (is_flat_map<T>::value) {
    debug_join(out, v, '{', '}', [&](const auto& entry) {
      debug_value(out, entry.first);
      out += ": ";
      debug_value(out, entry.second);
    });
  } else if constexpr (is_flat_set<T>::value || is_list<T>::value) {
    // Lists print in square brackets and sets in braces, as [1, 2] versus {1, 2}.
    constexpr bool list = is_list<T>::value;
    debug_join(out, v, list ? '[' : '{', list ? ']' : '}', [&](const auto& e) { debug_value(out, e); });
  } else {
    static_assert(sizeof(T) == 0, "no printable form");
  }
}

template <class T>
std::string to_debug_string(const T& v) {
  std::string s;
  debug_value(s, v);
  return s;
}

// ---- whole records -----------------------------------------------------

template <class T>
CodecResult<T> read_from_bytes(std::span<const uint8_t> bytes) {
  InputProtocol in(bytes);
  // The result holds a default-constructed T before the read. On failure, the error the input
  // recorded during the read is returned.
  CodecResult<T> r(std::in_place);
  if (!read_value(in, *r)) return err(in.take_error());
  return r;
}

template <class T>
CodecResult<std::vector<uint8_t>> write_to_bytes(const T& v) {
  // The buffer starts with 256 bytes of capacity. Write calls report nothing themselves; failures
  // are collected on the output and checked after finish().
  PacketBuffer buf = PacketBuffer::with_capacity(256);
  OutputProtocol out(buf);
  write_value(out, v);
  out.finish();
  if (out.failed()) return err(out.take_error());
  auto b = buf.bytes();
  // The encoded bytes are copied out of the packet buffer into a vector that the caller owns.
  return std::vector<uint8_t>(b.begin(), b.end());
}

template <class T>
concept ThriftPrintable = ThriftRecord<T> || ThriftUnion<T> || ThriftEnum<T>;

}  // namespace rift_foundation::thrift

// Log lines format protocol-model values in their printable form.
template <class T>
struct fmt::formatter<T, char, std::enable_if_t<rift_foundation::thrift::ThriftPrintable<T>>>
    : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const T& v, Ctx& ctx) const {
    // The value is built into its printable string first and then formatted as a string_view, so
    // width and alignment specifications such as {:>20} apply to the whole text.
    return fmt::formatter<std::string_view>::format(rift_foundation::thrift::to_debug_string(v), ctx);
  }
};

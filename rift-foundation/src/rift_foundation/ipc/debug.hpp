// The printable (debug) form of the values that travel between threads, the
// form log lines show them in. A message enumeration holds a std::variant
// `value` whose alternatives declare `debug_name` (and, with a payload,
// `debug_payload()` returning a tuple of references); it prints as its active
// alternative: the name, then the payload in parentheses, values separated by
// ", ". A nested enumeration prints as its name around its own form. A record
// declares `debug_name` and `debug_fields()` (dfield entries) and prints as
// "Name { field: value, ... }". Protocol-model values print as the codec
// prints them; texts are quoted; optionals are Some(..) or None; lists are
// in brackets, maps in braces, tuples in parentheses.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "rift_foundation/thrift/record.hpp"

namespace rift_foundation::ipc {

// Pairs a printed field name with a pointer to the member it reads; debug_record prints the name,
// then the value reached through r.*ptr.
template <class C, class M>
struct DebugField {
  std::string_view name;
  M C::*ptr;
};

// Deduces the record type and member type from the member pointer, so debug_fields() can build its
// tuple at compile time without spelling either type.
template <class C, class M>
constexpr DebugField<C, M> dfield(std::string_view name, M C::*ptr) {
  return {name, ptr};
}

// A nested enumeration: a debug_name plus a variant `value`. As another enumeration's alternative
// it prints as its name wrapping its active alternative, e.g. Peer2Client(PeerDown).
template <class T>
concept DebugEnumeration = requires(const T& t) {
  T::debug_name;
  t.value.index();
  std::variant_size<std::remove_cvref_t<decltype(t.value)>>::value;
};
// A channel's top enumeration, named through name() rather than debug_name; it prints as its
// active alternative alone, with no name around it.
template <class T>
concept DebugTopEnumeration = requires(const T& t) {
  T::name();
  t.value.index();
  std::variant_size<std::remove_cvref_t<decltype(t.value)>>::value;
};
template <class T>
concept DebugRecord = requires { T::debug_name; T::debug_fields(); };
// Enumerations and records are excluded so that a type with debug_name alone is taken as a plain
// alternative: its name, then any payload.
template <class T>
concept DebugAlternative = requires { T::debug_name; } && !DebugEnumeration<T> && !DebugRecord<T>;
// Any other type with a variant `value`, printed like a top enumeration; its alternatives then
// need debug_name, which debug_alternative reads.
template <class T>
concept DebugResult = requires(const T& t) {
  t.value.index();
  std::variant_size<std::remove_cvref_t<decltype(t.value)>>::value;
} && !thrift::ThriftPrintable<T> && !DebugEnumeration<T> && !DebugTopEnumeration<T>;

// Everything this printer owns the formatter of.
template <class T>
concept IpcPrintable = !thrift::ThriftPrintable<T> &&
                       (DebugEnumeration<T> || DebugTopEnumeration<T> || DebugRecord<T> || DebugAlternative<T> ||
                        DebugResult<T>);

template <class T>
struct is_tuple_like : std::false_type {};
template <class... A>
struct is_tuple_like<std::tuple<A...>> : std::true_type {};
template <class A, class B>
struct is_tuple_like<std::pair<A, B>> : std::true_type {};

template <class T>
struct is_std_optional : std::false_type {};
template <class T>
struct is_std_optional<std::optional<T>> : std::true_type {};

template <class T>
struct is_std_vector : std::false_type {};
template <class T, class A>
struct is_std_vector<std::vector<T, A>> : std::true_type {};

template <class T>
struct is_shared_ptr : std::false_type {};
template <class T>
struct is_shared_ptr<std::shared_ptr<T>> : std::true_type {};

template <class T>
struct is_duration : std::false_type {};
template <class R, class P>
struct is_duration<std::chrono::duration<R, P>> : std::true_type {};

// A container with both key_type and mapped_type, printed as key: value entries in braces.
template <class T>
concept KeyedMap = requires(const T& m) {
  typename T::key_type;
  typename T::mapped_type;
  m.begin();
  m.end();
};

// The exclusion keeps a map from matching both concepts, so a map never prints as a set of pairs.
template <class T>
concept KeyedSet = requires(const T& s) {
  typename T::key_type;
  s.begin();
  s.end();
} && !KeyedMap<T>;

// Declared ahead because the detail helpers below call it for every element, field and payload
// value, and it calls them in turn.
template <class T>
void debug_value(std::string& out, const T& v);

namespace detail {

// A left-to-right fold over the elements; the counter puts ", " before every element but the
// first, so (1, true) gives "1, true" and an empty tuple gives nothing.
template <class Tuple>
void debug_elements(std::string& out, const Tuple& t) {
  std::apply(
      [&](const auto&... e) {
        std::size_t i = 0;
        ((out += (i++ ? ", " : ""), debug_value(out, e)), ...);
      },
      t);
}

// Prints the name, then either a nested enumeration's active alternative or the payload in
// parentheses; with neither, the bare name.
template <class A>
void debug_alternative(std::string& out, const A& a) {
  out += A::debug_name;
  if constexpr (DebugEnumeration<A>) {
    out += '(';
    std::visit([&](const auto& inner) { debug_alternative(out, inner); }, a.value);
    out += ')';
  } else if constexpr (requires { a.debug_payload(); }) {
    auto payload = a.debug_payload();
    // An empty payload tuple adds no parentheses, so the name stands alone, as for alternatives
    // without debug_payload.
    if constexpr (std::tuple_size_v<decltype(payload)> > 0) {
      out += '(';
      debug_elements(out, payload);
      out += ')';
    }
  }
}

// With fields a and b holding 1 and an empty optional this yields "Name { a: 1, b: None }".
template <class R>
void debug_record(std::string& out, const R& r) {
  out += R::debug_name;
  out += " { ";
  std::apply(
      [&](const auto&... f) {
        std::size_t i = 0;
        ((out += (i++ ? ", " : ""), out += f.name, out += ": ", debug_value(out, r.*(f.ptr))), ...);
      },
      R::debug_fields());
  out += " }";
}

}  // namespace detail

// The branches are tried in order and the first match wins: bool must come before the integer test
// because bool is integral, and std::string and std::string_view reach the quoting printer before
// debug(), the codec or to_string can claim them.
template <class T>
void debug_value(std::string& out, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    // Signed integers widen to int64_t and unsigned ones to uint64_t, so character types print as
    // numbers, not as characters.
    fmt::format_to(std::back_inserter(out), "{}", static_cast<int64_t>(v));
  } else if constexpr (std::is_integral_v<T>) {
    fmt::format_to(std::back_inserter(out), "{}", static_cast<uint64_t>(v));
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    thrift::debug_string(out, v);
  } else if constexpr (requires { { v.debug() } -> std::convertible_to<std::string>; }) {
    out += v.debug();
  } else if constexpr (thrift::ThriftPrintable<T>) {
    thrift::debug_value(out, v);
  } else if constexpr (DebugEnumeration<T> || DebugTopEnumeration<T> || DebugResult<T>) {
    // An enumeration printed directly shows no outer name; its name appears only when
    // debug_alternative meets it as another enumeration's alternative. A FromPeerIPCMessage
    // holding Idle2Node prints as "Idle2Node".
    std::visit([&](const auto& a) { detail::debug_alternative(out, a); }, v.value);
  } else if constexpr (DebugRecord<T>) {
    detail::debug_record(out, v);
  } else if constexpr (DebugAlternative<T>) {
    detail::debug_alternative(out, v);
  } else if constexpr (is_std_optional<T>::value) {
    if (!v) {
      out += "None";
    } else {
      out += "Some(";
      debug_value(out, *v);
      out += ')';
    }
  } else if constexpr (is_shared_ptr<T>::value) {
    // A non-null pointer prints its pointee with no Some(..) around it, so a shared list prints as
    // a plain bracketed list.
    if (v) debug_value(out, *v);
    else out += "None";
  } else if constexpr (is_duration<T>::value) {
    // Whole seconds and the remainder in nanoseconds: 1.5 s is 1500000000 ns and prints as
    // Duration { secs: 1, nanos: 500000000 }.
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(v).count();
    fmt::format_to(std::back_inserter(out), "Duration {{ secs: {}, nanos: {} }}", ns / 1000000000, ns % 1000000000);
  } else if constexpr (is_tuple_like<T>::value) {
    out += '(';
    detail::debug_elements(out, v);
    out += ')';
  } else if constexpr (is_std_vector<T>::value) {
    thrift::debug_join(out, v, '[', ']', [&](const auto& e) { debug_value(out, e); });
  } else if constexpr (KeyedMap<T>) {
    thrift::debug_join(out, v, '{', '}', [&](const auto& entry) {
      debug_value(out, entry.first);
      out += ": ";
      debug_value(out, entry.second);
    });
  } else if constexpr (KeyedSet<T>) {
    thrift::debug_join(out, v, '{', '}', [&](const auto& e) { debug_value(out, e); });
  } else if constexpr (requires { { v.to_string() } -> std::convertible_to<std::string>; }) {
    out += v.to_string();
  } else if constexpr (fmt::is_formattable<T>::value) {
    fmt::format_to(std::back_inserter(out), "{}", v);
  } else {
    // The condition depends on T, so the assertion fires only when a type with no printable form
    // is actually printed, and then as a compile error.
    static_assert(sizeof(T) == 0, "no printable form");
  }
}

template <class T>
std::string to_debug_string(const T& v) {
  std::string s;
  debug_value(s, v);
  return s;
}

}  // namespace rift_foundation::ipc

// Log lines print inter-thread values in their printable form.
template <class T>
  requires rift_foundation::ipc::IpcPrintable<T>
struct fmt::formatter<T> : fmt::formatter<std::string_view> {
  // The complete text is formatted as one string_view, so width and alignment in the format spec
  // apply to the whole printed value.
  auto format(const T& v, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(rift_foundation::ipc::to_debug_string(v), ctx);
  }
};

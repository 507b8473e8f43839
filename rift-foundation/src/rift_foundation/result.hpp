// Result<T, E>: a value or an error, the return type of every fallible
// operation in the project (no exceptions cross component boundaries).
#pragma once

#include <cassert>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace rift_foundation {

// Err marks an error, so Result's constructors can tell it from a value even when T and E are the
// same type.
template <class E>
struct Err {
  E error;
};

// decay_t strips references and const, so calling err on an lvalue copies it into the Err.
template <class E>
Err<std::decay_t<E>> err(E&& e) {
  return Err<std::decay_t<E>>{std::forward<E>(e)};
}

template <class T, class E>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  // Result itself is excluded here so that copying and moving use the implicit constructors
  // instead of this template.
  template <class U = T>
    requires std::is_constructible_v<T, U&&> && (!std::is_same_v<std::remove_cvref_t<U>, Result>)
  Result(U&& v) : v_(std::in_place_index<0>, std::forward<U>(v)) {}  // NOLINT: implicit by design
  template <class E2>
    requires std::is_constructible_v<E, E2&&>
  Result(Err<E2> e) : v_(std::in_place_index<1>, std::move(e.error)) {}  // NOLINT
  // The value built in place.
  template <class... A>
  explicit Result(std::in_place_t, A&&... args) : v_(std::in_place_index<0>, std::forward<A>(args)...) {}

  // Index 0 of the variant holds the value and index 1 the error; ok() reports which one is held.
  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  // The check here is only an assert, so with NDEBUG defined, reading value() from an error makes
  // std::get throw std::bad_variant_access.
  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & { assert(!ok()); return std::get<1>(v_); }
  const E& error() const& { assert(!ok()); return std::get<1>(v_); }
  E&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, E> v_;
};

// The void form holds only an optional error, so a default-constructed Result means success.
template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Result() = default;
  template <class E2>
    requires std::is_constructible_v<E, E2&&>
  Result(Err<E2> e) : e_(std::move(e.error)) {}  // NOLINT

  bool ok() const noexcept { return !e_.has_value(); }
  explicit operator bool() const noexcept { return ok(); }
  E& error() & { assert(!ok()); return *e_; }
  const E& error() const& { assert(!ok()); return *e_; }
  E&& error() && { assert(!ok()); return std::move(*e_); }

 private:
  std::optional<E> e_;
};

}  // namespace rift_foundation

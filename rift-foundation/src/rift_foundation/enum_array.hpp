// A fixed array indexed by an enumeration (the poll tokens of a node or a
// peer). An index at or beyond its length is a broken invariant and ends the
// process with "<name>: index out of bound".
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>

#include "rift_foundation/runtime/fatal.hpp"

namespace rift_foundation {

template <class E, class T, std::size_t N>
  requires std::is_enum_v<E>
class EnumArray {
 public:
  // `name` must outlive the array (a literal).
  explicit constexpr EnumArray(std::string_view name, const T& fill = T{}) : name_(name) { items_.fill(fill); }

  T& operator[](E index) { return items_[checked(index)]; }
  const T& operator[](E index) const { return items_[checked(index)]; }

  static constexpr std::size_t size() { return N; }
  std::string_view name() const { return name_; }
  auto begin() { return items_.begin(); }
  auto end() { return items_.end(); }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }

 private:
  std::size_t checked(E index) const {
    const auto i = static_cast<std::size_t>(static_cast<std::underlying_type_t<E>>(index));
    if (i >= N) runtime::fatal(std::string(name_) + ": index out of bound");
    return i;
  }

  std::string_view name_;
  std::array<T, N> items_{};
};

}  // namespace rift_foundation

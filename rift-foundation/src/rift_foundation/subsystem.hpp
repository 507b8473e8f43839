// What every component kind of a node offers: a static display name and a
// run that consumes the component and ends with success or its error.
#pragma once

#include <concepts>
#include <string_view>
#include <utility>

namespace rift_foundation {

template <class C>
concept SubSystem = requires(C component) {
  { C::name() } -> std::convertible_to<std::string_view>;
  std::move(component).run();
};

}  // namespace rift_foundation

// A poll token: the number a readiness poll reports for a registration.
// Identifiers convert to and from tokens without changing their number.
#pragma once

#include <compare>
#include <cstdint>

namespace rift_extended_structures {

struct Token {
  uint64_t value = 0;
  friend bool operator==(Token, Token) = default;
  friend auto operator<=>(Token, Token) = default;
};

}  // namespace rift_extended_structures

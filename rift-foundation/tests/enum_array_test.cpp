/*
 * Tests EnumArray: indexing by an enumeration, filling from a constructor value, iterating, and a
 * named abort when an index reaches the length.
 */
#include "rift_foundation/enum_array.hpp"

#include <gtest/gtest.h>

#include <cstdint>

using rift_foundation::EnumArray;

namespace {

enum class Slot : uint8_t { First, Second, Third, OutOfRange };

TEST(EnumArrayTest, IndexesByEnumerationAndStartsFilled) {
  // The second constructor argument fills all three slots, so after setting Second to 2 the sum is
  // 7 + 2 + 7 = 16.
  EnumArray<Slot, int, 3> tokens("Tokens", 7);
  EXPECT_EQ(tokens[Slot::Third], 7);
  tokens[Slot::Second] = 2;
  const auto& view = tokens;
  EXPECT_EQ(view[Slot::First], 7);
  EXPECT_EQ(view[Slot::Second], 2);
  int sum = 0;
  for (int v : tokens) sum += v;
  EXPECT_EQ(sum, 16);
  EXPECT_EQ(tokens.name(), "Tokens");
}

TEST(EnumArrayDeathTest, AnIndexAtTheLengthEndsTheProcessNamingTheArray) {
  EnumArray<Slot, int, 3> tokens("PeerSubSystemsTokens");
  // OutOfRange equals the length 3 and 200 lies far past it. Both end the process with a message
  // that starts with the array's name.
  EXPECT_DEATH((void)tokens[Slot::OutOfRange], "PeerSubSystemsTokens: index out of bound");
  EXPECT_DEATH((void)tokens[static_cast<Slot>(200)], "PeerSubSystemsTokens: index out of bound");
}

}  // namespace

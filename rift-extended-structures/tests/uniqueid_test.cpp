/*
 * Checks the identifier types: system IDs drawn consecutively from 2^31, the printable S and C
 * forms, local generators over half-open [min, max) ranges that wrap or run out, the process-wide
 * SPF and link generators, version-4 UUIDs, and the round trip of both ID kinds through a poll
 * token.
 */
#include "rift_extended_structures/uniqueid.hpp"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace rift_extended_structures::uniqueid {
namespace {

// Draws n values in order and records an exhausted draw, nullopt, as 0.
std::vector<uint64_t> draw(const LocalIDGenerator& g, int n) {
  std::vector<uint64_t> out;
  for (int i = 0; i < n; ++i) {
    auto v = g.next();
    out.push_back(v ? v->raw() : 0);
  }
  return out;
}

TEST(UniqueSystemIDTest, ConsecutiveFromTwoToTheThirtyOne) {
  auto a = UniqueSystemID::next();
  auto b = UniqueSystemID::next();
  auto c = UniqueSystemID::next();
  // 2147483648 is 2^31; no system ID is below it.
  EXPECT_GE(a.raw(), uint64_t{2147483648});
  EXPECT_EQ(b.raw(), a.raw() + 1);
  EXPECT_EQ(c.raw(), b.raw() + 1);
}

TEST(UniqueSystemIDTest, PrintableForms) {
  // The text is S or C followed by the raw value in hexadecimal: 2147483648 is 0x80000000, and
  // 4096 is 0x1000.
  EXPECT_EQ(UniqueSystemID(2147483648).to_string(), "S80000000");
  EXPECT_EQ(UniqueSystemID(2147483650).to_string(), "S80000002");
  EXPECT_EQ(fmt::format("{}", UniqueSystemID(2147483649)), "S80000001");
  EXPECT_EQ(UniqueSystemID(2147483648).debug(), "UniqueSystemID(2147483648)");
  EXPECT_EQ(UniqueComponentID(4096).to_string(), "C1000");
  EXPECT_EQ(UniqueComponentID(4096).debug(), "UniqueComponentID(4096)");
}

TEST(LocalIDGeneratorTest, CreationRefusesUnusableRanges) {
  struct Case {
    uint64_t min, max;
    bool usable;
  };
  // Equal or inverted bounds leave an empty range, and a max of 2^31 or more is refused, which
  // keeps local values below the point where system IDs start; [0, 2^31 - 1) and [1, 2) are both
  // accepted.
  const Case cases[] = {
      {5, 5, false},
      {6, 5, false},
      {1, uint64_t{1} << 31, false},
      {uint64_t{1} << 31, (uint64_t{1} << 31) + 1, false},
      {0, (uint64_t{1} << 31) - 1, true},
      {1, 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "[" << c.min << ", " << c.max << ")");
    auto g = LocalIDGenerator::create(c.min, c.max, true, "T");
    EXPECT_EQ(g.has_value(), c.usable);
    if (g) {
      // A usable generator hands out min first.
      EXPECT_EQ(g->next()->raw(), c.min);
    }
  }
}

TEST(LocalIDGeneratorTest, WrapsHandingOutMinOncePerCycle) {
  auto g = LocalIDGenerator::create(1, 4, true, "ZTPLocalTokens");
  ASSERT_TRUE(g);
  // [1, 4) holds 1, 2 and 3; after 3 comes 1 again, so seven draws give two full cycles and then
  // 1.
  EXPECT_EQ(draw(*g, 7), (std::vector<uint64_t>{1, 2, 3, 1, 2, 3, 1}));
}

TEST(LocalIDGeneratorTest, RunsOutWithoutWrapping) {
  auto g = LocalIDGenerator::create(4096, 4098, false, "Links");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->next(), UniqueComponentID(4096));
  EXPECT_EQ(g->next(), UniqueComponentID(4097));
  // After the two values of [4096, 4098), every call returns nullopt and the generator never
  // wraps.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(g->next(), std::nullopt);
}

TEST(LocalIDGeneratorTest, SameNameGeneratorsDoNotResetEachOther) {
  auto first = LocalIDGenerator::create(1, 4097, true, "PEERLocalTokens");
  ASSERT_TRUE(first);
  auto before = draw(*first, 3);
  // A second generator with the same name starts at 1 on its own and leaves the first one's
  // position unchanged.
  auto second = LocalIDGenerator::create(1, 4097, true, "PEERLocalTokens");
  ASSERT_TRUE(second);
  auto after = draw(*first, 3);
  EXPECT_EQ(before, (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_EQ(after, (std::vector<uint64_t>{4, 5, 6}));
  EXPECT_EQ(draw(*second, 2), (std::vector<uint64_t>{1, 2}));

  // Copies draw from one sequence.
  auto copy = *first;
  // The copy gets 7, and the original then gets 8, not 7 again.
  EXPECT_EQ(copy.next(), UniqueComponentID(7));
  EXPECT_EQ(first->next(), UniqueComponentID(8));
}

TEST(LocalIDGeneratorTest, ProcessWideGenerators) {
  const auto& spf = LocalSPFIDs();
  EXPECT_EQ(spf.name(), "LocalSPFIDs");
  // LocalSPFIDs covers [8192, 2147483647) and wraps; the same object comes back on every call.
  EXPECT_EQ(spf.min(), 8192u);
  EXPECT_EQ(spf.max(), 2147483647u);
  EXPECT_TRUE(spf.circular());
  EXPECT_GE(spf.next()->raw(), 8192u);
  EXPECT_EQ(&spf, &LocalSPFIDs());

  const auto& links = LocalLinkIDs();
  EXPECT_EQ(links.name(), "LocalLinkIDs");
  EXPECT_EQ(links.min(), 4096u);
  // LocalLinkIDs covers [4096, 2147483646) and runs out instead of wrapping.
  EXPECT_EQ(links.max(), 2147483646u);
  EXPECT_FALSE(links.circular());
  auto a = links.next();
  auto b = links.next();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(b->raw(), a->raw() + 1);
}

TEST(UuidTest, VersionAndVariantBits) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto u = new_v4_uuid();
    // The high nibble of byte 6 is the version, 4, and the top two bits of byte 8 are the variant,
    // binary 10.
    EXPECT_EQ(u.bytes[6] >> 4, 4);
    EXPECT_EQ(u.bytes[8] >> 6, 0b10);
    auto text = u.to_string();
    ASSERT_EQ(text.size(), 36u);
    EXPECT_EQ(text[8], '-');
    // Index 14 is the first digit of the third group, which is the high nibble of byte 6.
    EXPECT_EQ(text[14], '4');
    seen.insert(text);
  }
  EXPECT_EQ(seen.size(), 200u);
  Uuid fixed;
  // Bytes 0x00, 0x11 up to 0xff make each byte's position readable in the text and show lower-case
  // digits.
  for (uint8_t i = 0; i < 16; ++i) fixed.bytes[i] = static_cast<uint8_t>(i * 17);
  EXPECT_EQ(fixed.to_string(), "00112233-4455-6677-8899-aabbccddeeff");
}

}  // namespace
}  // namespace rift_extended_structures::uniqueid

namespace rift_extended_structures::uniqueid {
namespace {

TEST(UniqueIDTokenTest, BothIdentifierKindsRoundTripThroughAPollToken) {
  const auto sys = UniqueSystemID::next();
  EXPECT_EQ(sys.into_token().value, sys.raw());
  EXPECT_EQ(UniqueSystemID::from_token(sys.into_token()), sys);
  const UniqueComponentID comp(4096);
  EXPECT_EQ(comp.into_token(), rift_extended_structures::Token{4096});
  EXPECT_EQ(UniqueComponentID::from_token(rift_extended_structures::Token{4096}), comp);
  // The token conversion works in a constant expression and keeps all 64 bits.
  static_assert(UniqueSystemID::from_token(UniqueSystemID(UINT64_MAX).into_token()).raw() == UINT64_MAX);
}

}  // namespace
}  // namespace rift_extended_structures::uniqueid

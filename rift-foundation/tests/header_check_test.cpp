/*
 * Tests check_packet_header as a table. Each case gives a header, the node's own system ID, its
 * optional level and HAT, and two mode flags; the result is no value when the header is accepted,
 * or else one rejection. The table order shows which rule wins when several apply: version first,
 * then own ID, then a zero sender, then undefined levels, same level, and level distance. A second
 * test checks the text of each rejection kind.
 */
#include "rift_foundation/header_check.hpp"

#include <gtest/gtest.h>

namespace rift_foundation {

// Declared in the rejection's namespace so that googletest finds it through argument-dependent
// lookup and prints rejections in failure messages.
void PrintTo(const PacketHeaderRejection& r, std::ostream* os) { *os << r.to_string(); }

namespace {

using models::encoding::PacketHeader;
using Kind = PacketHeaderRejection::Kind;

constexpr uint64_t OWN_ID = 42;

// The two flags are passed as the check's last two arguments, in this order.
struct Mode {
  bool reject_same_level;
  bool allow_undefined_levels;
};
// How the LIE state machine and flooding call the check.
constexpr Mode LIE{true, true};
// Flooding also refuses same-level headers, but any absent level, own or remote, gives
// UndefinedLevelDisallowed instead of the LIE rejections.
constexpr Mode FLOOD{true, false};
constexpr Mode SAME_LEVEL_ALLOWED{false, true};

struct Case {
  const char* what;
  PacketHeader header;
  uint64_t own_id;
  std::optional<uint16_t> own_level;
  std::optional<uint16_t> hat;
  Mode mode;
  std::optional<PacketHeaderRejection> expected;
};

// By default the sender is 7, not OWN_ID, and the major version is 9, which the cases accept while
// 8 is refused.
PacketHeader header(std::optional<int16_t> level, int64_t sender = 7, int16_t major = 9, int16_t minor = 0) {
  return PacketHeader{major, minor, sender, level};
}

// Both are plain nullopt and only name what an empty optional means in a given column.
constexpr std::nullopt_t ACCEPTED = std::nullopt;
constexpr std::nullopt_t NONE = std::nullopt;

// Kinds that carry no number keep the default 0.
PacketHeaderRejection rejected(Kind k, uint16_t v = 0) { return {k, v}; }

// Several cases pin the check down with numbers. Negative header values are reported as their
// unsigned 16-bit reading (-1 gives 65535, -32768 gives 32768). A node at 3 accepts 2, 4 and a
// leaf but refuses 5 and 1, and any level above 24 is refused. With its own level absent, a LIE
// node reports the remote level 2.
TEST(HeaderCheckTest, FirstMatchingRuleDecides) {
  const Case cases[] = {
      // version and system identifiers
      {"version before own system ID", header(1, OWN_ID, 8), OWN_ID, 1, NONE, LIE,
       rejected(Kind::WrongMajorVersion, 8)},
      {"negative major version read unsigned", header(1, 7, -1), OWN_ID, 1, NONE, LIE,
       rejected(Kind::WrongMajorVersion, 65535)},
      {"own system ID", header(1, OWN_ID), OWN_ID, 1, NONE, LIE, rejected(Kind::RemoteUsesOurOwnSystemID)},
      {"sender 0", header(1, 0), OWN_ID, 1, NONE, LIE, rejected(Kind::IllegalSystemID)},
      {"own ID 0 and sender 0", header(1, 0), 0, 1, NONE, LIE, rejected(Kind::RemoteUsesOurOwnSystemID)},
      {"minor version not examined", header(2, 7, 9, 99), OWN_ID, 1, NONE, LIE, ACCEPTED},
      // undefined levels
      {"flooding, remote level absent", header(NONE), OWN_ID, 1, NONE, FLOOD,
       rejected(Kind::UndefinedLevelDisallowed)},
      {"flooding, own level absent", header(1), OWN_ID, NONE, NONE, FLOOD, rejected(Kind::UndefinedLevelDisallowed)},
      {"LIE, remote level absent", header(NONE), OWN_ID, 1, NONE, LIE, rejected(Kind::RemoteUndefinedLevel)},
      {"LIE, own level absent", header(2), OWN_ID, NONE, NONE, LIE, rejected(Kind::LocalLevelUndefined, 2)},
      {"LIE, both absent", header(NONE), OWN_ID, NONE, NONE, LIE, rejected(Kind::RemoteUndefinedLevel)},
      // same level
      {"same level refused", header(1), OWN_ID, 1, NONE, LIE, rejected(Kind::EastWestLinkUnsupported)},
      {"same level allowed", header(1), OWN_ID, 1, NONE, SAME_LEVEL_ALLOWED, ACCEPTED},
      {"two leaves", header(0), OWN_ID, 0, NONE, LIE, rejected(Kind::EastWestLinkUnsupported)},
      // level differences for a non-leaf at 3
      {"3 hears 2", header(2), OWN_ID, 3, NONE, LIE, ACCEPTED},
      {"3 hears 3, same level allowed", header(3), OWN_ID, 3, NONE, SAME_LEVEL_ALLOWED, ACCEPTED},
      {"3 hears 4", header(4), OWN_ID, 3, NONE, LIE, ACCEPTED},
      {"3 hears 5", header(5), OWN_ID, 3, NONE, LIE, rejected(Kind::UnacceptableHeaderLevel, 5)},
      {"3 hears 1", header(1), OWN_ID, 3, NONE, LIE, rejected(Kind::UnacceptableHeaderLevel, 1)},
      {"3 hears a leaf", header(0), OWN_ID, 3, NONE, LIE, ACCEPTED},
      // leaves and the HAT
      {"leaf, HAT 2, hears 1", header(1), OWN_ID, 0, 2, LIE, rejected(Kind::LeafAndRemoteLevelLowerThanHAT)},
      {"leaf, HAT 2, hears 2", header(2), OWN_ID, 0, 2, LIE, ACCEPTED},
      {"leaf, HAT 2, hears 7", header(7), OWN_ID, 0, 2, LIE, ACCEPTED},
      {"leaf without HAT hears 1", header(1), OWN_ID, 0, NONE, LIE, ACCEPTED},
      {"leaf without HAT hears 24", header(24), OWN_ID, 0, NONE, LIE, ACCEPTED},
      {"flooding leaf hears 1", header(1), OWN_ID, 0, NONE, FLOOD, ACCEPTED},
      {"flooding leaf with HAT hears 1", header(1), OWN_ID, 0, 2, FLOOD, ACCEPTED},
      // levels above the top of the fabric
      {"leaf hears 25", header(25), OWN_ID, 0, NONE, LIE, rejected(Kind::UnacceptableHeaderLevel, 25)},
      {"leaf hears -1", header(-1), OWN_ID, 0, NONE, LIE, rejected(Kind::UnacceptableHeaderLevel, 65535)},
      {"leaf with HAT hears -32768", header(-32768), OWN_ID, 0, 2, LIE,
       rejected(Kind::UnacceptableHeaderLevel, 32768)},
      {"flooding leaf hears 30", header(30), OWN_ID, 0, NONE, FLOOD, rejected(Kind::UnacceptableHeaderLevel, 30)},
      {"24 hears 25", header(25), OWN_ID, 24, NONE, LIE, rejected(Kind::UnacceptableHeaderLevel, 25)},
      {"3 hears -1", header(-1), OWN_ID, 3, NONE, LIE, rejected(Kind::UnacceptableHeaderLevel, 65535)},
      {"undefined node hears 30", header(30), OWN_ID, NONE, NONE, LIE, rejected(Kind::UnacceptableHeaderLevel, 30)},
      {"top of fabric hears 23", header(23), OWN_ID, 24, NONE, LIE, ACCEPTED},
  };
  for (const auto& c : cases) {
    // Names the failing case in googletest output, since every case runs in this one test.
    SCOPED_TRACE(c.what);
    auto got = check_packet_header(c.header, c.own_id, c.own_level, c.hat, c.mode.reject_same_level,
                                   c.mode.allow_undefined_levels);
    // The stream shows what came back, so a wrong kind or value is visible next to the expected
    // one.
    EXPECT_EQ(got, c.expected) << (got ? got->to_string() : "accepted");
  }
}

// Kinds that carry a number print it in parentheses; the rest print only their name, and fmt gives
// the same text as to_string.
TEST(HeaderCheckTest, PrintableForms) {
  EXPECT_EQ(rejected(Kind::WrongMajorVersion, 8).to_string(), "WrongMajorVersion(8)");
  EXPECT_EQ(rejected(Kind::UnacceptableHeaderLevel, 65535).to_string(), "UnacceptableHeaderLevel(65535)");
  EXPECT_EQ(rejected(Kind::LocalLevelUndefined, 2).to_string(), "LocalLevelUndefined(2)");
  EXPECT_EQ(fmt::format("{}", rejected(Kind::LeafAndRemoteLevelLowerThanHAT)), "LeafAndRemoteLevelLowerThanHAT");
  EXPECT_EQ(rejected(Kind::IllegalSystemID).to_string(), "IllegalSystemID");
  EXPECT_EQ(rejected(Kind::RemoteUsesOurOwnSystemID).to_string(), "RemoteUsesOurOwnSystemID");
  EXPECT_EQ(rejected(Kind::EastWestLinkUnsupported).to_string(), "EastWestLinkUnsupported");
  EXPECT_EQ(rejected(Kind::UndefinedLevelDisallowed).to_string(), "UndefinedLevelDisallowed");
  EXPECT_EQ(rejected(Kind::RemoteUndefinedLevel).to_string(), "RemoteUndefinedLevel");
}

}  // namespace
}  // namespace rift_foundation

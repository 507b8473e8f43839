#include <gtest/gtest.h>

#include "rift_foundation/models/redispublisher/keys.hpp"

namespace {

using namespace rift_foundation::models::redispublisher;
namespace enc = rift_foundation::models::encoding;

enc::TIEID tie(enc::TieDirectionType d, int64_t originator, int32_t nr, enc::TIETypeType t) {
  return enc::TIEID{d, originator, t, nr};
}

constexpr auto NODE = enc::TIETypeType::NODETIETYPE;

TEST(RedisKeys, SchemaPrefixes) {
  EXPECT_EQ(redis_encoding_prefix(), "9#");
  EXPECT_EQ(redis_statistics_prefix(), "7#");
  EXPECT_EQ(&redis_encoding_prefix(), &redis_encoding_prefix());
}

namespace ties = rift_foundation::ties;

ties::TIEID node_tie(ties::CompassDirection d, uint64_t originator, uint32_t nr,
                     enc::TIETypeType t = enc::TIETypeType::NODETIETYPE) {
  return ties::TIEID(d, originator, t, nr);
}

struct TieKeyCase {
  ties::TIEID id;
  KeyPrefix prefix;
  std::string key;
};

// The node's own TIE ID and its wire form give the same key.
TEST(RedisKeys, TieKeys) {
  using ties::CompassDirection;
  constexpr auto S = CompassDirection::South;
  constexpr auto N = CompassDirection::North;
  const TieKeyCase cases[] = {
      {node_tie(S, 0x1234, 1), "9#n", "9#nLSDB:0:00001234:0001:02/"},
      {node_tie(N, 0x1234, 1), std::nullopt, "LSDB:1:00001234:0001:02/"},
      {node_tie(S, 0x1234, 0x12345), std::nullopt, "LSDB:0:00001234:12345:02/"},
      {node_tie(S, uint64_t{1} << 32, 1), std::nullopt, "LSDB:0:100000000:0001:02/"},
      {node_tie(S, UINT64_MAX, 0), std::nullopt, "LSDB:0:ffffffffffffffff:0000:02/"},
      {node_tie(N, 101, UINT32_MAX, enc::TIETypeType::KEYVALUETIETYPE), "", "LSDB:1:00000065:ffffffff:06/"},
      {node_tie(S, 101, 0, enc::TIETypeType::PREFIXTIETYPE), "9#00000065/", "9#00000065/LSDB:0:00000065:0000:03/"},
      {node_tie(S, 101, 0, enc::TIETypeType::TRANSITIVEPREFIXTIETYPE), "9#x", "9#xLSDB:0:00000065:0000:04/"},
      {node_tie(N, 101, 0, enc::TIETypeType::PGPREFIXTIETYPE), "9#x", "9#xLSDB:1:00000065:0000:05/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(tie_key(c.id, c.prefix), c.key);
    EXPECT_EQ(tie_key(c.id.to_thrift(), c.prefix), c.key);
  }
}

TEST(RedisKeysDeathTest, TieKeyOfAnIllegalDirectionIsFatal) {
  for (auto d : {enc::TieDirectionType::ILLEGAL, enc::TieDirectionType::DIRECTIONMAXVALUE})
    EXPECT_DEATH(tie_key(tie(d, 1, 1, NODE)), "internal error: entered unreachable code");
}

enc::Binary bytes(std::initializer_list<int> b) {
  enc::Binary out;
  for (int x : b) out.push_back(static_cast<uint8_t>(x));
  return out;
}

struct RouteKeyCase {
  enc::IPPrefixType prefix;
  KeyPrefix key_prefix;
  std::string key;
};

TEST(RedisKeys, RouteKeys) {
  const RouteKeyCase cases[] = {
      {enc::IPPrefixType::v4(static_cast<int32_t>(0xc0a80000u), 16), "9#n", "9#nROUTE:c0a80000/10/"},
      {enc::IPPrefixType::v4(0x0a000000, 8), std::nullopt, "ROUTE:0a000000/08/"},
      {enc::IPPrefixType::v4(0, 0), std::nullopt, "ROUTE:00000000/00/"},
      {enc::IPPrefixType::v6(bytes({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), 64), "9#n",
       "9#nROUTE:20010db8000000000000000000000000/40/"},
      {enc::IPPrefixType::v6(bytes({0x20, 0x01, 0x0d, 0xb8}), 32), std::nullopt,
       "ROUTE:20010db8000000000000000000000000/20/"},
      {enc::IPPrefixType::v6(enc::Binary(16, 0xff), -128), std::nullopt,
       "ROUTE:ffffffffffffffffffffffffffffffff/80/"},
      {enc::IPPrefixType::v6({}, 0), std::nullopt, "ROUTE:00000000000000000000000000000000/00/"},
  };
  for (const auto& c : cases) EXPECT_EQ(route_key(c.prefix, c.key_prefix), c.key);
}

TEST(RedisKeys, AnIPv6AddressLongerThanSixteenBytesHasNoKey) {
  EXPECT_EQ(route_key(enc::IPPrefixType::v6(enc::Binary(17, 1), 64), "9#n"), std::nullopt);
}

TEST(RedisKeys, NexthopKeys) {
  EXPECT_EQ(nexthop_key(2147483649u), "NHOP:80000001/");
  EXPECT_EQ(nexthop_key(1, "9#n"), "9#nNHOP:00000001/");
  EXPECT_EQ(nexthop_key(0x123456789u), "NHOP:123456789/");
  EXPECT_EQ(nexthop_key(UINT64_MAX), "NHOP:ffffffffffffffff/");
}

TEST(RedisKeys, PatternsAndChannels) {
  struct Case {
    std::string got, want;
  };
  const Case cases[] = {
      {tie_key_pattern("9#n"), "9#nLSDB:*:*:*:*/"},
      {tie_key_pattern(std::nullopt), "LSDB:*:*:*:*/"},
      {lsdb_channel("9#n"), "9#nLSDB:PUBLISHER"},
      {route_key_pattern("9#n"), "9#nROUTE:*/"},
      {route_publisher_channel("9#n"), "9#nROUTE:PUBLISHER"},
      {nexthop_key_pattern("9#n"), "9#nNHOP:*/"},
      {nexthop_publisher_channel(std::nullopt), "NHOP:PUBLISHER"},
      // Glob characters in a prefix pass unchanged.
      {route_key_pattern("9#[ab]*"), "9#[ab]*ROUTE:*/"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(RedisKeys, StatisticsKeysAndChannels) {
  struct Case {
    std::string_view word;
    std::string key, channel;
  };
  const Case cases[] = {
      {SPFSTATS_KEY_WORD, "7#nSPFSTATS", "7#nSTATSSPFSTATS:PUBLISHER"},
      {DBSTATS_KEY_WORD, "7#nDBSTATS", "7#nSTATSDBSTATS:PUBLISHER"},
      {PEERSTATS_KEY_WORD, "7#nPEERSTATS", "7#nSTATSPEERSTATS:PUBLISHER"},
      {RTTABLESTATS_KEY_WORD, "7#nRTTABLESTATS", "7#nSTATSRTTABLESTATS:PUBLISHER"},
      {SOUTHPREFIXORIGSTATS_KEY_WORD, "7#nSOUTHPREFIXORIGSTATS", "7#nSTATSSOUTHPREFIXORIGSTATS:PUBLISHER"},
      {ZEROCONFIGSTATS_KEY_WORD, "7#nZEROCONFIGSTATS", "7#nSTATSZEROCONFIGSTATS:PUBLISHER"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(statistics_key(c.word, "7#n"), c.key);
    EXPECT_EQ(statistics_channel(c.word, "7#n"), c.channel);
  }
  EXPECT_EQ(statistics_key(DBSTATS_KEY_WORD), "DBSTATS");
}

}  // namespace

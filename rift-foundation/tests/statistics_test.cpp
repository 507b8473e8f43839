/*
 * Checks the statistics types' wire encoding byte for byte against expected bytes assembled with
 * Wire, so the expectations do not rely on the encoder under test. It also checks their debug
 * strings and formatted output, the statistics key prefix, and MilliSecsTimeStamp::now() against
 * the system clock. Wire calls chain: each returns the same builder, so one expression lays out a
 * whole struct.
 */
#include "rift_foundation/models/statistics.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <initializer_list>
#include <vector>

namespace rift_foundation::models::statistics {
namespace {

using Bytes = std::vector<uint8_t>;

// Hand-assembled wire bytes, independent of the record engine.
struct Wire {
  // The bytes gathered so far, in the order the calls appended them.
  Bytes b;
  Wire& raw(std::initializer_list<uint8_t> v) {
    b.insert(b.end(), v);
    return *this;
  }
  // Appends the low n bytes of v, most significant first; be(0x0102, 2) appends 01 02.
  Wire& be(uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
  // A field header is one type byte followed by the field ID as two big-endian bytes.
  Wire& head(uint8_t type, int16_t id) { return raw({type}).be(static_cast<uint16_t>(id), 2); }
  Wire& i64(int16_t id, int64_t v) { return head(10, id).be(static_cast<uint64_t>(v), 8); }
  Wire& i32(int16_t id, int32_t v) { return head(8, id).be(static_cast<uint32_t>(v), 4); }
  Wire& i16(int16_t id, int16_t v) { return head(6, id).be(static_cast<uint16_t>(v), 2); }
  // A nested struct holding i64 field 1 (secs) and i16 field 2 (msecs), closed by its own stop
  // byte.
  Wire& stamp(int16_t id, int64_t secs, int16_t msecs) { return head(12, id).i64(1, secs).i16(2, msecs).stop(); }
  Wire& stop() { return raw({0}); }
  Wire& append(const Bytes& more) {
    b.insert(b.end(), more.begin(), more.end());
    return *this;
  }
};

// Compares whole encodings against fixed byte vectors.
TEST(StatisticsTest, EncodingFixtures) {
  EXPECT_EQ(thrift::write_to_bytes(NodeStatistics{}).value(),
            (Bytes{0x0C, 0x00, 0x01, 0x0A, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0x06, 0x00, 0x02, 0, 0, 0, 0}));

  DatabaseStatistics db;
  db.nr_of_ties.insert_or_assign(TIETypeType::NODETIETYPE, 3);
  EXPECT_EQ(thrift::write_to_bytes(db).value(), (Bytes{0x0D, 0x00, 0x01, 0x08, 0x0A, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00,
                                               0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x00}));

  EXPECT_EQ(thrift::write_to_bytes(ZTPStatistics{}).value(), (Bytes{0x0A, 0x00, 0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0x0E, 0x00,
                                                           0x05, 0x0A, 0x00, 0x00, 0x00, 0x00, 0x00}));
}

// Default LIE statistics write fields 1 to 6, 9 and 10, with field 3 as a zero timestamp. Fields 7
// and 8 are absent. Peer statistics embed those same bytes as struct field 5 after a zero
// timestamp in field 1.
TEST(StatisticsTest, DefaultsWriteOnlyTheirRequiredFields) {
  Wire lies;
  lies.i64(1, 0).i64(2, 0).stamp(3, 0, 0).i64(4, 0).i64(5, 0).i64(6, 0).i64(9, 0).i64(10, 0).stop();
  Wire peer;
  peer.stamp(1, 0, 0).head(12, 5).append(lies.b).stop();
  EXPECT_EQ(thrift::write_to_bytes(PeerStatistics{}).value(), peer.b);
  EXPECT_EQ(thrift::write_to_bytes(LIEStatistics{}).value(), lies.b);

  struct Case {
    const char* what;
    Bytes written;
    Bytes expected;
  };
  // Each expectation writes an empty map as its field header, then the key and value type bytes,
  // then a four-byte count of zero.
  const Case cases[] = {
      {"MilliSecsTimeStamp", thrift::write_to_bytes(MilliSecsTimeStamp{}).value(), Wire().i64(1, 0).i16(2, 0).stop().b},
      {"AFRoutingTableStatistics", thrift::write_to_bytes(AFRoutingTableStatistics{}).value(),
       Wire().i64(1, 0).i64(2, 0).i64(3, 0).stop().b},
      {"RoutingTableStatistics", thrift::write_to_bytes(RoutingTableStatistics{}).value(),
       Wire().i64(1, 0).i64(2, 0).i64(3, 0).head(13, 4).raw({8, 12}).be(0, 4).i64(5, 0).stop().b},
      {"FloodingStatistics", thrift::write_to_bytes(FloodingStatistics{}).value(), [] {
         // Flooding statistics write twelve zero i64 fields, IDs 1 to 12, then stop.
         Wire w;
         for (int16_t id = 1; id <= 12; ++id) w.i64(id, 0);
         return w.stop().b;
       }()},
      {"DatabaseStatistics", thrift::write_to_bytes(DatabaseStatistics{}).value(),
       Wire().head(13, 1).raw({8, 10}).be(0, 4).stop().b},
      {"DatabaseStatisticsMap", thrift::write_to_bytes(DatabaseStatisticsMap{}).value(),
       Wire().i64(1, 0).i64(2, 0).i64(3, 0).head(13, 4).raw({8, 12}).be(0, 4).stop().b},
      {"SPFStatistics", thrift::write_to_bytes(SPFStatistics{}).value(),
       Wire().i64(1, 0).i64(2, 0).i64(3, 0).i64(4, 0).i64(5, 0).stop().b},
      {"SPFStatisticsMap", thrift::write_to_bytes(SPFStatisticsMap{}).value(),
       Wire().head(13, 1).raw({8, 12}).be(0, 4).stop().b},
      {"SPOStatistics", thrift::write_to_bytes(SPOStatistics{}).value(), Wire().i64(1, 0).i64(2, 0).i64(3, 0).i64(7, 0).stop().b},
  };
  // SCOPED_TRACE names the type in any failure, since all cases share one assertion.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.written, c.expected);
  }
}

// IPV6 is inserted first, yet IPV4's entry (key 2) is expected before IPV6's (key 3). Setting
// last_transaction_type adds i32 field 13 just before the final stop.
TEST(StatisticsTest, OptionalFieldsAndContainers) {
  RoutingTableStatistics rt;
  rt.per_af_statistics.insert_or_assign(AddressFamilyType::IPV6, AFRoutingTableStatistics{1, 2, 3});
  rt.per_af_statistics.insert_or_assign(AddressFamilyType::IPV4, AFRoutingTableStatistics{4, 5, 6});
  auto absent = thrift::write_to_bytes(rt).value();
  rt.last_transaction_type = RouteType::SOUTHPREFIX;
  auto present = thrift::write_to_bytes(rt).value();
  Wire expected;
  expected.i64(1, 0).i64(2, 0).i64(3, 0).head(13, 4).raw({8, 12}).be(2, 4);
  expected.be(2, 4).i64(1, 4).i64(2, 5).i64(3, 6).stop();  // IPV4 first
  expected.be(3, 4).i64(1, 1).i64(2, 2).i64(3, 3).stop();
  expected.i64(5, 0);
  Bytes without = expected.b;
  without.push_back(0);
  EXPECT_EQ(absent, without);
  expected.i32(13, 7).stop();
  EXPECT_EQ(present, expected.b);

  // NORTH is inserted first, but the entry with key 1 and all zeros comes first, then key 2
  // carrying spf_runs 2.
  SPFStatisticsMap spf;
  SPFStatistics north;
  north.spf_runs = 2;
  spf.content.insert_or_assign(TieDirectionType::NORTH, north);
  spf.content.insert_or_assign(TieDirectionType::SOUTH, SPFStatistics{});
  Wire spf_bytes;
  spf_bytes.head(13, 1).raw({8, 12}).be(2, 4);
  spf_bytes.be(1, 4).i64(1, 0).i64(2, 0).i64(3, 0).i64(4, 0).i64(5, 0).stop();
  spf_bytes.be(2, 4).i64(1, 2).i64(2, 0).i64(3, 0).i64(4, 0).i64(5, 0).stop();
  spf_bytes.stop();
  EXPECT_EQ(thrift::write_to_bytes(spf).value(), spf_bytes.b);

  // A negative count is written as its 64-bit two's complement. The set TIE ID appears as struct
  // field 17 and retransmissions_pending as field 19. Fields 13 to 16 and 18 are left out.
  FloodingStatistics flooding;
  flooding.ties_received = -1;
  flooding.retransmissions_pending = 4;
  flooding.last_tie_sent = TIEID{TieDirectionType::SOUTH, 1, TIETypeType::NODETIETYPE, 0};
  Wire f;
  f.i64(1, -1);
  for (int16_t id = 2; id <= 12; ++id) f.i64(id, 0);
  f.head(12, 17).i32(1, 1).i64(2, 1).i32(3, 2).i32(4, 0).stop();
  f.i64(19, 4).stop();
  EXPECT_EQ(thrift::write_to_bytes(flooding).value(), f.b);

  // hal_offers, given as {5, -1, 3}, is expected as a set of three i64 values in the order -1, 3,
  // 5. current_level is written as i16 field 1.
  ZTPStatistics ztp;
  ztp.hal_offers = {5, -1, 3};
  ztp.current_level = -2;
  Wire z;
  z.i16(1, -2).i64(4, 0).head(14, 5).raw({10}).be(3, 4).be(static_cast<uint64_t>(-1), 8).be(3, 8).be(5, 8).stop();
  EXPECT_EQ(thrift::write_to_bytes(ztp).value(), z.b);
}

// Unset optionals print as None and set ones as Some(value). Maps print in braces with enum names
// as keys.
TEST(StatisticsTest, PrintableForms) {
  EXPECT_EQ(thrift::to_debug_string(MilliSecsTimeStamp{}), "MilliSecsTimeStamp { secs: 0, msecs: 0 }");
  EXPECT_EQ(fmt::format("{}", NodeStatistics{}),
            "NodeStatistics { started: MilliSecsTimeStamp { secs: 0, msecs: 0 }, service_requests: None, "
            "service_requests_failed: None }");
  DatabaseStatistics db;
  db.nr_of_ties.insert_or_assign(TIETypeType::NODETIETYPE, 3);
  EXPECT_EQ(thrift::to_debug_string(db), "DatabaseStatistics { nr_of_ties: {NODETIETYPE: 3} }");
  ZTPStatistics ztp;
  ztp.current_level = 2;
  ztp.level_changes = 1;
  EXPECT_EQ(thrift::to_debug_string(ztp),
            "ZTPStatistics { current_level: Some(2), last_level: None, last_level_change_timestamp: None, "
            "level_changes: 1, hal_offers: {}, last_hal_timestamp: None }");
  SPFStatisticsMap spf;
  spf.content.insert_or_assign(TieDirectionType::SOUTH, SPFStatistics{});
  EXPECT_EQ(thrift::to_debug_string(spf),
            "SPFStatisticsMap { content: {SOUTH: SPFStatistics { spf_runs: 0, result_nodes_total: 0, "
            "result_prefixes_total: 0, result_delta_size_total: 0, holddown_waits: 0, last_spf_timestamp: None, "
            "last_spf_trigger_tie: None, last_spf_trigger_timestamp: None }} }");
  RoutingTableStatistics rt;
  rt.last_transaction_type = RouteType::SOUTHPREFIX;
  EXPECT_EQ(thrift::to_debug_string(rt),
            "RoutingTableStatistics { currentnexthops: 0, nexthopdeletes: 0, nexthopaddchange: 0, "
            "per_af_statistics: {}, transactions: 0, last_transaction: None, last_transaction_total_diffs: None, "
            "last_transaction_type: Some(SOUTHPREFIX) }");
}

// The stamp's seconds must fall between two time() readings taken around it, and its milliseconds
// within 0 to 999.
TEST(StatisticsTest, KeyPrefixAndWallClockStamps) {
  EXPECT_EQ(statistics_key_prefix(), "7#");
  auto before = static_cast<int64_t>(std::time(nullptr));
  auto stamp = MilliSecsTimeStamp::now();
  auto after = static_cast<int64_t>(std::time(nullptr));
  EXPECT_GE(stamp.secs, before);
  EXPECT_LE(stamp.secs, after);
  EXPECT_GE(stamp.msecs, 0);
  EXPECT_LE(stamp.msecs, 999);
}

}  // namespace
}  // namespace rift_foundation::models::statistics

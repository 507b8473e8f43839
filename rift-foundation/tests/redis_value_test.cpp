#include <gtest/gtest.h>

#include "rift_foundation/models/encoding.hpp"
#include "rift_foundation/models/redispublisher/value.hpp"
#include "support/redis_server.hpp"

// This file's own names, apart from those of the test files it may share a
// unity batch with.
namespace redis_value_test {

namespace {

using namespace rift_foundation::models::redispublisher;
namespace enc = rift_foundation::models::encoding;
using rift_foundation::FlatMap;
using rift_foundation::FlatSet;
using rift_foundation::thrift::field;

constexpr uint64_t T = 1700000000;
const std::string E = "31536000";

// ---- small records of the tests' own ------------------------------------

struct Pair {
  int32_t x{};
  int32_t y{};
  static constexpr std::string_view thrift_name = "Pair";
  static constexpr auto thrift_fields() { return std::tuple{field<1>("x", &Pair::x), field<2>("y", &Pair::y)}; }
  friend auto operator<=>(const Pair&, const Pair&) = default;
};

// Field numbers that need more than one hexadecimal digit.
struct Wide {
  int8_t a{};
  std::optional<std::string> b;
  FlatSet<int64_t> c;
  int32_t d{};
  static constexpr std::string_view thrift_name = "Wide";
  static constexpr auto thrift_fields() {
    return std::tuple{field<1>("a", &Wide::a), field<11>("b", &Wide::b), field<19>("c", &Wide::c),
                      field<20>("d", &Wide::d)};
  }
  friend bool operator==(const Wide&, const Wide&) = default;
};

// Not a protocol record: its layout comes from redis_fields().
struct Hop {
  int32_t metric{};
  uint64_t id{};
  static constexpr auto redis_fields() { return std::tuple{field<2>("metric", &Hop::metric), field<4>("id", &Hop::id)}; }
  friend bool operator==(const Hop&, const Hop&) = default;
};

// ---- expected command blocks ---------------------------------------------

using Lines = std::vector<std::string>;

Lines tx(const Lines& body) {
  Lines out{"MULTI"};
  out.insert(out.end(), body.begin(), body.end());
  out.push_back("EXEC");
  return out;
}
Lines own(const std::string& k) { return tx({"SET " + k + " " + std::to_string(T), "EXPIRE " + k + " " + E}); }
Lines sized(const std::string& k, const std::string& suffix, std::size_t n) {
  return tx({"SET " + k + " " + std::to_string(T), "EXPIRE " + k + " " + E, "SET " + k + suffix + " " + std::to_string(n),
             "EXPIRE " + k + suffix + " " + E});
}
Lines leaf(const std::string& k, const std::string& v) { return tx({"DEL " + k, "SET " + k + " " + v, "EXPIRE " + k + " " + E}); }
Lines enum_leaf(const std::string& k, const std::string& v) { return tx({"SET " + k + " " + v, "EXPIRE " + k + " " + E}); }
Lines cat(std::initializer_list<Lines> parts) {
  Lines out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

enc::Binary v6addr(std::initializer_list<int> b) {
  enc::Binary out;
  for (int x : b) out.push_back(static_cast<uint8_t>(x));
  out.resize(16, 0);
  return out;
}

class RedisValueTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.running());
    auto c = server.connect();
    ASSERT_TRUE(c.ok()) << c.error().display();
    conn.emplace(std::move(c).value());
    ASSERT_TRUE(monitor.ok());
  }

  Lines commands() { return monitor.take_rendered(*conn); }

  bool exists(const std::string& key) {
    auto r = conn->command({"EXISTS", key});
    return r.ok() && r->integer == 1;
  }
  void set(const std::string& key, const std::string& value) { ASSERT_TRUE(conn->command({"SET", key, value}).ok()); }
  int64_t ttl(const std::string& key) {
    auto r = conn->command({"TTL", key});
    return r.ok() ? r->integer : -3;
  }

  template <class V>
  void write(const std::string& key, const V& v, Expiry e = std::nullopt) {
    auto r = write_to_redis(*conn, key, v, T, e);
    ASSERT_TRUE(r.ok()) << r.error().display();
  }
  template <class V>
  std::optional<V> read(const std::string& key) {
    auto r = read_from_redis<V>(*conn, key);
    EXPECT_TRUE(r.ok()) << r.error().display();
    return r.ok() ? std::move(*r) : std::nullopt;
  }
  template <class V>
  RedisError read_error(const std::string& key) {
    auto r = read_from_redis<V>(*conn, key);
    EXPECT_FALSE(r.ok());
    return r.ok() ? RedisError::io("read did not fail") : r.error();
  }

  rift_test::RedisServer server;
  std::optional<RedisConnection> conn;
  rift_test::RedisMonitor monitor{server.port()};
};

TEST(RedisValueSuffixes, FieldAndIndexSuffixesNeverCut) {
  struct Case {
    void (*append)(std::string&, std::size_t);
    std::size_t n;
    std::string want;
  };
  const Case cases[] = {
      {[](std::string& k, std::size_t n) { detail::append_field_suffix(k, static_cast<int>(n)); }, 1, "K:ID001"},
      {[](std::string& k, std::size_t n) { detail::append_field_suffix(k, static_cast<int>(n)); }, 11, "K:ID00b"},
      {[](std::string& k, std::size_t n) { detail::append_field_suffix(k, static_cast<int>(n)); }, 19, "K:ID013"},
      {detail::append_index_suffix, 0, "K:@000"},
      {detail::append_index_suffix, 15, "K:@00f"},
      {detail::append_index_suffix, 4096, "K:@1000"},
  };
  for (const auto& c : cases) {
    std::string k = "K";
    c.append(k, c.n);
    EXPECT_EQ(k, c.want);
  }
}

// ---- leaves --------------------------------------------------------------

TEST_F(RedisValueTest, Scalars) {
  write("i8", int8_t{-128});
  write("i16", int16_t{300});
  write("i32", int32_t{0});
  write("i64", INT64_MIN);
  write("t", true);
  write("f", false);
  write("s", std::string("node-a"));
  write("empty", std::string());
  write("short", int32_t{7}, 600);
  EXPECT_EQ(commands(), cat({leaf("i8", "-128"), leaf("i16", "300"), leaf("i32", "0"),
                             leaf("i64", "-9223372036854775808"), leaf("t", "1"), leaf("f", "0"), leaf("s", "node-a"),
                             leaf("empty", ""), tx({"DEL short", "SET short 7", "EXPIRE short 600"})}));
  EXPECT_EQ(read<int8_t>("i8"), int8_t{-128});
  EXPECT_EQ(read<int16_t>("i16"), int16_t{300});
  EXPECT_EQ(read<int32_t>("i32"), int32_t{0});
  EXPECT_EQ(read<int64_t>("i64"), INT64_MIN);
  EXPECT_EQ(read<bool>("t"), true);
  EXPECT_EQ(read<bool>("f"), false);
  EXPECT_EQ(read<std::string>("s"), "node-a");
  EXPECT_EQ(read<std::string>("empty"), "");
  EXPECT_TRUE(exists("empty"));
  EXPECT_EQ(read<int32_t>("missing"), std::nullopt);
  EXPECT_GT(ttl("i8"), 31535000);
  EXPECT_LE(ttl("short"), 600);
}

TEST_F(RedisValueTest, UnsignedIntegersKeepTheirBits) {
  write("u", uint64_t{0x8000000000000005});
  EXPECT_EQ(commands(), leaf("u", "-9223372036854775803"));
  EXPECT_EQ(read<uint64_t>("u"), uint64_t{0x8000000000000005});
}

TEST_F(RedisValueTest, ScalarReadFailures) {
  set("bool", "true");
  set("small", "300");
  set("junk", "12abc");
  set("plus", "+5");
  set("blank", "");
  set("latin1", "caf\xe9");
  ASSERT_TRUE(conn->command({"SADD", "aset", "1"}).ok());
  EXPECT_EQ(read_error<bool>("bool").kind(), RedisError::Kind::Type);
  EXPECT_EQ(read_error<int8_t>("small").kind(), RedisError::Kind::Type);
  EXPECT_EQ(read_error<int32_t>("junk").kind(), RedisError::Kind::Type);
  EXPECT_EQ(read_error<int32_t>("plus").kind(), RedisError::Kind::Type);
  EXPECT_EQ(read_error<int32_t>("blank").kind(), RedisError::Kind::Type);
  EXPECT_EQ(read_error<std::string>("latin1").kind(), RedisError::Kind::Type);
  auto wrong = read_error<int64_t>("aset");
  EXPECT_EQ(wrong.kind(), RedisError::Kind::Response);
  EXPECT_NE(wrong.display().find("WRONGTYPE"), std::string::npos) << wrong.display();
}

TEST_F(RedisValueTest, Enumerations) {
  write("type", enc::TIETypeType::NODETIETYPE);
  write("dir", enc::TieDirectionType::NORTH);
  write("leaf", enc::LeafIndications::LEAF_ONLY);
  write("route", enc::RouteType::NORTHPREFIX);
  write("af", enc::AddressFamilyType::IPV6);
  EXPECT_EQ(commands(), cat({enum_leaf("type", "2"), enum_leaf("dir", "2"), enum_leaf("leaf", "0"),
                             enum_leaf("route", "6"), enum_leaf("af", "3")}));
  EXPECT_EQ(read<enc::TIETypeType>("type"), enc::TIETypeType::NODETIETYPE);
  EXPECT_EQ(read<enc::TieDirectionType>("dir"), enc::TieDirectionType::NORTH);
  EXPECT_EQ(read<enc::LeafIndications>("leaf"), enc::LeafIndications::LEAF_ONLY);
  EXPECT_EQ(read<enc::RouteType>("route"), enc::RouteType::NORTHPREFIX);
  EXPECT_EQ(read<enc::TIETypeType>("nothing"), std::nullopt);
}

TEST_F(RedisValueTest, EnumerationRanges) {
  struct Case {
    std::string stored;
    std::function<RedisResult<bool>(RedisConnection&, const std::string&)> read;
    std::optional<std::string> description;  // none: accepted
  };
  auto as = [](auto tag) {
    using V = decltype(tag);
    return [](RedisConnection& c, const std::string& k) -> RedisResult<bool> {
      auto r = read_from_redis<V>(c, k);
      if (!r.ok()) return rift_foundation::err(r.error());
      return r->has_value();
    };
  };
  const Case cases[] = {
      {"0", as(enc::TIETypeType{}), std::nullopt},
      {"7", as(enc::TIETypeType{}), std::nullopt},
      {"8", as(enc::TIETypeType{}), "TIETypeType invalid enum value in "},
      {"-1", as(enc::TIETypeType{}), "TIETypeType invalid enum value in "},
      {"3", as(enc::TieDirectionType{}), std::nullopt},
      {"4", as(enc::TieDirectionType{}), "TieDirectionType invalid enum value in "},
      {"1", as(enc::LeafIndications{}), std::nullopt},
      {"2", as(enc::LeafIndications{}), "LeafIndications invalid enum value in "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    set("e", c.stored);
    auto r = c.read(*conn, "e");
    if (!c.description) {
      ASSERT_TRUE(r.ok()) << r.error().display();
      EXPECT_TRUE(*r);
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), RedisError::Kind::Type);
    EXPECT_EQ(r.error().description(), *c.description);
    EXPECT_EQ(r.error().detail(), "key e: " + c.stored);
  }
}

TEST_F(RedisValueTest, NativeCollections) {
  write("set", FlatSet<int64_t>{5, -1, 3});
  write("links", FlatSet<int32_t>{7});
  write("kv", FlatMap<std::string, std::string>{{"b", "2"}, {"a", "1"}});
  write("counts", FlatMap<int32_t, int64_t>{{10, 4}, {2, 7}});
  write("noset", FlatSet<int64_t>{});
  write("nokv", FlatMap<std::string, std::string>{});
  write("nobytes", enc::Binary{});
  EXPECT_EQ(commands(), cat({tx({"DEL set", "SADD set -1 3 5", "EXPIRE set " + E}),
                             tx({"DEL links", "SADD links 7", "EXPIRE links " + E}),
                             tx({"DEL kv", "HMSET kv a 1 b 2", "EXPIRE kv " + E}),
                             tx({"DEL counts", "HMSET counts 2 7 10 4", "EXPIRE counts " + E}), tx({"DEL noset"}),
                             tx({"DEL nokv"}), tx({"DEL nobytes"})}));
  EXPECT_EQ(read<FlatSet<int64_t>>("set"), (FlatSet<int64_t>{5, -1, 3}));
  EXPECT_EQ(read<FlatSet<int32_t>>("links"), (FlatSet<int32_t>{7}));
  EXPECT_EQ(read<decltype(FlatMap<std::string, std::string>{})>("kv"),
            (FlatMap<std::string, std::string>{{"a", "1"}, {"b", "2"}}));
  EXPECT_EQ((read<FlatMap<int32_t, int64_t>>("counts")), (FlatMap<int32_t, int64_t>{{2, 7}, {10, 4}}));
  for (const char* k : {"noset", "nokv", "nobytes"}) EXPECT_FALSE(exists(k)) << k;
  EXPECT_EQ(read<FlatSet<int64_t>>("noset"), FlatSet<int64_t>{});
  EXPECT_EQ(read<enc::Binary>("nobytes"), enc::Binary{});
}

TEST_F(RedisValueTest, ByteStrings) {
  const enc::Binary address = v6addr({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
  write("addr", address);
  auto sent = monitor.take(*conn);
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(sent[2], (rift_test::Command{"RPUSH", "addr", std::string(address.begin(), address.end())}));
  EXPECT_EQ(read<enc::Binary>("addr"), address);
  EXPECT_EQ(commands(), (Lines{"LLEN addr", "LRANGE addr 0 1"}));
  auto len = conn->command({"LLEN", "addr"});
  EXPECT_EQ(len->integer, 1);
}

// An optional value tells apart no key, a key with a value, and (for an
// empty text) a key with an empty value; an empty set leaves no key.
TEST_F(RedisValueTest, OptionalValues) {
  write("name", std::optional<std::string>("x"));
  write("blank", std::optional<std::string>(""));
  write("none", std::optional<std::string>());
  write("noset", std::optional<FlatSet<int64_t>>(FlatSet<int64_t>{}));
  EXPECT_EQ(commands(), cat({{"DEL name"}, leaf("name", "x"), {"DEL blank"}, leaf("blank", ""), {"DEL none", "DEL none"},
                             {"DEL noset"}, tx({"DEL noset"})}));
  EXPECT_EQ(read<std::optional<std::string>>("name"), std::optional<std::optional<std::string>>("x"));
  EXPECT_EQ(read<std::optional<std::string>>("blank"), std::optional<std::optional<std::string>>(""));
  EXPECT_EQ(read<std::optional<std::string>>("none"), std::nullopt);
  EXPECT_EQ(read<std::optional<FlatSet<int64_t>>>("noset"), std::nullopt);
  EXPECT_EQ(commands(), (Lines{"EXISTS name", "GET name", "EXISTS blank", "GET blank", "EXISTS none", "EXISTS noset"}));
}

// An absent optional record removes the record's key and everything below it.
TEST_F(RedisValueTest, AbsentOptionalRecordDeletesItsTree) {
  write("caps", std::optional<enc::NodeCapabilities>(
                    enc::NodeCapabilities{true, enc::LeafIndications::LEAF_ONLY_AND_LEAF_2_LEAF_PROCEDURES}));
  ASSERT_TRUE(exists("caps:ID002"));
  (void)commands();
  write("caps", std::optional<enc::NodeCapabilities>());
  EXPECT_EQ(commands(),
            (Lines{"DEL caps", "DEL caps", "DEL caps:ID001", "DEL caps:ID001", "DEL caps:ID002", "DEL caps:ID002"}));
  for (const char* k : {"caps", "caps:ID001", "caps:ID002"}) EXPECT_FALSE(exists(k)) << k;
}

// ---- records, sequences, maps, unions ------------------------------------

TEST_F(RedisValueTest, RecordFieldsInIdOrder) {
  write("W", Wide{-1, "b", {2, 1}, 9});
  EXPECT_EQ(commands(), cat({own("W"), leaf("W:ID001", "-1"), {"DEL W:ID00b"}, leaf("W:ID00b", "b"),
                             tx({"DEL W:ID013", "SADD W:ID013 1 2", "EXPIRE W:ID013 " + E}), leaf("W:ID014", "9")}));
  EXPECT_EQ(read<Wide>("W"), (Wide{-1, "b", {1, 2}, 9}));
  EXPECT_EQ(commands(), (Lines{"EXISTS W", "GET W:ID001", "EXISTS W:ID00b", "GET W:ID00b", "SMEMBERS W:ID013",
                               "GET W:ID014"}));
}

TEST_F(RedisValueTest, RecordReadIsLenient) {
  set("R", "1");
  EXPECT_EQ(read<Wide>("R"), Wide{});
  set("R:ID001", "not a number");
  set("R:ID014", "5");
  EXPECT_EQ(read<Wide>("R"), (Wide{0, std::nullopt, {}, 5}));
  set("R:ID001", "4");
  EXPECT_EQ(read<Wide>("R"), (Wide{4, std::nullopt, {}, 5}));
  EXPECT_EQ(read<Wide>("nothing"), std::nullopt);
  ASSERT_TRUE(conn->command({"DEL", "R"}).ok());
  EXPECT_EQ(read<Wide>("R"), std::nullopt);
}

TEST_F(RedisValueTest, SequenceOfRecords) {
  write("S", FlatSet<Pair>{{2, 1}, {1, 9}});
  EXPECT_EQ(commands(), cat({sized("S", ":ARRAYSIZE", 2), leaf("S:@000:ID001", "1"), leaf("S:@000:ID002", "9"),
                             leaf("S:@001:ID001", "2"), leaf("S:@001:ID002", "1")}));
  EXPECT_FALSE(exists("S:@000"));
  EXPECT_EQ(read<FlatSet<Pair>>("S"), (FlatSet<Pair>{{1, 9}, {2, 1}}));

  write("H", std::vector<Hop>{{5, 0x8000000000000001}, {1, 2}});
  EXPECT_EQ((read<std::vector<Hop>>("H")), (std::vector<Hop>{{5, 0x8000000000000001}, {1, 2}}));
  EXPECT_TRUE(exists("H:@001:ID004"));
  EXPECT_FALSE(exists("H:@001:ID001"));

  write("empty", std::vector<Pair>{});
  EXPECT_EQ(read<std::vector<Pair>>("empty"), std::vector<Pair>{});
  EXPECT_TRUE(exists("empty:ARRAYSIZE"));
}

TEST_F(RedisValueTest, SequenceReads) {
  set("S", "1");
  set("S:ARRAYSIZE", "2");
  set("S:@000:ID001", "3");
  set("S:@000:ID002", "4");
  EXPECT_EQ(read<std::vector<Pair>>("S"), (std::vector<Pair>{{3, 4}, {0, 0}}));

  set("S:@001:ID002", "x");
  EXPECT_EQ(read_error<std::vector<Pair>>("S").kind(), RedisError::Kind::Type);

  for (const char* size : {"-1", "3000000000", "two"}) {
    set("S:ARRAYSIZE", size);
    auto e = read_error<std::vector<Pair>>("S");
    EXPECT_EQ(e.description(), "cannot find array size for ");
    EXPECT_EQ(e.detail(), "S");
  }
  ASSERT_TRUE(conn->command({"DEL", "S:ARRAYSIZE"}).ok());
  EXPECT_EQ(read_error<std::vector<Pair>>("S").description(), "cannot find array size for ");
  EXPECT_EQ(read<std::vector<Pair>>("nothing"), std::nullopt);
}

TEST_F(RedisValueTest, MapWithRecordValues) {
  using M = FlatMap<int64_t, Pair>;
  write("M", M{{300, {1, 2}}, {5, {3, 4}}});
  EXPECT_EQ(commands(), cat({sized("M", ":MAPSIZE", 2), leaf("M:@000:0", "5"), own("M:@000:1"),
                             leaf("M:@000:1:ID001", "3"), leaf("M:@000:1:ID002", "4"), leaf("M:@001:0", "300"),
                             own("M:@001:1"), leaf("M:@001:1:ID001", "1"), leaf("M:@001:1:ID002", "2")}));
  EXPECT_EQ(read<M>("M"), (M{{5, {3, 4}}, {300, {1, 2}}}));

  // A shorter map leaves the former higher entries, which are not read.
  write("M", M{{1, {}}, {2, {}}, {3, {}}});
  write("M", M{{7, {}}, {8, {}}});
  EXPECT_TRUE(exists("M:@002:0"));
  EXPECT_EQ(read<M>("M"), (M{{7, {}}, {8, {}}}));

  write("E", M{});
  EXPECT_EQ(read<M>("E"), M{});
  auto size = conn->command({"GET", "E:MAPSIZE"});
  EXPECT_EQ(size->str, "0");
}

TEST_F(RedisValueTest, MapReads) {
  using M = FlatMap<int64_t, Pair>;
  set("M", "1");
  set("M:MAPSIZE", "3");
  set("M:@000:0", "9");  // its value is missing: left out
  set("M:@001:0", "4");
  set("M:@001:1", "1");
  set("M:@002:0", "4");  // an equal key: the later entry stays
  set("M:@002:1", "1");
  set("M:@002:1:ID001", "6");
  EXPECT_EQ(read<M>("M"), (M{{4, {6, 0}}}));

  ASSERT_TRUE(conn->command({"DEL", "M:MAPSIZE"}).ok());
  auto e = read_error<M>("M");
  EXPECT_EQ(e.kind(), RedisError::Kind::Type);
  EXPECT_EQ(e.description(), "cannot find map size for ");
  EXPECT_EQ(e.detail(), "M");
  EXPECT_EQ(read<M>("nothing"), std::nullopt);

  set("M:MAPSIZE", "1");
  set("M:@000:0", "x");
  EXPECT_EQ(read_error<M>("M").kind(), RedisError::Kind::Type);
}

// A stored size is only a bound for the loop: a huge one meets the first
// unreadable part at once instead of reserving room for it.
TEST_F(RedisValueTest, StoredCountsAreNotTrusted) {
  set("S", "1");
  set("S:ARRAYSIZE", "2147483647");
  set("S:@000:ID001", "bad");
  EXPECT_EQ(read_error<std::vector<Pair>>("S").kind(), RedisError::Kind::Type);
  EXPECT_EQ(read_error<FlatSet<Pair>>("S").kind(), RedisError::Kind::Type);
  set("M", "1");
  set("M:MAPSIZE", "2147483647");
  set("M:@000:0", "bad");
  EXPECT_EQ((read_error<FlatMap<int64_t, Pair>>("M").kind()), RedisError::Kind::Type);
}

TEST_F(RedisValueTest, UnionWritesItsVariantLast) {
  write("P", enc::IPPrefixType::v4(static_cast<int32_t>(0xc0a80000u), 16));
  EXPECT_EQ(commands(), cat({own("P"), own("P:ID001"), leaf("P:ID001:ID001", "-1062731776"),
                             leaf("P:ID001:ID002", "16"), enum_leaf("P:VARIANT", "1")}));
  const auto v6 = enc::IPPrefixType::v6(v6addr({0x20, 0x01, 0x0d, 0xb8}), -128);
  write("P", v6);
  EXPECT_EQ(read<enc::IPPrefixType>("P"), v6);
  EXPECT_TRUE(exists("P:ID001:ID001"));  // the former variant stays, unread
  auto variant = conn->command({"GET", "P:VARIANT"});
  EXPECT_EQ(variant->str, "2");
}

TEST_F(RedisValueTest, UnionReadFailures) {
  set("E", "1");
  set("E:VARIANT", "2");
  auto missing = read_error<enc::TIEElement>("E");
  EXPECT_EQ(missing.kind(), RedisError::Kind::Type);
  EXPECT_EQ(missing.description(), "cannot read indicated variant for ");
  EXPECT_EQ(missing.detail(), "Prefixes");

  set("E:VARIANT", "5");
  auto unknown = read_error<enc::TIEElement>("E");
  EXPECT_EQ(unknown.kind(), RedisError::Kind::Type);
  EXPECT_EQ(unknown.detail(), std::nullopt);

  for (const char* v : {"x", ""}) {
    set("E:VARIANT", v);
    auto bad = read_error<enc::TIEElement>("E");
    EXPECT_EQ(bad.kind(), RedisError::Kind::Type);
    EXPECT_EQ(bad.detail(), "E");
  }
  ASSERT_TRUE(conn->command({"DEL", "E:VARIANT"}).ok());
  EXPECT_EQ(read_error<enc::TIEElement>("E").detail(), "E");
  EXPECT_EQ(read<enc::TIEElement>("nothing"), std::nullopt);
}

// The worked example: a prefix TIE with one IPv4 prefix.
TEST_F(RedisValueTest, PrefixTieCommandSequence) {
  enc::PrefixTIEElement prefixes;
  prefixes.prefixes.insert_or_assign(enc::IPPrefixType::v4(0x0a000000, 8), enc::PrefixAttributes{1});
  enc::TIEPacket tie{enc::TIEHeader{enc::TIEID{enc::TieDirectionType::SOUTH, 101, enc::TIETypeType::PREFIXTIETYPE, 0},
                                    7, 580},
                     enc::TIEElement::prefixes(prefixes)};
  write("K", tie);
  const std::string P = "K:ID002:ID002:ID001";
  EXPECT_EQ(commands(),
            cat({own("K"), own("K:ID001"), own("K:ID001:ID002"), enum_leaf("K:ID001:ID002:ID001", "1"),
                 leaf("K:ID001:ID002:ID002", "101"), enum_leaf("K:ID001:ID002:ID003", "3"),
                 leaf("K:ID001:ID002:ID004", "0"), leaf("K:ID001:ID003", "7"), leaf("K:ID001:ID004", "580"),
                 own("K:ID002"), own("K:ID002:ID002"), sized(P, ":MAPSIZE", 1), own(P + ":@000:0"),
                 own(P + ":@000:0:ID001"), leaf(P + ":@000:0:ID001:ID001", "167772160"),
                 leaf(P + ":@000:0:ID001:ID002", "8"), enum_leaf(P + ":@000:0:VARIANT", "1"), own(P + ":@000:1"),
                 leaf(P + ":@000:1:ID002", "1"), enum_leaf("K:ID002:VARIANT", "2")}));
  EXPECT_EQ(read<enc::TIEPacket>("K"), tie);
}

enc::TIEPacket tie_of(enc::TIEElement element, enc::TIETypeType type) {
  return {enc::TIEHeader{enc::TIEID{enc::TieDirectionType::NORTH, -1, type, 0x12345}, -7, 580}, std::move(element)};
}

TEST_F(RedisValueTest, TiesRoundTrip) {
  enc::NodeTIEElement node;
  node.level = 2;
  node.neighbors.insert_or_assign(300, enc::NodeNeighborsTIEElement{1, 10, FlatSet<enc::LinkIDPair>{{2, 1}, {1, 9}}, 100});
  node.neighbors.insert_or_assign(5, enc::NodeNeighborsTIEElement{1, std::nullopt, FlatSet<enc::LinkIDPair>{}, std::nullopt});
  node.neighbors.insert_or_assign(-4, enc::NodeNeighborsTIEElement{3, 1, std::nullopt, std::nullopt});
  node.capabilities = enc::NodeCapabilities{false, enc::LeafIndications::LEAF_ONLY};
  node.flags = enc::NodeFlags{true};
  node.name = "node-a";
  node.visible_in_same_level = FlatSet<int64_t>{7, -8};
  node.same_level_unknown_north_partitions = FlatSet<int64_t>{INT64_MAX};

  enc::PrefixTIEElement prefixes;
  prefixes.prefixes.insert_or_assign(enc::IPPrefixType::v4(0x0a000000, 8), enc::PrefixAttributes{1});
  prefixes.prefixes.insert_or_assign(enc::IPPrefixType::v4(static_cast<int32_t>(0xc0a80100u), 24), enc::PrefixAttributes{2});
  prefixes.prefixes.insert_or_assign(enc::IPPrefixType::v6(v6addr({0x20, 0x01}), -128), enc::PrefixAttributes{-3});

  enc::KeyValueTIEElement kv;
  kv.keyvalues.insert_or_assign("key with spaces", "value\r\nwith CRLF");
  kv.keyvalues.insert_or_assign("", "empty key");

  const enc::TIEPacket ties[] = {
      tie_of(enc::TIEElement::node(node), enc::TIETypeType::NODETIETYPE),
      tie_of(enc::TIEElement::node(enc::NodeTIEElement{}), enc::TIETypeType::NODETIETYPE),
      tie_of(enc::TIEElement::prefixes(prefixes), enc::TIETypeType::PREFIXTIETYPE),
      tie_of(enc::TIEElement::transitive_prefixes(prefixes), enc::TIETypeType::TRANSITIVEPREFIXTIETYPE),
      tie_of(enc::TIEElement::prefixes(enc::PrefixTIEElement{}), enc::TIETypeType::PREFIXTIETYPE),
      tie_of(enc::TIEElement::keyvalues(kv), enc::TIETypeType::KEYVALUETIETYPE),
      tie_of(enc::TIEElement::keyvalues(enc::KeyValueTIEElement{}), enc::TIETypeType::KEYVALUETIETYPE),
  };
  for (const auto& tie : ties) {
    SCOPED_TRACE(rift_foundation::thrift::to_debug_string(tie));
    write("K", tie, 580);
    EXPECT_EQ(read<enc::TIEPacket>("K"), tie);
  }
  // Every key that the writes created expires with the TIE.
  auto keys = conn->scan_keys("K*");
  ASSERT_TRUE(keys.ok());
  EXPECT_FALSE(keys->empty());
  for (const auto& k : *keys) {
    EXPECT_GT(ttl(k), 0) << k;
    EXPECT_LE(ttl(k), 580) << k;
  }
}

// ---- deletes -------------------------------------------------------------

TEST_F(RedisValueTest, UnionDeleteCoversEveryVariant) {
  write("P", enc::IPPrefixType::v6(v6addr({1}), 64));
  (void)commands();
  ASSERT_TRUE(delete_from_redis<enc::IPPrefixType>(*conn, "P").ok());
  EXPECT_EQ(commands(), (Lines{"DEL P", "DEL P:VARIANT", "DEL P:ID001", "DEL P:ID001:ID001", "DEL P:ID001:ID002",
                               "DEL P:ID002", "DEL P:ID002:ID001", "DEL P:ID002:ID002"}));
  auto keys = conn->scan_keys("P*");
  EXPECT_TRUE(keys->empty());
}

TEST_F(RedisValueTest, SequenceAndMapDeletes) {
  write("S", std::vector<Pair>{{1, 2}, {3, 4}});
  write("M", FlatMap<int64_t, Pair>{{1, {5, 6}}});
  (void)commands();
  ASSERT_TRUE(delete_from_redis<std::vector<Pair>>(*conn, "S").ok());
  ASSERT_TRUE((delete_from_redis<FlatMap<int64_t, Pair>>(*conn, "M").ok()));
  EXPECT_EQ(commands(), (Lines{"DEL S", "GET S:ARRAYSIZE", "DEL S:ARRAYSIZE", "DEL S:@000", "DEL S:@000:ID001",
                               "DEL S:@000:ID002", "DEL S:@001", "DEL S:@001:ID001", "DEL S:@001:ID002", "DEL M",
                               "GET M:MAPSIZE", "DEL M:MAPSIZE", "DEL M:@000:0", "DEL M:@000:1", "DEL M:@000:1:ID001",
                               "DEL M:@000:1:ID002"}));
  EXPECT_TRUE(conn->scan_keys("*")->empty());
  (void)commands();

  // Without a stored size only the own and size keys go, and it succeeds.
  set("M", "1");
  set("M:@000:0", "1");
  ASSERT_TRUE((delete_from_redis<FlatMap<int64_t, Pair>>(*conn, "M").ok()));
  EXPECT_EQ(commands(), (Lines{"SET M 1", "SET M:@000:0 1", "DEL M", "GET M:MAPSIZE", "DEL M:MAPSIZE"}));
  EXPECT_TRUE(exists("M:@000:0"));

  // A size that is no 32-bit count ends the delete with an error; a
  // negative one deletes no element.
  set("S:@000:ID001", "1");
  for (const char* size : {"many", "3000000000"}) {
    set("S:ARRAYSIZE", size);
    EXPECT_FALSE(delete_from_redis<std::vector<Pair>>(*conn, "S").ok()) << size;
    EXPECT_TRUE(exists("S:ARRAYSIZE")) << size;
  }
  set("S:ARRAYSIZE", "-1");
  EXPECT_TRUE(delete_from_redis<std::vector<Pair>>(*conn, "S").ok());
  EXPECT_FALSE(exists("S:ARRAYSIZE"));
  EXPECT_TRUE(exists("S:@000:ID001"));
}

// ---- failures part-way -----------------------------------------------------

// A user that may not touch one sub-key makes the write fail there: the
// parts before it stay written and nothing after it is sent.
TEST_F(RedisValueTest, FailureAtAFieldKeepsEarlierFieldsAndWritesNothingLater) {
  const std::vector<std::string> parts = {"W", "W:ID001", "W:ID00b", "W:ID013", "W:ID014"};
  for (std::size_t forbidden : {std::size_t{2}, std::size_t{3}}) {
    SCOPED_TRACE(parts[forbidden]);
    ASSERT_TRUE(conn->command({"FLUSHALL"}).ok());
    std::vector<std::string> acl = {"ACL", "SETUSER", "writer", "reset", "on", ">pw", "+@all"};
    for (std::size_t i = 0; i < parts.size(); ++i)
      if (i != forbidden) acl.push_back("~" + parts[i]);
    std::vector<std::string_view> argv(acl.begin(), acl.end());
    ASSERT_TRUE(conn->command(argv).ok());
    auto url = RedisUrl::parse("redis://writer:pw@127.0.0.1:" + std::to_string(server.port()));
    auto limited = RedisConnection::open(*url);
    ASSERT_TRUE(limited.ok()) << limited.error().display();

    auto r = write_to_redis(*limited, "W", Wide{1, "b", {2}, 3}, T);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().display().find("NOPERM"), std::string::npos) << r.error().display();
    for (std::size_t i = 0; i < parts.size(); ++i) EXPECT_EQ(exists(parts[i]), i < forbidden) << parts[i];
  }
}

}  // namespace

}  // namespace redis_value_test

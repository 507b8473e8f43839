#include <gtest/gtest.h>

#include "rift_foundation/models/encoding.hpp"
#include "rift_foundation/models/redispublisher/keys.hpp"
#include "rift_foundation/models/redispublisher/value.hpp"
#include "support/redis_layout.hpp"

// This file's own names, apart from those of the test files it may share a
// unity batch with.
namespace redis_tie_layout_test {

namespace {

using namespace rift_foundation::models::redispublisher;
namespace enc = rift_foundation::models::encoding;
using rift_foundation::FlatMap;
using rift_foundation::FlatSet;
using rift_test::Blocks;
using rift_test::cat;
using rift_test::Lines;

constexpr uint64_t T = 1700000000;
const std::string TS = std::to_string(T);

enc::TIEID tie_id(enc::TIETypeType type, int64_t originator = 101, int32_t nr = 0,
                  enc::TieDirectionType dir = enc::TieDirectionType::SOUTH) {
  return {dir, originator, type, nr};
}

enc::TIEPacket packet(enc::TIEID id, enc::TIEElement element, int32_t seq = 7, int32_t lifetime = 580) {
  return {enc::TIEHeader{id, seq, lifetime}, std::move(element)};
}

enc::IPPrefixType v4(uint32_t address, int8_t len) { return enc::IPPrefixType::v4(static_cast<int32_t>(address), len); }

enc::PrefixTIEElement prefixes_of(std::initializer_list<std::pair<enc::IPPrefixType, int32_t>> entries) {
  enc::PrefixTIEElement out;
  for (const auto& [p, m] : entries) out.prefixes.insert_or_assign(p, enc::PrefixAttributes{m});
  return out;
}

// A South node TIE: one neighbour with cost and a link pair, capabilities
// and a name, nothing else.
enc::TIEPacket south_node_tie() {
  enc::NodeTIEElement node;
  node.level = 1;
  node.neighbors.insert_or_assign(102, enc::NodeNeighborsTIEElement{2, 1, FlatSet<enc::LinkIDPair>{{1, 2}}, std::nullopt});
  node.capabilities = enc::NodeCapabilities{true, std::nullopt};
  node.name = "node-a";
  return packet(tie_id(enc::TIETypeType::NODETIETYPE), enc::TIEElement::node(node));
}

Lines header_blocks(const Blocks& b, const std::string& k, const std::string& type, const std::string& nr,
                    const std::string& seq, const std::string& lifetime) {
  const std::string id = k + ":ID001:ID002";
  return cat({b.own(k + ":ID001"), b.own(id), b.enum_leaf(id + ":ID001", "1"), b.leaf(id + ":ID002", "101"),
              b.enum_leaf(id + ":ID003", type), b.leaf(id + ":ID004", nr), b.leaf(k + ":ID001:ID003", seq),
              b.leaf(k + ":ID001:ID004", lifetime)});
}

class RedisTieLayoutTest : public rift_test::RedisLayoutTest {
 protected:
  void write(const std::string& key, const enc::TIEPacket& tie, Expiry e = std::nullopt) {
    auto r = write_to_redis(*conn, key, tie, T, e);
    ASSERT_TRUE(r.ok()) << r.error().display();
  }
  std::optional<enc::TIEPacket> read(const std::string& key) {
    auto r = read_from_redis<enc::TIEPacket>(*conn, key);
    EXPECT_TRUE(r.ok()) << r.error().display();
    return r.ok() ? std::move(*r) : std::nullopt;
  }
  // Compares in printable form, so that a mismatch shows the fields.
  void expect_reads(const std::string& key, const std::optional<enc::TIEPacket>& want) {
    auto shown = [](const std::optional<enc::TIEPacket>& t) {
      return t ? rift_foundation::thrift::to_debug_string(*t) : std::string("None");
    };
    auto got = read(key);
    EXPECT_EQ(shown(got), shown(want));
    EXPECT_EQ(got, want);
  }
};

// A node TIE: every command in order, then every key with its value and
// time to live.
TEST_F(RedisTieLayoutTest, NodeTieKeyForKey) {
  const std::string K = tie_key(tie_id(enc::TIETypeType::NODETIETYPE), "9#n");
  ASSERT_EQ(K, "9#nLSDB:0:00000065:0000:02/");
  write(K, south_node_tie(), 580);

  const Blocks b{TS, "580"};
  const std::string E = K + ":ID002:ID001";
  const std::string N = E + ":ID002:@000:1";
  EXPECT_EQ(commands(),
            cat({b.own(K), header_blocks(b, K, "2", "0", "7", "580"), b.own(K + ":ID002"), b.own(E),
                 b.leaf(E + ":ID001", "1"), b.sized(E + ":ID002", ":MAPSIZE", 1), b.leaf(E + ":ID002:@000:0", "102"),
                 b.own(N), b.leaf(N + ":ID002", "2"), Blocks::opt(N + ":ID003"), b.leaf(N + ":ID003", "1"),
                 Blocks::opt(N + ":ID004"), b.sized(N + ":ID004", ":ARRAYSIZE", 1),
                 b.leaf(N + ":ID004:@000:ID001", "1"), b.leaf(N + ":ID004:@000:ID002", "2"),
                 {"DEL " + N + ":ID005", "DEL " + N + ":ID005"}, Blocks::opt(E + ":ID003"), b.own(E + ":ID003"),
                 Blocks::opt(E + ":ID003:ID001"), b.leaf(E + ":ID003:ID001", "1"),
                 {"DEL " + E + ":ID003:ID002", "DEL " + E + ":ID003:ID002"},
                 {"DEL " + E + ":ID004", "DEL " + E + ":ID004", "DEL " + E + ":ID004:ID001",
                  "DEL " + E + ":ID004:ID001"},
                 Blocks::opt(E + ":ID005"), b.leaf(E + ":ID005", "node-a"),
                 {"DEL " + E + ":ID006", "DEL " + E + ":ID006", "DEL " + E + ":ID007", "DEL " + E + ":ID007"},
                 b.enum_leaf(K + ":ID002:VARIANT", "1")}));

  const std::map<std::string, std::string> want = {
      {K, TS},
      {K + ":ID001", TS},
      {K + ":ID001:ID002", TS},
      {K + ":ID001:ID002:ID001", "1"},
      {K + ":ID001:ID002:ID002", "101"},
      {K + ":ID001:ID002:ID003", "2"},
      {K + ":ID001:ID002:ID004", "0"},
      {K + ":ID001:ID003", "7"},
      {K + ":ID001:ID004", "580"},
      {K + ":ID002", TS},
      {E, TS},
      {E + ":ID001", "1"},
      {E + ":ID002", TS},
      {E + ":ID002:MAPSIZE", "1"},
      {E + ":ID002:@000:0", "102"},
      {N, TS},
      {N + ":ID002", "2"},
      {N + ":ID003", "1"},
      {N + ":ID004", TS},
      {N + ":ID004:ARRAYSIZE", "1"},
      {N + ":ID004:@000:ID001", "1"},
      {N + ":ID004:@000:ID002", "2"},
      {E + ":ID003", TS},
      {E + ":ID003:ID001", "1"},
      {E + ":ID005", "node-a"},
      {K + ":ID002:VARIANT", "1"},
  };
  const auto stored = rift_test::dump(*conn);
  std::map<std::string, std::string> values;
  for (const auto& [k, s] : stored) {
    values.emplace(k, s.value);
    EXPECT_GT(s.ttl, 570) << k;
    EXPECT_LE(s.ttl, 580) << k;
  }
  EXPECT_EQ(values, want);
  expect_reads(K, south_node_tie());
}

// The element of a prefix TIE with two IPv4 prefixes,
// the negative address first.
TEST_F(RedisTieLayoutTest, PrefixTieKeyForKey) {
  const auto tie = packet(tie_id(enc::TIETypeType::PREFIXTIETYPE, 101, 2), enc::TIEElement::prefixes(prefixes_of({
                                                                                {v4(0x0a000000, 8), 1},
                                                                                {v4(0xc0a80100, 24), 2},
                                                                            })),
                          9);
  const std::string K = tie_key(tie.header.tieid, "9#n");
  ASSERT_EQ(K, "9#nLSDB:0:00000065:0002:03/");
  write(K, tie, 580);

  const Blocks b{TS, "580"};
  const std::string P = K + ":ID002:ID002:ID001";
  auto entry = [&](const std::string& at, const std::string& address, const std::string& len,
                   const std::string& metric) {
    return cat({b.own(at + ":0"), b.own(at + ":0:ID001"), b.leaf(at + ":0:ID001:ID001", address),
                b.leaf(at + ":0:ID001:ID002", len), b.enum_leaf(at + ":0:VARIANT", "1"), b.own(at + ":1"),
                b.leaf(at + ":1:ID002", metric)});
  };
  EXPECT_EQ(commands(), cat({b.own(K), header_blocks(b, K, "3", "2", "9", "580"), b.own(K + ":ID002"),
                             b.own(K + ":ID002:ID002"), b.sized(P, ":MAPSIZE", 2),
                             entry(P + ":@000", "-1062731520", "24", "2"), entry(P + ":@001", "167772160", "8", "1"),
                             b.enum_leaf(K + ":ID002:VARIANT", "2")}));

  auto values = rift_test::dump_values(*conn);
  std::map<std::string, std::string> element;
  for (const auto& [k, v] : values)
    if (k.starts_with(K + ":ID002")) element.emplace(k.substr(K.size()), v);
  const std::string p = ":ID002:ID002:ID001";
  EXPECT_EQ(element, (std::map<std::string, std::string>{
                         {":ID002", TS},
                         {":ID002:ID002", TS},
                         {p, TS},
                         {p + ":MAPSIZE", "2"},
                         {p + ":@000:0", TS},
                         {p + ":@000:0:ID001", TS},
                         {p + ":@000:0:ID001:ID001", "-1062731520"},
                         {p + ":@000:0:ID001:ID002", "24"},
                         {p + ":@000:0:VARIANT", "1"},
                         {p + ":@000:1", TS},
                         {p + ":@000:1:ID002", "2"},
                         {p + ":@001:0", TS},
                         {p + ":@001:0:ID001", TS},
                         {p + ":@001:0:ID001:ID001", "167772160"},
                         {p + ":@001:0:ID001:ID002", "8"},
                         {p + ":@001:0:VARIANT", "1"},
                         {p + ":@001:1", TS},
                         {p + ":@001:1:ID002", "1"},
                         {":ID002:VARIANT", "2"},
                     }));
  expect_reads(K, tie);
}

// Each element variant writes its payload under its own number and reads
// back as the same TIE.
TEST_F(RedisTieLayoutTest, EveryElementVariantRoundTrips) {
  enc::NodeTIEElement node;
  node.level = 3;
  node.neighbors.insert_or_assign(7, enc::NodeNeighborsTIEElement{2, std::nullopt, std::nullopt, 1000});
  node.flags = enc::NodeFlags{true};
  node.capabilities = enc::NodeCapabilities{false, enc::LeafIndications::LEAF_ONLY};
  node.visible_in_same_level = FlatSet<int64_t>{3, -2};
  node.same_level_unknown_north_partitions = FlatSet<int64_t>{9};
  enc::KeyValueTIEElement kv;
  kv.keyvalues.insert_or_assign("k", "v");
  const auto prefixes = prefixes_of({{v4(0x0a000000, 8), 1}, {enc::IPPrefixType::v6(enc::Binary(16, 0xfe), 64), 5}});

  struct Case {
    enc::TIEPacket tie;
    std::string variant;
    std::string payload;  // the sub-key that holds the payload record
  };
  const Case cases[] = {
      {packet(tie_id(enc::TIETypeType::NODETIETYPE), enc::TIEElement::node(node)), "1", ":ID002:ID001"},
      {packet(tie_id(enc::TIETypeType::PREFIXTIETYPE), enc::TIEElement::prefixes(prefixes)), "2", ":ID002:ID002"},
      {packet(tie_id(enc::TIETypeType::TRANSITIVEPREFIXTIETYPE), enc::TIEElement::transitive_prefixes(prefixes)), "3",
       ":ID002:ID003"},
      {packet(tie_id(enc::TIETypeType::KEYVALUETIETYPE), enc::TIEElement::keyvalues(kv)), "4", ":ID002:ID004"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variant);
    flush();
    write("K", c.tie);
    EXPECT_EQ(get("K:ID002:VARIANT"), c.variant);
    EXPECT_EQ(get("K" + c.payload), TS);
    expect_reads("K", c.tie);
  }
  EXPECT_EQ(rift_test::dump_values(*conn)["K:ID002:ID004:ID001"], "{k=v}");
}

// Reads of partial trees: what is missing takes the defaults of the
// stored layout, never a failure.
TEST_F(RedisTieLayoutTest, PartialTreesReadWithDefaults) {
  const auto node_tie = south_node_tie();
  const std::string E = "K:ID002:ID001";
  auto with_node = [&](auto change) {
    auto tie = node_tie;
    change(std::get<enc::TIEElement::NODE>(tie.element.value));
    return tie;
  };
  auto default_element = [&] {
    auto tie = node_tie;
    tie.element = enc::TIEElement{};
    return tie;
  };
  struct Case {
    std::string name;
    std::function<void()> damage;
    enc::TIEPacket want;
  };
  const Case cases[] = {
      {"missing flood-reduction flag", [&] { del(E + ":ID003:ID001"); },
       with_node([](enc::NodeTIEElement& n) { n.capabilities = enc::NodeCapabilities{true, std::nullopt}; })},
      {"flood reduction stored off", [&] { set(E + ":ID003:ID001", "0"); },
       with_node([](enc::NodeTIEElement& n) { n.capabilities = enc::NodeCapabilities{false, std::nullopt}; })},
      {"missing overload flag", [&] { set(E + ":ID004", TS); },
       with_node([](enc::NodeTIEElement& n) { n.flags = enc::NodeFlags{false}; })},
      {"missing variant", [&] { del("K:ID002:VARIANT"); }, default_element()},
      {"unknown variant", [&] { set("K:ID002:VARIANT", "5"); }, default_element()},
      {"variant without its payload", [&] { set("K:ID002:VARIANT", "4"); }, default_element()},
      {"missing neighbour map size",
       [&] { del(E + ":ID002:MAPSIZE"); },
       with_node([](enc::NodeTIEElement& n) { n.neighbors = {}; })},
      {"missing pair field counts as 0",
       [&] { del(E + ":ID002:@000:1:ID004:@000:ID002"); },
       with_node([](enc::NodeTIEElement& n) {
         n.neighbors.begin()->second.link_ids = FlatSet<enc::LinkIDPair>{{1, 0}};
       })},
      {"unreadable pair field drops the link set",
       [&] { set(E + ":ID002:@000:1:ID004:@000:ID002", "x"); },
       with_node([](enc::NodeTIEElement& n) { n.neighbors.begin()->second.link_ids.reset(); })},
      {"unreadable level keeps 0", [&] { set(E + ":ID001", "high"); },
       with_node([](enc::NodeTIEElement& n) { n.level = 0; })},
      {"header without identifier",
       [&] { del("K:ID001:ID002"); },
       [&] {
         auto tie = node_tie;
         tie.header.tieid = enc::TIEID{};
         return tie;
       }()},
      {"direction out of range", [&] { set("K:ID001:ID002:ID001", "4"); },
       [&] {
         auto tie = node_tie;
         tie.header.tieid.direction = enc::TieDirectionType::ILLEGAL;
         return tie;
       }()},
      {"only the packet key", [&] { ASSERT_TRUE(conn->command({"FLUSHALL"}).ok()); set("K", TS); }, enc::TIEPacket{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    flush();
    write("K", node_tie);
    c.damage();
    expect_reads("K", c.want);
  }
  flush();
  expect_reads("K", std::nullopt);
  const enc::TIEPacket zero{};
  EXPECT_EQ(zero.header.tieid.direction, enc::TieDirectionType::ILLEGAL);
  EXPECT_EQ(std::get<enc::TIEElement::NODE>(zero.element.value), enc::NodeTIEElement{});
}

// The orders and encodings the stored layout fixes, one key each.
TEST_F(RedisTieLayoutTest, StoredOrdersAndEncodings) {
  enc::NodeTIEElement neighbours;
  for (int64_t system : {int64_t{300}, int64_t{5}, INT64_MIN + 1})
    neighbours.neighbors.insert_or_assign(system, enc::NodeNeighborsTIEElement{1, {}, {}, {}});
  enc::NodeTIEElement pairs;
  pairs.neighbors.insert_or_assign(
      1, enc::NodeNeighborsTIEElement{1, {}, FlatSet<enc::LinkIDPair>{{2, 1}, {1, 9}, {-3, 4}}, {}});
  enc::NodeTIEElement empty_and_absent;
  empty_and_absent.neighbors.insert_or_assign(1, enc::NodeNeighborsTIEElement{1, {}, FlatSet<enc::LinkIDPair>{}, {}});
  empty_and_absent.neighbors.insert_or_assign(2, enc::NodeNeighborsTIEElement{1, {}, std::nullopt, {}});
  empty_and_absent.visible_in_same_level = FlatSet<int64_t>{};
  empty_and_absent.same_level_unknown_north_partitions = FlatSet<int64_t>{};
  const auto prefixes = prefixes_of({{enc::IPPrefixType::v6(enc::Binary{0x20, 0x01}, 16), 3},
                                     {v4(0x0a000000, 8), 1},
                                     {v4(0xc0a80100, 24), 2}});

  struct Case {
    std::string name;
    enc::TIEPacket tie;
    std::vector<std::pair<std::string, std::optional<std::string>>> keys;  // none: no such key
  };
  const std::string M = ":ID002:ID001:ID002";
  const std::string P = ":ID002:ID002:ID001";
  const Case cases[] = {
      {"neighbours in ascending signed system order",
       packet(tie_id(enc::TIETypeType::NODETIETYPE), enc::TIEElement::node(neighbours)),
       {{M + ":@000:0", std::to_string(INT64_MIN + 1)}, {M + ":@001:0", "5"}, {M + ":@002:0", "300"}}},
      {"link pairs by signed local then remote id",
       packet(tie_id(enc::TIETypeType::NODETIETYPE), enc::TIEElement::node(pairs)),
       {{M + ":@000:1:ID004:@000:ID001", "-3"},
        {M + ":@000:1:ID004:@001:ID001", "1"},
        {M + ":@000:1:ID004:@001:ID002", "9"},
        {M + ":@000:1:ID004:@002:ID001", "2"},
        {M + ":@000:1:ID004:@000", std::nullopt}}},
      {"signed IPv4 order, IPv6 last", packet(tie_id(enc::TIETypeType::PREFIXTIETYPE), enc::TIEElement::prefixes(prefixes)),
       {{P + ":@000:0:ID001:ID001", "-1062731520"},
        {P + ":@001:0:ID001:ID001", "167772160"},
        {P + ":@002:0:VARIANT", "2"},
        {P + ":@002:0:ID002:ID001", "[\x20\x01]"}}},
      {"empty link set present, absent link set gone, empty sets leave no key",
       packet(tie_id(enc::TIETypeType::NODETIETYPE), enc::TIEElement::node(empty_and_absent)),
       {{M + ":@000:1:ID004", TS},
        {M + ":@000:1:ID004:ARRAYSIZE", "0"},
        {M + ":@001:1:ID004", std::nullopt},
        {":ID002:ID001:ID006", std::nullopt},
        {":ID002:ID001:ID007", std::nullopt}}},
      {"empty key-value map leaves no hash",
       packet(tie_id(enc::TIETypeType::KEYVALUETIETYPE), enc::TIEElement::keyvalues({})),
       {{":ID002:ID004", TS}, {":ID002:ID004:ID001", std::nullopt}}},
      {"all-ones originator", packet(tie_id(enc::TIETypeType::NODETIETYPE, -1), enc::TIEElement::node({})),
       {{":ID001:ID002:ID002", "-1"}, {":ID001:ID001", std::nullopt}, {":ID001:ID005", std::nullopt}}},
      {"north direction", packet(tie_id(enc::TIETypeType::NODETIETYPE, 1, 0, enc::TieDirectionType::NORTH),
                                 enc::TIEElement::node({})),
       {{":ID001:ID002:ID001", "2"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    flush();
    write("K", c.tie);
    const auto values = rift_test::dump_values(*conn);
    for (const auto& [suffix, want] : c.keys) {
      auto it = values.find("K" + suffix);
      EXPECT_EQ(it == values.end() ? std::nullopt : std::optional<std::string>(it->second), want) << suffix;
    }
    auto expected = c.tie;
    // Empty same-level sets leave no key and so read back absent.
    if (auto* n = std::get_if<enc::TIEElement::NODE>(&expected.element.value)) {
      if (n->visible_in_same_level && n->visible_in_same_level->empty()) n->visible_in_same_level.reset();
      if (n->same_level_unknown_north_partitions && n->same_level_unknown_north_partitions->empty())
        n->same_level_unknown_north_partitions.reset();
    }
    expect_reads("K", expected);
  }
  EXPECT_EQ(tie_key(tie_id(enc::TIETypeType::NODETIETYPE, -1)), "LSDB:0:ffffffffffffffff:0000:02/");
}

// A rewrite with fewer neighbours and pairs shrinks the sizes and leaves
// the former higher entries, which are not read.
TEST_F(RedisTieLayoutTest, ShorterRewriteLeavesFormerEntriesUnread) {
  enc::NodeTIEElement three;
  for (int64_t s : {1, 2, 3})
    three.neighbors.insert_or_assign(s, enc::NodeNeighborsTIEElement{1, {}, FlatSet<enc::LinkIDPair>{{1, 1}, {2, 2}}, {}});
  enc::NodeTIEElement one;
  one.neighbors.insert_or_assign(9, enc::NodeNeighborsTIEElement{1, {}, FlatSet<enc::LinkIDPair>{{5, 5}}, {}});
  write("K", packet(tie_id(enc::TIETypeType::NODETIETYPE), enc::TIEElement::node(three)));
  const auto shorter = packet(tie_id(enc::TIETypeType::NODETIETYPE), enc::TIEElement::node(one));
  write("K", shorter);
  const std::string M = "K:ID002:ID001:ID002";
  EXPECT_EQ(get(M + ":MAPSIZE"), "1");
  EXPECT_EQ(get(M + ":@000:1:ID004:ARRAYSIZE"), "1");
  EXPECT_EQ(get(M + ":@002:0"), "3");
  EXPECT_EQ(get(M + ":@000:1:ID004:@001:ID001"), "2");
  expect_reads("K", shorter);
}

// An absent link set whose former size cannot be read fails the write.
TEST_F(RedisTieLayoutTest, AbsentLinkSetWithUnreadableFormerSizeFailsTheWrite) {
  enc::NodeTIEElement node;
  node.neighbors.insert_or_assign(1, enc::NodeNeighborsTIEElement{1, {}, std::nullopt, {}});
  const std::string S = "K:ID002:ID001:ID002:@000:1:ID004:ARRAYSIZE";
  ASSERT_TRUE(conn->command({"SADD", S, "1"}).ok());
  auto r = write_to_redis(*conn, "K", packet(tie_id(enc::TIETypeType::NODETIETYPE), enc::TIEElement::node(node)), T);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().display().find("WRONGTYPE"), std::string::npos) << r.error().display();
  EXPECT_FALSE(exists("K:ID002:VARIANT"));
}

}  // namespace

}  // namespace redis_tie_layout_test

/*
 * Checks how each published statistics record is laid out in a live Redis. It covers the record's
 * key and publish channel, every key and value a write leaves, which keys an absent optional field
 * deletes, and the commands deletes send. It also checks expiry on every key and how TIE counts
 * read back. publish_statistics is checked to write the record first and PUBLISH its key on the
 * record's channel last. Through ACL-limited users it must report whether the write or the publish
 * failed, and publish nothing after a failed write.
 */
#include <gtest/gtest.h>
#include <hiredis/hiredis.h>

#include <functional>

#include "rift_foundation/models/redispublisher/statistics_publisher.hpp"
#include "rift_foundation/models/statistics.hpp"
#include "support/redis_layout.hpp"

// This file's own names, apart from those of the test files it may share a
// unity batch with.
namespace redis_statistics_layout_test {

namespace {

using namespace rift_foundation::models::redispublisher;
namespace enc = rift_foundation::models::encoding;
namespace st = rift_foundation::models::statistics;
using rift_foundation::Result;
using rift_test::Lines;

// Stamp of every write; each parent key stores it as its value.
constexpr uint64_t T = 1700000000;
const std::string TS = std::to_string(T);
// Three characters long; the channel check strips exactly three characters from the key.
constexpr std::string_view PREFIX = "7#n";

// TIE for every TIE-valued field; the expected maps store it as 2, 101, 3 and 3 under ID001 to
// ID004.
const enc::TIEID TIE{enc::TieDirectionType::NORTH, 101, enc::TIETypeType::PREFIXTIETYPE, 3};
// Stored as two leaves, 1700000001 and 250.
const st::MilliSecsTimeStamp STAMP{1700000001, 250};

// Fills every flooding field, TIEs and stamps included, so the delete tests see every subtree
// present.
st::FloodingStatistics flooding() {
  st::FloodingStatistics f;
  f.ties_received = 1;
  f.tires_received = 12;
  f.last_tie_received = TIE;
  f.last_tie_reception = STAMP;
  f.last_newer_tie_received = TIE;
  f.last_newer_tie_reception = STAMP;
  f.last_tie_sent = TIE;
  f.last_tie_transmission = STAMP;
  f.retransmissions_pending = 4;
  return f;
}

// Flooding is set here; tests reset it to check how an absent field is handled. Lies fields not
// set are expected as 0 in the stored tree.
st::PeerStatistics peer() {
  st::PeerStatistics p;
  p.started = STAMP;
  p.flooding = flooding();
  p.lies.three_way_ups = 2;
  p.lies.own_current_level = 24;
  p.lies.neighbor_current_level = -1;
  return p;
}

// IPV6 is inserted first but expected at @001: the map is laid out by key, with IPV4 stored as 2
// and IPV6 as 3.
st::RoutingTableStatistics routing_table() {
  st::RoutingTableStatistics r;
  r.currentnexthops = 3;
  r.nexthopdeletes = 1;
  r.nexthopaddchange = 4;
  r.per_af_statistics.insert_or_assign(enc::AddressFamilyType::IPV6, st::AFRoutingTableStatistics{7, 8, 9});
  r.per_af_statistics.insert_or_assign(enc::AddressFamilyType::IPV4, st::AFRoutingTableStatistics{10, 11, 12});
  r.transactions = 5;
  r.last_transaction = STAMP;
  r.last_transaction_total_diffs = 6;
  r.last_transaction_type = enc::RouteType::SOUTHPREFIX;
  return r;
}

// SOUTH gets an empty counts map, to check that empty counts leave no key.
st::DatabaseStatisticsMap database() {
  st::DatabaseStatisticsMap d;
  d.peers_up_in_three_way = 2;
  st::DatabaseStatistics north;
  north.nr_of_ties.insert_or_assign(enc::TIETypeType::PREFIXTIETYPE, 7);
  north.nr_of_ties.insert_or_assign(enc::TIETypeType::NODETIETYPE, 5);
  d.content.insert_or_assign(enc::TieDirectionType::NORTH, north);
  d.content.insert_or_assign(enc::TieDirectionType::SOUTH, st::DatabaseStatistics{});
  d.last_newer_tie_received = TIE;
  d.last_southbound_routes = STAMP;
  return d;
}

// Each entry's spf_runs is its direction's enum value, so the runs show which direction an entry
// came from.
st::SPFStatisticsMap spf(std::initializer_list<enc::TieDirectionType> directions) {
  st::SPFStatisticsMap s;
  for (auto dir : directions) {
    st::SPFStatistics one;
    one.spf_runs = static_cast<int64_t>(dir);
    one.last_spf_trigger_tie = TIE;
    s.content.insert_or_assign(dir, one);
  }
  return s;
}

st::SPOStatistics spo() {
  st::SPOStatistics s;
  s.runs = 3;
  s.last_trigger_tie = TIE;
  s.holddown_waits = 1;
  return s;
}

st::ZTPStatistics ztp(rift_foundation::FlatSet<int64_t> offers) {
  st::ZTPStatistics z;
  z.current_level = 1;
  z.level_changes = 2;
  z.hal_offers = std::move(offers);
  return z;
}

// "channel message" of the next publication, or "" when none comes in time.
std::string next_publication(rift_test::RedisSubscriber& subscriber) {
  // An empty string when nothing arrives, so a missing publication shows up as a failed
  // comparison.
  auto p = subscriber.next();
  return p ? p->channel + " " + p->message : "";
}

class RedisStatisticsLayoutTest : public rift_test::RedisLayoutTest {
 protected:
  template <class R>
  void write(const std::string& key, const R& record, Expiry e = std::nullopt) {
    // Writes with stamp T; with no expiry given, the default one applies.
    auto r = write_to_redis(*conn, key, record, T, e);
    ASSERT_TRUE(r.ok()) << r.error().display();
  }
  // Everything stored under the key, by suffix.
  std::map<std::string, std::string> tree(const std::string& key) {
    // Matches keys by prefix only, so the tests flush before writing to keep other keys out of the
    // result.
    std::map<std::string, std::string> out;
    for (const auto& [k, v] : rift_test::dump_values(*conn))
      if (k.starts_with(key)) out.emplace(k.substr(key.size()), v);
    return out;
  }
  // A connection as a user that may do all but what `rules` take away.
  RedisConnection limited(std::vector<std::string> rules) {
    // reset clears the user's earlier rules, so each call defines the user from scratch. +@all
    // allows every command, while key access comes only from the ~ patterns in rules.
    std::vector<std::string> acl = {"ACL", "SETUSER", "limited", "reset", "on", ">pw", "+@all"};
    acl.insert(acl.end(), rules.begin(), rules.end());
    std::vector<std::string_view> argv(acl.begin(), acl.end());
    EXPECT_TRUE(conn->command(argv).ok());
    // Logs in as that user, with password pw, on the test server.
    auto url = RedisUrl::parse("redis://limited:pw@127.0.0.1:" + std::to_string(server.port()));
    auto c = RedisConnection::open(*url);
    EXPECT_TRUE(c.ok()) << c.error().display();
    return std::move(c).value();
  }
};

TEST(RedisStatisticsKeys, KeysAndChannelsOfEveryRecord) {
  struct Case {
    std::string key;
    std::string channel;
    std::string want_key;
  };
  const Case cases[] = {
      {statistics_redis_key<st::DatabaseStatisticsMap>(PREFIX), statistics_redis_channel<st::DatabaseStatisticsMap>(PREFIX),
       "7#nDBSTATS"},
      {statistics_redis_key<st::SPFStatisticsMap>(PREFIX), statistics_redis_channel<st::SPFStatisticsMap>(PREFIX),
       "7#nSPFSTATS"},
      {statistics_redis_key<st::PeerStatistics>(PREFIX), statistics_redis_channel<st::PeerStatistics>(PREFIX),
       "7#nPEERSTATS"},
      {statistics_redis_key<st::RoutingTableStatistics>(PREFIX),
       statistics_redis_channel<st::RoutingTableStatistics>(PREFIX), "7#nRTTABLESTATS"},
      {statistics_redis_key<st::SPOStatistics>(PREFIX), statistics_redis_channel<st::SPOStatistics>(PREFIX),
       "7#nSOUTHPREFIXORIGSTATS"},
      {statistics_redis_key<st::ZTPStatistics>(PREFIX), statistics_redis_channel<st::ZTPStatistics>(PREFIX),
       "7#nZEROCONFIGSTATS"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.key, c.want_key);
    // The channel is the prefix, STATS, the record name and :PUBLISHER: DBSTATS gives
    // 7#nSTATSDBSTATS:PUBLISHER.
    EXPECT_EQ(c.channel, "7#nSTATS" + c.want_key.substr(3) + ":PUBLISHER");
  }
  EXPECT_EQ(statistics_redis_channel<st::SPFStatisticsMap>(PREFIX), "7#nSTATSSPFSTATS:PUBLISHER");
  // Without a prefix the key is the bare record name.
  EXPECT_EQ(statistics_redis_key<st::ZTPStatistics>(std::nullopt), "ZEROCONFIGSTATS");
  // Node statistics are not a published record type.
  static_assert(!PublishedStatistics<st::NodeStatistics>);
}

// Routing table statistics with both address families: every key and value.
TEST_F(RedisStatisticsLayoutTest, RoutingTableKeyForKey) {
  const std::string K = statistics_redis_key<st::RoutingTableStatistics>(PREFIX);
  write(K, routing_table());
  // Field numbers are hex: ID00b is field 11, holding the last transaction stamp, and ID00d holds
  // the route type, 7.
  EXPECT_EQ(tree(K), (std::map<std::string, std::string>{
                         {"", TS},
                         {":ID001", "3"},
                         {":ID002", "1"},
                         {":ID003", "4"},
                         {":ID004", TS},
                         {":ID004:MAPSIZE", "2"},
                         {":ID004:@000:0", "2"},
                         {":ID004:@000:1", TS},
                         {":ID004:@000:1:ID001", "10"},
                         {":ID004:@000:1:ID002", "11"},
                         {":ID004:@000:1:ID003", "12"},
                         {":ID004:@001:0", "3"},
                         {":ID004:@001:1", TS},
                         {":ID004:@001:1:ID001", "7"},
                         {":ID004:@001:1:ID002", "8"},
                         {":ID004:@001:1:ID003", "9"},
                         {":ID005", "5"},
                         {":ID00b", TS},
                         {":ID00b:ID001", "1700000001"},
                         {":ID00b:ID002", "250"},
                         {":ID00c", "6"},
                         {":ID00d", "7"},
                     }));
  // Clearing the three optional fields and writing again must remove their keys, not merely skip
  // them.
  auto absent = routing_table();
  absent.last_transaction.reset();
  absent.last_transaction_total_diffs.reset();
  absent.last_transaction_type.reset();
  write(K, absent);
  for (const char* k : {":ID00b", ":ID00b:ID001", ":ID00b:ID002", ":ID00c", ":ID00d"}) EXPECT_FALSE(exists(K + k)) << k;
}

// The other records, one table: what each stores under its key.
TEST_F(RedisStatisticsLayoutTest, StoredShapes) {
  struct Case {
    std::string name;
    std::function<void()> write;
    std::map<std::string, std::string> want;
  };
  // NORTH is stored as 2, which also places the NORTH counts at @001, after SOUTH's 1, in the
  // database case.
  const std::string tie_id = "2";  // NORTH
  const Case cases[] = {
      {"database: per-direction map, TIE counts as a hash, empty counts leave no key",
       [&] { write("K", database()); },
       {{"", TS},
        {":ID001", "2"},
        {":ID002", "0"},
        {":ID003", "0"},
        {":ID004", TS},
        {":ID004:MAPSIZE", "2"},
        {":ID004:@000:0", "1"},
        {":ID004:@000:1", TS},
        {":ID004:@001:0", "2"},
        {":ID004:@001:1", TS},
        {":ID004:@001:1:ID001", "{2=5 3=7}"},
        {":ID007", TS},
        {":ID007:ID001", tie_id},
        {":ID007:ID002", "101"},
        {":ID007:ID003", "3"},
        {":ID007:ID004", "3"},
        {":ID009", TS},
        {":ID009:ID001", "1700000001"},
        {":ID009:ID002", "250"}}},
      {"ZTP with offers", [&] { write("K", ztp({9, -3})); },
       {{"", TS}, {":ID001", "1"}, {":ID004", "2"}, {":ID005", "{-3 9}"}}},
      {"ZTP without offers leaves no set", [&] { write("K", ztp({})); }, {{"", TS}, {":ID001", "1"}, {":ID004", "2"}}},
      {"SPO", [&] { write("K", spo()); },
       {{"", TS},
        {":ID001", "3"},
        {":ID002", "0"},
        {":ID003", "0"},
        {":ID005", TS},
        {":ID005:ID001", tie_id},
        {":ID005:ID002", "101"},
        {":ID005:ID003", "3"},
        {":ID005:ID004", "3"},
        {":ID007", "1"}}},
      {"peer without flooding", [&] {
         auto p = peer();
         // Without flooding, ID004 must be absent; the lies subtree under ID005 remains.
         p.flooding.reset();
         write("K", p);
       },
       {{"", TS},
        {":ID001", TS},
        {":ID001:ID001", "1700000001"},
        {":ID001:ID002", "250"},
        {":ID005", TS},
        {":ID005:ID001", "2"},
        {":ID005:ID002", "0"},
        {":ID005:ID003", TS},
        {":ID005:ID003:ID001", "0"},
        {":ID005:ID003:ID002", "0"},
        {":ID005:ID004", "0"},
        {":ID005:ID005", "0"},
        {":ID005:ID006", "0"},
        {":ID005:ID007", "24"},
        {":ID005:ID008", "-1"},
        {":ID005:ID009", "0"},
        {":ID005:ID00a", "0"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh database per case, since tree() matches keys by prefix only.
    flush();
    c.write();
    EXPECT_EQ(tree("K"), c.want);
  }
  flush();
  (void)commands();
  st::DatabaseStatistics counts;
  counts.nr_of_ties.insert_or_assign(enc::TIETypeType::KEYVALUETIETYPE, 1);
  counts.nr_of_ties.insert_or_assign(enc::TIETypeType::NODETIETYPE, 4);
  // Counts go out sorted by TIE type in one HMSET: type 2 with 4, then type 6 with 1.
  write("D", counts);
  const rift_test::Blocks b{TS, "31536000"};
  EXPECT_EQ(commands(), rift_test::cat({b.own("D"), b.collection("D:ID001", "HMSET D:ID001 2 4 6 1")}));
}

// A peer written with flooding statistics and then without them loses the
// whole flooding tree, identifiers and time stamps included.
TEST_F(RedisStatisticsLayoutTest, AbsentFloodingDeletesItsTree) {
  // Full peer first, so the flooding tree exists before the rewrite.
  write("K", peer());
  const auto with = tree("K");
  // Field 13 (ID00d) holds a TIE, field 18 (ID012) a stamp and field 19 (ID013) a plain count.
  EXPECT_EQ(with.at(":ID004:ID00d:ID002"), "101");
  EXPECT_EQ(with.at(":ID004:ID012:ID002"), "250");
  EXPECT_EQ(with.at(":ID004:ID013"), "4");
  (void)commands();
  auto without = peer();
  without.flooding.reset();
  write("K", without);

  // Two DELs of ID004 itself, then one DEL for each scalar field 1 to 12. Fields 13 to 18
  // alternate TIE and stamp, each with two DELs of its own key plus its leaves. Last comes ID013,
  // twice.
  Lines want = {"DEL K:ID004", "DEL K:ID004"};
  // {:03x} gives three hex digits: 12 becomes ID00c and 13 becomes ID00d.
  for (int i = 1; i <= 12; ++i) want.push_back(fmt::format("DEL K:ID004:ID{:03x}", i));
  for (int i = 13; i <= 18; ++i) {
    const std::string f = fmt::format("K:ID004:ID{:03x}", i);
    want.insert(want.end(), {"DEL " + f, "DEL " + f, "DEL " + f + ":ID001", "DEL " + f + ":ID002"});
    // Odd fields 13, 15 and 17 are TIEs, which have two more leaves than a stamp.
    if (i % 2 == 1) want.insert(want.end(), {"DEL " + f + ":ID003", "DEL " + f + ":ID004"});
  }
  want.insert(want.end(), {"DEL K:ID004:ID013", "DEL K:ID004:ID013"});
  const Lines sent = commands();
  // The flooding deletes are located by their first command, so commands sent before them do not
  // matter.
  const auto first = std::find(sent.begin(), sent.end(), "DEL K:ID004");
  ASSERT_NE(first, sent.end());
  // The slice is cut to at most want's length and never past the end, so too few commands show as
  // a mismatch instead of a crash.
  EXPECT_EQ(Lines(first, first + static_cast<std::ptrdiff_t>(std::min(want.size(), static_cast<std::size_t>(sent.end() - first)))),
            want);
  for (const auto& [k, v] : tree("K")) EXPECT_FALSE(k.starts_with(":ID004")) << k;
}

// The two records that occur as optional fields delete everything their
// write produces, and succeed when nothing is stored.
TEST_F(RedisStatisticsLayoutTest, StatisticsDeletes) {
  struct Case {
    std::string name;
    std::function<void()> write;
    std::function<RedisResult<void>()> remove;
    std::size_t commands;
  };
  // A stamp: its key and two leaves, 3 DELs. Flooding: 1 root + 12 scalars + 6 for each of 3 TIEs
  // + 4 for each of 3 stamps + 2 for field 19 = 45.
  const Case cases[] = {
      {"time stamp", [&] { write("K", STAMP); },
       [&] { return delete_from_redis<st::MilliSecsTimeStamp>(*conn, "K"); }, 3},
      {"absent time stamp", [] {}, [&] { return delete_from_redis<st::MilliSecsTimeStamp>(*conn, "K"); }, 3},
      {"flooding", [&] { write("K", flooding()); },
       [&] { return delete_from_redis<st::FloodingStatistics>(*conn, "K"); }, 1 + 12 + 3 * 6 + 3 * 4 + 2},
      {"absent flooding", [] {}, [&] { return delete_from_redis<st::FloodingStatistics>(*conn, "K"); },
       1 + 12 + 3 * 6 + 3 * 4 + 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    flush();
    c.write();
    (void)commands();
    auto r = c.remove();
    EXPECT_TRUE(r.ok()) << r.error().display();
    const Lines sent = commands();
    // The counts match whether or not anything was stored, since the deletes send DEL without
    // reading first.
    EXPECT_EQ(sent.size(), c.commands);
    for (const auto& line : sent) EXPECT_TRUE(line.starts_with("DEL K")) << line;
    EXPECT_TRUE(rift_test::dump(*conn).empty());
  }
}

// TIE counts read back from their hash; a count under a number that is no
// TIE type is refused with the enumeration's error.
TEST_F(RedisStatisticsLayoutTest, TieCountsReadBack) {
  st::DatabaseStatistics counts;
  counts.nr_of_ties.insert_or_assign(enc::TIETypeType::KEYVALUETIETYPE, 1);
  counts.nr_of_ties.insert_or_assign(enc::TIETypeType::NODETIETYPE, 4);
  write("D", counts);
  // The hash must read back equal to the original map.
  auto back = read_from_redis<st::DatabaseStatistics>(*conn, "D");
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, counts);

  // Stores a count under 8, which the expected error treats as no TIETypeType value.
  ASSERT_TRUE(conn->command({"HSET", "D:ID001", "8", "1"}).ok());
  // Reads the map alone from its hash key, so the error detail names that key and the bad field.
  auto bad = read_from_redis<decltype(counts.nr_of_ties)>(*conn, "D:ID001");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().description(), "TIETypeType invalid enum value in ");
  EXPECT_EQ(bad.error().detail(), "key D:ID001: 8");
}

// A map that shrinks keeps its former higher entries; an explicit expiry
// reaches every key.
TEST_F(RedisStatisticsLayoutTest, ShrinkingMapAndExpiry) {
  // The map's order puts SOUTH, 1, at @000 and NORTH, 2, at @001.
  write("K", spf({enc::TieDirectionType::SOUTH, enc::TieDirectionType::NORTH}));
  write("K", spf({enc::TieDirectionType::NORTH}));
  EXPECT_EQ(get("K:ID001:MAPSIZE"), "1");
  // After shrinking, NORTH moves to @000 and the count drops to 1, but nothing removes @001.
  EXPECT_EQ(get("K:ID001:@000:0"), "2");
  EXPECT_EQ(get("K:ID001:@001:0"), "2");  // left from the first write

  flush();
  // Explicit expiry of 600: every key of the peer tree, more than 40, must get it, within 10
  // seconds of slack.
  write("K", peer(), 600);
  const auto stored = rift_test::dump(*conn);
  EXPECT_GT(stored.size(), 40u);
  for (const auto& [k, s] : stored) {
    EXPECT_GT(s.ttl, 590) << k;
    EXPECT_LE(s.ttl, 600) << k;
  }
}

// The publisher's round for every record: the record written with the
// default expiry, then one PUBLISH of the key on its channel, last.
TEST_F(RedisStatisticsLayoutTest, PublisherContractForEveryRecord) {
  struct Case {
    std::string key;
    std::string channel;
    std::function<Result<void, StatisticsPublishFailure>()> publish;
  };
  // Each closure holds its own copy of the record, so it can be published later; R picks the key
  // and channel.
  auto publish = [&](const auto& record) {
    using R = std::decay_t<decltype(record)>;
    return Case{statistics_redis_key<R>(PREFIX), statistics_redis_channel<R>(PREFIX),
                [this, record] { return publish_statistics(*conn, record, PREFIX, T); }};
  };
  const Case cases[] = {
      publish(database()),
      publish(spf({enc::TieDirectionType::SOUTH, enc::TieDirectionType::NORTH})),
      publish(peer()),
      publish(routing_table()),
      publish(spo()),
      publish(ztp({1, 2})),
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    // Subscribed before publishing, so the publication cannot be missed.
    rift_test::RedisSubscriber subscriber(server.port(), c.channel);
    ASSERT_TRUE(subscriber.ok());
    (void)commands();
    auto r = c.publish();
    ASSERT_TRUE(r.ok()) << r.error().error.display();
    // Published afterwards on the main connection: when the key's message arrives first, the
    // record's PUBLISH came before this one.
    ASSERT_TRUE(conn->command({"PUBLISH", c.channel, "marker"}).ok());
    EXPECT_EQ(next_publication(subscriber), c.channel + " " + c.key);
    EXPECT_EQ(next_publication(subscriber), c.channel + " marker");

    const Lines sent = commands();
    ASSERT_GE(sent.size(), 2u);
    // The second-to-last command is the record's PUBLISH; the last is the marker.
    EXPECT_EQ(sent[sent.size() - 2], "PUBLISH " + c.channel + " " + c.key);
    // The round starts with MULTI and the key's own stamp, so the record is written before
    // anything is published.
    EXPECT_EQ(sent.front(), "MULTI");
    EXPECT_EQ(sent[1], "SET " + c.key + " " + TS);
    for (const auto& line : sent) {
      if (line.starts_with("EXPIRE ")) {
        EXPECT_TRUE(line.ends_with(" 31536000")) << line;
      }
    }
    // Exactly two PUBLISH commands: the record's and the marker.
    EXPECT_EQ(std::count_if(sent.begin(), sent.end(), [](const std::string& l) { return l.starts_with("PUBLISH "); }),
              2);
    EXPECT_TRUE(exists(c.key));
  }
}

// A write that fails at field 5 leaves fields 1 to 4 and the new stamp,
// fields 5 onwards as before, and publishes nothing; a refused PUBLISH is
// told apart from a failed write.
TEST_F(RedisStatisticsLayoutTest, FailedWritePublishesNothing) {
  const std::string K = statistics_redis_key<st::RoutingTableStatistics>(PREFIX);
  const std::string channel = statistics_redis_channel<st::RoutingTableStatistics>(PREFIX);
  set(K, "1");
  set(K + ":ID001", "old");
  set(K + ":ID005", "old");
  set(K + ":ID00c", "old");
  // The writer may touch K, fields 1 to 3 and everything under field 4. All channels are allowed,
  // so field 5 is the first key it is refused.
  auto writer = limited({"allchannels", "~" + K, "~" + K + ":ID001", "~" + K + ":ID002", "~" + K + ":ID003",
                         "~" + K + ":ID004*"});
  rift_test::RedisSubscriber subscriber(server.port(), channel);
  ASSERT_TRUE(subscriber.ok());

  auto r = publish_statistics(writer, routing_table(), PREFIX, T);
  ASSERT_FALSE(r.ok());
  // step tells a failed write from a failed publish.
  EXPECT_EQ(r.error().step, StatisticsPublishFailure::Step::Write);
  EXPECT_NE(r.error().error.display().find("NOPERM"), std::string::npos) << r.error().error.display();
  ASSERT_TRUE(conn->command({"PUBLISH", channel, "marker"}).ok());
  // The marker is the first message, so nothing was published for the key.
  EXPECT_EQ(next_publication(subscriber), channel + " marker");
  // The root's new stamp and fields 1 to 4 were written before the failure.
  EXPECT_EQ(get(K), TS);
  EXPECT_EQ(get(K + ":ID001"), "3");
  EXPECT_EQ(get(K + ":ID004:@001:1:ID003"), "9");
  // Field 5 and later keep their old values, and field 11, which was never set, is not created.
  EXPECT_EQ(get(K + ":ID005"), "old");
  EXPECT_EQ(get(K + ":ID00c"), "old");
  EXPECT_FALSE(exists(K + ":ID00b"));

  // Every key is allowed but no channel, so the write goes through and only the PUBLISH is
  // refused.
  auto silent = limited({"~*", "resetchannels"});
  auto p = publish_statistics(silent, routing_table(), PREFIX, T);
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().step, StatisticsPublishFailure::Step::Publish);
  // The write took effect: field 5 now holds 5.
  EXPECT_EQ(get(K + ":ID005"), "5");
}

}  // namespace

}  // namespace redis_statistics_layout_test

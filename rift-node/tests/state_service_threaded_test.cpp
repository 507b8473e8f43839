// The operational-state service end to end: libthrift clients on loopback
// against the served handlers, over a node context the tests fill.
#include <gtest/gtest.h>

#include <thrift/TApplicationException.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TSocket.h>
#include <thrift/transport/TTransportException.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "BrokenStateService.h"
#include "StateService.h"
#include "support/raw_client.hpp"
#include "support/state_node.hpp"

namespace {

using namespace std::chrono_literals;
using apache::thrift::TApplicationException;
using apache::thrift::transport::TTransportException;
using rift_node_test::StateNode;
namespace ties = rift_foundation::ties;
namespace encoding = rift_foundation::models::encoding;
namespace statistics = rift_foundation::models::statistics;
using rift_foundation::interface::Interface;
using rift_foundation::routes::AsyncObjectRef;

// One libthrift client connection.
template <class Client>
class BasicConnection {
 public:
  // The client is built as socket, then buffered transport, then binary protocol. The 15 s receive
  // timeout makes a call whose reply never comes fail with TTransportException instead of hanging
  // the test.
  explicit BasicConnection(uint16_t port) {
    socket_ = std::make_shared<apache::thrift::transport::TSocket>("127.0.0.1", port);
    socket_->setRecvTimeout(15000);
    transport_ = std::make_shared<apache::thrift::transport::TBufferedTransport>(socket_);
    client_ = std::make_unique<Client>(std::make_shared<apache::thrift::protocol::TBinaryProtocol>(transport_));
    // Opened last. If opening throws, the destructor does not run, so close is never called.
    transport_->open();
  }
  ~BasicConnection() { transport_->close(); }
  // Lets a connection be used like the generated client, as in a->get_schema_version().
  Client* operator->() { return client_.get(); }

 private:
  std::shared_ptr<apache::thrift::transport::TSocket> socket_;
  std::shared_ptr<apache::thrift::transport::TTransport> transport_;
  std::unique_ptr<Client> client_;
};
using Connection = BasicConnection<state_idl::StateServiceClient>;

// Opens a connection and waits until the node has accepted it (and so
// applied the TIE changes collected until then).
std::unique_ptr<Connection> accepted(const StateNode& node) {
  auto c = std::make_unique<Connection>(node.port());
  // EXPECT rather than ASSERT, so a wrong version is reported and the connection is still
  // returned.
  EXPECT_EQ((*c)->get_schema_version(), 4000);
  return c;
}

// Holds the record's write lock until the result is dropped.
template <class T>
std::shared_ptr<void> hold_write(const rift_foundation::SharedRwLocked<T>& record) {
  // The guard is kept behind shared_ptr<void> so lock holders for different record types share one
  // type. The lock is released when the last copy is destroyed.
  return std::make_shared<typename rift_foundation::RwLocked<T>::WriteGuard>(record->lock_write());
}

// What a call gave: its result, the application exception or the transport failure.
template <class F>
std::string outcome(F&& call) {
  // Only these two exception types become text; any other exception leaves the test. An
  // application exception of type 6 with message WouldBlock becomes `exception 6 "WouldBlock"`.
  try {
    return call();
  } catch (const TApplicationException& e) {
    return "exception " + std::to_string(e.getType()) + " \"" + e.what() + "\"";
  } catch (const TTransportException& e) {
    // The transport message is dropped, so tests compare only the word "transport".
    return "transport";
  }
}

TEST(StateServiceTest, ServerCheckAndHandshake) {
  StateNode node;
  Connection a(node.port());
  EXPECT_EQ(a->get_schema_version(), 4000);
  const int64_t instance = a->get_server_instance();
  EXPECT_EQ(instance, 0x5EED);
  Connection b(node.port());
  EXPECT_EQ(b->get_server_instance(), instance);

  state_idl::NodeStatusResult status;
  // instance + 1 can never equal the server instance. The answer sets only `error`, with -1, and
  // leaves `result` unset.
  a->get_node_status(status, instance + 1);
  EXPECT_TRUE(status.__isset.error);
  EXPECT_FALSE(status.__isset.result);
  EXPECT_EQ(status.error, -1);
  // The connection goes on.
  a->get_node_status(status, instance);
  ASSERT_TRUE(status.__isset.result);
  // A node status nobody has written has none of its optional fields set.
  EXPECT_FALSE(status.result.__isset.systemid);
  EXPECT_FALSE(status.result.__isset.level);
  EXPECT_FALSE(status.result.flags.__isset.overload);

  // A write through the context is seen by the next call on the same connection, with no
  // reconnect.
  node.context().nodestatus()->write([](auto& s) {
    s.systemid = 1001;
    s.level = 2;
  });
  a->get_node_status(status, instance);
  EXPECT_EQ(status.result.systemid, 1001);
  EXPECT_EQ(status.result.level, 2);

  // Every method checks the server; a wrong one is answered -1 at once.
  struct Call {
    std::string method;
    std::function<int32_t()> error;
  };
  // Differs from the instance checked above, so every call below fails the server check.
  const int64_t wrong = 17;
  // Arguments are empty prefixes and default selections, since the server check answers before
  // they are read.
  const std::vector<Call> table = {
      {"get_node_statistics", [&] { state_idl::NodeStatisticsResult r; a->get_node_statistics(r, wrong); return r.error; }},
      {"get_spf_statistics", [&] { state_idl::SPFStatisticsResult r; a->get_spf_statistics(r, wrong); return r.error; }},
      {"get_spo_statistics", [&] { state_idl::SPOStatisticsResult r; a->get_spo_statistics(r, wrong); return r.error; }},
      {"get_ztp_statistics", [&] { state_idl::ZTPStatisticsResult r; a->get_ztp_statistics(r, wrong); return r.error; }},
      {"get_link_ids", [&] { state_idl::LinkIDsResult r; a->get_link_ids(r, wrong, ""); return r.error; }},
      {"get_link_statistics",
       [&] { state_idl::LinksStatisticsResult r; a->get_link_statistics(r, wrong, {}); return r.error; }},
      {"get_links_status", [&] { state_idl::LinksStatusResult r; a->get_links_status(r, wrong, {}); return r.error; }},
      {"get_lsdb_statistics",
       [&] { state_idl::DatabaseStatisticsResult r; a->get_lsdb_statistics(r, wrong); return r.error; }},
      {"get_routing_table_statistics",
       [&] { state_idl::RoutingTableStatisticsResult r; a->get_routing_table_statistics(r, wrong); return r.error; }},
      {"get_tie_headers", [&] { state_idl::TIEHeadersResult r; a->get_tie_headers(r, wrong, {}); return r.error; }},
  };
  for (const auto& c : table) EXPECT_EQ(c.error(), -1) << c.method;
}

TEST(StateServiceTest, StatisticsAsTheComponentsStoredThem) {
  StateNode node;
  node.context().ztpstatistics()->write([](statistics::ZTPStatistics& s) {
    s.current_level = 3;
    s.hal_offers.insert(4);
  });
  node.context().lsdbstatistics()->write([](statistics::DatabaseStatisticsMap& s) { s.peers_up = 2; });
  // Connecting after the writes means the first calls already see them.
  Connection c(node.port());
  const int64_t id = node.server_instance();
  state_idl::ZTPStatisticsResult ztp;
  c->get_ztp_statistics(ztp, id);
  EXPECT_EQ(ztp.result.current_level, 3);
  EXPECT_EQ(ztp.result.hal_offers, (std::set<int64_t>{4}));
  state_idl::DatabaseStatisticsResult lsdb;
  c->get_lsdb_statistics(lsdb, id);
  EXPECT_EQ(lsdb.result.peers_up, 2);
  // Records no component has filled yet come with their initial contents.
  state_idl::SPOStatisticsResult spo;
  c->get_spo_statistics(spo, id);
  EXPECT_EQ(spo.result.runs, 0);
  EXPECT_FALSE(spo.result.__isset.last_trigger_tie);
  state_idl::SPFStatisticsResult spf;
  c->get_spf_statistics(spf, id);
  EXPECT_TRUE(spf.result.content.empty());
  state_idl::RoutingTableStatisticsResult rib;
  c->get_routing_table_statistics(rib, id);
  EXPECT_TRUE(rib.result.per_af_statistics.empty());
  EXPECT_FALSE(rib.result.__isset.last_transaction_type);
  // The node counted the connections it accepted.
  Connection other(node.port());
  EXPECT_EQ(other->get_schema_version(), 4000);
  state_idl::NodeStatisticsResult stats;
  c->get_node_statistics(stats, id);
  EXPECT_EQ(stats.result.service_requests, 2);
}

TEST(StateServiceTest, BusyRecordAnswersWouldBlockAndTheConnectionStaysOpen) {
  StateNode node;
  // Using `accepted` makes the node take the connection before any record lock is held.
  auto c = accepted(node);
  const int64_t id = node.server_instance();
  const auto& ctx = node.context();
  struct Case {
    std::string method;
    std::function<std::shared_ptr<void>()> hold;  // the write lock of the record the method try-reads
    std::function<void()> call;
  };
  state_idl::LinkIDSelection one_link;
  // A present selection naming link 5. This node has no peers, so the answer after the lock is
  // released is an empty result.
  one_link.__set_links({5});
  const std::vector<Case> table = {
      {"get_node_status", [&] { return hold_write(ctx.nodestatus()); },
       [&] { state_idl::NodeStatusResult r; (*c)->get_node_status(r, id); }},
      {"get_node_statistics",
       [&] { return hold_write(ctx.nodestatistics()); },
       [&] { state_idl::NodeStatisticsResult r; (*c)->get_node_statistics(r, id); }},
      {"get_spf_statistics",
       [&] { return hold_write(ctx.spfstatistics()); },
       [&] { state_idl::SPFStatisticsResult r; (*c)->get_spf_statistics(r, id); }},
      {"get_spo_statistics",
       [&] { return hold_write(ctx.spostatistics()); },
       [&] { state_idl::SPOStatisticsResult r; (*c)->get_spo_statistics(r, id); }},
      {"get_ztp_statistics",
       [&] { return hold_write(ctx.ztpstatistics()); },
       [&] { state_idl::ZTPStatisticsResult r; (*c)->get_ztp_statistics(r, id); }},
      {"get_lsdb_statistics",
       [&] { return hold_write(ctx.lsdbstatistics()); },
       [&] { state_idl::DatabaseStatisticsResult r; (*c)->get_lsdb_statistics(r, id); }},
      {"get_routing_table_statistics",
       [&] { return hold_write(ctx.routingtablestatistics()); },
       [&] { state_idl::RoutingTableStatisticsResult r; (*c)->get_routing_table_statistics(r, id); }},
      {"get_link_ids",
       [&] { return hold_write(ctx.peersbylinkid()); },
       [&] { state_idl::LinkIDsResult r; (*c)->get_link_ids(r, id, ""); }},
      {"get_links_status",
       [&] { return hold_write(ctx.peersbylinkid()); },
       [&] { state_idl::LinksStatusResult r; (*c)->get_links_status(r, id, one_link); }},
      {"get_link_statistics",
       [&] { return hold_write(ctx.peersbylinkid()); },
       [&] { state_idl::LinksStatisticsResult r; (*c)->get_link_statistics(r, id, one_link); }},
  };
  // For each method, the call made with the write lock held must fail at once with WouldBlock
  // rather than wait. Once the lock is dropped, the same call on the same connection must return
  // normally. This shows the exception leaves the connection open.
  for (const auto& t : table) {
    {
      // `held` is destroyed at the end of this inner block, which releases the lock before the
      // second call.
      auto held = t.hold();
      EXPECT_EQ(outcome([&] {
                  t.call();
                  return std::string("result");
                }),
                "exception 6 \"WouldBlock\"")
          << t.method;
    }
    EXPECT_EQ(outcome([&] {
                t.call();
                return std::string("result");
              }),
              "result")
        << t.method;
  }
}

// Each malformed call must make the server drop the connection without replying, so the client
// sees a transport failure. Each case has its own block, so its connection closes before the next
// one opens.
TEST(StateServiceTest, RefusedCallsCloseTheConnectionWithoutReply) {
  StateNode node;
  using Broken = BasicConnection<state_idl::BrokenStateServiceClient>;
  {
    Broken b(node.port());
    EXPECT_EQ(outcome([&] {
                state_idl::NodeStatusResult r;
                // A method name the state service does not define.
                b->get_node_statu(r, 0x5EED);
                return std::string("result");
              }),
              "transport");
  }
  {
    Broken b(node.port());
    EXPECT_EQ(outcome([&] {
                state_idl::NodeStatusResult r;
                // The same method called without its server-instance argument.
                b->get_node_status(r);
                return std::string("result");
              }),
              "transport");
  }
}

TEST(StateServiceTest, RepliesCarryTheCallsSequenceId) {
  StateNode node;
  {
    // RawClient sends hand-built frames, and next() renders each reply read back as a line of
    // text.
    rift_node_test::RawClient client(node.port());
    // The reply must echo sequence id 77.
    client.send(rift_node_test::call_bytes("get_schema_version", 77, "00"));
    EXPECT_EQ(client.next(), "reply 77 get_schema_version");
  }
  rift_node_test::RawClient client(node.port());
  // Holds the node-status write lock for the rest of the test.
  auto writing = node.context().nodestatus()->lock_write();
  using rift_node_test::operator+;
  // Both calls go out in one send, so both arrive before any reply. Replies must come back in
  // order, each with its own id, and the negative id must pass through unchanged.
  client.send(rift_node_test::call_bytes("get_node_status", -5, "0A 00 01 00 00 00 00 00 00 5E ED 00") +
              rift_node_test::call_bytes("get_node_status", 9, "0A 00 01 00 00 00 00 00 00 00 01 00"));
  EXPECT_EQ(client.next(), "exception -5 6 \"WouldBlock\"");
  // The second call still gets a normal reply tagged 9 while the lock is held.
  EXPECT_EQ(client.next(), "reply 9 get_node_status");
}

// A node context with links eth0 (5), eth1 (6) and wlan0 (12).
struct LinkedNode {
  StateNode node;
  LinkedNode() {
    // Added out of name and id order, so the sorted answers below come from the server's ordering,
    // not from insertion order.
    for (auto [name, id] : std::vector<std::pair<std::string, int32_t>>{{"wlan0", 12}, {"eth1", 6}, {"eth0", 5}}) {
      auto intf = Interface::create({.interface_name = name, .local_link_id = id});
      auto stats = std::make_shared<ties::Locked<statistics::PeerStatistics>>();
      // started.secs is set to the link id so each link's statistics can be matched to its link in
      // LinkQueries.
      stats->with([&](statistics::PeerStatistics& s) { s.started.secs = id; });
      EXPECT_TRUE(node.context()
                      .add_peer(AsyncObjectRef<Interface>::from(std::move(intf).value()), stats,
                                encoding::NodeCapabilities::default_capabilities())
                      .ok());
    }
  }
};

// std::map iterates in ascending id order, giving for example "5:eth0 6:eth1 ".
std::string keys(const std::map<int32_t, state_idl::LinkStatus>& m) {
  std::string out;
  for (const auto& [id, s] : m) out += std::to_string(id) + ":" + s.name + " ";
  return out;
}

TEST(StateServiceTest, LinkQueries) {
  LinkedNode linked;
  Connection c(linked.node.port());
  const int64_t id = linked.node.server_instance();
  struct Case {
    std::string what;
    std::optional<std::set<int32_t>> links;
    std::string expected;
  };
  // An absent selection means every link, a present but empty one means none, and unknown ids such
  // as 99 are skipped.
  const std::vector<Case> table = {
      {"absent set", std::nullopt, "5:eth0 6:eth1 12:wlan0 "},
      {"empty set", std::set<int32_t>{}, ""},
      {"one known, one unknown", std::set<int32_t>{12, 99}, "12:wlan0 "},
  };
  for (const auto& t : table) {
    state_idl::LinkIDSelection selection;
    // Only __set_links marks the field as present; otherwise `links` stays unset.
    if (t.links) selection.__set_links(*t.links);
    state_idl::LinksStatusResult status;
    c->get_links_status(status, id, selection);
    EXPECT_EQ(keys(status.result), t.expected) << t.what;
    state_idl::LinksStatisticsResult stats;
    c->get_link_statistics(stats, id, selection);
    std::string got;
    // The statistics must cover exactly the link ids the status did, each with started.secs equal
    // to its id, for example "5:5 6:6 ".
    for (const auto& [link, s] : stats.result) got += std::to_string(link) + ":" + std::to_string(s.started.secs) + " ";
    std::string expected;
    for (const auto& [link, s] : status.result) expected += std::to_string(link) + ":" + std::to_string(link) + " ";
    EXPECT_EQ(got, expected) << t.what;
  }
  const auto status = [&] {
    state_idl::LinksStatusResult r;
    // A default selection leaves `links` unset, so every link is returned. at(5) throws if eth0 is
    // missing.
    c->get_links_status(r, id, {});
    return r.result.at(5);
  }();
  // eth0 has no neighbor, so it is down. Its capabilities are the defaults it was added with.
  EXPECT_FALSE(status.up);
  EXPECT_TRUE(status.capabilities.flood_reduction);
  EXPECT_FALSE(status.__isset.neighbor);

  // get_link_ids matches names by prefix and maps name to id. "" matches every link and "ge-"
  // matches none.
  const std::vector<std::pair<std::string, std::map<std::string, int32_t>>> names = {
      {"", {{"eth0", 5}, {"eth1", 6}, {"wlan0", 12}}},
      {"eth", {{"eth0", 5}, {"eth1", 6}}},
      {"eth1", {{"eth1", 6}}},
      {"ge-", {}},
  };
  for (const auto& [prefix, expected] : names) {
    state_idl::LinkIDsResult r;
    c->get_link_ids(r, id, prefix);
    EXPECT_EQ(r.result, expected) << prefix;
  }
}

// A node whose header map holds 1,500 TIEs: originators 1 to 750 with a node
// TIE South and a prefix TIE North each, all stamped at `base`.
struct TIENode {
  // base and elapsed_ms are declared before `node`, so both exist before the node's clock can be
  // called. Tests move time by storing into the atomic, which the clock reads from server threads.
  ties::Instant base = ties::MonotonicClock::now();
  std::atomic<int64_t> elapsed_ms{0};
  StateNode node{{.clock = [this] { return base + std::chrono::milliseconds(elapsed_ms.load()); }}};

  TIENode() {
    for (uint64_t o = 1; o <= 750; ++o) {
      // Each originator gets a South node TIE and a North prefix TIE, giving 2 × 750 = 1500
      // headers.
      node.learn(ref(ties::CompassDirection::South, o, encoding::TIETypeType::NODETIETYPE, 600));
      node.learn(ref(ties::CompassDirection::North, o, encoding::TIETypeType::PREFIXTIETYPE, 600));
    }
  }
  ties::TIEWeakAsyncRef ref(ties::CompassDirection d, uint64_t originator, encoding::TIETypeType type,
                            uint32_t lifetime) const {
    // Every TIE is stamped at `base` with the given lifetime.
    return {ties::TIEKeyWithLifetime::make(d, originator, type, 0, 1, lifetime, base), {}};
  }
};

// tie_nr is always 0, matching the TIEs the node learned.
state_idl::TIEID tieid(state_idl::TieDirectionType::type d, int64_t originator, state_idl::TIETypeType::type t) {
  state_idl::TIEID id;
  id.direction = d;
  id.originator = originator;
  id.tietype = t;
  id.tie_nr = 0;
  return id;
}

// South, originator 7, node TIE shows as "S7n". Every non-node type shows as "p".
std::string shown(const state_idl::TIEID& id) {
  return std::string(id.direction == state_idl::TieDirectionType::SOUTH ? "S" : "N") + std::to_string(id.originator) +
         (id.tietype == state_idl::TIETypeType::NODETIETYPE ? "n" : "p");
}

TEST(StateServiceTest, TieHeaders) {
  TIENode tn;
  auto c = accepted(tn.node);
  const int64_t id = tn.node.server_instance();
  const auto get = [&](const state_idl::TIEHeadersParameters& p) {
    state_idl::TIEHeadersResult r;
    (*c)->get_tie_headers(r, id, p);
    return r.result;
  };
  struct Case {
    std::string what;
    std::function<void(state_idl::TIEHeadersParameters&)> set;
    std::size_t count;
    std::string first;
    std::string last;
  };
  using Dir = state_idl::TieDirectionType;
  // Headers are ordered all South first, then North, each by originator. The default page is 1024
  // headers: 750 South plus 274 North, ending at N274p. Starting after S749n with a limit of 3
  // gives S750n, N1p and N2p, crossing into North. Originators {7, 9, 100000} give 4 headers,
  // because 100000 is unknown. A present but empty originator set gives nothing, unlike an absent
  // one. An ILLEGAL start direction sorts before every key, and DIRECTIONMAXVALUE sorts after
  // every key.
  const std::vector<Case> table = {
      {"limit 0", [](auto& p) { p.__set_max_headers(0); }, 0, "", ""},
      {"no limit", [](auto& p) { p.__set_max_headers(-1); }, 1500, "S1n", "N750p"},
      {"limit absent", [](auto&) {}, 1024, "S1n", "N274p"},
      {"limit 2: the smallest keys, South first", [](auto& p) { p.__set_max_headers(2); }, 2, "S1n", "S2n"},
      {"after a South TIE", [](auto& p) { p.__set_start_after(tieid(Dir::SOUTH, 749, state_idl::TIETypeType::NODETIETYPE)); p.__set_max_headers(3); },
       3, "S750n", "N2p"},
      {"originators present but empty", [](auto& p) { p.__set_originators({}); }, 0, "", ""},
      {"originators", [](auto& p) { p.__set_originators({7, 9, 100000}); }, 4, "S7n", "N9p"},
      {"prefix TIEs only, with a limit",
       [](auto& p) {
         p.__set_tietypes({state_idl::TIETypeType::PREFIXTIETYPE});
         p.__set_max_headers(10);
       },
       10, "N1p", "N10p"},
      {"start after an ILLEGAL direction: from the first",
       [](auto& p) {
         p.__set_start_after(tieid(Dir::ILLEGAL, 500, state_idl::TIETypeType::NODETIETYPE));
         p.__set_max_headers(-1);
       },
       1500, "S1n", "N750p"},
      {"start after DIRECTIONMAXVALUE: nothing",
       [](auto& p) { p.__set_start_after(tieid(Dir::DIRECTIONMAXVALUE, 0, state_idl::TIETypeType::NODETIETYPE)); }, 0,
       "", ""},
  };
  for (const auto& t : table) {
    state_idl::TIEHeadersParameters p;
    t.set(p);
    const auto got = get(p);
    // ASSERT, so front() and back() are never read from a result of the wrong size.
    ASSERT_EQ(got.size(), t.count) << t.what;
    if (got.empty()) continue;
    EXPECT_EQ(shown(got.front().tieid), t.first) << t.what;
    EXPECT_EQ(shown(got.back().tieid), t.last) << t.what;
    // The clock has not moved, so the first header still shows sequence number 1 and its full
    // lifetime of 600.
    EXPECT_EQ(got.front().seq_nr, 1) << t.what;
    EXPECT_EQ(got.front().lifetime, 600) << t.what;
  }
  // The connection survives the odd start keys.
  EXPECT_EQ((*c)->get_schema_version(), 4000);
}

// With 400 headers a page, the pages hold 400, 400, 400 and 300, and an empty fifth page ends the
// loop. Each page starts after the last id of the one before. The set check shows no header was
// repeated.
TEST(StateServiceTest, TieHeadersPageThroughTheWholeMap) {
  TIENode tn;
  auto c = accepted(tn.node);
  std::vector<std::string> seen;
  state_idl::TIEHeadersParameters p;
  p.__set_max_headers(400);
  for (;;) {
    state_idl::TIEHeadersResult r;
    (*c)->get_tie_headers(r, tn.node.server_instance(), p);
    if (r.result.empty()) break;
    for (const auto& h : r.result) seen.push_back(shown(h.tieid));
    p.__set_start_after(r.result.back().tieid);
  }
  ASSERT_EQ(seen.size(), 1500u);
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), 1500u);
  EXPECT_EQ(seen.front(), "S1n");
  // Index 750 is the first North header, because all 750 South headers come first.
  EXPECT_EQ(seen[750], "N1p");
}

TEST(StateServiceTest, TieHeaderLifetimesAgeWithTheClock) {
  TIENode tn;
  // Originator 0 sorts before every other South TIE, so it is header 0 and S1n is header 1. It is
  // learned before `accepted`, so the service sees it.
  tn.node.learn(tn.ref(ties::CompassDirection::South, 0, encoding::TIETypeType::NODETIETYPE, 2));
  auto c = accepted(tn.node);
  state_idl::TIEHeadersParameters p;
  p.__set_max_headers(2);
  const auto lifetimes = [&] {
    state_idl::TIEHeadersResult r;
    (*c)->get_tie_headers(r, tn.node.server_instance(), p);
    return std::to_string(r.result.at(0).lifetime) + " " + std::to_string(r.result.at(1).lifetime);
  };
  EXPECT_EQ(lifetimes(), "2 600");
  tn.elapsed_ms = 3000;
  // At 3000 ms, 2 − 3 is clamped to 0 and 600 − 3 gives 597.
  EXPECT_EQ(lifetimes(), "0 597");
  tn.elapsed_ms = 3999;
  // At 3999 ms the lifetime is still 597, because only whole elapsed seconds are taken off.
  EXPECT_EQ(lifetimes(), "0 597");
  tn.elapsed_ms = 700000;
  // 700 s exceeds both lifetimes, so each one stops at 0.
  EXPECT_EQ(lifetimes(), "0 0");
}

TEST(StateServiceTest, TIEsLearntLaterShowAfterTheNextAccept) {
  TIENode tn;
  auto a = accepted(tn.node);
  const auto count = [&] {
    state_idl::TIEHeadersParameters p;
    p.__set_max_headers(-1);
    state_idl::TIEHeadersResult r;
    (*a)->get_tie_headers(r, tn.node.server_instance(), p);
    return r.result.size();
  };
  EXPECT_EQ(count(), 1500u);
  // Changes made after `a` was accepted are not seen until another connection is accepted: 1500 +
  // 1 − 2 = 1499.
  tn.node.learn(tn.ref(ties::CompassDirection::North, 9999, encoding::TIETypeType::NODETIETYPE, 600));
  tn.node.forget(ties::TIEID(ties::CompassDirection::South, 1, encoding::TIETypeType::NODETIETYPE, 0));
  tn.node.forget(ties::TIEID(ties::CompassDirection::South, 2, encoding::TIETypeType::NODETIETYPE, 0));
  EXPECT_EQ(count(), 1500u);
  auto b = accepted(tn.node);
  // The count still goes through `a`, so the newly applied header map is shared by every
  // connection.
  EXPECT_EQ(count(), 1499u);
}

TEST(StateServiceTest, TieHeaderReaderWaitsForTheWriterAndNeverWouldBlocks) {
  TIENode tn;
  auto c = accepted(tn.node);
  std::future<std::string> answer;
  {
    // The header-map write lock is held while a second thread makes the call.
    auto writing = tn.node.context().tieheaders()->lock_write();
    answer = std::async(std::launch::async, [&] {
      return outcome([&] {
        state_idl::TIEHeadersParameters p;
        p.__set_max_headers(5);
        state_idl::TIEHeadersResult r;
        (*c)->get_tie_headers(r, tn.node.server_instance(), p);
        return std::to_string(r.result.size()) + " headers";
      });
    });
    // After 300 ms the call is still waiting rather than failing with WouldBlock.
    EXPECT_EQ(answer.wait_for(300ms), std::future_status::timeout);
  }
  // Leaving the block releases the lock, and the waiting call then completes with 5 headers.
  EXPECT_EQ(answer.get(), "5 headers");
}

}  // namespace

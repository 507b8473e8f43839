// The node's run context values without threads: its poll tokens, the
// printable forms of its internal events, the Redis key prefixes, the
// reading of a Redis server's version, and the reports of its threads.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "rift_extended_structures/uniqueid.hpp"
#include "rift_foundation/component_error.hpp"
#include "rift_foundation/interface.hpp"
#include "rift_foundation/resource_limit.hpp"
#include "rift_node/component_threads.hpp"
#include "rift_node/internal_events.hpp"
#include "rift_node/loop_state.hpp"
#include "rift_node/runhelpers_register.hpp"
#include "rift_node/redis_prefixes.hpp"
#include "rift_node/runhelpers_redis.hpp"
#include "rift_node/tokens.hpp"
#include "support/log_capture.hpp"

namespace {

namespace ce = rift_foundation::component_error;
namespace ev = rift_node::node_event;
using rift_extended_structures::uniqueid::UniqueSystemID;
using rift_foundation::ComponentError;
using rift_foundation::runtime::Token;
using rift_node::NodeInternalEvent;
using rift_node::NodeSubSystemsTokensIndex;
using rift_node::runhelpers::ComponentKind;
using rift_node::runhelpers::Constructed;
using rift_node::runhelpers::Failure;
using rift_node::runhelpers::Runnable;

// Expected names run from index 0 upward; the two indices past the last named subsystem both print
// "unknown", as does _MAX on the next line.
TEST(NodeTokens, NamesByIndex) {
  const std::vector<std::string> names = {"TIC", "MAIN", "LSDB", "SPF", "SPO", "RIB", "ZTP", "FRE",
                                          "LSDBPERSISTENCY", "RIBPERSISTENCY", "TIMERS",
                                          "PEERSGARBAGECOLLECTTIMER", "TIMEROFLASTRESORT", "unknown", "unknown"};
  // The index is a plain std::size_t here, so node_token_name is checked on raw numbers and not
  // only on enum values.
  for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(rift_node::node_token_name(i), names[i]) << i;
  EXPECT_EQ(rift_node::node_token_name(NodeSubSystemsTokensIndex::_MAX), "unknown");
}

// Both nodes' token sets are drawn on this one thread, so the draws follow one another and no
// value is repeated.
TEST(NodeTokens, TwoNodesHoldTwentySixDistinctFreshTokensDrawnInIndexOrder) {
  const auto first = rift_node::make_node_tokens();
  const auto second = rift_node::make_node_tokens();
  std::set<uint64_t> seen;
  for (const auto* tokens : {&first, &second}) {
    // previous starts at 0, so the first token only has to be above 0 here; the lower bound comes
    // from the EXPECT_GE against UniqueSystemID::FIRST.
    uint64_t previous = 0;
    for (const Token t : *tokens) {
      EXPECT_GE(t.value, UniqueSystemID::FIRST);
      EXPECT_GT(t.value, previous);  // one thread draws: index order is counter order
      previous = t.value;
      seen.insert(t.value);
    }
  }
  // Twenty-six distinct values over both sets means no token is shared within or between the two
  // nodes.
  EXPECT_EQ(seen.size(), 26u);
  // TIMEROFLASTRESORT is the last named index and TIC the first, so the first node's values all
  // lie below the second node's values.
  EXPECT_LT(first[NodeSubSystemsTokensIndex::TIMEROFLASTRESORT].value, second[NodeSubSystemsTokensIndex::TIC].value);
}

// Indexing with _MAX aborts with this message. EXPECT_DEATH runs the expression in a child process
// and matches the message against its stderr.
TEST(NodeTokensDeathTest, IndexBeyondTheCountIsFatal) {
  auto tokens = rift_node::make_node_tokens();
  EXPECT_DEATH((void)tokens[NodeSubSystemsTokensIndex::_MAX], "NodeSubSystemsTokens: index out of bound");
}

// The silent map is keyed by the tokens passed in, so lookups go through tokens[index] of the same
// set. Each entry maps a token to its subsystem name.
TEST(NodeTokens, SilentTokensAreTheComponentsThatSendNothingBeforeShutdown) {
  using I = NodeSubSystemsTokensIndex;
  const auto tokens = rift_node::make_node_tokens();
  const auto silent = rift_node::make_silent_tokens(tokens);
  EXPECT_EQ(silent.size(), 6u);
  for (const auto& [index, name] : std::vector<std::pair<I, std::string>>{{I::SPF, "SPF"},
                                                                          {I::SPO, "SPO"},
                                                                          {I::RIB, "RIB"},
                                                                          {I::FRE, "FRE"},
                                                                          {I::LSDBPERSISTENCY, "LSDBPERSISTENCY"},
                                                                          {I::RIBPERSISTENCY, "RIBPERSISTENCY"}}) {
    // ASSERT stops the loop when a key is absent, so the at() call below never throws
    // std::out_of_range.
    ASSERT_TRUE(silent.contains(tokens[index])) << name;
    EXPECT_EQ(silent.at(tokens[index]), name);
  }
  for (const I index : {I::TIC, I::MAIN, I::LSDB, I::ZTP, I::TIMERS}) EXPECT_FALSE(silent.contains(tokens[index]));
}

// Display names differ from the enum names for SPO, Peer, FRE and ZTP. The list keeps registration
// order, so threads[i] lines up with kinds[i].
TEST(ThreadList, RegisteredUnderTheComponentsDisplayNamesInOrder) {
  rift_node::ThreadScope scope;
  rift_node::runhelpers::ThreadList threads;
  const std::vector<std::pair<ComponentKind, std::string>> kinds = {
      {ComponentKind::LSDBOnRedis, "LSDBOnRedis"}, {ComponentKind::RIBOnRedis, "RIBOnRedis"},
      {ComponentKind::RIB, "RIB"},                 {ComponentKind::SPO, "SOUTH PREFIX ORIGINATION"},
      {ComponentKind::Peer, "PEERING"},            {ComponentKind::LSDB, "LSDB"},
      {ComponentKind::FRE, "FLOOD_REDUCE"},        {ComponentKind::ZTP, "ZERO TOUCH PROVISIONING"},
      {ComponentKind::SPF, "SPF"}};
  for (const auto& [kind, name] : kinds) {
    // Each spawned thread returns an empty ThreadResult at once; only the registered name is
    // checked.
    rift_node::runhelpers::register_subsystem_thread(threads, kind,
                                                     scope.spawn([]() -> rift_node::ThreadResult { return {}; }).value());
  }
  ASSERT_EQ(threads.size(), kinds.size());
  for (std::size_t i = 0; i < kinds.size(); ++i) EXPECT_EQ(threads[i].name, kinds[i].second);
}

// In the expected forms, optionals print as Some(...) or None, strings are quoted, and nested
// structs print with braces and field names. Empty tie lists print as [].
TEST(NodeInternalEvent, PrintableForms) {
  using rift_foundation::models::encoding::LeafIndications;
  using rift_foundation::models::encoding::NodeCapabilities;
  using rift_foundation::models::services::ServiceErrorCode;
  // The peer id and the token value differ, so each expected line shows which of the two its
  // variant carries.
  const UniqueSystemID peer(2147483700);
  const Token token{2147483701};
  struct Case {
    NodeInternalEvent event;
    std::string printed;
  };
  const std::vector<Case> cases = {
      {ev::PeerCreatedFromZTP{peer}, "PeerCreatedFromZTP(UniqueSystemID(2147483700))"},
      {ev::PeerIdleFromZTP{peer}, "PeerIdleFromZTP(UniqueSystemID(2147483700))"},
      {ev::PeerIdleFromLSDB{peer}, "PeerIdleFromLSDB(UniqueSystemID(2147483700))"},
      {ev::PeerCreatedFromLSDB{peer}, "PeerCreatedFromLSDB(UniqueSystemID(2147483700))"},
      {ev::PeerIdleFromPeer{token}, "PeerIdleFromPeer(Token(2147483701))"},
      {ev::PeerUpChangeFromPeer{token, rift_foundation::routes::WeakAsyncObjectRef<rift_foundation::interface::Neighbor>(
                                           peer, {})},
       "PeerUpChangeFromPeer(Token(2147483701), WeakAsyncObjectRef { id: " + peer.to_string() +
           ", object: (Weak) })"},
      {ev::PeerDownFromPeer{token}, "PeerDownFromPeer(Token(2147483701))"},
      {ev::TiesExpiredFromLSDB{}, "TiesExpiredFromLSDB([])"},
      {ev::TiesChangedFromLSDB{}, "TiesChangedFromLSDB([])"},
      {ev::NodeStartup{"leaf1", 24, 10, std::nullopt}, "NodeStartup(\"leaf1\", Some(24), 10, None)"},
      {ev::NodeStartup{"spine", std::nullopt, 1, NodeCapabilities{true, LeafIndications::LEAF_ONLY}},
       "NodeStartup(\"spine\", None, 1, Some(NodeCapabilities { flood_reduction: Some(true), leaf_indications: "
       "Some(LEAF_ONLY) }))"},
      {ev::NodeStop{}, "NodeStop"},
      {ev::PeerCreate{{ServiceErrorCode::INVALIDMTUSIZE}}, "PeerCreate(INVALIDMTUSIZE)"},
      {ev::PeerStart{7}, "PeerStart(7)"},
      {ev::PeerStop{-3}, "PeerStop(-3)"},
      {ev::PeerDestroy{12}, "PeerDestroy(12)"},
      {ev::Nothing{}, "Nothing"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.event.debug(), c.printed);
    // fmt formatting of the event must give exactly the text of debug().
    EXPECT_EQ(fmt::format("{}", c.event), c.printed);
  }
  // The requester is not part of the printable form.
  NodeInternalEvent asked(ev::NodeStop{}, rift_node::thrift_config::ThriftConfigTaskID{5});
  EXPECT_EQ(asked.debug(), "NodeStop");
  // The requester is kept on the event even though the printed form leaves it out.
  EXPECT_EQ(asked.requester->value, 5u);
}

// The expected text is built from shared.to_string(), so only the wrapping "PeerCreate(...)" is
// fixed here, not how an interface ref prints.
TEST(NodeInternalEvent, PeerCreateFromAnInterfacePrintsTheInterface) {
  rift_foundation::models::services::LinkCreationParameters parameters;
  parameters.interface_name = "eth0";
  parameters.local_link_id = 3;
  auto intf = rift_foundation::interface::Interface::create(parameters);
  // The interface must be created before it is moved into a shared ref; an error result would make
  // value() meaningless.
  ASSERT_TRUE(intf.ok());
  auto shared = rift_foundation::routes::AsyncObjectRef<rift_foundation::interface::Interface>::from(
      std::move(intf).value());
  const NodeInternalEvent event(ev::PeerCreate{{shared}});
  EXPECT_EQ(event.debug(), "PeerCreate(" + shared.to_string() + ")");
}

// A prefix is a fixed lead, then the system id in lowercase hex zero-padded to at least 8 digits,
// then a slash. So 10 gives "0000000a", while 0x123456789ab keeps all 11 digits.
TEST(NodeRedisPrefixes, SystemIdentifiers) {
  struct Case {
    uint64_t systemid;
    std::string statistics;
    std::string encoding;
  };
  for (const auto& c : std::vector<Case>{{1, "7#00000001/", "9#00000001/"},
                                         {10, "7#0000000a/", "9#0000000a/"},
                                         {0x123456789ab, "7#123456789ab/", "9#123456789ab/"}}) {
    EXPECT_EQ(rift_node::node_statistics_prefix(c.systemid), c.statistics);
    EXPECT_EQ(rift_node::node_encoding_prefix(c.systemid), c.encoding);
  }
  // The general form takes any lead; 255 becomes "000000ff" after "x".
  EXPECT_EQ(rift_node::node_redis_key_prefix("x", 255), "x000000ff/");
}

TEST(NodeRedisPrefixesDeathTest, NoSystemIdentifierIsFatal) {
  // The prefix takes an optional system id, and an absent one aborts with this message.
  EXPECT_DEATH((void)rift_node::node_statistics_prefix(std::nullopt), "No SystemID set for node");
}

// The cases show the major number read from the "redis_version:" line. A trailing line end is not
// needed, lines may end in "\r\n" or "\n", and a missing colon, an empty value, a non-numeric
// value, a missing key or empty text all give nullopt.
TEST(RedisCheck, MajorVersionOfAnInfoReply) {
  struct Case {
    std::string info;
    std::optional<uint32_t> major;
  };
  const std::vector<Case> cases = {
      {"# Server\r\nredis_version:7.0.15\r\nredis_git_sha1:0\r\n", 7},
      {"redis_version:2.8.19\r\n", 2},
      {"redis_version:3.0.0", 3},
      {"# Server\r\nredis_version:x.y\r\n", std::nullopt},
      {"# Server\r\nredis_mode:standalone\r\n", std::nullopt},
      {"redis_version\r\n", std::nullopt},
      {"redis_version:\r\n", std::nullopt},
      {"", std::nullopt},
      // Only the first line that begins with the key counts.
      {"redis_version:1.0\nredis_version:9.0\n", 1},
  };
  // Streaming c.info names the failing reply in the report.
  for (const auto& c : cases) EXPECT_EQ(rift_node::runhelpers::redis_major_version(c.info), c.major) << c.info;
}

// A component whose run ends with a chosen error (none: NormalExit).
class EndsWith final : public Runnable {
 public:
  explicit EndsWith(std::optional<Failure> end) : end_(std::move(end)) {}
  // run returns the stored end on every call; nullopt stands for a normal exit, which the SPF case
  // shows gives no report and no log line.
  std::optional<Failure> run() override { return end_; }

 private:
  std::optional<Failure> end_;
};

// failure_of turns a component error into a Failure, so each case can state its failure as an
// error kind.
template <class E>
Failure forms(E error) {
  return rift_node::runhelpers::failure_of(ComponentError<>(std::move(error)));
}

// Each case is sent through one of three reporters: run_and_report when a kind is set,
// peer_creation_failure for a peer that could not be built, and run_peer_and_report for a peer
// that ran.
TEST(RunAndReport, ConstructionAndExitOfComponentsAndPeers) {
  struct Case {
    std::string what;
    std::optional<ComponentKind> kind;  // none: the peer on eth0
    bool construction_fails;
    std::optional<Failure> failure;
    std::optional<std::string> result;
    // Whether exactly one ERRO line carrying the returned text is expected. A peer that could not
    // be built is reported without logging, since peer_creation_failure takes no logger.
    bool logged;
  };
  // Components report "<NAME> creation failed <error>" or "<NAME> exited with <error>". Peers
  // prefix "eth0: " and say "peer eth0 exited with", and there an IO error shows wrapped as
  // IOError(...).
  const std::vector<Case> cases = {
      {"LSDB cannot be constructed", ComponentKind::LSDB, true, forms(ce::AllocationError{}),
       "LSDB creation failed Cannot allocate", true},
      {"SPF ends normally", ComponentKind::SPF, false, std::nullopt, std::nullopt, false},
      {"RIB ends with a receive error", ComponentKind::RIB, false,
       forms(ce::ChannelRecvError{rift_foundation::RecvFailure::Disconnected}),
       "RIB exited with Channel receive error receiving on a closed channel", true},
      {"peer ends with a Redis error", std::nullopt, false, forms(ce::RedisError{"gone"}),
       "eth0: peer eth0 exited with RedisError(\"gone\")", true},
      {"peer cannot be constructed", std::nullopt, true, forms(ce::AllocationError{}),
       "eth0: creation failed Cannot allocate", false},
      // Out of descriptors, the report names the limit to raise; any other
      // system error is reported as it is.
      {"LSDB gets no descriptor", ComponentKind::LSDB, true, forms(rift_foundation::IoError::from_errno(EMFILE)),
       "LSDB creation failed Too many open files (os error 24); " + rift_foundation::descriptor_limit_note(), true},
      {"RIB runs out of descriptors", ComponentKind::RIB, false, forms(rift_foundation::IoError::from_errno(ENFILE)),
       "RIB exited with Too many open files in system (os error 23); " + rift_foundation::descriptor_limit_note(),
       true},
      {"peer runs out of descriptors", std::nullopt, false, forms(rift_foundation::IoError::from_errno(EMFILE)),
       "eth0: peer eth0 exited with IOError(Too many open files (os error 24)); " +
           rift_foundation::descriptor_limit_note(),
       true},
      {"peer gets no descriptor", std::nullopt, true,
       forms(ce::UnixError{rift_foundation::UnixFailure{rift_foundation::UnixFailure::Kind::Sys, EMFILE}}),
       "eth0: creation failed Unix Error Sys(EMFILE); " + rift_foundation::descriptor_limit_note(), false},
      {"peer's port is taken", std::nullopt, true,
       forms(ce::UnixError{rift_foundation::UnixFailure{rift_foundation::UnixFailure::Kind::Sys, EADDRINUSE}}),
       "eth0: creation failed Unix Error Sys(EADDRINUSE)", false},
  };
  for (const auto& c : cases) {
    // A fresh capture per case means bodies() only holds that case's lines.
    rift_test::LogCapture capture;
    // A failing construction carries the failure as the error. Otherwise an EndsWith returns
    // c.failure from run, where nullopt means a normal exit.
    Constructed constructed = c.construction_fails
                                  ? Constructed(rift_foundation::err(*c.failure))
                                  : Constructed(std::unique_ptr<Runnable>(std::make_unique<EndsWith>(c.failure)));
    std::optional<std::string> result;
    if (c.kind) {
      result = rift_node::runhelpers::run_and_report(capture.logger(), "leaf1", *c.kind, std::move(constructed));
    } else if (c.construction_fails) {
      // error() is read without moving constructed; only the peer name and the failure go in.
      result = rift_node::runhelpers::peer_creation_failure("eth0", constructed.error());
    } else {
      result = rift_node::runhelpers::run_peer_and_report(capture.logger(), "leaf1", "eth0", std::move(constructed).value());
    }
    EXPECT_EQ(result, c.result) << c.what;
    const auto bodies = capture.bodies();
    if (c.logged) {
      ASSERT_EQ(bodies.size(), 1u) << c.what;
      // The logged body is the level tag "ERRO " followed by the same text the reporter returned.
      EXPECT_EQ(bodies[0], "ERRO " + *c.result) << c.what;
    } else {
      EXPECT_TRUE(bodies.empty()) << c.what;
    }
  }
}

}  // namespace

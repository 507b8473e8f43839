/*
 * Checks the IPC message families that components exchange. The tests cover channel pairs linking
 * two endpoints, the label of each family, which message counts as the idle answer, each message's
 * variant index and debug text, the trace enumerations, and service error codes. Most tests build
 * a table in which row captures a message's value.index() and to_debug_string output, and
 * expect_rows compares both with the expected pair. Messages are move-only, so channel halves and
 * delta vectors are moved into the messages that carry them.
 */
#include "rift_foundation/ipc.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace rift_foundation::ipc {
namespace {

using models::encoding::IPPrefixType;
using models::services::ServiceError;
using models::services::ServiceErrorCode;
using testing::HasSubstr;
using TT = models::encoding::TIETypeType;

// A message's variant number and printable form.
struct Row {
  // Index of the active alternative in the message's value variant.
  std::size_t index;
  // The message's to_debug_string output.
  std::string printed;
};
// Takes the message by value so that callers can move in messages that hold move-only parts, such
// as channel halves.
template <class M>
Row row(M m) {
  return {m.value.index(), to_debug_string(m)};
}
// The printed text is compared first. On an index mismatch, the expected text is shown so the
// failing row can be found.
void expect_rows(const std::vector<std::pair<Row, std::pair<std::size_t, std::string_view>>>& rows) {
  for (const auto& [got, want] : rows) {
    EXPECT_EQ(got.printed, want.second);
    EXPECT_EQ(got.index, want.first) << want.second;
  }
}

// Builds a south node TIE key with lifetime for the given originator. The other arguments are
// fixed for every key these tests build.
ties::TIEKeyWithLifetime key(uint64_t originator) {
  return ties::TIEKeyWithLifetime::make(CompassDirection::South, originator, TT::NODETIETYPE, 0, 5, 600);
}

// ---- channel pairs ---------------------------------------------------------------

TEST(ChannelPairTest, NamesDefaultToTheLabelsAndPrintAsTxArrowRx) {
  // link_pair connects two ChannelPair ends crosswise. By default each end's tx name is the label
  // of the type it sends and its rx name is the label of the type it receives, and it prints as
  // "tx->rx".
  auto [spf, node] = link_pair<FromSPFIPCMessage, FromNodeIPCMessage>().value();
  EXPECT_EQ(fmt::format("{}", spf), "SPF->NODE");
  EXPECT_EQ(fmt::format("{}", node), "NODE->SPF");
  EXPECT_EQ(spf.rxname(), "NODE");

  auto [a_tx, a_rx] = runtime::channel<FromLSDBIPCMessage>().value();
  auto [b_tx, b_rx] = runtime::channel<FromPeerIPCMessage>().value();
  // Built by hand from two raw channels, this pair sends on A's sender and reads from B's
  // receiver, with both names given.
  ChannelPair<FromLSDBIPCMessage, FromPeerIPCMessage> named(std::move(a_tx), std::move(b_rx), "LSDB", "PEER");
  EXPECT_EQ(named.to_string(), "LSDB->PEER");
  // With only one name given, "if-1" replaces the tx name, and the rx name falls back to the label
  // of the received type, LSDB.
  ChannelPair<FromPeerIPCMessage, FromLSDBIPCMessage> peer(std::move(b_tx), std::move(a_rx), "if-1");
  EXPECT_EQ(peer.to_string(), "if-1->LSDB");
  EXPECT_EQ(peer.txname(), "if-1");
}

TEST(ChannelPairTest, MessagesCrossAndAPairTravelsInsideAMessage) {
  auto [node, lsdb] = link_pair<FromNodeIPCMessage, FromLSDBIPCMessage>("node-1", "LSDB").value();
  auto [lsdb_side, peer_side] = link_pair<FromLSDBIPCMessage, FromPeerIPCMessage>("LSDB", "if-1").value();
  const auto peer = UniqueSystemID(2147483700);

  // lsdb_side is moved into the CreatePeer message, so the channel end itself travels across the
  // first pair.
  ASSERT_TRUE(node.tx().send(Node2LSDB{Node2LSDB::CreatePeer{"if-1", peer, std::move(lsdb_side)}}).ok());
  auto received = lsdb.rx().try_recv();
  ASSERT_TRUE(received.ok());
  // Each get returns null when a different alternative is active, so a wrong message fails at the
  // ASSERT_NE.
  auto* create = received->get<Node2LSDB>()->get<Node2LSDB::CreatePeer>();
  ASSERT_NE(create, nullptr);
  EXPECT_EQ(create->peer, peer);

  // The pair that came through the channel still links the LSDB to the peer.
  ASSERT_TRUE(create->channel.tx().send(LSDB2Client{LSDB2Client::TIEsEOF{}}).ok());
  auto eof = peer_side.rx().try_recv();
  ASSERT_TRUE(eof.ok());
  EXPECT_EQ(to_debug_string(*eof), "LSDB2Client(TIEsEOF)");
}

TEST(ChannelPairTest, SendToADroppedFarSideFailsWithTheMessage) {
  auto [spf, node] = link_pair<FromSPFIPCMessage, FromNodeIPCMessage>().value();
  { auto gone = std::move(node); }
  auto sent = spf.tx().send(FromSPFIPCMessage::SPFUp{});
  ASSERT_FALSE(sent.ok());
  // The failure is a variant. Its Disconnected alternative hands the unsent message back, so the
  // caller still owns it.
  auto* disconnected = std::get_if<component_error::Disconnected<FromSPFIPCMessage>>(&sent.error().failure);
  ASSERT_NE(disconnected, nullptr);
  EXPECT_TRUE(disconnected->message.is<FromSPFIPCMessage::SPFUp>());

  // The reading side learns of the dropped sender once the queue is empty.
  auto [a, b] = link_pair<FromRIBIPCMessage, FromSPFIPCMessage>().value();
  ASSERT_TRUE(a.tx().send(FromRIBIPCMessage::RIBUp{}).ok());
  { auto gone = std::move(a); }
  // The queued RIBUp is still delivered after the sender is gone. Only the next try_recv reports
  // Disconnected.
  EXPECT_TRUE(b.rx().try_recv().ok());
  auto after = b.rx().try_recv();
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error(), RecvFailure::Disconnected);
}

// ---- labels and idle answers ----------------------------------------------------------

TEST(IPCNameTest, Labels) {
  // Each family's name() label. Some labels contain spaces or underscores exactly as written here.
  const std::pair<std::string_view, std::string_view> labels[] = {
      {FromNodeIPCMessage::name(), "NODE"},
      {FromLSDBIPCMessage::name(), "LSDB"},
      {FromLSDBOnRedisIPCMessage::name(), "LSDB_ON_REDIS"},
      {FromPeerIPCMessage::name(), "PEER"},
      {FromZTPIPCMessage::name(), "ZTP"},
      {FromSPFIPCMessage::name(), "SPF"},
      {FromSPOIPCMessage::name(), "SOUTHBOUND_PREFIX_GENERATION"},
      {FromRIBIPCMessage::name(), "RIB"},
      {FromRIBOnRedisIPCMessage::name(), "RIB_ON_REDIS"},
      {FromFREIPCMessage::name(), "FRE"},
      {FromThriftConfigurationServerIPCMessage::name(), "THRIFT CONFIGURATION SERVER"},
      {FromTopologyIPCMessage::name(), "TOPOLOGY"},
      {FromTopologyClientIPCMessage::name(), "TOPOLOGY_CLIENT"},
  };
  for (const auto& [got, want] : labels) EXPECT_EQ(got, want);
}

// These are compile-time checks: the trait holds for the nine families whose is_idle2node is
// tested below.
static_assert(IsIdle2Node<FromLSDBIPCMessage> && IsIdle2Node<FromLSDBOnRedisIPCMessage> &&
              IsIdle2Node<FromPeerIPCMessage> && IsIdle2Node<FromZTPIPCMessage> && IsIdle2Node<FromSPFIPCMessage> &&
              IsIdle2Node<FromSPOIPCMessage> && IsIdle2Node<FromRIBIPCMessage> &&
              IsIdle2Node<FromRIBOnRedisIPCMessage> && IsIdle2Node<FromFREIPCMessage>);
// The node's own family, the configuration server, topology, and topology client families do not
// satisfy the trait.
static_assert(!IsIdle2Node<FromNodeIPCMessage> && !IsIdle2Node<FromThriftConfigurationServerIPCMessage> &&
              !IsIdle2Node<FromTopologyIPCMessage> && !IsIdle2Node<FromTopologyClientIPCMessage>);
// Messages move through channels; none is ever copied.
static_assert(!std::is_copy_constructible_v<FromNodeIPCMessage> &&
              std::is_nothrow_move_constructible_v<FromNodeIPCMessage>);

TEST(IsIdle2NodeTest, OnlyTheIdleAnswerIsIdle) {
  const auto peer = UniqueSystemID(2147483701);
  // Pairs of (result of is_idle2node, expected value). Only the plain Idle2Node alternative
  // counts; PeerIdle2Node and other messages do not.
  const std::pair<bool, bool> cases[] = {
      {FromPeerIPCMessage::is_idle2node(Idle2Node{}), true},
      {FromPeerIPCMessage::is_idle2node(Peer2Client{Peer2Client::PeerDown{}}), false},
      {FromLSDBIPCMessage::is_idle2node(LSDB2Node{LSDB2Node::Idle2Node{}}), true},
      {FromLSDBIPCMessage::is_idle2node(LSDB2Node{LSDB2Node::PeerIdle2Node{peer}}), false},
      {FromLSDBIPCMessage::is_idle2node(LSDB2Client{LSDB2Client::TIEsEOF{}}), false},
      {FromZTPIPCMessage::is_idle2node(ZTP2Node{ZTP2Node::Idle2Node{}}), true},
      {FromZTPIPCMessage::is_idle2node(ZTP2Node{ZTP2Node::PeerIdle2Node{peer}}), false},
      {FromZTPIPCMessage::is_idle2node(ZTP2Client{ZTP2Client::ZTPOffersLevelsChanged{}}), false},
      {FromSPFIPCMessage::is_idle2node(Idle2Node{}), true},
      {FromSPFIPCMessage::is_idle2node(FromSPFIPCMessage::SPFUp{}), false},
      {FromSPOIPCMessage::is_idle2node(Idle2Node{}), true},
      {FromSPOIPCMessage::is_idle2node(FromSPOIPCMessage::SouthPrefixesTransactionEnd{}), false},
      {FromRIBIPCMessage::is_idle2node(Idle2Node{}), true},
      {FromRIBIPCMessage::is_idle2node(FromRIBIPCMessage::RIBUp{}), false},
      {FromRIBOnRedisIPCMessage::is_idle2node(Idle2Node{}), true},
      {FromRIBOnRedisIPCMessage::is_idle2node(FromRIBOnRedisIPCMessage::RIBOnRedisUp{}), false},
      {FromLSDBOnRedisIPCMessage::is_idle2node(Idle2Node{}), true},
      {FromLSDBOnRedisIPCMessage::is_idle2node(FromLSDBOnRedisIPCMessage::PersistencyUp{}), false},
      {FromFREIPCMessage::is_idle2node(Idle2Node{}), true},
      {FromFREIPCMessage::is_idle2node(FromFREIPCMessage::FloodElectionUp{ties::TIEFilter({})}), false},
  };
  // The case index is printed because bare bools carry no label.
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(cases[i].first, cases[i].second) << "case " << i;

  // The idle answer is the last variant of each node-bound enumeration.
  EXPECT_EQ(FromPeerIPCMessage(Idle2Node{}).value.index(), 2u);
  // The index differs per family because each family lists a different number of variants before
  // the idle answer.
  EXPECT_EQ(FromSPFIPCMessage(Idle2Node{}).value.index(), 2u);
  EXPECT_EQ(FromSPOIPCMessage(Idle2Node{}).value.index(), 4u);
  EXPECT_EQ(FromRIBIPCMessage(Idle2Node{}).value.index(), 6u);
  EXPECT_EQ(FromRIBOnRedisIPCMessage(Idle2Node{}).value.index(), 1u);
  EXPECT_EQ(FromLSDBOnRedisIPCMessage(Idle2Node{}).value.index(), 1u);
  EXPECT_EQ(FromFREIPCMessage(Idle2Node{}).value.index(), 1u);
  EXPECT_EQ(LSDB2Node(LSDB2Node::Idle2Node{}).value.index(), 3u);
  EXPECT_EQ(ZTP2Node(ZTP2Node::Idle2Node{}).value.index(), 2u);
}

TEST(IsIdle2NodeTest, QuitEndsTheIdlePhaseOnly) {
  // Only Quit counts. MoveToIdle and peering commands do not.
  EXPECT_TRUE(is_quit(FromNodeIPCMessage(Quit{})));
  EXPECT_FALSE(is_quit(FromNodeIPCMessage(MoveToIdle{})));
  EXPECT_FALSE(is_quit(FromNodeIPCMessage(Node2Peering{Node2Peering::StopInterface{}})));
}

// ---- printable forms, one family per table -------------------------------------------

TEST(MessagePrintTest, NodeMessages) {
  const auto peer = UniqueSystemID(2147483702);
  auto [lsdb_half, peer_half] = link_pair<FromLSDBIPCMessage, FromPeerIPCMessage>("a", "b").value();
  auto [ztp_half, peer_half2] = link_pair<FromZTPIPCMessage, FromPeerIPCMessage>("ZERO TOUCH PROVISIONING", "if-1").value();
  // v4s is this prefix's expected printed form, reused in several rows.
  const auto v4 = IPPrefixType::v4(0x0a000000, 8);
  const std::string v4s = "Ipv4prefix(IPv4PrefixType { address: 167772160, prefixlen: 8 })";
  // Each row's index is the Node family's top-level variant. The inner message is printed inside
  // it, a channel half prints as its "tx->rx" names, and an empty optional level prints as None.
  expect_rows({
      {row(FromNodeIPCMessage(Node2Peering{Node2Peering::StopInterface{}})), {0, "Node2Peering(StopInterface)"}},
      {row(FromNodeIPCMessage(Node2Peering{Node2Peering::StartInterface{}})), {0, "Node2Peering(StartInterface)"}},
      {row(FromNodeIPCMessage(Node2Topology{Node2Topology::NodeReady2Receive{}})),
       {1, "Node2Topology(NodeReady2Receive)"}},
      {row(FromNodeIPCMessage(Node2LSDB{Node2LSDB::CreatePeer{"if-1", peer, std::move(lsdb_half)}})),
       {2, "Node2LSDB(CreatePeer(\"if-1\", UniqueSystemID(2147483702), a->b))"}},
      {row(FromNodeIPCMessage(Node2LSDB{Node2LSDB::MovePeerToIdle{peer}})),
       {2, "Node2LSDB(MovePeerToIdle(UniqueSystemID(2147483702)))"}},
      {row(FromNodeIPCMessage(Node2LSDB{Node2LSDB::QuitPeer{peer}})),
       {2, "Node2LSDB(QuitPeer(UniqueSystemID(2147483702)))"}},
      {row(FromNodeIPCMessage(Node2LSDB{Node2LSDB::SnapLSDB{CompassDirection::North}})),
       {2, "Node2LSDB(SnapLSDB(North))"}},
      {row(FromNodeIPCMessage(Node2LSDB{Node2LSDB::LSDBAddLocalNorthBoundPrefixes{{{v4, 10}}}})),
       {2, "Node2LSDB(LSDBAddLocalNorthBoundPrefixes([(" + v4s + ", 10)]))"}},
      {row(FromNodeIPCMessage(Node2LSDB{Node2LSDB::LSDBDelLocalNorthBoundPrefixes{{v4}}})),
       {2, "Node2LSDB(LSDBDelLocalNorthBoundPrefixes([" + v4s + "]))"}},
      {row(FromNodeIPCMessage(Node2ZTP{Node2ZTP::CreatePeer{"if-1", peer, std::move(ztp_half)}})),
       {3, "Node2ZTP(CreatePeer(\"if-1\", UniqueSystemID(2147483702), ZERO TOUCH PROVISIONING->if-1))"}},
      {row(FromNodeIPCMessage(Node2ZTP{Node2ZTP::LevelReConfigured{2}})), {3, "Node2ZTP(LevelReConfigured(Some(2)))"}},
      {row(FromNodeIPCMessage(Node2ZTP{Node2ZTP::LevelReConfigured{}})), {3, "Node2ZTP(LevelReConfigured(None))"}},
      {row(FromNodeIPCMessage(Node2ZTP{Node2ZTP::NodeFlagsReConfigured{LeafIndications::LEAF_ONLY}})),
       {3, "Node2ZTP(NodeFlagsReConfigured(Some(LEAF_ONLY)))"}},
      {row(FromNodeIPCMessage(Node2RIB{Node2RIB::SnapRoutes{}})), {4, "Node2RIB(SnapRoutes)"}},
      {row(FromNodeIPCMessage(Node2RIB{Node2RIB::RIBDelLocalInterfacePrefixes{{}}})),
       {4, "Node2RIB(RIBDelLocalInterfacePrefixes([]))"}},
      {row(FromNodeIPCMessage(Node2ThriftConfigurationServer{Node2ThriftConfigurationServer::NodeCreationResult{
           {{ServiceError{ServiceErrorCode::NODEALREADYCREATED}}}}})),
       {5, "Node2ThriftConfigurationServer(NodeCreationResult(Error(NODEALREADYCREATED)))"}},
      {row(FromNodeIPCMessage(Node2ThriftConfigurationServer{Node2ThriftConfigurationServer::NodeModificationResult{
           {{models::services::NodeCreationResult::Systemid{1001}}}}})),
       {5, "Node2ThriftConfigurationServer(NodeModificationResult(Systemid(1001)))"}},
      {row(FromNodeIPCMessage(Node2ThriftConfigurationServer{
           Node2ThriftConfigurationServer::LinkStopResult{{{models::services::LinkStartResult::Linkid{7}}}}})),
       {5, "Node2ThriftConfigurationServer(LinkStopResult(Linkid(7)))"}},
      {row(FromNodeIPCMessage(Node2ThriftConfigurationServer{Node2ThriftConfigurationServer::LinkPropertyChangeResult{
           {{models::services::LinkPropertyChangeResult::Restarted{true}}}}})),
       {5, "Node2ThriftConfigurationServer(LinkPropertyChangeResult(Restarted(true)))"}},
      {row(FromNodeIPCMessage(Node2ThriftConfigurationServer{Node2ThriftConfigurationServer::Nothing{}})),
       {5, "Node2ThriftConfigurationServer(Nothing)"}},
      {row(FromNodeIPCMessage(LSDBSnap{CompassDirection::South, {}})), {6, "LSDBSnap(South, [])"}},
      {row(FromNodeIPCMessage(MoveToIdle{})), {7, "MoveToIdle"}},
      {row(FromNodeIPCMessage(Quit{})), {8, "Quit"}},
      {row(FromNodeIPCMessage(FromNodeIPCMessage::Statistics{{{5, 0}, 1, std::nullopt}})),
       {9,
        "Statistics(NodeStatistics { started: MilliSecsTimeStamp { secs: 5, msecs: 0 }, service_requests: Some(1), "
        "service_requests_failed: None })"}},
  });
  // These two indices are inner-variant indices, which the rows above do not capture.
  EXPECT_EQ(Node2ThriftConfigurationServer(Node2ThriftConfigurationServer::Nothing{}).value.index(), 8u);
  EXPECT_EQ(Node2Peering(Node2Peering::StartInterface{}).value.index(), 1u);
}

TEST(MessagePrintTest, LSDBPeerAndZTPMessages) {
  // Designated initializers set three fields and leave the rest of Neighbor at their defaults.
  auto neighbor = routes::AsyncObjectRef<interface::Neighbor>::create(interface::Neighbor{
      .id = UniqueSystemID(2147483703), .systemid = 1001, .flood_address = net::SocketAddrV4::loopback(6950)});
  // A weak handle prints only its id and "(Weak)", not the object, so its text is built from the
  // id.
  const auto weak = neighbor.downgrade();
  const auto weak_text = fmt::format("WeakAsyncObjectRef {{ id: {}, object: (Weak) }}", neighbor.id().to_string());
  const auto filter = ties::TIEFilter({{TT::NODETIETYPE, CompassDirection::South}});
  // The level 3 prints as Some(3), and the 3 s duration prints as Some(Duration { secs: 3, nanos:
  // 0 }).
  ZTPUpdatedOffer offer{1002, 3, std::chrono::seconds(3), true, false};
  expect_rows({
      {row(FromPeerIPCMessage(Peer2Client{Peer2Client::PeerUp{weak, filter}})),
       {0, "Peer2Client(PeerUp(" + weak_text +
               ", Some(TIEFilter([TIEFilterEntry { tietype: InternalTIETypeType(NODETIETYPE), dir: South }]))))"}},
      {row(FromPeerIPCMessage(Peer2Client{Peer2Client::PeerUp{weak, std::nullopt}})),
       {0, "Peer2Client(PeerUp(" + weak_text + ", None))"}},
      {row(FromPeerIPCMessage(Peer2Client{Peer2Client::PeerRemoteChanged{weak}})),
       {0, "Peer2Client(PeerRemoteChanged(" + weak_text + "))"}},
      {row(FromPeerIPCMessage(Peer2Client{Peer2Client::PeerOffersLevel{offer}})),
       {0,
        "Peer2Client(PeerOffersLevel(ZTPUpdatedOffer { donor: 1002, level: Some(3), "
        "duration: Some(Duration { secs: 3, nanos: 0 }), threeway: true, southbound: false }))"}},
      {row(FromPeerIPCMessage(Peer2Client{Peer2Client::PeerDown{}})), {0, "Peer2Client(PeerDown)"}},
      {row(FromPeerIPCMessage(Idle2Node{})), {2, "Idle2Node"}},
      {row(FromLSDBIPCMessage(LSDB2Client{LSDB2Client::TIEsChanged{}})), {0, "LSDB2Client(TIEsChanged([]))"}},
      {row(FromLSDBIPCMessage(LSDB2Client{LSDB2Client::TIEsExpired{}})), {0, "LSDB2Client(TIEsExpired([]))"}},
      {row(FromLSDBIPCMessage(LSDB2Client{LSDB2Client::TIEsEOF{}})), {0, "LSDB2Client(TIEsEOF)"}},
      {row(FromLSDBIPCMessage(LSDB2Node{LSDB2Node::PeerCreated2Node{UniqueSystemID(2147483704)}})),
       {1, "LSDB2Node(PeerCreated2Node(UniqueSystemID(2147483704)))"}},
      {row(FromLSDBIPCMessage(LSDB2Node{LSDB2Node::PeerIdle2Node{UniqueSystemID(2147483704)}})),
       {1, "LSDB2Node(PeerIdle2Node(UniqueSystemID(2147483704)))"}},
      {row(FromLSDBIPCMessage(LSDB2Node{LSDBSnap{CompassDirection::North, {}}})),
       {1, "LSDB2Node(LSDBSnap(North, []))"}},
      {row(FromLSDBIPCMessage(LSDB2Node{LSDB2Node::Idle2Node{}})), {1, "LSDB2Node(Idle2Node)"}},
      {row(FromZTPIPCMessage(ZTP2Client{ZTP2Client::ZTPOffersLevelsChanged{
           ZTPBestOffer{std::nullopt, 2, std::nullopt, ZTPBestOffer::no_systems()}}})),
       {0,
        "ZTP2Client(ZTPOffersLevelsChanged(ZTPBestOffer { derived_level: None, hal: Some(2), hat: None, "
        "hal_systems: [] }))"}},
      {row(FromZTPIPCMessage(
           ZTP2Client{ZTP2Client::ZTPOffersLevelsChanged{ZTPBestOffer{1, 2, 2, ZTPBestOffer::systems({1001, 1002})}}})),
       {0,
        "ZTP2Client(ZTPOffersLevelsChanged(ZTPBestOffer { derived_level: Some(1), hal: Some(2), hat: Some(2), "
        "hal_systems: [1001, 1002] }))"}},
      {row(FromZTPIPCMessage(ZTP2Node{ZTP2Node::PeerCreated2Node{UniqueSystemID(2147483705)}})),
       {1, "ZTP2Node(PeerCreated2Node(UniqueSystemID(2147483705)))"}},
      {row(FromZTPIPCMessage(ZTP2Node{ZTP2Node::Idle2Node{}})), {1, "ZTP2Node(Idle2Node)"}},
  });

  // Keys with lifetimes and TIE references print in their own forms.
  const auto changed = to_debug_string(FromLSDBIPCMessage(LSDB2Client{LSDB2Client::TIEsChanged{{{key(7), {}}}}}));
  // Only the start and end of the text are checked, and the printed key in between is left open.
  EXPECT_THAT(changed, HasSubstr("LSDB2Client(TIEsChanged([TIEWeakAsyncRef { tiekey: Key+Life: South/7/"));
  EXPECT_THAT(changed, HasSubstr("weakref: (Weak) }]))"));
  const auto bump = to_debug_string(Peer2LSDB{Peer2LSDB::TIESuggestSeqNrBump{key(8).key()}});
  EXPECT_THAT(bump, HasSubstr("TIESuggestSeqNrBump(TIEKey { id: TIEID { originator: 8"));
  // Peer2LSDB is variant 1 of the Peer family, between Peer2Client at 0 and Idle2Node at 2.
  EXPECT_EQ(FromPeerIPCMessage(Peer2LSDB{Peer2LSDB::TIESuggestSeqNrBump{key(8).key()}}).value.index(), 1u);

  // Copies of a best offer share their list of systems.
  const auto best = ZTPBestOffer{1, 2, 2, ZTPBestOffer::systems({1001})};
  const auto copy = best;
  // Equal get() addresses show that both copies refer to one list.
  EXPECT_EQ(copy.hal_systems.get(), best.hal_systems.get());
}

TEST(MessagePrintTest, TopologyAndConfigurationMessages) {
  auto intf = interface::Interface::create(models::services::LinkCreationParameters{.interface_name = "if-9"});
  ASSERT_TRUE(intf.ok());
  const auto intf_id = intf->id();
  // The Interface is moved into a shared handle. The printout uses the handle's id and the
  // interface's id separately.
  const auto shared = routes::AsyncObjectRef<interface::Interface>::create(std::move(*intf));
  const auto v4 = IPPrefixType::v4(0x0a000000, 8);
  const std::string v4s = "Ipv4prefix(IPv4PrefixType { address: 167772160, prefixlen: 8 })";
  expect_rows({
      {row(FromTopologyIPCMessage(Configure{Configure::StartNode{"n1", 1, 1001, std::nullopt}})),
       {0, "Configure(StartNode(\"n1\", Some(1), 1001, None))"}},
      {row(FromTopologyIPCMessage(Configure{Configure::StopNode{}})), {0, "Configure(StopNode)"}},
      {row(FromTopologyIPCMessage(Configure{Configure::StartPeering{4096}})), {0, "Configure(StartPeering(4096))"}},
      {row(FromTopologyIPCMessage(Configure{Configure::StopPeering{4096}})), {0, "Configure(StopPeering(4096))"}},
      {row(FromTopologyIPCMessage(Configure{Configure::DestroyPeering{4096}})), {0, "Configure(DestroyPeering(4096))"}},
      {row(FromTopologyIPCMessage(Configure{Configure::Nothing{}})), {0, "Configure(Nothing)"}},
      {row(FromTopologyIPCMessage(FromTopologyIPCMessage::SnapLSDB{CompassDirection::South})), {1, "SnapLSDB(South)"}},
      {row(FromTopologyIPCMessage(FromTopologyIPCMessage::LSDBSnap{{{1001, CompassDirection::North, {}}}})),
       {2, "LSDBSnap([(1001, North, [])])"}},
      {row(FromTopologyIPCMessage(FromTopologyIPCMessage::LSDBAddLocalNorthBoundPrefixes{{{v4, 1}}, true})),
       {3, "LSDBAddLocalNorthBoundPrefixes([(" + v4s + ", 1)], true)"}},
      {row(FromTopologyIPCMessage(FromTopologyIPCMessage::LSDBDelLocalNorthBoundPrefixes{{v4}, false})),
       {4, "LSDBDelLocalNorthBoundPrefixes([" + v4s + "], false)"}},
      {row(FromTopologyClientIPCMessage(Quit{})), {0, "Quit"}},
      {row(FromTopologyClientIPCMessage(FromTopologyClientIPCMessage::DestroyPeerings{1001, "if"})),
       {1, "DestroyPeerings(1001, \"if\")"}},
      {row(FromTopologyClientIPCMessage(FromTopologyClientIPCMessage::CreateAndStartPeerings{1001, "if"})),
       {2, "CreateAndStartPeerings(1001, \"if\")"}},
      {row(FromTopologyClientIPCMessage(FromTopologyClientIPCMessage::SnapLSDB{})), {3, "SnapLSDB(None)"}},
      {row(FromTopologyClientIPCMessage(FromTopologyClientIPCMessage::SnapLSDB{1001})), {3, "SnapLSDB(Some(1001))"}},
      {row(Configure(Configure::CreatePeeringFromParameters{{.interface_name = "if-2", .local_link_id = 5}})),
       {3,
        "CreatePeeringFromParameters(LinkCreationParameters { interface_name: \"if-2\", local_link_id: Some(5), "
        "lie_multicast_group: None, lie_rx_port: None, lie_tx_port: None, tie_rx_port: None, nonce: None, "
        "distance: None, mtu_size: None, bandwidth: None })"}},
  });
  const auto from_interface = to_debug_string(Configure(Configure::CreatePeeringFromInterface{shared}));
  // The handle prints its object wrapped in "Mutex { data: ... }". Only the beginning is checked,
  // because the rest of the interface text is long.
  EXPECT_THAT(from_interface,
              HasSubstr(fmt::format("CreatePeeringFromInterface(AsyncObjectRef {{ id: {}, object: Mutex {{ data: "
                                    "Interface {{ id: UniqueSystemID({}), parameters: LinkCreationParameters {{ "
                                    "interface_name: \"if-9\"",
                                    shared.id().to_string(), intf_id.raw())));
  // These are Configure's own indices. The Configure rows above record the topology family's outer
  // index, 0.
  EXPECT_EQ(Configure(Configure::CreatePeeringFromInterface{shared}).value.index(), 2u);
  EXPECT_EQ(Configure(Configure::Nothing{}).value.index(), 7u);
}

TEST(MessagePrintTest, ComponentMessages) {
  const auto v4 = IPPrefixType::v4(0x0a000000, 8);
  const std::string v4s = "Ipv4prefix(IPv4PrefixType { address: 167772160, prefixlen: 8 })";
  // One next-hop entry: key 2147483800 is added with system 1001 at distance 10 over link 4096,
  // which is what the expected text shows.
  auto nexthops = delta::DeltaCompareVec<int64_t, routes::SharedLinksPerSystem>::from_pairs(
      {{2147483800,
        {delta::DeltaType::ElementAdded, routes::CompositeNextHop::links_per_system_from({{1001, 10, {4096}}})}}});
  auto prefixes = delta::DeltaCompareVec<IPPrefixType, routes::CompositeNextHopsWithTotalMetrics>::from_pairs(
      {{v4, {delta::DeltaType::ElementDeleted, std::nullopt}}});
  auto south = delta::DeltaCompareVec<IPPrefixType, uint32_t>::from_pairs({{v4, {delta::DeltaType::ValueChanged, 3u}}});
  // Each from_pairs returns a result, so all three are checked before they are dereferenced and
  // moved into messages.
  ASSERT_TRUE(nexthops.ok() && prefixes.ok() && south.ok());
  const auto filter = ties::TIEFilter({{TT::NODETIETYPE, CompassDirection::North}});
  const std::string filter_text =
      "TIEFilter([TIEFilterEntry { tietype: InternalTIETypeType(NODETIETYPE), dir: North }])";
  expect_rows({
      {row(FromSPFIPCMessage(FromSPFIPCMessage::SPFUp{})), {0, "SPFUp"}},
      {row(FromSPFIPCMessage(SPF2RIB{SPF2RIB::RoutesDownloadStart{CompassDirection::South, RouteType::SOUTHPREFIX}})),
       {1, "SPF2RIB(RoutesDownloadStart(South, SOUTHPREFIX))"}},
      {row(FromSPFIPCMessage(SPF2RIB{SPF2RIB::RoutesDownloadNextHops{std::move(*nexthops)}})),
       {1,
        "SPF2RIB(RoutesDownloadNextHops(DeltaCompareVec({2147483800: DeltaCompareEntry { deltatype: ElementAdded, "
        "value: Some(LinksPerSystemWithDistance({1001: (10, LinkIDSet { links: {4096} })})) }})))"}},
      {row(FromSPFIPCMessage(SPF2RIB{SPF2RIB::RoutesDownloadPrefixes{std::move(*prefixes)}})),
       {1, "SPF2RIB(RoutesDownloadPrefixes(DeltaCompareVec({" + v4s +
               ": DeltaCompareEntry { deltatype: ElementDeleted, value: None }})))"}},
      {row(FromSPFIPCMessage(SPF2RIB{SPF2RIB::RoutesDownloadEnd{}})), {1, "SPF2RIB(RoutesDownloadEnd)"}},
      {row(FromSPFIPCMessage(Idle2Node{})), {2, "Idle2Node"}},
      {row(FromRIBIPCMessage(FromRIBIPCMessage::RoutesChanged{{{v4, std::nullopt}}})),
       {0, "RoutesChanged([(" + v4s + ", None)])"}},
      {row(FromRIBIPCMessage(FromRIBIPCMessage::NextHopsChanged{{{2147483800, std::nullopt}}})),
       {1, "NextHopsChanged([(2147483800, None)])"}},
      {row(FromRIBIPCMessage(FromRIBIPCMessage::RIBUp{})), {3, "RIBUp"}},
      {row(FromRIBIPCMessage(FromRIBIPCMessage::RIBDown{})), {4, "RIBDown"}},
      {row(FromRIBIPCMessage(FromRIBIPCMessage::NextHopsResync{})), {5, "NextHopsResync([])"}},
      {row(FromRIBIPCMessage(Idle2Node{})), {6, "Idle2Node"}},
      {row(FromRIBOnRedisIPCMessage(FromRIBOnRedisIPCMessage::RIBOnRedisUp{})), {0, "RIBOnRedisUp"}},
      {row(FromLSDBOnRedisIPCMessage(FromLSDBOnRedisIPCMessage::PersistencyUp{})), {0, "PersistencyUp"}},
      {row(FromSPOIPCMessage(FromSPOIPCMessage::SPOUp{filter})), {0, "SPOUp(" + filter_text + ")"}},
      {row(FromSPOIPCMessage(FromSPOIPCMessage::SouthPrefixesTransactionStart{})),
       {1, "SouthPrefixesTransactionStart"}},
      {row(FromSPOIPCMessage(FromSPOIPCMessage::SouthPrefixesDiff{std::move(*south)})),
       {2, "SouthPrefixesDiff(DeltaCompareVec({" + v4s +
               ": DeltaCompareEntry { deltatype: ValueChanged, value: Some(3) }}))"}},
      {row(FromSPOIPCMessage(FromSPOIPCMessage::SouthPrefixesTransactionEnd{})), {3, "SouthPrefixesTransactionEnd"}},
      {row(FromFREIPCMessage(FromFREIPCMessage::FloodElectionUp{filter})), {0, "FloodElectionUp(" + filter_text + ")"}},
  });
  // A default RIBStatistics is checked only up to its first counter.
  const auto stats = to_debug_string(FromRIBIPCMessage(FromRIBIPCMessage::RIBStatistics{}));
  EXPECT_THAT(stats, HasSubstr("RIBStatistics(RoutingTableStatistics { currentnexthops: 0"));
}

TEST(TraceTest, ValueNamesInOrder) {
  // variants lists the printed names in declaration order, so each name's position equals its enum
  // value, as the casts below confirm.
  EXPECT_THAT(variants<TraceComponent>(),
              testing::ElementsAre("node", "peering", "lies", "flood", "lsdb", "spf", "flood_reduction", "rib",
                                   "southbound_prefixes", "thrift_services", "zero_touch_provisioning"));
  EXPECT_THAT(variants<TraceDetail>(), testing::ElementsAre("redis", "fsm", "io", "messaging", "ties", "lies",
                                                            "prefixes", "computations", "ztp_offers", "bandwidth"));
  EXPECT_EQ(fmt::format("{}", TraceComponent::Lies), "lies");
  // Both enums print "lies" even though the values differ: 2 as a component and 5 as a detail.
  EXPECT_EQ(fmt::format("{}", TraceDetail::Lies), "lies");
  EXPECT_EQ(static_cast<int>(TraceComponent::Lies), 2);
  EXPECT_EQ(static_cast<int>(TraceDetail::Lies), 5);
  EXPECT_EQ(to_string(TraceComponent::ZeroTouchProvisioning), "zero_touch_provisioning");
  EXPECT_EQ(to_string(TraceDetail::ZtpOffers), "ztp_offers");
}

TEST(ServiceErrorCodeTest, NamesAndValues) {
  EXPECT_EQ(fmt::format("{}", ServiceErrorCode::INTERNALERROR), "INTERNALERROR");
  // Error codes are negative integers.
  EXPECT_EQ(static_cast<int>(ServiceErrorCode::INVALIDLINKID), -17);
  EXPECT_EQ(static_cast<int>(ServiceErrorCode::INVALIDPORT), -13);
  // A result prints only its active alternative, either the value or Error(code).
  EXPECT_EQ(to_debug_string(models::services::LinkCreationResult{models::services::LinkCreationResult::Linkid{7}}),
            "Linkid(7)");
  EXPECT_EQ(to_debug_string(models::services::LinkStartResult{ServiceError{ServiceErrorCode::LINKNOTFOUND}}),
            "Error(LINKNOTFOUND)");
}

}  // namespace
}  // namespace rift_foundation::ipc

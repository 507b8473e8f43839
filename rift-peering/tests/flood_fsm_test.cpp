// The flooding state machine driven by explicit events and ticks, its
// packets captured at the socket seam and its LSDB messages on a channel.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "rift_peering/flood.hpp"
#include "support/flood_packets.hpp"
#include "support/lie_packets.hpp"
#include "support/log_capture.hpp"

namespace rift_peering::flood {
// Printers for the machine's states, events and errors, so failure messages and scoped traces such
// as the table's "from + event" show names instead of numbers. They live in the enums' own
// namespace so that argument-dependent lookup finds them.
std::ostream& operator<<(std::ostream& o, FloodFSMStates s) { return o << to_string(s); }
std::ostream& operator<<(std::ostream& o, FloodFSMEvents e) { return o << to_string(e); }
std::ostream& operator<<(std::ostream& o, FloodFSMErrors e) { return o << to_string(e); }
}  // namespace rift_peering::flood

// This file's own names, apart from those of the test files it may share a
// unity batch with.
namespace flood_fsm_test {

namespace {

using namespace rift_peering::flood;
using rift_foundation::ipc::Peer2LSDB;
using rift_test::element_for;
using rift_test::flood_envelope;
using rift_test::tide_packet;
using rift_test::tie_packet;
using rift_test::tire_packet;
using rift_test::wire_header;
using rift_test::wire_id;
using S = FloodFSMStates;
using E = FloodFSMEvents;
using ties::CompassDirection;
using ties::TIEKeyWithLifetime;
using Type = enc::TIETypeType;

// System ids in play: OWN configures the machine itself, and NEIGHBOR is the sender whose flooding
// packets it accepts. OTHER originates third-party TIEs or poses as a wrong sender.
constexpr uint64_t OWN = 100;
constexpr uint64_t NEIGHBOR = 200;
constexpr uint64_t OTHER = 300;
const SocketAddrV4 NEIGHBOR_ADDR = SocketAddrV4::loopback(7001);
constexpr auto SOUTH = CompassDirection::South;
constexpr auto NORTH = CompassDirection::North;

// Per-test machine configuration. By default the node sits one level above its neighbour, so the
// neighbour lies south. Scope rules are off, so nothing is filtered by direction, and there is no
// flood reduction view.
struct Setup {
  uint16_t own_level = 1;
  uint16_t neighbor_level = 0;
  bool scope_off = true;
  bool no_flood_reduction = false;
  rift_foundation::SharedFloodReduction view = nullptr;
};

// One machine with its captured packets, its LSDB channel and its own clock.
struct Flood {
  // Builds the machine on a fresh LSDB channel, keeping the receiving end here and handing the
  // sender to the machine. The transmit and clock callbacks capture this, so a Flood has to stay
  // where it was built for as long as the machine lives.
  explicit Flood(Setup s = {}) {
    auto ch = rift_foundation::runtime::channel<FromPeerIPCMessage>();
    EXPECT_TRUE(ch.ok());
    lsdb.emplace(std::move(ch->second));
    // The neighbour is configured with system id NEIGHBOR, the setup's level and NEIGHBOR_ADDR as
    // its flooding address.
    Neighbor n{.id = rift_extended_structures::uniqueid::UniqueSystemID(1), .flood_address = {}};
    n.systemid = NEIGHBOR;
    n.level = s.neighbor_level;
    n.flood_address = NEIGHBOR_ADDR;
    auto created = FloodFSM::create(
        logs.logger(),
        FloodFSMConfig{.name = "if0",
                       .own_system_id = OWN,
                       .own_level = s.own_level,
                       .scope_off = s.scope_off,
                       .no_flood_reduction = s.no_flood_reduction,
                       .neighbor = n,
                       .transmit = [this](std::span<const uint8_t> bytes,
                                          const SocketAddrV4& to) -> Result<std::size_t, IoError> {
                         // A failed send returns EPERM before anything is recorded, so sent and
                         // destinations list only transmissions that succeeded.
                         if (fail_sends) return rift_foundation::err(IoError::from_errno(EPERM));
                         destinations.push_back(to);
                         // Decoding each datagram back into a packet lets tests inspect contents
                         // through sent_of rather than raw bytes.
                         sent.push_back(std::move(enc::decode_packet(bytes)).value());
                         // Reports the whole datagram as written.
                         return bytes.size();
                       },
                       .lsdb_sender = std::move(ch->first),
                       .statistics = stats,
                       .flood_reduction_view = s.view,
                       .clock = [this] { return now; }});
    EXPECT_TRUE(created.ok());
    fsm = std::move(created).value();
  }

  // Direct access to the machine's queues, timers and counters, used to seed state before an event
  // and to inspect it afterwards.
  FloodFSMExtendedState& ext() { return fsm->extended(); }

  // Start, then LSDBEOF, moves Init to InitialLSDBSync and then to ReceivingAndSending. In the
  // other order LSDBEOF would arrive in Init, where the table shows it is ignored.
  void to_receiving_and_sending() {
    ASSERT_TRUE(fsm->start().ok());
    ASSERT_TRUE(fsm->lsdb_eof().ok());
  }

  // Keys are stamped with the fixture's clock value. The lifetime defaults to 600, the figure the
  // TIE decision rows compare against.
  TIEKeyWithLifetime key(CompassDirection dir, uint64_t originator, Type type, uint32_t nr, uint32_t seq,
                         uint32_t lifetime = 600) const {
    return TIEKeyWithLifetime::make(dir, originator, type, nr, seq, lifetime, now);
  }
  // The LSDB announces a TIE; it stays alive with the store.
  FloodResult announce(const TIEKeyWithLifetime& k, int16_t level = 1) {
    // The returned result is read by tests as whether the queues now need draining.
    return fsm->lsdb_tie_changes({store.add(k, std::nullopt, level)});
  }

  // Goes through the whole receive path: encoding, decoding, and the source address and sender
  // checks. The default source port is 40000, as in the drop cases.
  FloodResult receive(const enc::ProtocolPacket& p, SocketAddrV4 from = SocketAddrV4::loopback(40000)) {
    auto bytes = rift_test::encode(p);
    return fsm->receive(bytes, from);
  }
  // Wraps the content as sent by NEIGHBOR at level 0, which matches the default neighbour level,
  // so the level checks pass.
  FloodResult receive(enc::PacketContent c) { return receive(flood_envelope(NEIGHBOR, 0, std::move(c))); }

  // Collects every message waiting on the LSDB channel without blocking, stopping at the first
  // failed try_recv.
  std::vector<FromPeerIPCMessage> to_lsdb() {
    std::vector<FromPeerIPCMessage> out;
    for (auto m = lsdb->try_recv(); m.ok(); m = lsdb->try_recv()) out.push_back(std::move(m).value());
    return out;
  }
  // Picks out, in send order, the captured packets whose content holds type P.
  template <class P>
  std::vector<P> sent_of() const {
    std::vector<P> out;
    for (const auto& p : sent)
      if (const auto* c = std::get_if<P>(&p.content.value)) out.push_back(*c);
    return out;
  }
  // Substring match over every captured log body, so a test may give only a fragment of a line.
  bool logged(const std::string& text) const {
    for (const auto& l : logs.bodies())
      if (l.find(text) != std::string::npos) return true;
    return false;
  }

  rift_test::LogCapture logs{rift_foundation::runtime::Level::Debug};
  ties::Instant now = ties::MonotonicClock::now();
  bool fail_sends = false;
  std::vector<enc::ProtocolPacket> sent;
  std::vector<SocketAddrV4> destinations;
  // Optional so a test can reset it, closing the LSDB end of the channel while the machine still
  // holds the sender.
  std::optional<rift_foundation::runtime::Receiver<FromPeerIPCMessage>> lsdb;
  // Shared with the machine, which updates it; tests read its counters directly.
  std::shared_ptr<FloodingStatistics> stats = std::make_shared<FloodingStatistics>();
  rift_test::TIEStore store;
  // Declared last, so it is destroyed first, before the store, channel, statistics and log capture
  // it was given.
  std::unique_ptr<FloodFSM> fsm;
};

// Dereferences the parsed id without a check, so it may only be given headers built from valid
// ids.
TIEID id_of(const enc::TIEHeader& h) { return *TIEID::from_thrift(h.tieid); }

}  // namespace

// ---- the transition table ---------------------------------------------------------------

TEST(FloodFSMTable, EveryStateAndEvent) {
  // Ok means the event was accepted. NoTransition is an error naming the missing state and event
  // pair. WrongArgument is an internal error of kind WrongTransitionArgumentType.
  enum class Outcome { Ok, NoTransition, WrongArgument };
  struct Row {
    S from;
    E event;
    bool with_argument;
    S to;
    Outcome outcome;
  };
  std::vector<Row> rows;
  // Init ignores everything but Start, with or without an argument.
  for (auto e : {E::None, E::LSDBEOF, E::TimerTick, E::HundredMilliTimerTick, E::ProcessLSDBTIEChanges,
                 E::ProcessLSDBTIEExpiry, E::ProcessTIEPacket, E::ProcessTIDEPacket, E::ProcessTIREPacket,
                 E::DrainQueues, E::Stop})
    rows.push_back({S::Init, e, false, S::Init, Outcome::Ok});
  // Start is the only event that leaves Init.
  rows.push_back({S::Init, E::Start, false, S::InitialLSDBSync, Outcome::Ok});
  // Both running states share these rows. None, Start and TIE expiry have no transition. LSDBEOF
  // leads to ReceivingAndSending from either state, and Stop returns to Init. The ticks and
  // DrainQueues leave the state as it is.
  for (auto s : {S::InitialLSDBSync, S::ReceivingAndSending}) {
    rows.push_back({s, E::None, false, s, Outcome::NoTransition});
    rows.push_back({s, E::Start, false, s, Outcome::NoTransition});
    rows.push_back({s, E::ProcessLSDBTIEExpiry, false, s, Outcome::NoTransition});
    rows.push_back({s, E::LSDBEOF, false, S::ReceivingAndSending, Outcome::Ok});
    rows.push_back({s, E::TimerTick, false, s, Outcome::Ok});
    rows.push_back({s, E::HundredMilliTimerTick, false, s, Outcome::Ok});
    rows.push_back({s, E::DrainQueues, false, s, Outcome::Ok});
    rows.push_back({s, E::Stop, false, S::Init, Outcome::Ok});
    // These four events need an argument. Without one they fail with the wrong argument type and
    // leave the state unchanged.
    for (auto e : {E::ProcessLSDBTIEChanges, E::ProcessTIEPacket, E::ProcessTIDEPacket, E::ProcessTIREPacket}) {
      rows.push_back({s, e, true, s, Outcome::Ok});
      rows.push_back({s, e, false, s, Outcome::WrongArgument});
    }
  }
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::Message() << row.from << " + " << row.event << (row.with_argument ? " (arg)" : ""));
    // Each row gets a fresh machine, brought to the row's starting state by the same calls
    // to_receiving_and_sending makes.
    Flood f;
    if (row.from != S::Init) {
      ASSERT_TRUE(f.fsm->start().ok());
    }
    if (row.from == S::ReceivingAndSending) {
      ASSERT_TRUE(f.fsm->lsdb_eof().ok());
    }
    // The argument matches the event: an empty change set, a TIE with one header, a TIDE over the
    // whole range with no headers, or a TIRE with one header. Only the four events above ever take
    // an argument, so the default branch is the TIRE.
    std::optional<FloodEventArgument> arg;
    if (row.with_argument) {
      const auto h = wire_header(wire_id(SOUTH, OTHER, Type::NODETIETYPE, 1), 1);
      switch (row.event) {
        case E::ProcessLSDBTIEChanges: arg = ChangedTIEs{}; break;
        case E::ProcessTIEPacket: arg = tie_packet(h); break;
        case E::ProcessTIDEPacket: arg = tide_packet(min_tieid().to_thrift(), max_tieid().to_thrift(), {}); break;
        default: arg = tire_packet({h}); break;
      }
    }
    auto r = f.fsm->feed(row.event, arg);
    // The state is checked after failures too: a refused event must not move the machine.
    EXPECT_EQ(f.fsm->state(), row.to);
    switch (row.outcome) {
      case Outcome::Ok: EXPECT_TRUE(r.ok()) << r.error().to_string(); break;
      case Outcome::NoTransition:
        ASSERT_FALSE(r.ok());
        ASSERT_NE(r.error().missing_transition(), nullptr);
        EXPECT_EQ(r.error().missing_transition()->event, row.event);
        EXPECT_EQ(r.error().missing_transition()->state, row.from);
        break;
      case Outcome::WrongArgument:
        ASSERT_FALSE(r.ok());
        ASSERT_NE(r.error().internal_error(), nullptr);
        EXPECT_EQ(r.error().internal_error()->error, FloodFSMErrors::WrongTransitionArgumentType);
        break;
    }
    // Nothing goes out in Init, and the timers do nothing before LSDBEOF.
    if (row.from != S::ReceivingAndSending) {
      EXPECT_TRUE(f.sent.empty());
    }
  }
}

TEST(FloodFSMTable, LSDBEOFRestartsTideGenerationFromTheMinimum) {
  Flood f;
  ASSERT_TRUE(f.fsm->start().ok());
  // Non-default values are seeded so that finding them cleared proves LSDBEOF reset them. With
  // both empty, the next TIDE pass starts again from the minimum.
  f.ext().tics_2_tide = 1;
  f.ext().next_tide_id = max_tieid();
  ASSERT_TRUE(f.fsm->lsdb_eof().ok());
  EXPECT_FALSE(f.ext().tics_2_tide.has_value());
  EXPECT_FALSE(f.ext().next_tide_id.has_value());
  EXPECT_TRUE(f.logged("LSDBEOF: rcvd, starting tides"));
}

// Two neighbours, each of which must be refused: one without a level, and one at level 0 whose
// flooding port is 0. Everything in the configuration except name, neighbour and sender is left at
// its default.
TEST(FloodFSMCreate, RefusesANeighbourItCannotFloodTo) {
  auto ch = rift_foundation::runtime::channel<FromPeerIPCMessage>();
  ASSERT_TRUE(ch.ok());
  for (bool no_level : {true, false}) {
    Neighbor n{.id = rift_extended_structures::uniqueid::UniqueSystemID(1), .flood_address = {}};
    n.systemid = NEIGHBOR;
    n.level = no_level ? std::nullopt : std::optional<uint16_t>(0);
    n.flood_address = SocketAddrV4::loopback(no_level ? 7001 : 0);
    auto created = FloodFSM::create(Logger::discard(), FloodFSMConfig{.name = "if0", .neighbor = n,
                                                                      .lsdb_sender = ch->first});
    EXPECT_FALSE(created.ok());
  }
}

// ---- the receive path ------------------------------------------------------------------

TEST(FloodReceive, DropsWhatItMustWithItsLogLineAndAnswersTheDrainFlag) {
  struct Case {
    std::string name;
    std::function<std::vector<uint8_t>()> datagram;
    SocketAddrV4 from;
    std::string line;
  };
  const auto good_id = wire_id(SOUTH, OTHER, Type::NODETIETYPE, 1);
  // Encodes a flooding packet with any sender, level and content. Major version 9 passes the
  // version check in the other cases, while 8 gives WrongMajorVersion.
  auto packet = [](int64_t sender, std::optional<int16_t> level, enc::PacketContent c, int16_t major = 9) {
    auto p = flood_envelope(sender, level, std::move(c));
    p.header.major_version = major;
    return rift_test::encode(p);
  };
  const SocketAddrV4 ok_from = SocketAddrV4::loopback(40000);
  const std::vector<Case> cases = {
      {"a LIE on the flooding port", [&] { return packet(NEIGHBOR, 0, {enc::LIEPacket{}}); }, ok_from,
       "WARN ignoring LIE packet received on flood address"},
      {"major version 8", [&] { return packet(NEIGHBOR, 0, {tie_packet(wire_header(good_id, 1))}, 8); }, ok_from,
       "ERRO WrongMajorVersion(8): received inconsistent TIE packet"},
      {"our own system id", [&] { return packet(OWN, 0, {tie_packet(wire_header(good_id, 1))}); }, ok_from,
       "ERRO RemoteUsesOurOwnSystemID: received inconsistent TIE packet"},
      {"the same level", [&] { return packet(NEIGHBOR, 1, {tie_packet(wire_header(good_id, 1))}); }, ok_from,
       "received inconsistent TIE packet"},
      {"garbage", [] { return std::vector<uint8_t>{0xff, 0x01, 0x02}; }, ok_from,
       "ERRO Thrift error on parsing RIFT packet"},
      {"another source address", [&] { return packet(NEIGHBOR, 0, {tie_packet(wire_header(good_id, 1))}); },
       SocketAddrV4{0x7f000002, 40000}, "ERRO flooding packet from 127.0.0.2:40000 sender 200 dropped"},
      {"another sender", [&] { return packet(OTHER, 0, {tie_packet(wire_header(good_id, 1))}); }, ok_from,
       "ERRO flooding packet from 127.0.0.1:40000 sender 300 dropped: the neighbor is 200 at 127.0.0.1:7001"},
      {"a TIE of an unsupported type",
       [&] {
         auto h = wire_header(good_id, 1);
         h.tieid.tietype = Type::TIETYPEMAXVALUE;
         return packet(NEIGHBOR, 0, {enc::TIEPacket{h, element_for(Type::NODETIETYPE)}});
       },
       ok_from, "WARN tie: dropped, unsupported TIE type"},
      {"a TIE whose element does not fit",
       [&] { return packet(NEIGHBOR, 0, {enc::TIEPacket{wire_header(good_id, 1), element_for(Type::PREFIXTIETYPE)}}); },
       ok_from, "WARN tie: dropped, element does not fit"},
      {"a TIDE naming an unsupported direction",
       [&] {
         auto h = wire_header(good_id, 1);
         h.tieid.direction = enc::TieDirectionType::DIRECTIONMAXVALUE;
         return packet(NEIGHBOR, 0, {tide_packet(min_tieid().to_thrift(), max_tieid().to_thrift(), {h})});
       },
       ok_from, "WARN tide: dropped, unsupported TIE direction"},
      {"a TIRE naming an unsupported type",
       [&] {
         auto h = wire_header(good_id, 1);
         h.tieid.tietype = Type::ILLEGAL;
         return packet(NEIGHBOR, 0, {tire_packet({h})});
       },
       ok_from, "WARN tire: dropped, unsupported TIE type"},
      {"a TIDE with misordered headers",
       [&] {
         return packet(NEIGHBOR, 0,
                       {tide_packet(min_tieid().to_thrift(), max_tieid().to_thrift(),
                                    {wire_header(wire_id(SOUTH, OTHER, Type::NODETIETYPE, 2), 1),
                                     wire_header(wire_id(SOUTH, OTHER, Type::NODETIETYPE, 1), 1)})});
       },
       ok_from, "ERRO TIDE with misordered headers from 200 dropped"},
  };
  for (const auto& c : cases) {
    // Each case runs with and without a queued request. Receive still succeeds, and its value is
    // the drain flag: true exactly when work was queued before the dropped datagram arrived.
    for (bool work_queued : {false, true}) {
      SCOPED_TRACE(c.name + (work_queued ? " with work queued" : ""));
      Flood f;
      f.to_receiving_and_sending();
      if (work_queued) f.ext().req_queue.insert(TIEID(NORTH, OTHER, Type::NODETIETYPE, 9));
      const auto bytes = c.datagram();
      auto r = f.fsm->receive(bytes, c.from);
      ASSERT_TRUE(r.ok()) << r.error().to_string();
      EXPECT_EQ(*r, work_queued);
      EXPECT_TRUE(f.logged(c.line));
      // Nothing was touched.
      EXPECT_TRUE(f.to_lsdb().empty());
      // A misordered TIDE is counted as received before it is refused.
      const bool counted = c.name == "a TIDE with misordered headers";
      EXPECT_EQ(f.stats->ties_received + f.stats->tides_received + f.stats->tires_received, counted ? 1 : 0);
      EXPECT_TRUE(f.ext().tx_queue.empty() && f.ext().ack_queue.empty());
      EXPECT_EQ(f.ext().req_queue.size(), work_queued ? 1u : 0u);
      // last_tide_end staying at the minimum shows that no TIDE range was taken in.
      EXPECT_EQ(f.ext().last_tide_end, min_tieid());
    }
  }
}

// ---- TIE processing ----------------------------------------------------------------------

TEST(FloodTIEProcessing, EveryRowOfTheDecision) {
  // Suggest is a TIEChangeSuggestion to the LSDB; Bump is a TIESuggestSeqNrBump for one of our own
  // TIEs.
  enum class Msg { None, Suggest, Bump };
  struct Row {
    std::string name;
    uint64_t originator;
    std::optional<uint32_t> held_seq;  // none: not held
    uint32_t rcvd_seq;
    uint32_t rcvd_lifetime;
    Msg msg;
    bool ack;
    bool tx;
    int64_t own_received;
    int64_t same_or_older;
    bool newer_stamped;
    // Refused before any decision: a TIE type the node cannot handle, or an
    // element that does not fit the type.
    enum class Spoil { No, Type, Element } spoil = Spoil::No;
  };
  using Spoil = Row::Spoil;
  // Worked rows, all with equal sequence numbers. A received lifetime of 599 against a held 600
  // counts as the same version and is acknowledged. A received 597 makes the held copy newer by 3
  // s, so ours is transmitted and the received one counts as same-or-older. An own TIE held older,
  // or not held, asks the LSDB for a bump.
  const std::vector<Row> rows = {
      {"not held, own", OWN, std::nullopt, 5, 600, Msg::Bump, false, false, 1, 0, false},
      {"not held, other", OTHER, std::nullopt, 5, 600, Msg::Suggest, true, false, 0, 0, false},
      {"held same within 2 s", OTHER, 5, 5, 599, Msg::None, true, false, 0, 0, false},
      {"held same, own", OWN, 5, 5, 600, Msg::None, true, false, 0, 0, false},
      {"held newer", OTHER, 6, 5, 600, Msg::None, false, true, 0, 1, false},
      {"held longer-lived by 3 s", OTHER, 5, 5, 597, Msg::None, false, true, 0, 1, false},
      {"held older, own", OWN, 4, 5, 600, Msg::Bump, false, false, 1, 0, false},
      {"held older, other", OTHER, 4, 5, 600, Msg::Suggest, true, false, 0, 0, true},
      {"not held, unsupported type", OTHER, std::nullopt, 5, 600, Msg::None, false, false, 0, 0, false, Spoil::Type},
      {"held older, element misfits", OTHER, 4, 5, 600, Msg::None, false, false, 0, 0, false, Spoil::Element},
      {"not held own, element misfits", OWN, std::nullopt, 5, 600, Msg::None, false, false, 0, 0, false,
       Spoil::Element},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Flood f;
    f.to_receiving_and_sending();
    const TIEID id(SOUTH, row.originator, Type::NODETIETYPE, 1);
    if (row.held_seq) {
      // The held version reaches the machine as an LSDB change.
      ASSERT_TRUE(f.announce(f.key(SOUTH, row.originator, Type::NODETIETYPE, 1, *row.held_seq)).ok());
    }
    // Announcing a TIE queues it for transmission, so the queue is cleared to leave only what the
    // received TIE causes.
    f.ext().tx_queue.clear();
    // A running retransmission lets the check below see whether handling the received TIE ends it.
    f.ext().rtx_queue.start(id, RETRANSMIT_INTERVAL);
    auto packet = tie_packet(wire_header(id.to_thrift(), row.rcvd_seq, row.rcvd_lifetime));
    // Spoiled packets carry either an out-of-range TIE type or a prefix element under a node TIE
    // header.
    if (row.spoil == Spoil::Type) packet.header.tieid.tietype = Type::TIETYPEMAXVALUE;
    if (row.spoil == Spoil::Element) packet.element = element_for(Type::PREFIXTIETYPE);
    ASSERT_TRUE(f.receive({packet}).ok());
    EXPECT_EQ(f.logged("WARN tie: dropped"), row.spoil != Spoil::No);

    auto messages = f.to_lsdb();
    // Each decision sends exactly one LSDB message or none.
    ASSERT_EQ(messages.size(), row.msg == Msg::None ? 0u : 1u);
    if (row.msg != Msg::None) {
      const auto* m = messages[0].get<Peer2LSDB>();
      ASSERT_NE(m, nullptr);
      if (row.msg == Msg::Bump) {
        const auto* bump = m->get<Peer2LSDB::TIESuggestSeqNrBump>();
        ASSERT_NE(bump, nullptr);
        // The bump names the received sequence number, not the held one.
        EXPECT_EQ(bump->key, (ties::TIEKey{id, row.rcvd_seq}));
      } else {
        const auto* s = m->get<Peer2LSDB::TIEChangeSuggestion>();
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->tie.key().key(), (ties::TIEKey{id, row.rcvd_seq}));
        EXPECT_EQ(s->tie.content(), element_for(Type::NODETIETYPE));
      }
    }
    EXPECT_EQ(f.ext().ack_queue.count(id), row.ack ? 1u : 0u);
    if (row.ack) {
      // The queued acknowledgement is for the received version.
      EXPECT_EQ(f.ext().ack_queue.at(id).seq_nr(), row.rcvd_seq);
    }
    EXPECT_EQ(f.ext().tx_queue.count(id), row.tx ? 1u : 0u);
    // An acknowledgement or our own transmission both end the old retransmission.
    EXPECT_EQ(f.ext().rtx_queue.contains(id), !row.ack && !row.tx);
    const bool taken = row.spoil == Spoil::No;
    EXPECT_EQ(f.stats->ties_received, taken ? 1 : 0);
    EXPECT_EQ(f.stats->ties_own_received, row.own_received);
    EXPECT_EQ(f.stats->ties_same_or_older_received, row.same_or_older);
    // Only a TIE that was taken in becomes the last received one.
    EXPECT_EQ(f.stats->last_tie_received, taken ? std::optional(id.to_thrift()) : std::nullopt);
    EXPECT_EQ(f.stats->last_newer_tie_received.has_value(), row.newer_stamped);
  }
}

TEST(FloodTIEProcessing, AnAcknowledgementWaitsForTheMirror) {
  Flood f;
  f.to_receiving_and_sending();
  // We hold version 4 and the neighbour sends 5. The LSDB is asked to take 5; the acknowledgement
  // is queued but held back.
  const TIEID id(SOUTH, OTHER, Type::NODETIETYPE, 1);
  ASSERT_TRUE(f.announce(f.key(SOUTH, OTHER, Type::NODETIETYPE, 1, 4)).ok());
  f.ext().tx_queue.clear();
  auto r = f.receive({tie_packet(wire_header(id.to_thrift(), 5))});
  ASSERT_TRUE(r.ok());
  // Nothing needs draining yet, even though the acknowledgement is queued.
  EXPECT_FALSE(*r);
  ASSERT_TRUE(f.fsm->drain_queues().ok());
  EXPECT_TRUE(f.sent_of<enc::TIREPacket>().empty());
  // The LSDB took the suggestion: now the acknowledgement goes out.
  r = f.announce(f.key(SOUTH, OTHER, Type::NODETIETYPE, 1, 5));
  ASSERT_TRUE(r.ok());
  // Once the LSDB's change to 5 arrives, the queued acknowledgement can be sent, so announce now
  // reports work to drain.
  EXPECT_TRUE(*r);
  ASSERT_TRUE(f.fsm->drain_queues().ok());
  auto tires = f.sent_of<enc::TIREPacket>();
  ASSERT_EQ(tires.size(), 1u);
  ASSERT_EQ(tires[0].headers.size(), 1u);
  EXPECT_EQ(tires[0].headers[0].seq_nr, 5);
  EXPECT_TRUE(f.ext().ack_queue.empty());
  EXPECT_EQ(f.stats->tires_sent, 1);
}

TEST(FloodTIEProcessing, AClosedLSDBChannelIsAnErrorAfterTheStatistics) {
  Flood f;
  f.to_receiving_and_sending();
  // Closing the receiving end makes the suggestion for the newer TIE fail to send.
  f.lsdb.reset();
  auto r = f.fsm->feed(E::ProcessTIEPacket, tie_packet(wire_header(wire_id(SOUTH, OTHER, Type::NODETIETYPE, 1), 5)));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().internal_error()->error, FloodFSMErrors::CannotSend2LSDB);
  // The TIE was counted before the send failed, and no acknowledgement was queued after the
  // failure.
  EXPECT_EQ(f.stats->ties_received, 1);
  EXPECT_TRUE(f.ext().ack_queue.empty());
}

// ---- TIDE processing ---------------------------------------------------------------------

TEST(FloodTIDEProcessing, GapsHeadersAndTheEndOfTheRange) {
  Flood f;
  f.to_receiving_and_sending();
  // k builds node TIE 1 of originator o with the given sequence number.
  auto k = [&](uint64_t o, uint32_t seq) { return f.key(SOUTH, o, Type::NODETIETYPE, 1, seq); };
  // A 301, B 302, C 304, D 305, E 306 held; X 303 unknown; F, the second
  // node TIE of 303, held and sorted between X and C.
  const auto f_key = f.key(SOUTH, 303, Type::NODETIETYPE, 2, 5);
  for (auto key : {k(301, 5), k(302, 5), f_key, k(304, 5), k(305, 5), k(306, 5)}) ASSERT_TRUE(f.announce(key).ok());
  f.ext().tx_queue.clear();
  auto h = [&](uint64_t o, uint32_t seq) { return wire_header(wire_id(SOUTH, o, Type::NODETIETYPE, 1), seq); };
  // The range runs from 302 to the maximum. 302 at 4 is older than our 5, so ours goes. 303 at 1
  // is unknown here and 304 at 9 is newer there, so both are requested. 305 at 5 is equal, so
  // nothing happens. 301 lies in the gap before the range and 306 after the last header, so both
  // go.
  ASSERT_TRUE(f.receive({tide_packet(wire_id(SOUTH, 302, Type::NODETIETYPE, 1), max_tieid().to_thrift(),
                                     {h(302, 4), h(303, 1), h(304, 9), h(305, 5)})})
                  .ok());
  auto id = [](uint64_t o) { return TIEID(SOUTH, o, Type::NODETIETYPE, 1); };
  ASSERT_TRUE(id(303) < f_key.id() && f_key.id() < id(304));
  // F lies between two listed headers: not looked at, so not transmitted.
  EXPECT_EQ(f.ext().tx_queue, (std::unordered_set<TIEID>{id(301), id(302), id(306)}));
  EXPECT_EQ(f.ext().req_queue, (std::unordered_set<TIEID>{id(303), id(304)}));
  // This gives 3 transmissions (301, 302, 306) and 2 requests (303, 304).
  EXPECT_EQ(f.stats->ties_neighbor_requested, 3);
  EXPECT_EQ(f.stats->ties_requested_from_neighbor, 2);
  EXPECT_EQ(f.stats->tides_received, 1);
  // Ending at the maximum starts the next gap from the minimum again.
  EXPECT_EQ(f.ext().last_tide_end, min_tieid());

  // A range that ends early is remembered; the next TIDE's gap starts there.
  f.ext().tx_queue.clear();
  f.ext().req_queue.clear();
  // Both headers match what we hold. The range ends at 302, and that end is kept.
  ASSERT_TRUE(f.receive({tide_packet(min_tieid().to_thrift(), id(302).to_thrift(), {h(301, 5), h(302, 5)})}).ok());
  EXPECT_EQ(f.ext().last_tide_end, id(302));
  EXPECT_TRUE(f.ext().tx_queue.empty());
  // The gap runs from the remembered end, 302, up to the range start, 305. 302, F and 304 are held
  // there and go, while node TIE 1 of 303 is not held. 305 and 306 then match.
  ASSERT_TRUE(f.receive({tide_packet(id(305).to_thrift(), max_tieid().to_thrift(), {h(305, 5), h(306, 5)})}).ok());
  // In a gap before the range F is transmitted like any other held TIE.
  EXPECT_EQ(f.ext().tx_queue, (std::unordered_set<TIEID>{id(302), f_key.id(), id(304)}));

  // Misordered: refused whole, the peer goes on.
  f.ext().tx_queue.clear();
  const auto before = f.ext().last_tide_end;
  // 304 is listed before 303, which is out of order.
  auto misordered = tide_packet(min_tieid().to_thrift(), id(305).to_thrift(), {h(304, 1), h(303, 1)});
  // Fed directly, the event fails with nothing queued and the range end left as it was.
  auto r = f.fsm->feed(E::ProcessTIDEPacket, misordered);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().internal_error()->error, FloodFSMErrors::ProtocolErrorMisorderedElements);
  EXPECT_TRUE(f.ext().tx_queue.empty() && f.ext().req_queue.empty());
  EXPECT_EQ(f.ext().last_tide_end, before);
  // Through receive, the same packet is dropped with a log line and the machine keeps running.
  EXPECT_TRUE(f.receive({misordered}).ok());
  EXPECT_EQ(f.fsm->state(), S::ReceivingAndSending);
}

// ---- TIRE processing ---------------------------------------------------------------------

TEST(FloodTIREProcessing, RequestTransmitAcknowledgeOrIgnore) {
  Flood f;
  f.to_receiving_and_sending();
  auto id = [](uint64_t o) { return TIEID(SOUTH, o, Type::NODETIETYPE, 1); };
  for (uint64_t o : {301, 302, 303}) ASSERT_TRUE(f.announce(f.key(SOUTH, o, Type::NODETIETYPE, 1, 5)).ok());
  // 303 waits for retransmission; the TIRE acknowledges it.
  f.ext().tx_queue.clear();
  f.ext().rtx_queue.start(id(303), RETRANSMIT_INTERVAL);
  auto h = [&](uint64_t o, uint32_t seq) { return wire_header(id(o).to_thrift(), seq); };
  // We hold 301, 302 and 303 at 5. 301 at 6 is newer there and is requested. 302 at 4 is older
  // there, so ours goes. 303 at 5 acknowledges ours and ends its retransmission. 309 is not held
  // and is ignored.
  ASSERT_TRUE(f.receive({tire_packet({h(301, 6), h(302, 4), h(303, 5), h(309, 1)})}).ok());
  EXPECT_EQ(f.ext().req_queue, (std::unordered_set<TIEID>{id(301)}));
  EXPECT_EQ(f.ext().tx_queue, (std::unordered_set<TIEID>{id(302)}));
  EXPECT_FALSE(f.ext().rtx_queue.contains(id(303)));
  EXPECT_EQ(f.stats->ties_neighbor_requested, 1);
  EXPECT_EQ(f.stats->ties_requested_from_neighbor, 1);
  EXPECT_EQ(f.stats->tires_received, 1);
  EXPECT_TRUE(f.logged("tire: processed acks 1 older 1 newer 1"));
}

// ---- queues ------------------------------------------------------------------------------

TEST(FloodQueues, APendingAcknowledgementOfTheSameOrNewerVersionOnlyCancelsTheRetransmission) {
  struct Row {
    uint32_t ack_seq;
    uint32_t tx_seq;
    bool queued;
  };
  // An acknowledgement of 5 or 6 already covers a transmission of 5, so the acknowledgement stays
  // and nothing is queued. An acknowledgement of 4 is older, so the transmission replaces it. In
  // every row the retransmission is cancelled.
  for (const auto& row : {Row{5, 5, false}, Row{6, 5, false}, Row{4, 5, true}}) {
    SCOPED_TRACE(testing::Message() << "ack " << row.ack_seq << " tx " << row.tx_seq);
    Flood f;
    f.to_receiving_and_sending();
    const auto id = TIEID(SOUTH, OTHER, Type::NODETIETYPE, 1);
    f.ext().set_ack(id, f.key(SOUTH, OTHER, Type::NODETIETYPE, 1, row.ack_seq));
    f.ext().rtx_queue.start(id, RETRANSMIT_INTERVAL);
    f.ext().put_on_tx_queue(f.key(SOUTH, OTHER, Type::NODETIETYPE, 1, row.tx_seq), "put on tx queue");
    EXPECT_FALSE(f.ext().rtx_queue.contains(id));
    EXPECT_EQ(f.ext().tx_queue.count(id), row.queued ? 1u : 0u);
    EXPECT_EQ(f.ext().ack_queue.count(id), row.queued ? 0u : 1u);
  }
}

TEST(FloodQueues, OnlyTIEsThatWentOutWaitForRetransmission) {
  Flood f({.scope_off = false});  // neighbour South: only own South TIEs go out
  f.to_receiving_and_sending();
  // sent is an own South prefix TIE, allowed toward a south neighbour; refused is an own North
  // TIE. gone is held only by short_lived, whose content is released when the block ends. not_held
  // is never announced.
  const auto sent = f.key(SOUTH, OWN, Type::PREFIXTIETYPE, 1, 1);
  const auto refused = f.key(NORTH, OWN, Type::PREFIXTIETYPE, 1, 1);
  const auto gone = f.key(SOUTH, OWN, Type::PREFIXTIETYPE, 2, 1);
  const TIEID not_held(SOUTH, OWN, Type::PREFIXTIETYPE, 3);
  ASSERT_TRUE(f.announce(sent).ok());
  {
    rift_test::TIEStore short_lived;
    // refused and not_held are also inserted by hand below so that the drain meets them. The queue
    // is a set, so the four ids count once each.
    ASSERT_TRUE(f.fsm->lsdb_tie_changes({f.store.add(refused), short_lived.add(gone)}).ok());
  }
  f.ext().tx_queue.insert(refused.id());
  f.ext().tx_queue.insert(not_held);
  ASSERT_EQ(f.ext().tx_queue.size(), 4u);
  ASSERT_TRUE(f.fsm->drain_queues().ok());
  // The drain empties the queue, but only sent reaches the wire and waits for retransmission. gone
  // logs missing content and refused logs the level filter.
  EXPECT_TRUE(f.ext().tx_queue.empty());
  EXPECT_TRUE(f.ext().rtx_queue.contains(sent.id()));
  EXPECT_FALSE(f.ext().rtx_queue.contains(refused.id()));
  EXPECT_FALSE(f.ext().rtx_queue.contains(gone.id()));
  EXPECT_FALSE(f.ext().rtx_queue.contains(not_held));
  EXPECT_EQ(f.ext().rtx_queue.size(), 1u);
  EXPECT_TRUE(f.logged("missing packet content on"));
  EXPECT_TRUE(f.logged("dropped tie on send due to level filtering"));
  EXPECT_EQ(f.stats->ties_sent, 1);
  // There is one transmission, and it goes to the neighbour.
  EXPECT_EQ(f.destinations, std::vector<SocketAddrV4>{NEIGHBOR_ADDR});

  // A TIE whose send failed still waits for retransmission.
  Flood g;
  g.to_receiving_and_sending();
  ASSERT_TRUE(g.announce(g.key(SOUTH, OWN, Type::PREFIXTIETYPE, 1, 1)).ok());
  g.fail_sends = true;
  ASSERT_TRUE(g.fsm->drain_queues().ok());
  EXPECT_TRUE(g.ext().rtx_queue.contains(TIEID(SOUTH, OWN, Type::PREFIXTIETYPE, 1)));
  EXPECT_EQ(g.stats->ties_sent, 0);
}

// ---- TIDE generation ---------------------------------------------------------------------

TEST(FloodTIDEGeneration, AnEmptyMirrorGivesOneTIDEOverTheWholeRange) {
  Flood f;
  f.to_receiving_and_sending();
  // In ReceivingAndSending, one hundred-millisecond tick is enough to send a TIDE.
  ASSERT_TRUE(f.fsm->hundred_milli_tick().ok());
  auto tides = f.sent_of<enc::TIDEPacket>();
  ASSERT_EQ(tides.size(), 1u);
  EXPECT_EQ(tides[0].start_range, min_tieid().to_thrift());
  EXPECT_EQ(tides[0].end_range, max_tieid().to_thrift());
  EXPECT_TRUE(tides[0].headers.empty());
  EXPECT_EQ(f.stats->tides_sent, 1);
}

TEST(FloodTIDEGeneration, ThirtyTwoTIEsThenTheTicksThenANewPass) {
  Flood f;
  f.to_receiving_and_sending();
  std::vector<TIEID> ids;
  for (uint64_t o = 1; o <= 32; ++o) {
    ASSERT_TRUE(f.announce(f.key(SOUTH, 1000 + o, Type::NODETIETYPE, 1, 1)).ok());
    ids.emplace_back(SOUTH, 1000 + o, Type::NODETIETYPE, 1);
  }
  // The 32 headers fill the first TIDE, which runs from the first id to the last. The second TIDE
  // repeats the last header alone and closes the range at the maximum.
  ASSERT_TRUE(f.fsm->hundred_milli_tick().ok());
  auto tides = f.sent_of<enc::TIDEPacket>();
  ASSERT_EQ(tides.size(), 2u);
  EXPECT_EQ(tides[0].headers.size(), 32u);
  EXPECT_EQ(tides[0].start_range, ids.front().to_thrift());
  EXPECT_EQ(tides[0].end_range, ids.back().to_thrift());
  ASSERT_EQ(tides[1].headers.size(), 1u);
  EXPECT_EQ(id_of(tides[1].headers[0]), ids.back());
  EXPECT_EQ(tides[1].end_range, max_tieid().to_thrift());

  // After the pass, tics_2_tide falls by one across each pair of hundred-millisecond tick and
  // timer tick: 2, 1, 0, then empty. Only the tick that finds it empty sends TIDEs again, starting
  // from the first TIE.
  std::vector<std::optional<uint64_t>> seen;
  for (int i = 0; i < 4; ++i) {
    seen.push_back(f.ext().tics_2_tide);
    f.sent.clear();
    ASSERT_TRUE(f.fsm->hundred_milli_tick().ok());
    EXPECT_EQ(f.sent_of<enc::TIDEPacket>().empty(), i < 3) << i;
    if (i < 3) {
      ASSERT_TRUE(f.fsm->timer_tick().ok());
    }
  }
  EXPECT_EQ(seen, (std::vector<std::optional<uint64_t>>{2, 1, 0, std::nullopt}));
  auto next = f.sent_of<enc::TIDEPacket>();
  ASSERT_FALSE(next.empty());
  EXPECT_EQ(next[0].start_range, ids.front().to_thrift());
  EXPECT_TRUE(f.logged("tide tics left Some(1)"));
}

// ---- pacing and retransmission -------------------------------------------------------------

TEST(FloodPacing, TheLimitFollowsRetransmissionsAndUse) {
  // limit and sent_in_tick are seeded before one hundred-millisecond tick; expected is the limit
  // after that tick.
  struct Row {
    uint16_t limit;
    uint16_t sent_in_tick;
    bool retransmission_due;
    uint16_t expected;
  };
  // A due retransmission halves the limit, 100 to 50, though 15 and 10 both give 10. Sending
  // exactly the limit raises it by one, 100 to 101, with 65534 rising to 65535 and 65535 staying
  // there. Sending past it, 101 against 100, leaves the limit as it was.
  const Row rows[] = {
      {100, 0, true, 50},    {15, 0, true, 10},       {10, 0, true, 10},          {100, 100, false, 101},
      {100, 101, false, 100}, {65535, 65535, false, 65535}, {65534, 65534, false, 65535},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::Message() << row.limit << "/" << row.sent_in_tick << "/" << row.retransmission_due);
    Flood f;
    f.to_receiving_and_sending();
    f.ext().tics_2_tide = 1;  // no TIDEs in this tick
    f.ext().pacing_limit = row.limit;
    f.ext().sent_in_tick = row.sent_in_tick;
    const TIEID id(SOUTH, OWN, Type::NODETIETYPE, 1);
    // Due at this tick, the TIE is counted as retransmitted and goes back on the tx queue.
    if (row.retransmission_due) f.ext().rtx_queue.start(id, std::chrono::milliseconds(100));
    ASSERT_TRUE(f.fsm->hundred_milli_tick().ok());
    EXPECT_EQ(f.ext().pacing_limit, row.expected);
    // Each tick resets the per-tick count.
    EXPECT_EQ(f.ext().sent_in_tick, 0);
    EXPECT_EQ(f.stats->ties_retransmitted, row.retransmission_due ? 1 : 0);
    EXPECT_EQ(f.ext().tx_queue.count(id), row.retransmission_due ? 1u : 0u);
  }
}

TEST(FloodPacing, SentInTickSaturatesAndStopsTheDrain) {
  Flood f;
  f.to_receiving_and_sending();
  ASSERT_TRUE(f.announce(f.key(SOUTH, OWN, Type::NODETIETYPE, 1, 1)).ok());
  f.ext().pacing_limit = 65535;
  f.ext().sent_in_tick = 65535;
  // At the limit the machine asks for no draining, yet an explicit drain still sends one TIE.
  EXPECT_FALSE(f.fsm->queues_need_draining());
  ASSERT_TRUE(f.fsm->drain_queues().ok());
  // The counter stays at 65535 instead of wrapping.
  EXPECT_EQ(f.ext().sent_in_tick, 65535);
  EXPECT_EQ(f.stats->ties_sent, 1);  // one unit beyond the limit is allowed
  ASSERT_TRUE(f.fsm->hundred_milli_tick().ok());
  EXPECT_EQ(f.ext().pacing_limit, 65535);
}

TEST(FloodPacing, RequestsCarryNoVersionAndNoTIEGoesOutTwiceInOneDrain) {
  Flood f;
  f.to_receiving_and_sending();
  std::vector<enc::TIEHeader> unknown;
  for (uint64_t o = 1; o <= 40; ++o) unknown.push_back(wire_header(wire_id(SOUTH, 1000 + o, Type::NODETIETYPE, 1), 7));
  // The 40 headers are all unknown here, so 40 requests are queued.
  ASSERT_TRUE(f.receive({tide_packet(min_tieid().to_thrift(), max_tieid().to_thrift(), unknown)}).ok());
  // 20 North TIEs are queued toward the south neighbour, since scope rules are off by default.
  for (uint64_t o = 1; o <= 20; ++o) ASSERT_TRUE(f.announce(f.key(NORTH, 2000 + o, Type::NODETIETYPE, 1, 1)).ok());
  ASSERT_TRUE(f.fsm->drain_queues().ok());
  auto tires = f.sent_of<enc::TIREPacket>();
  // The 40 requests need two TIREs.
  ASSERT_EQ(tires.size(), 2u);
  EXPECT_EQ(tires[0].headers.size() + tires[1].headers.size(), 40u);
  for (const auto& t : tires)
    for (const auto& h : t.headers) {
      // Requests name only the TIE, so sequence number and lifetime are both 0.
      EXPECT_EQ(h.seq_nr, 0);
      EXPECT_EQ(h.lifetime, 0);
    }
  std::set<TIEID> sent;
  for (const auto& tie : f.sent_of<enc::TIEPacket>()) EXPECT_TRUE(sent.insert(id_of(tie.header)).second);
  EXPECT_EQ(sent.size(), 20u);
  EXPECT_TRUE(f.ext().req_queue.empty());
  // 20 TIEs plus 2 TIREs make 22 units in this tick.
  EXPECT_EQ(f.ext().sent_in_tick, 22);
}

// Sent within a period, due a second later: collected by the first tick at
// or after that moment, the eleventh.
TEST(FloodPacing, ARetransmissionComesAtTheFirstTickASecondAfterTheSend) {
  Flood f;
  f.to_receiving_and_sending();
  // Keeps TIDEs out of these ticks.
  f.ext().tics_2_tide = 100;
  ASSERT_TRUE(f.announce(f.key(SOUTH, OWN, Type::NODETIETYPE, 1, 1)).ok());
  ASSERT_TRUE(f.fsm->drain_queues().ok());
  for (int tick = 1; tick <= 11; ++tick) {
    ASSERT_TRUE(f.fsm->hundred_milli_tick().ok());
    // Ticks 1 to 10 retransmit nothing; tick 11 retransmits.
    EXPECT_EQ(f.stats->ties_retransmitted, tick == 11 ? 1 : 0) << tick;
  }
}

// ---- scope --------------------------------------------------------------------------------

TEST(FloodScope, BothRulesForEveryKindOfTIE) {
  enum class Orig { Own, Neighbor, Other };
  enum class Cached { Higher, Equal, Lower, Unknown };
  struct Row {
    CompassDirection towards;
    CompassDirection dir;
    Type type;
    Orig orig;
    // Cached is the originator's level as the machine learned it from an announced TIE, relative
    // to own level 5. tx and req are the expected answers with scope rules on.
    Cached cached;
    bool tx;
    bool req;
  };
  const auto N = Type::NODETIETYPE;
  const auto P = Type::PREFIXTIETYPE;
  const Row rows[] = {
      // Towards the south only own South TIEs go; North TIEs, own TIEs and node TIEs are requested.
      {SOUTH, SOUTH, P, Orig::Own, Cached::Unknown, true, true},
      {SOUTH, SOUTH, N, Orig::Own, Cached::Unknown, true, true},
      {SOUTH, NORTH, P, Orig::Own, Cached::Unknown, false, true},
      {SOUTH, SOUTH, P, Orig::Neighbor, Cached::Unknown, false, false},
      {SOUTH, SOUTH, N, Orig::Other, Cached::Unknown, false, true},
      {SOUTH, SOUTH, P, Orig::Other, Cached::Unknown, false, false},
      {SOUTH, NORTH, P, Orig::Other, Cached::Unknown, false, true},
      // Towards the north: North TIEs, the neighbour's own, node S-TIEs from above.
      {NORTH, NORTH, P, Orig::Other, Cached::Unknown, true, false},
      {NORTH, NORTH, P, Orig::Own, Cached::Unknown, true, false},
      {NORTH, SOUTH, P, Orig::Neighbor, Cached::Unknown, true, true},
      {NORTH, SOUTH, N, Orig::Neighbor, Cached::Unknown, true, true},
      {NORTH, SOUTH, P, Orig::Own, Cached::Unknown, false, false},
      {NORTH, SOUTH, P, Orig::Other, Cached::Higher, false, false},
      {NORTH, SOUTH, N, Orig::Other, Cached::Higher, true, false},
      {NORTH, SOUTH, N, Orig::Other, Cached::Equal, false, false},
      {NORTH, SOUTH, N, Orig::Other, Cached::Lower, false, false},
      {NORTH, SOUTH, N, Orig::Other, Cached::Unknown, true, false},
  };
  for (const auto& row : rows) {
    for (bool scope_off : {false, true}) {
      SCOPED_TRACE(testing::Message() << "towards " << ties::to_string(row.towards) << " " << ties::to_string(row.dir)
                                      << " " << static_cast<int>(row.type) << " orig " << static_cast<int>(row.orig)
                                      << " cached " << static_cast<int>(row.cached) << " off " << scope_off);
      const uint16_t own_level = 5;
      // A neighbour at level 6 lies north; one at level 4 lies south.
      Flood f({.own_level = own_level, .neighbor_level = static_cast<uint16_t>(row.towards == NORTH ? 6 : 4),
               .scope_off = scope_off});
      ASSERT_TRUE(f.fsm->start().ok());
      const uint64_t orig = row.orig == Orig::Own ? OWN : row.orig == Orig::Neighbor ? NEIGHBOR : OTHER;
      if (row.cached != Cached::Unknown) {
        // Announcing a North node TIE of the originator at level 6, 5 or 4 gives the machine that
        // originator's level.
        const int16_t level = row.cached == Cached::Higher ? 6 : row.cached == Cached::Equal ? 5 : 4;
        ASSERT_TRUE(f.announce(f.key(NORTH, orig, N, 1, 1), level).ok());
      }
      EXPECT_EQ(f.ext().neighbor_direction(), row.towards);
      const TIEID id(row.dir, orig, row.type, 7);
      // With scope off, both rules allow everything.
      EXPECT_EQ(f.ext().flood_scope_allows(row.towards, id, "put on tx queue"), scope_off || row.tx);
      EXPECT_EQ(f.ext().request_scope_allows(row.towards, id), scope_off || row.req);
      // Only a South node TIE of an unknown-level other node, sent north, logs that the level is
      // unknown; it is still allowed.
      const bool unknown_line = !scope_off && row.towards == NORTH && row.dir == SOUTH && row.type == N &&
                                row.orig == Orig::Other && row.cached == Cached::Unknown;
      EXPECT_EQ(f.logged("cannot determine level for node put on tx queue (300), reflecting node S-TIE"),
                unknown_line);
    }
  }
}

TEST(FloodScope, EqualLevelsCountAsSouthAndRefusedRequestsAreLogged) {
  Flood f({.own_level = 3, .neighbor_level = 3, .scope_off = false});
  f.to_receiving_and_sending();
  EXPECT_EQ(f.ext().neighbor_direction(), SOUTH);
  // A South prefix TIE of another node is neither requested nor transmitted toward the south, and
  // each refusal is logged.
  f.ext().put_on_req_queue(TIEID(SOUTH, OTHER, Type::PREFIXTIETYPE, 1));
  EXPECT_TRUE(f.ext().req_queue.empty());
  EXPECT_TRUE(f.logged("filtered request out"));
  f.ext().put_on_tx_queue(f.key(SOUTH, OTHER, Type::PREFIXTIETYPE, 1, 1), "put on tx queue");
  EXPECT_TRUE(f.ext().tx_queue.empty());
  EXPECT_TRUE(f.logged("filtered out transmission"));
}

// ---- LSDB changes and flood reduction ------------------------------------------------------

TEST(FloodLSDBChanges, InitialSynchronisationClearsQueuesAndQueuesNothing) {
  Flood f;
  // Started but without LSDBEOF, the machine is in InitialLSDBSync.
  ASSERT_TRUE(f.fsm->start().ok());
  const auto id = TIEID(SOUTH, OTHER, Type::NODETIETYPE, 1);
  f.ext().tx_queue.insert(id);
  f.ext().req_queue.insert(id);
  f.ext().rtx_queue.start(id, RETRANSMIT_INTERVAL);
  f.ext().set_ack(id, f.key(SOUTH, OTHER, Type::NODETIETYPE, 1, 1));
  // Here a newer version from the LSDB clears every queue entry and the retransmission for the id,
  // and queues nothing new.
  ASSERT_TRUE(f.announce(f.key(SOUTH, OTHER, Type::NODETIETYPE, 1, 2)).ok());
  EXPECT_TRUE(f.ext().tx_queue.empty() && f.ext().req_queue.empty() && f.ext().ack_queue.empty());
  EXPECT_FALSE(f.ext().rtx_queue.contains(id));
  EXPECT_TRUE(f.logged("tie: LSDB sent newer"));
  // A change that is not newer is ignored.
  f.ext().tx_queue.insert(id);
  // Version 2 again is not newer.
  ASSERT_TRUE(f.announce(f.key(SOUTH, OTHER, Type::NODETIETYPE, 1, 2)).ok());
  EXPECT_EQ(f.ext().tx_queue.size(), 1u);
}

TEST(FloodLSDBChanges, FloodReductionKeepsReducedOriginatorsOffTheQueue) {
  struct Row {
    std::string name;
    bool view;
    bool no_flood_reduction;
    bool reduced;
  };
  // "Published set" lists OTHER with reduction on. "Flood reduction off" ignores the view. "Empty
  // view" gives the machine no view at all.
  const Row rows[] = {{"published set", true, false, true},
                      {"flood reduction off", true, true, false},
                      {"empty view", false, false, false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    rift_foundation::SharedFloodReduction view;
    if (row.view) {
      // The view publishes a set that holds only OTHER.
      view = std::make_shared<rift_foundation::SharedSlot<rift_foundation::FloodReductionSet>>();
      view->store(std::make_shared<const rift_foundation::FloodReductionSet>(rift_foundation::FloodReductionSet{OTHER}));
    }
    Flood f({.no_flood_reduction = row.no_flood_reduction, .view = view});
    f.to_receiving_and_sending();
    ASSERT_TRUE(f.announce(f.key(SOUTH, OTHER, Type::NODETIETYPE, 1, 1)).ok());
    ASSERT_TRUE(f.announce(f.key(SOUTH, OTHER + 1, Type::NODETIETYPE, 1, 1)).ok());
    EXPECT_EQ(f.ext().tx_queue.count(TIEID(SOUTH, OTHER, Type::NODETIETYPE, 1)), row.reduced ? 0u : 1u);
    // OTHER + 1 is never in the set, so it is always queued.
    EXPECT_EQ(f.ext().tx_queue.count(TIEID(SOUTH, OTHER + 1, Type::NODETIETYPE, 1)), 1u);
    EXPECT_EQ(f.stats->ties_flood_reduced, row.reduced ? 1 : 0);
  }
}

}  // namespace flood_fsm_test

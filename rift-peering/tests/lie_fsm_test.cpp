/*
 * Tests the LIE state machine of rift_peering without sockets or threads. LieFixture builds a
 * LieFSM whose transmit callback records each outgoing datagram in a shared Journal, and whose
 * notification channel is a real channel. That channel is drained into the same journal just
 * before each recorded send and whenever the journal is read, so journal entries interleave
 * notifications and sent LIEs roughly in the order they happened. drive_to walks a fresh machine
 * through Init, OneWay, TwoWay and ThreeWay with LIEs from a level-0 neighbour. The tests first
 * check the engine's transition table against expected_table and feed every state and event pair.
 * They then cover holdtime counting, ZTP updates, the encoded LIE, and process_lie through a table
 * of received datagrams. A Debug log capture lets tests check which transitions ran and which
 * lines were logged.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <ostream>
#include <memory>
#include <string>
#include <vector>

#include "rift_peering/lie.hpp"
#include "support/lie_packets.hpp"
#include "support/log_capture.hpp"

namespace rift_peering::lie {
// These live in the library's namespace so argument-dependent lookup finds them when gtest prints
// a state, event or error; each prints the to_string name.
std::ostream& operator<<(std::ostream& o, LieStates s) { return o << to_string(s); }
std::ostream& operator<<(std::ostream& o, LieEvents e) { return o << to_string(e); }
std::ostream& operator<<(std::ostream& o, LieErrors e) { return o << to_string(e); }
}  // namespace rift_peering::lie

// This file's own names, apart from those of the test files it may share a
// unity batch with.
namespace lie_fsm_test {

namespace {

using namespace rift_peering::lie;
using rift_foundation::interface::Interface;
using rift_foundation::models::encoding::LIEPacket;
using rift_foundation::models::encoding::ProtocolPacket;
using rift_test::encode_lie;
using rift_test::LieFields;
using S = LieStates;
using E = LieEvents;
using WireNeighbor = rift_foundation::models::encoding::Neighbor;

// The system id and link id of the machine under test; a neighbour's LIE that reflects exactly
// this pair is what moves TwoWay to ThreeWay.
constexpr uint64_t OWN = 100;
constexpr uint32_t OWN_LINK = 7;
// The neighbour's system id; the expected "LIE(reflects 200)" entries show it is the sender
// encode_lie produces by default.
constexpr int64_t PEER = 200;
// Source address given with every received datagram; the neighbour record takes its flood address
// IP from here.
const SocketAddrV4 PEER_ADDR = SocketAddrV4::loopback(40000);

// Copies raw bytes into the PacketBuffer form that lie_received and process_lie take.
PacketBuffer buffer_of(const std::vector<uint8_t>& bytes) {
  return PacketBuffer::from_vec(rift_foundation::thrift::ByteVector(bytes.begin(), bytes.end()));
}

// The local link. Its id is OWN_LINK, and its tie_rx_port 7103 reappears as the flood_port of
// every LIE the machine sends. A failed create is reported by the EXPECT, but value() is still
// taken.
Interface make_interface() {
  rift_foundation::models::services::LinkCreationParameters p;
  p.interface_name = "if0";
  p.local_link_id = static_cast<int32_t>(OWN_LINK);
  p.lie_rx_port = 7101;
  p.lie_tx_port = 7102;
  p.tie_rx_port = 7103;
  auto intf = Interface::create(p);
  EXPECT_TRUE(intf.ok());
  return std::move(intf).value();
}

// One entry of what the machine did, in order: a LIE sent or a notification.
struct Journal {
  // Human-readable names of sends and notifications in one sequence; take_entries consumes only
  // this vector.
  std::vector<std::string> entries;
  // Raw bytes of every datagram handed to the transmit seam, kept for decoding and byte
  // comparison; never cleared by take_entries.
  std::vector<std::vector<uint8_t>> lies;
  std::vector<FromLIE_FSMMessage> messages;
};

// Names a sent LIE by the originator it reflects, or "LIE()" when it carries no neighbour, so
// sequences compare as plain strings.
std::string describe_lie(std::span<const uint8_t> bytes) {
  auto p = rift_foundation::models::encoding::decode_packet(bytes);
  if (!p.ok()) return "LIE(undecodable)";
  const auto& lie = std::get<LIEPacket>(p->content.value);
  return lie.neighbor ? fmt::format("LIE(reflects {})", lie.neighbor->originator) : std::string("LIE()");
}

// Any message that is not AdjUp, AdjDown or AdjChanged is read as a ZTPUpdatedOffer and shown with
// its threeway flag.
std::string describe_message(const FromLIE_FSMMessage& m) {
  if (m.is<FromLIE_FSMMessage::AdjUp>()) return "AdjUp";
  if (m.is<FromLIE_FSMMessage::AdjDown>()) return "AdjDown";
  if (m.is<FromLIE_FSMMessage::AdjChanged>()) return "AdjChanged";
  const auto& o = m.get<FromLIE_FSMMessage::ZTPUpdatedOffer>()->offer;
  return fmt::format("Offer(threeway={})", o.threeway);
}

// A machine on a captured transmit seam and a real notification channel.
class LieFixture {
 public:
  // The FSM gets the sending end of the channel. The receiving end is held behind a shared pointer
  // so that the transmit lambda can drain it without capturing this.
  LieFixture() : intf_(make_interface()), journal_(std::make_shared<Journal>()) {
    auto ends = rift_foundation::runtime::channel<FromLIE_FSMMessage>();
    EXPECT_TRUE(ends.ok());
    rx_ = std::make_shared<rift_foundation::runtime::Receiver<FromLIE_FSMMessage>>(std::move(ends->second));
    auto journal = journal_;
    auto rx = rx_;
    // The arguments after the channel are the transmit seam, the own system id, two empty
    // optionals and the interface.
    fsm_ = std::make_unique<LieFSM>(
        capture_.logger(), "if0", std::move(ends->first),
        [journal, rx](std::span<const uint8_t> bytes, const SocketAddrV4&) -> Result<void, IoError> {
          // Notifications already queued are recorded before this LIE, so an offer raised before a
          // send appears ahead of it in entries.
          drain_into(*journal, *rx);
          journal->entries.push_back(describe_lie(bytes));
          journal->lies.emplace_back(bytes.begin(), bytes.end());
          // Every send reports success, so the machine never sees a transmit error here;
          // FailedSendIsCountedAndLeavesNoRebuild builds its own machine for that case.
          return {};
        },
        OWN, std::nullopt, std::nullopt, intf_);
  }

  // Pulls messages until try_recv fails, which here means the channel is empty, and records each
  // one's name and value.
  static void drain_into(Journal& j, rift_foundation::runtime::Receiver<FromLIE_FSMMessage>& rx) {
    for (auto m = rx.try_recv(); m.ok(); m = rx.try_recv()) {
      j.entries.push_back(describe_message(*m));
      j.messages.push_back(std::move(m).value());
    }
  }

  LieFSM& fsm() { return *fsm_; }
  // Direct access to the engine's extended state, so that tests can read counters and overwrite
  // fields such as the neighbour, level or refresh tic.
  LieFSMExtendedState& ext() { return fsm_->engine().extended(); }
  // Drains first, so that notifications raised after the last send are included when the journal
  // is read.
  Journal& journal() {
    drain_into(*journal_, *rx_);
    return *journal_;
  }
  // Moving out leaves entries in an unspecified state; the clear makes the next take start from
  // empty.
  std::vector<std::string> take_entries() {
    auto out = std::move(journal().entries);
    journal_->entries.clear();
    return out;
  }
  rift_test::LogCapture& log() { return capture_; }

  // Sends a ZTP best offer carrying only the derived level and HAT; every other offer field keeps
  // its default.
  void set_level(std::optional<uint16_t> level, std::optional<uint16_t> hat = std::nullopt) {
    rift_foundation::ipc::ZTPBestOffer offer;
    offer.derived_level = level;
    offer.hat = hat;
    ASSERT_TRUE(fsm_->ztp_update(offer).ok());
  }
  // Goes through the public lie_received path from PEER_ADDR, so engine events and notifications
  // follow as they would in operation.
  void receive(const std::vector<uint8_t>& bytes) {
    auto r = fsm_->lie_received(std::make_shared<PacketBuffer>(buffer_of(bytes)), PEER_ADDR);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
  }
  void tick() {
    auto r = fsm_->timer_tick();
    ASSERT_TRUE(r.ok()) << r.error().to_string();
  }

  // Level 1, started, and walked to the given state by a level-0 neighbour.
  void drive_to(S target, int16_t holdtime = 3) {
    // Level 1 makes the default level-0 LIEs acceptable. Stopping at Init leaves the machine
    // unstarted.
    set_level(1);
    if (target == S::Init) return;
    ASSERT_TRUE(fsm_->start().ok());
    if (target == S::OneWay) return;
    // A first LIE without a reflection creates the neighbour and moves OneWay to TwoWay; its
    // holdtime becomes the stored neighbour's.
    receive(encode_lie({.holdtime = holdtime}));
    if (target == S::TwoWay) return;
    // Reflecting OWN on OWN_LINK is the valid reflection that moves TwoWay to ThreeWay.
    receive(encode_lie({.neighbor = WireNeighbor{static_cast<int64_t>(OWN), static_cast<int32_t>(OWN_LINK)},
                        .holdtime = holdtime}));
    ASSERT_EQ(fsm_->state(), S::ThreeWay);
  }

 private:
  // Debug level, so transition lines and DEBG lines reach bodies(). Declared before fsm_, so it is
  // built before and destroyed after the machine that logs to it.
  rift_test::LogCapture capture_{rift_foundation::runtime::Level::Debug};
  // Must be built before fsm_, which is given this interface in the constructor's body.
  Interface intf_;
  std::shared_ptr<Journal> journal_;
  std::shared_ptr<rift_foundation::runtime::Receiver<FromLIE_FSMMessage>> rx_;
  std::unique_ptr<LieFSM> fsm_;
};

}  // namespace

// ---- the transition table ------------------------------------------------------

namespace {

// The state a transition leads to and the name of its action; an empty name marks a transition
// with no action.
struct Expected {
  S to;
  std::string name;
};

// Every transition the machine must have; every other pair has none.
std::map<std::pair<S, E>, Expected> expected_table() {
  // Built pair by pair; any state and event pair absent from this map must have no transition at
  // all.
  std::map<std::pair<S, E>, Expected> t;
  const S all[] = {S::Init, S::OneWay, S::TwoWay, S::ThreeWay};
  const S up[] = {S::OneWay, S::TwoWay, S::ThreeWay};
  t[{S::Init, E::Start}] = {S::OneWay, ""};
  // Before start, ticks, datagrams, send requests and holdtime expiry are accepted but change
  // nothing.
  for (E e : {E::TimerTick, E::LieRcvd, E::SendLie, E::HoldtimeExpired}) t[{S::Init, e}] = {S::Init, "ignore"};
  // Stop from any state returns to Init, with a clean LIE as its action.
  for (S s : all) t[{s, E::Stop}] = {S::Init, "clean_send_lie"};
  for (S s : up) {
    t[{s, E::SendLie}] = {s, ""};
    t[{s, E::LieRcvd}] = {s, "process_lie"};
  }
  t[{S::OneWay, E::TimerTick}] = {S::OneWay, ""};
  // Only TwoWay and ThreeWay test holdtime on a tick; OneWay's tick has no action, which
  // OneWayTestsNoHoldtime checks.
  t[{S::TwoWay, E::TimerTick}] = {S::TwoWay, "test_holdtime_expiry"};
  t[{S::ThreeWay, E::TimerTick}] = {S::ThreeWay, "test_holdtime_expiry"};
  t[{S::OneWay, E::NewNeighbor}] = {S::TwoWay, "send_immediate_lie"};
  t[{S::OneWay, E::HoldtimeExpired}] = {S::OneWay, ""};
  t[{S::OneWay, E::UnacceptableHeader}] = {S::OneWay, ""};
  t[{S::TwoWay, E::ValidReflection}] = {S::ThreeWay, ""};
  t[{S::TwoWay, E::NeighborChangedMinorFields}] = {S::TwoWay, ""};
  t[{S::ThreeWay, E::NeighborChangedMinorFields}] = {S::ThreeWay, "notify_change_minors"};
  t[{S::ThreeWay, E::NeighborDroppedReflection}] = {S::TwoWay, ""};
  // Any of these four events in TwoWay or ThreeWay drops back to OneWay.
  for (S s : {S::TwoWay, S::ThreeWay})
    for (E e : {E::HoldtimeExpired, E::NeighborChangedLevel, E::UnacceptableHeader, E::MultipleNeighbors})
      t[{s, e}] = {S::OneWay, ""};
  t[{S::Init, E::LevelChanged}] = {S::Init, "update_level"};
  t[{S::OneWay, E::LevelChanged}] = {S::OneWay, "update_level_send_lie"};
  // A level change in TwoWay or ThreeWay updates the level and falls to OneWay; OneWay stays put
  // and sends a LIE itself.
  t[{S::TwoWay, E::LevelChanged}] = {S::OneWay, "update_level"};
  t[{S::ThreeWay, E::LevelChanged}] = {S::OneWay, "update_level"};
  // The ZTP-related updates are self-loops in every state, Init included.
  for (S s : all) {
    t[{s, E::HALSChanged}] = {s, "update_hal_systems"};
    t[{s, E::HALChanged}] = {s, "update_hal"};
    t[{s, E::HATChanged}] = {s, "update_hat"};
    t[{s, E::UpdateZTPOffer}] = {s, "offer_update_to_ztp"};
  }
  return t;
}

// An argument of the kind each event needs.
std::optional<LieEventArgument> argument_for(E e) {
  switch (e) {
    case E::LieRcvd:
      // Three bytes that do not form a LIE, so feeding LieRcvd processes a malformed datagram.
      return PacketArgument{PEER_ADDR, std::make_shared<PacketBuffer>(buffer_of({1, 2, 3}))};
    case E::LevelChanged:
    case E::HALChanged:
    case E::HATChanged:
      return LevelArgument{uint16_t{1}};
    case E::HALSChanged:
      return HALSystemsArgument{{5}};
    case E::UpdateZTPOffer:
      return OfferArgument{ZTPUpdatedOffer{}};
    default:
      return std::nullopt;
  }
}

}  // namespace

// Sizes are compared first, and then each expected pair is looked up, so an extra transition in
// the engine fails the size check.
TEST(LieStateMachine, TableHoldsExactlyTheTransitions) {
  LieFixture f;
  std::map<std::pair<S, E>, Expected> built;
  for (const auto& t : f.fsm().engine().transitions()) built[{t.from, t.event}] = {t.to, t.name};
  const auto expected = expected_table();
  ASSERT_EQ(built.size(), expected.size());
  for (const auto& [key, want] : expected) {
    auto got = built.find(key);
    ASSERT_NE(got, built.end()) << key.first << " " << key.second;
    EXPECT_EQ(got->second.to, want.to) << key.first << " " << key.second;
    EXPECT_EQ(got->second.name, want.name) << key.first << " " << key.second;
  }
}

// A fresh fixture per pair, so no case sees state left by another. The cast assumes events are
// numbered 0 to LIE_EVENT_COUNT - 1.
TEST(LieStateMachine, EveryStateAndEventDrivenExplicitly) {
  const auto expected = expected_table();
  for (S s : {S::Init, S::OneWay, S::TwoWay, S::ThreeWay}) {
    for (std::size_t i = 0; i < LIE_EVENT_COUNT; ++i) {
      const E e = static_cast<E>(i);
      SCOPED_TRACE(fmt::format("{} {}", s, e));
      LieFixture f;
      f.drive_to(s);
      ASSERT_EQ(f.fsm().state(), s);
      // Feeds through the engine directly, bypassing the FSM's public wrappers, so every pair is
      // reachable.
      auto r = f.fsm().engine().feed(e, argument_for(e));
      auto want = expected.find({s, e});
      // A pair with no transition must fail with a missing-transition error that names both the
      // event and the state, and must leave the state as it was.
      if (want == expected.end()) {
        ASSERT_FALSE(r.ok());
        const auto* missing = r.error().missing_transition();
        ASSERT_NE(missing, nullptr) << r.error().to_string();
        EXPECT_EQ(missing->event, e);
        EXPECT_EQ(missing->state, s);
        EXPECT_EQ(f.fsm().state(), s);
      } else {
        ASSERT_TRUE(r.ok()) << r.error().to_string();
        // LevelChanged leaves OneWay, whose entry sends; nothing else moves on.
        EXPECT_EQ(f.fsm().state(), want->second.to);
      }
    }
  }
}

// An argument of the wrong kind must fail with WrongTransitionArgumentType before the action runs,
// so the stored level is untouched.
TEST(LieStateMachine, WrongArgumentKindChangesNothing) {
  LieFixture f;
  f.drive_to(S::TwoWay);
  const auto before = f.ext().myself.level;
  auto r = f.fsm().engine().feed(E::LevelChanged, HALSystemsArgument{{1}});
  ASSERT_FALSE(r.ok());
  ASSERT_NE(r.error().internal_error(), nullptr);
  EXPECT_EQ(r.error().internal_error()->error, LieErrors::WrongTransitionArgumentType);
  EXPECT_EQ(f.ext().myself.level, before);
  EXPECT_EQ(f.fsm().state(), S::TwoWay);
  // The same rule holds for LieRcvd, which needs a packet argument.
  auto p = f.fsm().engine().feed(E::LieRcvd, LevelArgument{1});
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().internal_error()->error, LieErrors::WrongTransitionArgumentType);
}

// This machine is never given a level or started. In Init, a tick, a datagram and a SendLie
// produce no output; only Stop sends one LIE.
TEST(LieStateMachine, InitIgnoresTicksAndDatagramsButStopSendsOneLie) {
  LieFixture f;
  f.tick();
  f.receive(encode_lie({}));
  ASSERT_TRUE(f.fsm().engine().feed(E::SendLie).ok());
  EXPECT_TRUE(f.take_entries().empty());
  ASSERT_TRUE(f.fsm().stop().ok());
  EXPECT_EQ(f.take_entries(), std::vector<std::string>{"LIE()"});
  auto sent = rift_foundation::models::encoding::decode_packet(f.journal().lies.back());
  ASSERT_TRUE(sent.ok());
  // No level was ever set, so the sent header carries none.
  EXPECT_FALSE(sent->header.level.has_value());
}

// Checks the handshake. The LIE sent on entry to OneWay carries no neighbour. The first received
// LIE raises an offer and then an immediate LIE reflecting 200. The reflecting LIE raises an
// offer, AdjUp and a threeway offer.
TEST(LieStateMachine, AdjacencyFormsWithImmediateReflectingLie) {
  LieFixture f;
  f.drive_to(S::OneWay);
  EXPECT_EQ(f.take_entries(), std::vector<std::string>{"LIE()"});
  f.receive(encode_lie({}));
  EXPECT_EQ(f.fsm().state(), S::TwoWay);
  EXPECT_EQ(f.take_entries(), (std::vector<std::string>{"Offer(threeway=false)", "LIE(reflects 200)"}));
  f.receive(encode_lie({.neighbor = WireNeighbor{static_cast<int64_t>(OWN), static_cast<int32_t>(OWN_LINK)}}));
  EXPECT_EQ(f.fsm().state(), S::ThreeWay);
  EXPECT_EQ(f.take_entries(), (std::vector<std::string>{"Offer(threeway=false)", "AdjUp", "Offer(threeway=true)"}));
  EXPECT_EQ(f.fsm().statistics().three_way_ups, 1);
}

// Stopping from ThreeWay emits AdjDown and a last reflecting LIE, then the clean LIE and finally
// the offer.
TEST(LieStateMachine, StopInThreeWayOrder) {
  LieFixture f;
  f.drive_to(S::ThreeWay);
  f.take_entries();
  ASSERT_TRUE(f.fsm().stop().ok());
  EXPECT_EQ(f.fsm().state(), S::Init);
  EXPECT_EQ(f.take_entries(),
            (std::vector<std::string>{"AdjDown", "LIE(reflects 200)", "LIE()", "Offer(threeway=false)"}));
  // The offer is handled once the machine is in Init.
  const auto bodies = f.log().bodies();
  auto stop = std::find_if(bodies.begin(), bodies.end(),
                           [](const std::string& l) { return l.find("ThreeWay --Stop--> Init") != std::string::npos; });
  auto offer = std::find_if(stop, bodies.end(), [](const std::string& l) {
    return l.find("Init --UpdateZTPOffer--> Init") != std::string::npos;
  });
  EXPECT_NE(stop, bodies.end());
  EXPECT_NE(offer, bodies.end());
  EXPECT_EQ(f.fsm().statistics().three_way_downs, 1);
}

// Level 1 to 2 in each case. Init only records it. OneWay sends one clean LIE. ThreeWay tears the
// adjacency down and re-enters OneWay. Each case counts one own-level change.
TEST(LieStateMachine, LevelChangeSendsAccordingToState) {
  struct Case {
    S state;
    std::vector<std::string> entries;
    S after;
  };
  const Case cases[] = {
      {S::Init, {}, S::Init},
      {S::OneWay, {"LIE()"}, S::OneWay},
      // The exit's offer was queued before the entry's LIE.
      {S::ThreeWay, {"AdjDown", "LIE(reflects 200)", "Offer(threeway=false)", "LIE()"}, S::OneWay},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}", c.state));
    LieFixture f;
    f.drive_to(c.state);
    f.take_entries();
    const auto changes = f.fsm().statistics().own_level_changes;
    f.set_level(2);
    EXPECT_EQ(f.take_entries(), c.entries);
    EXPECT_EQ(f.fsm().state(), c.after);
    EXPECT_EQ(f.fsm().statistics().own_level_changes, changes + 1);
    EXPECT_EQ(f.fsm().statistics().own_current_level, std::optional<int16_t>(2));
  }
}

// ---- holdtime ------------------------------------------------------------------------

TEST(LieStateMachine, HoldtimeExpiryCountsTicksFromLastAcceptedLie) {
  // Expiry lands holdtime + 1 ticks after the tic of the last accepted LIE. For holdtime 3 and L =
  // 2, state turns OneWay at tic 6; for holdtime 5, at tic 8.
  struct Case {
    std::string name;
    int16_t holdtime;
    // Each noise datagram is rejected, so none of them refreshes the holdtime.
    std::vector<uint8_t> noise;  // sent on each of the three ticks after L
    uint32_t expires_after;
  };
  const Case cases[] = {
      {"holdtime 3", 3, {}, 4},
      {"holdtime 5", 5, {}, 6},
      {"garbage", 3, {0xde, 0xad, 0xbe, 0xef}, 4},
      {"major version 8", 3, encode_lie({.major_version = 8}), 4},
      {"sender 0", 3, encode_lie({.sender = 0}), 4},
      {"own LIE", 3, encode_lie({.sender = static_cast<int64_t>(OWN), .level = 1}), 4},
      {"holdtime 0", 3, encode_lie({.holdtime = 0}), 4},
      {"flood port 0", 3, encode_lie({.flood_port = 0}), 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LieFixture f;
    // Two ticks before the LIE make L nonzero, so the expected tic is not simply the holdtime.
    f.drive_to(S::OneWay);
    f.tick();
    f.tick();
    f.receive(encode_lie({.holdtime = c.holdtime}));
    ASSERT_EQ(f.fsm().state(), S::TwoWay);
    // L is the tic at which the accepted LIE refreshed the holdtime, as the next assertion
    // confirms.
    const uint32_t L = f.ext().timer_tics;
    ASSERT_EQ(f.ext().last_holdtime_refresh_tic, L);
    uint32_t expired_at = 0;
    // Stops at the first tick that finds the machine in OneWay; ten ticks are more than any case
    // needs.
    for (uint32_t n = 1; n <= 10 && !expired_at; ++n) {
      if (n <= 3 && !c.noise.empty()) f.receive(c.noise);
      f.tick();
      if (f.fsm().state() == S::OneWay) expired_at = f.ext().timer_tics;
    }
    EXPECT_EQ(expired_at, L + c.expires_after);
  }
}

// With the neighbour removed but a refresh tic in place, the holdtime of 5 is not used. Expiry
// comes on the fourth tick, at L + 4, the same as a holdtime of 3.
TEST(LieStateMachine, HoldtimeWithoutNeighbourButWithRefreshIsThreeTicks) {
  LieFixture f;
  f.drive_to(S::TwoWay, 5);
  const uint32_t L = f.ext().timer_tics;
  f.ext().neighbor.reset();
  for (int i = 0; i < 3; ++i) {
    f.tick();
    ASSERT_EQ(f.fsm().state(), S::TwoWay);
  }
  f.tick();
  EXPECT_EQ(f.fsm().state(), S::OneWay);
  EXPECT_EQ(f.ext().timer_tics, L + 4);
}

// With a refresh long past, ten ticks: in one-way each tick only sends a LIE
// and no HoldtimeExpired is raised (the transition it would take changes
// nothing, so the machine's processed events are what tells); two-way, from
// the same start, raises it and falls back to one-way.
TEST(LieStateMachine, OneWayTestsNoHoldtime) {
  // Counts "--HoldtimeExpired-->" lines in the log, because in OneWay that transition would leave
  // the state unchanged.
  struct Case {
    S state;
    std::size_t expiries;
    S after;
  };
  const Case cases[] = {{S::OneWay, 0, S::OneWay}, {S::TwoWay, 1, S::OneWay}};
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}", c.state));
    LieFixture f;
    f.drive_to(c.state);
    // Tic 0 lies at least ten ticks behind, so the first test of the holdtime finds it expired.
    f.ext().last_holdtime_refresh_tic = 0;
    const auto lies = f.journal().lies.size();
    const auto processed = [&](std::string_view transition) {
      const auto b = f.log().bodies();
      return static_cast<std::size_t>(std::count_if(
          b.begin(), b.end(), [&](const std::string& l) { return l.find(transition) != std::string::npos; }));
    };
    for (int i = 0; i < 10; ++i) f.tick();
    EXPECT_EQ(processed("--HoldtimeExpired-->"), c.expiries);
    EXPECT_EQ(f.fsm().state(), c.after);
    // One LIE per tick, and one more from the entry into one-way.
    EXPECT_EQ(f.journal().lies.size() - lies, c.state == S::OneWay ? 10u : 11u);
  }
}

// ---- ZTP updates and the stored LIE ---------------------------------------------------------

TEST(LieStateMachine, ZtpUpdateQueuesOnlyDifferences) {
  // ztp_update returns how many changes it queued. Repeating the current level gives 0. Setting
  // HAL, HAT and HAL systems gives 3, and sending the same offer again gives 0.
  LieFixture f;
  f.drive_to(S::OneWay);
  rift_foundation::ipc::ZTPBestOffer offer;
  offer.derived_level = 1;
  auto same = f.fsm().ztp_update(offer);
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(*same, 0u);
  offer.hal = 2;
  offer.hat = 2;
  offer.hal_systems = rift_foundation::ipc::ZTPBestOffer::systems({5, 3});
  auto changed = f.fsm().ztp_update(offer);
  ASSERT_TRUE(changed.ok());
  EXPECT_EQ(*changed, 3u);
  EXPECT_EQ(f.ext().hal, std::optional<uint16_t>(2));
  EXPECT_EQ(f.ext().hat, std::optional<uint16_t>(2));
  // HAL systems are stored as a set, so the order given (5, 3) does not matter.
  EXPECT_EQ(f.ext().hal_systems, (std::set<uint64_t>{3, 5}));
  auto again = f.fsm().ztp_update(offer);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, 0u);
}

// Of the four offer fields, a HAT change alone leaves the encoded LIE as it is. HAL, HAL systems
// and level changes mark it for rebuilding or rebuild it at once.
TEST(LieStateMachine, OnlyHalAndHalSystemChangesReencode) {
  struct Case {
    std::string name;
    std::function<void(rift_foundation::ipc::ZTPBestOffer&)> change;
    bool reencoded;
  };
  const Case cases[] = {
      {"hat", [](auto& o) { o.hat = 3; }, false},
      {"hal", [](auto& o) { o.hal = 3; }, true},
      {"hal systems", [](auto& o) { o.hal_systems = rift_foundation::ipc::ZTPBestOffer::systems({9}); }, true},
      {"level", [](auto& o) { o.derived_level = 2; }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LieFixture f;
    f.drive_to(S::ThreeWay);
    f.tick();
    // The last LIE after a tick in ThreeWay, kept for byte comparison.
    const auto before = f.journal().lies.back();
    const auto rebuilds = [&] {
      const auto b = f.log().bodies();
      return std::count_if(b.begin(), b.end(),
                           [](const std::string& l) { return l.find("rebuilding lie packet") != std::string::npos; });
    };
    const auto rebuilt_before = rebuilds();
    rift_foundation::ipc::ZTPBestOffer offer;
    offer.derived_level = 1;
    c.change(offer);
    ASSERT_TRUE(f.fsm().ztp_update(offer).ok());
    // Either the rebuild flag is still pending, or a "rebuilding lie packet" line has already been
    // logged, as with the level case that leaves ThreeWay.
    EXPECT_EQ(f.ext().rebuildbinarypacket || rebuilds() > rebuilt_before, c.reencoded);
    // For a HAT change the next tick must resend the same bytes and log no rebuild.
    if (!c.reencoded) {
      f.tick();
      EXPECT_EQ(f.journal().lies.back(), before);
      EXPECT_EQ(rebuilds(), rebuilt_before);
    }
  }
}

// The TwoWay LIE after two ticks carries protocol version 9.0, OWN, level 1, the interface's link
// id and flood port, the stored neighbour and holdtime 3.
TEST(LieStateMachine, SentLiesCarryExactlyTheAnnouncedFields) {
  LieFixture f;
  f.drive_to(S::TwoWay);
  f.tick();
  f.tick();
  const auto& lies = f.journal().lies;
  ASSERT_GE(lies.size(), 3u);
  // Between rebuilds the datagrams are byte-identical.
  EXPECT_EQ(lies[lies.size() - 1], lies[lies.size() - 2]);
  auto p = rift_foundation::models::encoding::decode_packet(lies.back());
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->header.major_version, 9);
  EXPECT_EQ(p->header.minor_version, 0);
  EXPECT_EQ(p->header.sender, static_cast<int64_t>(OWN));
  EXPECT_EQ(p->header.level, std::optional<int16_t>(1));
  LIEPacket want;
  want.local_id = static_cast<int32_t>(OWN_LINK);
  want.flood_port = 7103;
  want.neighbor = WireNeighbor{PEER, 9};
  want.holdtime = 3;
  want.not_a_ztp_offer = false;
  EXPECT_EQ(std::get<LIEPacket>(p->content.value), want);
  // A cleared neighbour gives a shorter LIE holding only its own encoding.
  ASSERT_TRUE(f.fsm().stop().ok());
  // Stop clears the neighbour, so the last LIE omits that field and is shorter.
  EXPECT_LT(f.journal().lies.back().size(), lies[lies.size() - 2].size());
}

// When PEER is in the HAL systems the LIE says it is not an offer. After Stop clears the
// neighbour, the previous neighbour (PEER) still decides. With HAL systems {1}, it flips to false.
TEST(LieStateMachine, NotAnOfferFollowsCurrentThenPreviousNeighbour) {
  LieFixture f;
  f.drive_to(S::TwoWay);
  rift_foundation::ipc::ZTPBestOffer offer;
  offer.derived_level = 1;
  offer.hal_systems = rift_foundation::ipc::ZTPBestOffer::systems({static_cast<uint64_t>(PEER)});
  ASSERT_TRUE(f.fsm().ztp_update(offer).ok());
  f.tick();
  auto flag = [&] {
    auto p = rift_foundation::models::encoding::decode_packet(f.journal().lies.back());
    return std::get<LIEPacket>(p->content.value).not_a_ztp_offer;
  };
  EXPECT_EQ(flag(), std::optional<bool>(true));
  // Cleared: the previous neighbour still decides.
  ASSERT_TRUE(f.fsm().stop().ok());
  EXPECT_EQ(flag(), std::optional<bool>(true));
  offer.hal_systems = rift_foundation::ipc::ZTPBestOffer::systems({1});
  ASSERT_TRUE(f.fsm().ztp_update(offer).ok());
  ASSERT_TRUE(f.fsm().stop().ok());
  EXPECT_EQ(flag(), std::optional<bool>(false));
}

// Uses a transmit seam that always fails with ENETUNREACH. The send still counts as transmitted,
// the rebuild flag stays clear, and one ERRO line is logged.
TEST(LieStateMachine, FailedSendIsCountedAndLeavesNoRebuild) {
  auto ends = rift_foundation::runtime::channel<FromLIE_FSMMessage>();
  ASSERT_TRUE(ends.ok());
  rift_test::LogCapture log;
  LieFSM fsm(
      log.logger(), "if0", std::move(ends->first),
      [](std::span<const uint8_t>, const SocketAddrV4&) -> Result<void, IoError> {
        return rift_foundation::err(IoError::from_errno(ENETUNREACH));
      },
      OWN, std::nullopt, std::nullopt, make_interface());
  ASSERT_TRUE(fsm.start().ok());
  EXPECT_EQ(fsm.statistics().lies_transmitted, 1);
  EXPECT_FALSE(fsm.extended().rebuildbinarypacket);
  const auto lines = log.bodies();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("ERRO cannot send lie: ") == 0; }));
}

// Replaces the peer channel with one whose receiver is already dropped. The first LIE in OneWay
// raises an offer, and failing to deliver it fails the feed with CannotSendtoPeering.
TEST(LieStateMachine, FailedOfferNotificationFailsTheFeed) {
  LieFixture f;
  f.drive_to(S::OneWay);
  auto ends = rift_foundation::runtime::channel<FromLIE_FSMMessage>();
  ASSERT_TRUE(ends.ok());
  f.ext().peer_channel = std::move(ends->first);
  { auto gone = std::move(ends->second); }
  auto r = f.fsm().lie_received(std::make_shared<PacketBuffer>(buffer_of(encode_lie({}))), PEER_ADDR);
  ASSERT_FALSE(r.ok());
  ASSERT_NE(r.error().internal_error(), nullptr);
  EXPECT_EQ(r.error().internal_error()->error, LieErrors::CannotSendtoPeering);
}

// ---- reception ------------------------------------------------------------------------

namespace {

// How the stored neighbour slot changed. None: empty. New: filled from empty. Kept: same id.
// Replaced: new id, with the old one now previous. Cleared: empty, with a previous one kept.
enum class Held { None, Kept, Replaced, Cleared, New };

// The reflection that names this machine on its own link.
const WireNeighbor REFLECTS_US{static_cast<int64_t>(OWN), static_cast<int32_t>(OWN_LINK)};

}  // namespace

// Calls process_lie directly, so each case sees the events it returns rather than the engine's
// reaction to them. It also checks the neighbour slot, counters, rebuild flag, refresh tic, queued
// offers and logged lines.
TEST(LieReception, ProcessLieTable) {
  struct Case {
    std::string name;
    S state;
    std::vector<uint8_t> datagram;
    std::vector<E> events;
    Held held;
    // How much corrupt_lies_received must rise: 1 for a dropped invalid LIE, otherwise 0.
    int corrupt;
    bool rebuild;
    bool refreshed;
    // Matched as a prefix of some logged body; a value starting with ERRO also means exactly one
    // new ERRO line.
    std::string log_line = "";  // a line that must appear, when given
    // Override the fixture's own level and HAT after drive_to; defaults keep level 1 and no HAT.
    std::optional<uint16_t> own_level = uint16_t{1};
    std::optional<uint16_t> hat = std::nullopt;
  };
  const auto tide = rift_test::encode_tide(PEER, 0);
  const Case cases[] = {
      {"first LIE", S::OneWay, encode_lie({}), {E::UpdateZTPOffer, E::NewNeighbor}, Held::New, 0, true, true},
      {"first LIE reflecting in one-way", S::OneWay, encode_lie({.neighbor = REFLECTS_US}),
       {E::UpdateZTPOffer, E::NewNeighbor}, Held::New, 0, true, true},
      {"same LIE", S::TwoWay, encode_lie({}), {E::UpdateZTPOffer}, Held::Kept, 0, false, true,
       "DEBG no reflection from neighbor in TwoWay"},
      {"reflection", S::TwoWay, encode_lie({.neighbor = REFLECTS_US}), {E::UpdateZTPOffer, E::ValidReflection},
       Held::Kept, 0, true, true, "DEBG received reflection first time, rebuild packet"},
      {"wrong link reflected", S::TwoWay, encode_lie({.neighbor = WireNeighbor{static_cast<int64_t>(OWN), 99}}),
       {E::UpdateZTPOffer, E::MultipleNeighbors}, Held::Cleared, 0, true, true,
       "DEBG received itself incorrectly reflected 100/99, rebuild packet"},
      {"wrong system reflected", S::TwoWay, encode_lie({.neighbor = WireNeighbor{5, static_cast<int32_t>(OWN_LINK)}}),
       {E::UpdateZTPOffer, E::MultipleNeighbors}, Held::Cleared, 0, true, true},
      {"second system", S::TwoWay, encode_lie({.sender = 300}), {E::UpdateZTPOffer, E::MultipleNeighbors},
       Held::Cleared, 0, true, true, "DEBG 100 sees originator 300 different from stored neighbor 200, rebuild packet"},
      {"changed level", S::TwoWay, encode_lie({.level = 2}), {E::UpdateZTPOffer, E::NeighborChangedLevel},
       Held::Cleared, 0, true, true},
      {"dropped reflection", S::ThreeWay, encode_lie({}), {E::UpdateZTPOffer, E::NeighborDroppedReflection},
       Held::Kept, 0, false, true},
      {"steady three-way", S::ThreeWay, encode_lie({.neighbor = REFLECTS_US}), {E::UpdateZTPOffer}, Held::Kept, 0,
       false, true},
      {"name changed", S::ThreeWay, encode_lie({.neighbor = REFLECTS_US, .name = "eth9"}),
       {E::UpdateZTPOffer, E::NeighborChangedMinorFields}, Held::Replaced, 0, true, true},
      {"flood port changed", S::ThreeWay, encode_lie({.flood_port = 7002, .neighbor = REFLECTS_US}),
       {E::UpdateZTPOffer, E::NeighborChangedMinorFields}, Held::Replaced, 0, true, true},
      {"name changed with a wrong reflection", S::ThreeWay,
       encode_lie({.neighbor = WireNeighbor{static_cast<int64_t>(OWN), 99}, .name = "eth9"}),
       {E::UpdateZTPOffer, E::MultipleNeighbors}, Held::Cleared, 0, true, true},
      {"link id changed", S::TwoWay, encode_lie({.local_id = 10}), {E::UpdateZTPOffer, E::NeighborChangedMinorFields},
       Held::Replaced, 0, true, true},
      {"same level", S::TwoWay, encode_lie({.level = 1}), {E::UnacceptableHeader}, Held::Kept, 0, false, false,
       "WARN horizontal links not supported, received from 200"},
      {"level too far", S::TwoWay, encode_lie({.level = 3}), {E::UpdateZTPOffer, E::UnacceptableHeader},
       Held::Cleared, 0, false, false, "DEBG neighbor LIE resets adjacency: UnacceptableHeaderLevel(3)"},
      {"remote level unset", S::TwoWay, encode_lie({.level = std::nullopt}), {E::UpdateZTPOffer, E::UnacceptableHeader},
       Held::Cleared, 0, false, false},
      {"own level unset", S::TwoWay, encode_lie({}), {E::UpdateZTPOffer, E::UnacceptableHeader}, Held::Cleared, 0,
       false, false, "", std::nullopt},
      {"leaf below HAT", S::TwoWay, encode_lie({.level = 1}), {E::UpdateZTPOffer, E::UnacceptableHeader},
       Held::Cleared, 0, false, false, "", uint16_t{0}, uint16_t{2}},
      {"level above top of fabric", S::TwoWay, encode_lie({.level = 30}), {E::UnacceptableHeader}, Held::Cleared, 0,
       false, false},
      {"negative level", S::TwoWay, encode_lie({.level = -1}), {E::UnacceptableHeader}, Held::Cleared, 0, false,
       false},
      {"TIDE with bad level", S::TwoWay, rift_test::encode_tide(PEER, 5), {E::UnacceptableHeader}, Held::Cleared, 1,
       false, false, "ERRO Packet without LIE content dropped from 200"},
      {"TIDE", S::TwoWay, tide, {}, Held::Kept, 0, false, false,
       "ERRO unexpected packet content on LIEPacket port from 200"},
      {"garbage", S::TwoWay, {0xff, 0x00, 0x13}, {}, Held::Kept, 0, false, false,
       "ERRO Thrift error on parsing LIEPacket "},
      {"major version 8", S::TwoWay, encode_lie({.major_version = 8}), {}, Held::Kept, 1, false, false,
       "ERRO invalid LIE dropped: WrongMajorVersion(8) from 200"},
      {"major version 8 in three-way", S::ThreeWay, encode_lie({.major_version = 8}), {}, Held::Kept, 1, false, false,
       "ERRO invalid LIE dropped: WrongMajorVersion(8) from 200"},
      {"sender 0", S::TwoWay, encode_lie({.sender = 0}), {}, Held::Kept, 1, false, false,
       "ERRO invalid LIE dropped: IllegalSystemID from 0"},
      {"own LIE", S::ThreeWay, encode_lie({.sender = static_cast<int64_t>(OWN), .level = 1}), {}, Held::Kept, 0,
       false, false},
      {"holdtime 0", S::TwoWay, encode_lie({.holdtime = 0}), {}, Held::Kept, 1, false, false,
       "ERRO invalid LIE dropped: HoldtimeTooShort(0) from 200"},
      {"negative holdtime", S::ThreeWay, encode_lie({.holdtime = -2}), {}, Held::Kept, 1, false, false,
       "ERRO invalid LIE dropped: HoldtimeTooShort(-2) from 200"},
      {"flood port 0", S::TwoWay, encode_lie({.flood_port = 0}), {}, Held::Kept, 1, false, false,
       "ERRO invalid LIE dropped: FloodPortZero from 200"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LieFixture f;
    f.drive_to(c.state);
    f.ext().myself.level = c.own_level;
    f.ext().hat = c.hat;
    // Cleared so each case's rebuild flag reflects only this datagram.
    f.ext().rebuildbinarypacket = false;
    const auto held_before = f.ext().neighbor;
    // 999 stands in for an unset tic, so absent-before and absent-after compare equal.
    const uint32_t refresh_before = f.ext().last_holdtime_refresh_tic.value_or(999);
    // Moves the tic count ahead of the last refresh, so a refresh is visible as the refresh tic
    // jumping to the new count.
    f.ext().timer_tics += 7;
    const auto stats = f.fsm().statistics();
    // ERRO lines logged while driving are counted first, so only lines from this datagram are
    // compared.
    const auto errors_before = [&] {
      const auto b = f.log().bodies();
      return std::count_if(b.begin(), b.end(), [](const std::string& l) { return l.rfind("ERRO", 0) == 0; });
    }();
    auto events = process_lie(
        f.ext(), E::LieRcvd,
        PacketArgument{PEER_ADDR, std::make_shared<PacketBuffer>(buffer_of(c.datagram))}, c.state);
    ASSERT_TRUE(events.ok());
    EXPECT_EQ(*events, c.events);
    const auto& now = f.ext().neighbor;
    switch (c.held) {
      case Held::None:
        EXPECT_FALSE(now.has_value());
        break;
      case Held::New:
        ASSERT_TRUE(now.has_value());
        EXPECT_FALSE(held_before.has_value());
        break;
      case Held::Kept:
        ASSERT_TRUE(now.has_value());
        ASSERT_TRUE(held_before.has_value());
        EXPECT_EQ(now->id(), held_before->id());
        break;
      case Held::Replaced:
        ASSERT_TRUE(now.has_value());
        EXPECT_NE(now->id(), held_before->id());
        ASSERT_TRUE(f.ext().previous_neighbor.has_value());
        EXPECT_EQ(f.ext().previous_neighbor->id(), held_before->id());
        break;
      case Held::Cleared:
        EXPECT_FALSE(now.has_value());
        ASSERT_TRUE(f.ext().previous_neighbor.has_value());
        break;
    }
    const auto after = f.fsm().statistics();
    EXPECT_EQ(after.lies_received, stats.lies_received + 1);
    EXPECT_EQ(after.corrupt_lies_received, stats.corrupt_lies_received + c.corrupt);
    EXPECT_EQ(f.ext().rebuildbinarypacket, c.rebuild);
    // A refreshed case sets the refresh tic to now; other cases leave it as it was, except the
    // combination of a cleared neighbour in OneWay.
    if (c.refreshed) {
      EXPECT_EQ(f.ext().last_holdtime_refresh_tic, f.ext().timer_tics);
    } else if (c.held != Held::Cleared || c.state != S::OneWay) {
      EXPECT_EQ(f.ext().last_holdtime_refresh_tic.value_or(999), refresh_before);
    }
    // Each UpdateZTPOffer event corresponds to exactly one raised offer in the extended state.
    const auto offers = std::count(c.events.begin(), c.events.end(), E::UpdateZTPOffer);
    EXPECT_EQ(static_cast<long>(f.ext().raised_offers.size()), offers);
    const auto bodies = f.log().bodies();
    if (!c.log_line.empty()) {
      EXPECT_TRUE(std::any_of(bodies.begin(), bodies.end(),
                              [&](const std::string& l) { return l.rfind(c.log_line, 0) == 0; }))
          << c.log_line;
    }
    const auto errors_after =
        std::count_if(bodies.begin(), bodies.end(), [](const std::string& l) { return l.rfind("ERRO", 0) == 0; });
    const bool expects_error = c.log_line.rfind("ERRO", 0) == 0;
    EXPECT_EQ(errors_after - errors_before, expects_error ? 1 : 0);
  }
}

// The offer built from a received LIE holds the sender, its level and its holdtime. The holdtime
// is dropped when the LIE says it is not an offer, and 3 s is the default. Only the level-0 case
// sets the last field.
TEST(LieReception, OfferCarriesHoldtimeUnlessNotAnOffer) {
  struct Case {
    LieFields lie;
    ZTPUpdatedOffer offer;
  };
  const Case cases[] = {
      {{.level = 0, .holdtime = 4}, {PEER, 0, std::chrono::seconds(4), false, true}},
      {{.level = 2, .not_a_ztp_offer = true}, {PEER, 2, std::nullopt, false, false}},
      {{.level = 2, .not_a_ztp_offer = false}, {PEER, 2, std::chrono::seconds(3), false, false}},
      {{.level = 5}, {PEER, 5, std::chrono::seconds(3), false, false}},
  };
  for (const auto& c : cases) {
    LieFixture f;
    f.drive_to(S::OneWay);
    auto events = process_lie(
        f.ext(), E::LieRcvd,
        PacketArgument{PEER_ADDR, std::make_shared<PacketBuffer>(buffer_of(encode_lie(c.lie)))},
        S::OneWay);
    ASSERT_TRUE(events.ok());
    ASSERT_EQ(f.ext().raised_offers.size(), 1u);
    EXPECT_EQ(f.ext().raised_offers.front(), c.offer);
  }
}

// The record is built from the LIE. The flood address joins the source IP with the LIE's flood
// port. The remote link is our own link id, and cost 1 and bandwidth 100 come from no LIE field.
TEST(LieReception, NewNeighbourRecordFromLie) {
  LieFixture f;
  f.drive_to(S::OneWay);
  f.receive(encode_lie({.level = 0, .local_id = 33, .flood_port = 7050, .holdtime = 5, .name = "eth1"}));
  ASSERT_TRUE(f.ext().neighbor.has_value());
  // Fields are read inside with(), which presents the stored Neighbor.
  f.ext().neighbor->with([&](const Neighbor& n) {
    EXPECT_EQ(n.id, f.ext().neighbor->id());
    EXPECT_EQ(n.systemid, static_cast<uint64_t>(PEER));
    EXPECT_EQ(n.name, std::optional<std::string>("eth1"));
    EXPECT_EQ(n.holdtime, std::chrono::seconds(5));
    EXPECT_EQ(n.flood_address, SocketAddrV4(PEER_ADDR.ip, 7050));
    EXPECT_EQ(n.local_linkid, 33u);
    EXPECT_EQ(n.remote_linkid, std::optional<uint32_t>(OWN_LINK));
    EXPECT_EQ(n.level, std::optional<uint16_t>(0));
    EXPECT_EQ(n.cost, 1u);
    EXPECT_EQ(n.bandwidth, 100);
  });
}

TEST(LieReception, RejectedHeadersInTwoWayDoNotBreakTheNextLie) {
  // As the header rejections leave the neighbour in place, the next good LIE
  // raises no NewNeighbor in two-way and the feed succeeds.
  for (auto bad : {encode_lie({.major_version = 8}), encode_lie({.sender = 0}),
                   encode_lie({.sender = static_cast<int64_t>(OWN), .level = 1})}) {
    // For each rejected header, a fresh machine in TwoWay receives it and then a normal LIE.
    LieFixture f;
    f.drive_to(S::TwoWay);
    f.receive(bad);
    f.receive(encode_lie({}));
    EXPECT_EQ(f.fsm().state(), S::TwoWay);
  }
}

// In ThreeWay a LIE that both changes the name and reflects the wrong link is handled as
// MultipleNeighbors, not as a minor change. It gives one AdjDown, no AdjChanged and a return to
// OneWay.
TEST(LieReception, ChangedAndWronglyReflectingLieInThreeWayDropsTheAdjacency) {
  LieFixture f;
  f.drive_to(S::ThreeWay);
  f.take_entries();
  f.receive(encode_lie({.neighbor = WireNeighbor{static_cast<int64_t>(OWN), 99}, .name = "eth9"}));
  EXPECT_EQ(f.fsm().state(), S::OneWay);
  const auto entries = f.take_entries();
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(std::count(entries.begin(), entries.end(), "AdjChanged"), 0);
  EXPECT_EQ(std::count(entries.begin(), entries.end(), "AdjDown"), 1);
}

}  // namespace lie_fsm_test

/*
 * Checks the level machine through real channel pairs. A Harness builds the machine with far ends
 * for its LSDB, node and SPO clients and for each peer a case adds; it reads back what each far
 * end received and which events the engine logged as processed. The worked examples apply Actions
 * step by step and compare the raised events, the offers sent, a logged text and the final state.
 * Further tests pin the transition table's order and check that every other fed pair is refused
 * without a state change. They also check that a failed send marks only that client down, the
 * statistics snapshot, and the tic lower bound.
 */
#include "rift_ztp/fsm.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "support/log_capture.hpp"

namespace rift_ztp {
namespace {

using rift_foundation::ipc::ChannelPair;
using rift_foundation::ipc::FromLSDBIPCMessage;
using rift_foundation::ipc::FromNodeIPCMessage;
using rift_foundation::ipc::FromPeerIPCMessage;
using rift_foundation::ipc::FromSPOIPCMessage;
using rift_foundation::ipc::link_pair;
using rift_foundation::ipc::ZTP2Client;
using rift_foundation::runtime::Level;
using testing::HasSubstr;
using S = ZTP_FSMStates;
using E = ZTP_FSMEvents;
using std::nullopt;
using namespace std::chrono_literals;

// The leaf flags used wherever a case or test needs flags set.
constexpr auto LEAF = LeafIndications::LEAF_ONLY;

// A best offer as a test compares it.
struct Offer {
  std::optional<uint16_t> level;
  std::optional<uint16_t> hal;
  std::optional<uint16_t> hat;
  std::vector<uint64_t> systems;
  friend bool operator==(const Offer&, const Offer&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Offer& o) {
    auto opt = [](std::optional<uint16_t> v) { return v ? std::to_string(*v) : std::string("-"); };
    os << "{" << opt(o.level) << " " << opt(o.hal) << " " << opt(o.hat) << " [";
    for (auto s : o.systems) os << s << " ";
    return os << "]}";
  }
};
// A best offer with no level, HAL or HAT and no donors, as the cases expect once the hold-down has
// purged every offer.
const Offer NO_OFFER{};

// The far end of a client: everything ZTP sent to it.
template <class RX>
struct Far {
  std::shared_ptr<ZTPClientOf<RX>> client;
  ChannelPair<RX, FromZTPIPCMessage> end;

  // ZTP's end goes into the client handed to the machine. The other end stays here, either to read
  // what was sent or to be dropped so that sends to that client fail.
  static Far make() {
    auto [ztp, far] = link_pair<FromZTPIPCMessage, RX>().value();
    return Far{std::make_shared<ZTPClientOf<RX>>(std::move(ztp)), std::move(far)};
  }
  // Drains what is queued, without blocking; each message is read as a ZTPOffersLevelsChanged that
  // carries hal_systems.
  std::vector<Offer> received() {
    std::vector<Offer> out;
    for (auto m = end.rx().try_recv(); m.ok(); m = end.rx().try_recv()) {
      const auto* changed = m->template get<ZTP2Client>()->template get<ZTP2Client::ZTPOffersLevelsChanged>();
      const auto& o = changed->offer;
      out.push_back(Offer{o.derived_level, o.hal, o.hat, *o.hal_systems});
    }
    return out;
  }
};

// The machine with real channels to its LSDB, node and SPO clients and to
// as many peers as a case adds.
struct Harness {
  // Captures at debug level, so the engine's line for each processed event is there for
  // since_last.
  rift_test::LogCapture capture{Level::Debug};
  Far<FromLSDBIPCMessage> lsdb = Far<FromLSDBIPCMessage>::make();
  Far<FromNodeIPCMessage> node = Far<FromNodeIPCMessage>::make();
  Far<FromSPOIPCMessage> spo = Far<FromSPOIPCMessage>::make();
  // Keyed by the case's peer number; peer_id gives the machine's id for each one.
  std::map<int, Far<FromPeerIPCMessage>> peers;
  ZTP_FSM fsm;
  // Index of the first captured line that since_last has not yet returned.
  std::size_t lines_seen = 0;

  // A 250 ms tic, the same as ZTP_TIC, so the tic counts in the cases match the running thread.
  Harness(std::optional<uint16_t> level, std::optional<LeafIndications> leaf)
      : fsm(capture.logger(), "ztp", lsdb.client, node.client, spo.client, 250ms, level, leaf) {}

  // Peer n gets the id FIRST + 100 + n, so each peer number used here maps to its own id.
  static UniqueSystemID peer_id(int peer) { return UniqueSystemID(UniqueSystemID::FIRST + 100 + peer); }

  // The events the machine processed since the last call, as the engine
  // logged them, and the other new log lines.
  std::pair<std::vector<E>, std::vector<std::string>> since_last() {
    // Matches the engine's " --Event--> " line for each processed event and captures the event
    // name; every other line goes to others.
    static const std::regex processing(" --(\\w+)--> ");
    const auto lines = capture.bodies();
    std::vector<E> events;
    std::vector<std::string> others;
    for (std::size_t i = lines_seen; i < lines.size(); ++i) {
      std::smatch m;
      if (std::regex_search(lines[i], m, processing)) {
        // Maps the name back by trying every enumerator up to Stop, the last one.
        for (int e = 0; e <= static_cast<int>(E::Stop); ++e)
          if (to_string(static_cast<E>(e)) == m[1].str()) events.push_back(static_cast<E>(e));
      } else {
        others.push_back(lines[i]);
      }
    }
    lines_seen = lines.size();
    return {events, others};
  }
};

// Events that the machine raises itself, as opposed to those fed to it.
std::vector<E> raised(const std::vector<E>& events) {
  // The six events the machine raises itself; a Step compares these, in order, and ignores the
  // events that were fed.
  static const std::set<E> own = {E::BetterHAL, E::BetterHAT,       E::LostHAL,
                                  E::LostHAT,   E::ComputationDone, E::HoldDownExpired};
  std::vector<E> out;
  for (auto e : events)
    if (own.count(e)) out.push_back(e);
  return out;
}

// Builds a peer offer, three-way and not southbound unless a case says otherwise. In the cases, an
// offer of level 0, one without a level and one without a duration each remove that peer's earlier
// offer.
ZTPUpdatedOffer offer(uint64_t donor, std::optional<uint16_t> level, std::optional<std::chrono::nanoseconds> duration,
                      bool threeway = true, bool southbound = false) {
  return ZTPUpdatedOffer{donor, level, duration, threeway, southbound};
}

// ---- the worked examples ------------------------------------------------------

struct Start {};
struct Stop {};
// Feeds short_tic count times and stops at the first refusal.
struct Tic {
  int count = 1;
};
struct Configure {
  std::optional<uint16_t> level;
};
struct Leaf {
  std::optional<LeafIndications> flags;
};
// AddPeer makes a new far end for the peer; MarkDown only marks its client down and tells the
// machine nothing.
struct AddPeer {
  int peer;
};
struct MarkDown {
  int peer;
};
struct Offers {
  int peer;
  ZTPUpdatedOffer offer;
};
struct Withdraw {
  int peer;
};
struct RemovePeer {
  int peer;
};
using Action = std::variant<Start, Stop, Tic, Configure, Leaf, AddPeer, MarkDown, Offers, Withdraw, RemovePeer>;

// One input, the events the machine raised on it, what the LSDB received
// (the node, SPO and every up peer must receive the same), and a log text
// that must appear (empty: none checked).
struct Step {
  Action action;
  // Compared, in order, with the machine-raised events alone; raised() filters out the fed ones.
  std::vector<E> raises = {};
  std::vector<Offer> sent = {};
  std::string logged = {};
};

struct Case {
  std::string name;
  std::optional<uint16_t> configured;
  std::optional<LeafIndications> leaf;
  std::vector<Step> steps;
  // The state the machine must rest in after the last step.
  S final_state;
};

// Turns an Action into the matching machine call. AddPeer creates the far end first, so the client
// exists when the machine takes it.
ZTP_FSM::Fed apply(Harness& h, const Action& action) {
  struct Visitor {
    Harness& h;
    ZTP_FSM::Fed operator()(const Start&) { return h.fsm.start(); }
    ZTP_FSM::Fed operator()(const Stop&) { return h.fsm.stop(); }
    ZTP_FSM::Fed operator()(const Tic& t) {
      for (int i = 0; i < t.count; ++i)
        if (auto r = h.fsm.short_tic(); !r.ok()) return r;
      return {};
    }
    ZTP_FSM::Fed operator()(const Configure& c) { return h.fsm.change_local_configured_level(c.level); }
    ZTP_FSM::Fed operator()(const Leaf& l) { return h.fsm.change_local_leaf_indications(l.flags); }
    ZTP_FSM::Fed operator()(const AddPeer& p) {
      // emplace keeps the existing far end when a peer number is added twice.
      auto [it, _] = h.peers.emplace(p.peer, Far<FromPeerIPCMessage>::make());
      return h.fsm.new_local_neighbor(Harness::peer_id(p.peer), it->second.client);
    }
    ZTP_FSM::Fed operator()(const MarkDown& p) {
      // at requires the peer to have been added in an earlier step.
      h.peers.at(p.peer).client->mark_down();
      return {};
    }
    ZTP_FSM::Fed operator()(const Offers& o) { return h.fsm.neighbor_offer(Harness::peer_id(o.peer), o.offer); }
    ZTP_FSM::Fed operator()(const Withdraw& w) { return h.fsm.withdraw_neighbor_offer(Harness::peer_id(w.peer)); }
    ZTP_FSM::Fed operator()(const RemovePeer& r) { return h.fsm.remove_local_neighbor(Harness::peer_id(r.peer)); }
  };
  return std::visit(Visitor{h}, action);
}

// Donors kept apart from the peers' system ids. TwoLinksToOneNodeListItTwice offers D2 over both
// peer 1 and peer 3, so that donor appears twice in the HAL list.
constexpr uint64_t D1 = 1001;
constexpr uint64_t D2 = 1002;
// In these cases an offer made with this lifetime goes only by withdrawal, removal or a new offer,
// never by expiry.
constexpr auto LONG = std::chrono::nanoseconds(60s);

const std::vector<Case>& cases() {
  // With neither a configured level nor leaf flags, the derived level is one below HAL: an offer
  // of 3 is sent as {2 3 3 [D1]} and one of 5 as {4 5 5 [D1]}. With leaf flags the level is 0
  // whatever the offers, while HAL and HAT still follow them. In
  // ConfiguredLevelAboveHALHidesHALThenShowsIt, HAL 2 below the configured 4 sends nothing new.
  // Then a non-three-way offer of 4 sends {4 4 2 [D2]}: HAL 4 from D2, with HAT still 2.
  static const std::vector<Case> all = {
      {"NothingConfiguredNoOffers", nullopt, nullopt, {{Start{}}, {Tic{3}}}, S::ComputeBestOffer},
      {"ConfiguredLevelGoesToEveryUpClient",
       4,
       nullopt,
       {{Start{}, {E::ComputationDone}, {{4, nullopt, nullopt, {}}}},
        {AddPeer{1}},
        {AddPeer{2}},
        {MarkDown{2}},
        {Configure{5}, {E::ComputationDone}, {{5, nullopt, nullopt, {}}}}},
       S::UpdatingClients},
      {"LeafFlagsGiveLeafLevelWhateverTheOffers",
       nullopt,
       LEAF,
       {{Start{}, {E::ComputationDone}, {{0, nullopt, nullopt, {}}}},
        {Offers{1, offer(D1, 3, LONG)}, {E::BetterHAL, E::BetterHAT, E::ComputationDone}, {{0, 3, 3, {D1}}}},
        {Offers{2, offer(D2, 7, LONG)}, {E::BetterHAL, E::BetterHAT, E::ComputationDone}, {{0, 7, 7, {D2}}}}},
       S::UpdatingClients},
      {"LeafFlagsOverrideAConfiguredLevel",
       5,
       LEAF,
       {{Start{},
         {E::ComputationDone},
         {{0, nullopt, nullopt, {}}},
         "CRIT Leaf flags MUST NOT be set when a non leaf level has been configured, overriding configuration "
         "with leaf level value"}},
       S::UpdatingClients},
      {"OneThreeWayOfferOfThree",
       nullopt,
       nullopt,
       {{Start{}},
        {AddPeer{1}},
        {Offers{1, offer(D1, 3, LONG)}, {E::BetterHAL, E::BetterHAT, E::ComputationDone}, {{2, 3, 3, {D1}}}}},
       S::UpdatingClients},
      {"OfferOfZeroAfterThreeRemovesIt",
       nullopt,
       nullopt,
       {{Start{}},
        {Offers{1, offer(D1, 3, LONG)}, {E::BetterHAL, E::BetterHAT, E::ComputationDone}, {{2, 3, 3, {D1}}}},
        {Offers{1, offer(D1, 0, LONG)},
         {E::LostHAL, E::LostHAT},
         {},
         "DEBG no southbound adjacencies, omitting hold down timer after HAL loss"},
        {Tic{1}, {E::HoldDownExpired, E::ComputationDone}, {NO_OFFER}}},
       S::UpdatingClients},
      {"OfferWithoutLevelAfterThreeRemovesIt",
       nullopt,
       nullopt,
       {{Start{}},
        {Offers{1, offer(D1, 3, LONG)}, {E::BetterHAL, E::BetterHAT, E::ComputationDone}, {{2, 3, 3, {D1}}}},
        {Offers{1, offer(D1, nullopt, LONG)}, {E::LostHAL, E::LostHAT}},
        {Tic{1}, {E::HoldDownExpired, E::ComputationDone}, {NO_OFFER}}},
       S::UpdatingClients},
      {"ConfiguredLevelAboveHALHidesHALThenShowsIt",
       4,
       nullopt,
       {{Start{}, {E::ComputationDone}, {{4, nullopt, nullopt, {}}}},
        {Offers{1, offer(D1, 2, LONG)}, {E::BetterHAL, E::BetterHAT}},
        {Offers{2, offer(D2, 4, LONG, false)}, {E::BetterHAL, E::ComputationDone}, {{4, 4, 2, {D2}}}}},
       S::UpdatingClients},
      {"TwoLinksToOneNodeListItTwice",
       nullopt,
       nullopt,
       {{Start{}},
        {Offers{1, offer(D2, 3, LONG, false)}, {E::BetterHAL, E::ComputationDone}, {{2, 3, nullopt, {D2}}}},
        {Offers{2, offer(D1, 2, LONG)}, {E::BetterHAT, E::ComputationDone}, {{2, 3, 2, {D2}}}},
        {Offers{3, offer(D2, 3, LONG)}, {E::BetterHAT, E::ComputationDone}, {{2, 3, 3, {D2, D2}}}}},
       S::UpdatingClients},
      {"HoldDownWithASouthboundOfferLastsFiveTics",
       nullopt,
       nullopt,
       {{Start{}},
        {Offers{1, offer(D1, 3, LONG)}, {E::BetterHAL, E::BetterHAT, E::ComputationDone}, {{2, 3, 3, {D1}}}},
        {Offers{2, offer(D2, 1, LONG, false, true)}},
        {Withdraw{1}, {E::LostHAL, E::LostHAT}},
        {Offers{1, offer(D1, 2, LONG)}, {E::BetterHAL, E::BetterHAT}},
        {Tic{4}},
        {Tic{1}, {E::HoldDownExpired, E::ComputationDone}, {NO_OFFER}}},
       S::UpdatingClients},
      {"UnrefreshedOfferExpiresOnTheFifteenthTic",
       nullopt,
       nullopt,
       {{Start{}},
        {Offers{1, offer(D1, 3, 3s)}, {E::BetterHAL, E::BetterHAT, E::ComputationDone}, {{2, 3, 3, {D1}}}},
        {Tic{14}},
        {Tic{1}, {E::LostHAL, E::LostHAT}, {}, "DEBG offer expired S80000065"},
        {Tic{1}, {E::HoldDownExpired, E::ComputationDone}, {NO_OFFER}}},
       S::UpdatingClients},
      {"RefreshedOfferOutlivesItsFirstTimer",
       nullopt,
       nullopt,
       {{Start{}},
        {Offers{1, offer(D1, 3, 3s)}, {E::BetterHAL, E::BetterHAT, E::ComputationDone}, {{2, 3, 3, {D1}}}},
        {Tic{10}},
        {Offers{1, offer(D1, 3, 3s)}},
        {Tic{14}},
        {Tic{1}, {E::LostHAL, E::LostHAT}, {}, "DEBG offer expired S80000065"}},
       S::HoldingDown},
      {"TwoExpiriesInOneTicRaiseOneLostHAL",
       nullopt,
       nullopt,
       {{Start{}},
        {Offers{1, offer(D1, 5, 2900ms)}, {E::BetterHAL, E::BetterHAT, E::ComputationDone}, {{4, 5, 5, {D1}}}},
        {Offers{2, offer(D2, 4, 3s)}},
        {Tic{14}},
        {Tic{1}, {E::LostHAL, E::LostHAT}}},
       S::HoldingDown},
      {"LevelReconfiguredDuringHoldDownRecomputesAtOnce",
       nullopt,
       nullopt,
       {{Start{}},
        {Offers{1, offer(D1, 3, LONG)}, {E::BetterHAL, E::BetterHAT, E::ComputationDone}, {{2, 3, 3, {D1}}}},
        {Offers{2, offer(D2, 1, LONG, false, true)}},
        {Withdraw{1}, {E::LostHAL, E::LostHAT}},
        {Tic{1}},
        {Configure{1}, {E::ComputationDone}, {{1, 1, nullopt, {D2}}}}},
       S::UpdatingClients},
      {"StopThenStartSendsAnUnchangedLevelNoMore",
       nullopt,
       nullopt,
       {{Start{}},
        {AddPeer{1}},
        {Offers{1, offer(D1, 3, LONG)}, {E::BetterHAL, E::BetterHAT, E::ComputationDone}, {{2, 3, 3, {D1}}}},
        {Stop{}},
        {Tic{2}},
        {Start{}}},
       S::ComputeBestOffer},
      {"OfferWithoutDurationWithdraws",
       nullopt,
       nullopt,
       {{Start{}},
        {Offers{1, offer(D1, 3, nullopt)}},
        {Offers{1, offer(D1, 3, LONG)}, {E::BetterHAL, E::BetterHAT, E::ComputationDone}, {{2, 3, 3, {D1}}}},
        {Offers{1, offer(D1, 3, nullopt)}, {E::LostHAL, E::LostHAT}},
        {Tic{1}, {E::HoldDownExpired, E::ComputationDone}, {NO_OFFER}},
        {Tic{400}}},
       S::UpdatingClients},
      {"RemovedPeerTakesItsOfferAndHearsNoMore",
       nullopt,
       nullopt,
       {{Start{}},
        {AddPeer{1}},
        {AddPeer{2}},
        {Offers{1, offer(D1, 3, LONG)}, {E::BetterHAL, E::BetterHAT, E::ComputationDone}, {{2, 3, 3, {D1}}}},
        {Offers{2, offer(D2, 2, LONG)}},
        {RemovePeer{1}, {E::LostHAL, E::LostHAT}},
        {Tic{1}, {E::HoldDownExpired, E::ComputationDone}, {NO_OFFER}}},
       S::UpdatingClients},
  };
  return all;
}

// Lets gtest name a failing case by its name.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class WorkedExamples : public testing::TestWithParam<Case> {};

// Checks each step on its own: the raised events, and the offers that the LSDB, node and SPO far
// ends each received (they must match). It also checks the logged text, and for each peer what its
// part in the step requires.
TEST_P(WorkedExamples, SendsRaisesAndEndsAsExpected) {
  const Case& c = GetParam();
  Harness h(c.configured, c.leaf);
  std::set<int> removed;
  for (std::size_t i = 0; i < c.steps.size(); ++i) {
    const Step& step = c.steps[i];
    SCOPED_TRACE("step " + std::to_string(i));
    // A new peer hears the current best offer at once.
    const Offer current{h.fsm.extended().last_best_offer.derived_level, h.fsm.extended().last_best_offer.hal,
                        h.fsm.extended().last_best_offer.hat, *h.fsm.extended().last_best_offer.hal_systems};
    // Peers that were up, and not removed, before the action must hear the step's offers; a peer
    // marked down or removed earlier must hear nothing.
    std::vector<int> up_before;
    for (auto& [n, p] : h.peers)
      if (p.client->is_up() && !removed.count(n)) up_before.push_back(n);

    ASSERT_TRUE(apply(h, step.action).ok());
    // Remembered so that later steps expect nothing more for this peer.
    if (auto* r = std::get_if<RemovePeer>(&step.action)) removed.insert(r->peer);

    auto [events, lines] = h.since_last();
    EXPECT_EQ(raised(events), step.raises);
    const auto sent = h.lsdb.received();
    EXPECT_EQ(sent, step.sent);
    EXPECT_EQ(h.node.received(), step.sent);
    EXPECT_EQ(h.spo.received(), step.sent);
    for (auto& [n, p] : h.peers) {
      SCOPED_TRACE("peer " + std::to_string(n));
      const bool was_up = std::find(up_before.begin(), up_before.end(), n) != up_before.end();
      // The peer added in this step hears exactly one message: the best offer as it stood before
      // the step.
      if (auto* add = std::get_if<AddPeer>(&step.action); add && add->peer == n) {
        EXPECT_EQ(p.received(), std::vector<Offer>{current});
      } else {
        // Every other peer hears the step's offers only if it was up before the action.
        EXPECT_EQ(p.received(), was_up ? step.sent : std::vector<Offer>{});
      }
    }
    // An empty text checks nothing. Otherwise some captured line that is not an event line must
    // contain it.
    if (!step.logged.empty()) {
      EXPECT_THAT(lines, testing::Contains(HasSubstr(step.logged)));
    }
  }
  EXPECT_EQ(h.fsm.state(), c.final_state);
}

INSTANTIATE_TEST_SUITE_P(Ztp, WorkedExamples, testing::ValuesIn(cases()),
                         [](const auto& info) { return info.param.name; });

// ---- the transition table ------------------------------------------------------

struct Row {
  // One transition as the engine lists it: source, event, target, action name (empty: none) and
  // colour.
  S from;
  E event;
  S to;
  std::string name;
  std::string colour;
};

// Pins the table's order and all 42 rows: 4 Stop rows, 9 for BetterHAL, BetterHAT and LostHAT, 2
// HoldingDown rows, 6 configuration rows, 12 neighbour rows, 2 LostHAL rows, 4 ShortTic rows and
// the final 3.
TEST(ZtpTransitions, TableHoldsEveryTransitionInOrder) {
  std::vector<Row> want;
  for (S s : {S::Init, S::HoldingDown, S::ComputeBestOffer, S::UpdatingClients})
    want.push_back({s, E::Stop, S::Init, "cleanup", ""});
  // From HoldingDown these three events keep the state and run no action. From the other two
  // states they lead to ComputeBestOffer, and compute runs only when that is also the source.
  for (S s : {S::UpdatingClients, S::HoldingDown, S::ComputeBestOffer})
    for (E e : {E::BetterHAL, E::BetterHAT, E::LostHAT})
      want.push_back({s, e, s == S::HoldingDown ? S::HoldingDown : S::ComputeBestOffer,
                      s == S::ComputeBestOffer ? "compute" : "", "red"});
  want.push_back({S::HoldingDown, E::LostHAL, S::HoldingDown, "", "red"});
  want.push_back({S::HoldingDown, E::ComputationDone, S::HoldingDown, "", "green"});
  want.push_back(
      {S::ComputeBestOffer, E::ChangeLocalConfiguredLevel, S::ComputeBestOffer, "configure_level_and_compute", "gold"});
  want.push_back(
      {S::ComputeBestOffer, E::ChangeLocalLeafIndications, S::ComputeBestOffer, "configure_leaf_and_compute", "gold"});
  for (S s : {S::UpdatingClients, S::HoldingDown}) {
    want.push_back({s, E::ChangeLocalConfiguredLevel, S::ComputeBestOffer, "configure_level", "gold"});
    want.push_back({s, E::ChangeLocalLeafIndications, S::ComputeBestOffer, "configure_leaf", "gold"});
  }
  for (S s : {S::HoldingDown, S::UpdatingClients, S::ComputeBestOffer}) {
    want.push_back({s, E::NewLocalNeighbor, s, "new_neighbor", "blue"});
    want.push_back({s, E::RemoveLocalNeighbor, s, "remove_neighbor", "blue"});
    want.push_back({s, E::WithdrawNeighborOffer, s, "process withdraw", "blue"});
    want.push_back({s, E::NeighborOffer, s, "process_offer", "blue"});
  }
  for (S s : {S::UpdatingClients, S::ComputeBestOffer}) want.push_back({s, E::LostHAL, S::HoldingDown, "", "red"});
  // Only the HoldingDown tic also counts down the hold-down; every other state, Init included,
  // still times out offers.
  want.push_back({S::HoldingDown, E::ShortTic, S::HoldingDown, "timeout_offers_and_holddown", ""});
  for (S s : {S::Init, S::ComputeBestOffer, S::UpdatingClients})
    want.push_back({s, E::ShortTic, s, "timeout_offers", ""});
  want.push_back({S::HoldingDown, E::HoldDownExpired, S::ComputeBestOffer, "purge_offers", "green"});
  want.push_back({S::ComputeBestOffer, E::ComputationDone, S::UpdatingClients, "", "green"});
  want.push_back({S::Init, E::Start, S::ComputeBestOffer, "", ""});

  // The table exists from construction, so an unstarted machine shows all of it.
  Harness h(nullopt, nullopt);
  const auto& got = h.fsm.transitions();
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].from, want[i].from);
    EXPECT_EQ(got[i].event, want[i].event);
    EXPECT_EQ(got[i].to, want[i].to);
    EXPECT_EQ(got[i].name, want[i].name);
    EXPECT_EQ(got[i].colour, want[i].colour);
  }
}

// A harness whose machine rests in the given state.
std::unique_ptr<Harness> in_state(S state) {
  // Each state is reached through public calls. Init means not starting; ComputeBestOffer means
  // starting with nothing to offer; UpdatingClients means starting with level 4 configured.
  // HoldingDown comes from an offer of 3 followed by its withdrawal, which loses HAL.
  auto h = std::make_unique<Harness>(state == S::UpdatingClients ? std::optional<uint16_t>(4) : nullopt, nullopt);
  if (state != S::Init) {
    EXPECT_TRUE(h->fsm.start().ok());
  }
  if (state == S::HoldingDown) {
    EXPECT_TRUE(h->fsm.neighbor_offer(Harness::peer_id(1), offer(D1, 3, LONG)).ok());
    EXPECT_TRUE(h->fsm.withdraw_neighbor_offer(Harness::peer_id(1)).ok());
  }
  EXPECT_EQ(h->fsm.state(), state);
  return h;
}

// For every state and every fed event missing from the table, a fresh machine in that state must
// refuse the call with a missing-transition error naming both, and must stay where it was.
TEST(ZtpTransitions, EveryOtherPairIsRefused) {
  Harness table(nullopt, nullopt);
  std::set<std::pair<S, E>> held;
  for (const auto& t : table.fsm.transitions()) held.emplace(t.from, t.event);

  int refused = 0;
  for (S s : {S::Init, S::HoldingDown, S::ComputeBestOffer, S::UpdatingClients}) {
    for (int i = 0; i <= static_cast<int>(E::Stop); ++i) {
      const E e = static_cast<E>(i);
      if (held.count({s, e})) continue;
      SCOPED_TRACE(fmt::format("{} in {}", e, s));
      auto h = in_state(s);
      ZTP_FSM::Fed r{};
      switch (e) {
        case E::ChangeLocalConfiguredLevel: r = h->fsm.change_local_configured_level(3); break;
        case E::ChangeLocalLeafIndications: r = h->fsm.change_local_leaf_indications(LEAF); break;
        case E::NewLocalNeighbor: r = h->fsm.new_local_neighbor(Harness::peer_id(9), h->lsdb.client); break;
        case E::RemoveLocalNeighbor: r = h->fsm.remove_local_neighbor(Harness::peer_id(9)); break;
        case E::WithdrawNeighborOffer: r = h->fsm.withdraw_neighbor_offer(Harness::peer_id(9)); break;
        case E::NeighborOffer: r = h->fsm.neighbor_offer(Harness::peer_id(9), offer(D1, 2, LONG)); break;
        case E::Start: r = h->fsm.start(); break;
        default: continue;  // raised by the machine itself; refused below through the table
      }
      ASSERT_FALSE(r.ok());
      const auto* missing = r.error().missing_transition();
      ASSERT_NE(missing, nullptr);
      EXPECT_EQ(missing->event, e);
      EXPECT_EQ(missing->state, s);
      EXPECT_EQ(h->fsm.state(), s);
      ++refused;
    }
  }
  // Init takes only Start, ShortTic and Stop.
  std::set<E> init;
  for (const auto& [s, e] : held)
    if (s == S::Init) init.insert(e);
  EXPECT_EQ(init, (std::set<E>{E::Start, E::ShortTic, E::Stop}));
  // Pairs the text names as refused.
  for (auto pair : {std::pair{S::UpdatingClients, E::ComputationDone}, std::pair{S::ComputeBestOffer, E::HoldDownExpired},
                    std::pair{S::UpdatingClients, E::HoldDownExpired}, std::pair{S::Init, E::LostHAL}})
    EXPECT_FALSE(held.count(pair));
  // Init refuses the six fed events with arguments; the three other
  // states refuse Start.
  EXPECT_EQ(refused, 6 + 3);
}

// ---- clients that went away ----------------------------------------------------

TEST(ZtpClients, AFailedSendMarksThatClientDownAndTheOthersStillHear) {
  // Dropping a far receiving end makes the next send to that client fail. The machine logs the
  // failure, marks only that client down, and still reaches the LSDB, the node and peer b with {2
  // 3 3 [D1]}.
  Harness h(nullopt, nullopt);
  ASSERT_TRUE(h.fsm.start().ok());
  auto a = Far<FromPeerIPCMessage>::make();
  auto b = Far<FromPeerIPCMessage>::make();
  ASSERT_TRUE(h.fsm.new_local_neighbor(Harness::peer_id(1), a.client).ok());
  ASSERT_TRUE(h.fsm.new_local_neighbor(Harness::peer_id(2), b.client).ok());
  // Each new peer hears the current best offer once, when it is added.
  EXPECT_EQ(a.received().size(), 1u);
  EXPECT_EQ(b.received().size(), 1u);
  (void)h.since_last();

  { auto gone = std::move(h.spo.end.rx()); }
  { auto gone = std::move(a.end.rx()); }
  ASSERT_TRUE(h.fsm.neighbor_offer(Harness::peer_id(1), offer(D1, 3, LONG)).ok());
  const std::vector<Offer> want = {{2, 3, 3, {D1}}};
  EXPECT_EQ(h.lsdb.received(), want);
  EXPECT_EQ(h.node.received(), want);
  EXPECT_EQ(b.received(), want);
  EXPECT_FALSE(h.spo.client->is_up());
  EXPECT_FALSE(a.client->is_up());
  EXPECT_TRUE(b.client->is_up());
  EXPECT_EQ(h.fsm.state(), S::UpdatingClients);
  auto [events, lines] = h.since_last();
  EXPECT_THAT(lines, testing::Contains(HasSubstr(
                         "ERRO cannot send best offer, marking client down: UpdateSendError(\"SOUTHBOUND_PREFIX_"
                         "GENERATION: Send Error Disconnected\")")));
  EXPECT_THAT(lines, testing::Contains(HasSubstr("UpdateSendError(\"PEER: Send Error Disconnected\")")));

  // Down clients are not tried again.
  ASSERT_TRUE(h.fsm.change_local_configured_level(7).ok());
  // The new level reaches the LSDB and b once more. No send is attempted to the down SPO or a, so
  // no error is logged.
  EXPECT_EQ(h.lsdb.received().size(), 1u);
  EXPECT_EQ(b.received().size(), 1u);
  auto [events2, lines2] = h.since_last();
  EXPECT_THAT(lines2, testing::Not(testing::Contains(HasSubstr("ERRO"))));
}

TEST(ZtpClients, ANewPeerThatCannotBeReachedIsNotTakenOn) {
  // With level 3 configured the machine is already in UpdatingClients, so adding the unreachable
  // peer tries a send at once. The failure leaves the client down, the peer out of peerclients and
  // the state unchanged.
  Harness h(3, nullopt);
  ASSERT_TRUE(h.fsm.start().ok());
  auto dead = Far<FromPeerIPCMessage>::make();
  { auto gone = std::move(dead.end.rx()); }
  ASSERT_TRUE(h.fsm.new_local_neighbor(Harness::peer_id(1), dead.client).ok());
  EXPECT_FALSE(dead.client->is_up());
  EXPECT_EQ(h.fsm.extended().peerclients.count(Harness::peer_id(1)), 0u);
  EXPECT_EQ(h.fsm.state(), S::UpdatingClients);
}

// ---- statistics and construction -----------------------------------------------

TEST(ZtpStatistics, SnapshotCountsLevelChangesAndListsDonorsAtHAL) {
  Harness h(nullopt, nullopt);
  ASSERT_TRUE(h.fsm.start().ok());
  // After start, with nothing offered, the snapshot still equals a default record.
  EXPECT_EQ(h.fsm.statistics_snapshot(), ZTPStatistics{});

  // Donors D2 and D1 offer 3 and donor 7 offers 2, so HAL is 3 and the derived level is 2.
  // Configuring 3 then gives the two level changes expected below, to 2 and then to 3, with
  // last_level 2.
  ASSERT_TRUE(h.fsm.neighbor_offer(Harness::peer_id(1), offer(D2, 3, LONG)).ok());
  ASSERT_TRUE(h.fsm.neighbor_offer(Harness::peer_id(2), offer(D1, 3, LONG)).ok());
  ASSERT_TRUE(h.fsm.neighbor_offer(Harness::peer_id(3), offer(7, 2, LONG)).ok());
  ASSERT_TRUE(h.fsm.change_local_configured_level(3).ok());
  const auto s = h.fsm.statistics_snapshot();
  EXPECT_EQ(s.current_level, std::optional<int16_t>(3));
  EXPECT_EQ(s.last_level, std::optional<int16_t>(2));
  EXPECT_EQ(s.level_changes, 2);
  EXPECT_TRUE(s.last_level_change_timestamp.has_value());
  EXPECT_TRUE(s.last_hal_timestamp.has_value());
  // Donors come out ascending, 1001 before 1002, even though D2 offered first; donor 7 is below
  // HAL and is not listed.
  EXPECT_EQ(std::vector<int64_t>(s.hal_offers.begin(), s.hal_offers.end()), (std::vector<int64_t>{1001, 1002}));
  // The machine's own record keeps no HAL offers; only the snapshot lists them.
  EXPECT_TRUE(h.fsm.extended().stats.hal_offers.empty());
}

TEST(ZtpConstruction, TicShorterThanTheWheelIsFatal) {
  auto lsdb = Far<FromLSDBIPCMessage>::make();
  auto node = Far<FromNodeIPCMessage>::make();
  auto spo = Far<FromSPOIPCMessage>::make();
  // 99 ms is just under the 100 ms the constructor asserts. The death message is matched as a
  // regex, hence the escaped parentheses.
  EXPECT_DEATH(ZTP_FSM(Logger::discard(), "ztp", lsdb.client, node.client, spo.client, 99ms, nullopt, nullopt),
               "assertion failed: tic_resolution >= Duration::from_millis\\(100\\)");
}

}  // namespace
}  // namespace rift_ztp

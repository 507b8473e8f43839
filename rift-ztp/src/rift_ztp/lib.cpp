/*
 * Runs the zero-touch provisioning thread. create builds the poll. run gives each subsystem slot a
 * fresh local token, arms a poll timer for the short tic and the first statistics publication,
 * registers the node, LSDB and SPO receiving ends, starts the level machine, and then hands each
 * ready token to its handler. Every handler returns a Step: no value keeps the loop going, a Leave
 * with an error ends run with that error, and a Leave without one enters idle; only MoveToIdle
 * produces that. Peer channels join the poll when the node creates a peer, and leave it on quit or
 * when the peer is found down.
 */
#include "rift_ztp/lib.hpp"

#include <cstdio>
#include <utility>

#include <fmt/format.h>

#include "rift_foundation/ipc/trace.hpp"
#include "rift_foundation/miochannelread.hpp"
#include "rift_foundation/models/redispublisher/keys.hpp"
#include "rift_foundation/models/redispublisher/statistics_publisher.hpp"
#include "rift_foundation/runtime/fatal.hpp"

namespace rift_ztp {

namespace component_error = rift_foundation::component_error;
namespace redispublisher = rift_foundation::models::redispublisher;
using rift_foundation::err;
using rift_foundation::ipc::MoveToIdle;
using rift_foundation::ipc::Node2ZTP;
using rift_foundation::ipc::Peer2Client;
using rift_foundation::ipc::TraceComponent;
using rift_foundation::ipc::TraceDetail;
using rift_foundation::ipc::ZTP2Node;
using rift_foundation::miochannelread::CHANNEL_INTEREST;
using rift_foundation::miochannelread::CHANNEL_OPT;
using rift_foundation::miochannelread::recv_on_token;
using rift_foundation::runtime::fatal;
using Idx = ZTPSubSystemsTokensIndex;

namespace {

// Capacity of the events buffer that each poll wait fills.
constexpr std::size_t POLL_EVENTS = 10;
// Slot count and capacity given to the poll timer, whose resolution is ZTP_TIC; this file arms at
// most two timeouts at a time, the short tic and the statistics.
constexpr std::size_t TIMER_SLOTS = 5;
constexpr std::size_t TIMER_CAPACITY = 10;

// Ends the process through fatal. It is reached only for a due timer token, or a node message
// kind, that this loop has no handler for.
[[noreturn]] void unreachable() { fatal("internal error: entered unreachable code"); }

}  // namespace

// Built once, on first use, and shared by every ZTP in the process, so all their subsystem tokens
// come from one sequence.
const LocalIDGenerator& ZTPLocalTokens() {
  static const LocalIDGenerator generator = *LocalIDGenerator::create(1, 4097, true, "ZTPLocalTokens");
  return generator;
}

// Building the poll is the only step that can fail here. It runs before any client or machine
// exists, and its failure comes back as an error.
rift_foundation::Result<ZTP, ZTP::Error> ZTP::create(const Logger& log, Options options, LSDBChannel lsdb,
                                                     NodeChannel node, SPOChannel spo) {
  auto poll = rift_foundation::runtime::Poll::create();
  if (!poll.ok()) return err(Error(std::move(poll).error()));
  return ZTP(log, std::move(options), std::move(poll).value(), std::move(lsdb), std::move(node), std::move(spo));
}

// Each channel is wrapped in a shared client that the machine also holds, so a client the machine
// marks down is down for this loop too. fsm_ reads log_, name_ and the three clients, which the
// class declares before it, so they are already initialised. ZTP_TIC of 250 ms clears the
// machine's 100 ms lower bound.
ZTP::ZTP(const Logger& log, Options options, rift_foundation::runtime::Poll poll, LSDBChannel lsdb,
         NodeChannel node, SPOChannel spo)
    : log_(log.child("subsystem", TraceComponent::ZeroTouchProvisioning)),
      loop_log_(log_.child("extensive", TraceDetail::Messaging)),
      name_(std::move(options.name)),
      redis_(std::move(options.redis)),
      redis_prefix_(options.redis_prefix ? std::move(*options.redis_prefix)
                                         : redispublisher::redis_statistics_prefix()),
      poll_(std::move(poll)),
      lsdb_(std::make_shared<ZTPClientOf<FromLSDBIPCMessage>>(std::move(lsdb))),
      node_(std::make_shared<ZTPClientOf<FromNodeIPCMessage>>(std::move(node))),
      spo_(std::make_shared<ZTPClientOf<FromSPOIPCMessage>>(std::move(spo))),
      fsm_(std::make_unique<ZTP_FSM>(log_, name_, lsdb_, node_, spo_, ZTP_TIC, options.configured_level,
                                     options.leafflags)),
      statistics_(options.statistics ? std::move(options.statistics) : std::make_shared<SharedZTPStatistics>()),
      print_statistics_(options.print_statistics) {}

ZTP::Error ZTP::fsm_error(const ZTP_FSM::Error& e) const {
  return component_error::FSMError{fsm_->name(), e.to_string()};
}

// Consumes the object. Every slot, Unused included, takes a token before anything is registered; a
// generator that cannot supply one is fatal.
ZTP::Error ZTP::run() && {
  for (auto& token : tokens_) {
    auto id = ZTPLocalTokens().next();
    if (!id) fatal("cannot create ZTP local token");
    token = id->into_token();
  }

  // Computed only to name the channel in the debug line; the posting itself goes through
  // post_statistics_now with the prefix.
  const auto channel = redispublisher::statistics_redis_channel<ZTPStatistics>(redis_prefix_);
  if (redis_) {
    log_.child("extensive", TraceDetail::Redis).debug("ZTP statistics publishing on {}", channel);
  }

  auto created = Timer::create(Timer::Options{ZTP_TIC, TIMER_SLOTS, TIMER_CAPACITY, {}});
  if (!created.ok()) return Error(std::move(created).error());
  Timer timer = std::move(created).value();
  // The timer is a single poll source under the Timers token. Its own timeouts, keyed by the
  // ShortTic and Statistics tokens, come out of timer.poll in on_timer.
  if (auto r = poll_.register_(timer, tokens_[Idx::Timers], CHANNEL_INTEREST, CHANNEL_OPT); !r.ok())
    return Error(component_error::CannotMIORegister{std::move(r).error()});
  // The first statistics fire after 10 ms and the first tic after 250 ms; each handler re-arms its
  // own timeout.
  if (!timer.set_timeout(ZTP_FIRST_STATISTICS, tokens_[Idx::Statistics]).ok()) return component_error::TimerError{};
  if (!timer.set_timeout(ZTP_TIC, tokens_[Idx::ShortTic]).ok()) return component_error::TimerError{};

  auto register_channel = [this](auto& rx, const std::string& sender, Token token) -> std::optional<Error> {
    loop_log_.debug("registering {} on {}", sender, token);
    if (auto r = poll_.register_(rx, token, CHANNEL_INTEREST, CHANNEL_OPT); !r.ok())
      return Error(component_error::CannotMIORegister{std::move(r).error()});
    return std::nullopt;
  };
  if (auto e = register_channel(node_->channel().rx(), node_->rxname(), tokens_[Idx::Node])) return std::move(*e);
  if (auto e = register_channel(lsdb_->channel().rx(), lsdb_->rxname(), tokens_[Idx::LSDB])) return std::move(*e);
  if (auto e = register_channel(spo_->channel().rx(), spo_->rxname(), tokens_[Idx::SPO])) return std::move(*e);

  // The machine starts only once every channel is registered; a refusal ends run before any event
  // is served.
  if (auto r = fsm_->start(); !r.ok())
    return component_error::FSMError{fsm_->name(), "FSM startup failed " + r.error().to_string()};

  rift_foundation::runtime::Events events(POLL_EVENTS);
  for (;;) {
    // A quitted peer's channel is off the poll: only the wait that was
    // served when it quit could report it.
    quit_peers_.clear();
    if (auto r = poll_.poll(events); !r.ok()) fatal("ZTP poll failed: " + r.error().to_string());
    // Events are served in the order the poll reports them. The first Step with a value returns
    // from run, so the rest of that batch is never served.
    for (const auto& event : events) {
      Step step;
      const Token token = event.token;
      if (token == tokens_[Idx::Timers]) {
        step = on_timer(timer);
      } else if (token == tokens_[Idx::Node]) {
        step = on_node();
      } else if (token == tokens_[Idx::LSDB]) {
        step = on_lsdb();
      } else if (token == tokens_[Idx::SPO]) {
        step = on_spo();
      } else {
        // Any other token is taken to be a peer's, since on_node registers each peer under its
        // system id's token.
        step = on_peer(token);
      }
      if (!step) continue;
      if (step->error) return std::move(*step->error);
      // Only a Leave without an error gets here, which means the node sent MoveToIdle and the
      // machine is already stopped.
      return idle(timer);
    }
  }
}

// Drains every due timeout of this wake. If the machine refuses a tic, the machine is stopped
// (that result is ignored) and run ends with the refusal. The tic is re-armed only after the
// machine has taken it.
ZTP::Step ZTP::on_timer(Timer& timer) {
  loop_log_.debug("receive from timers on {}", tokens_[Idx::Timers]);
  while (auto due = timer.poll()) {
    if (*due == tokens_[Idx::ShortTic]) {
      if (auto r = fsm_->short_tic(); !r.ok()) {
        log_.crit("{}", r.error());
        (void)fsm_->stop();
        return Leave{fsm_error(r.error())};
      }
      if (!timer.set_timeout(ZTP_TIC, tokens_[Idx::ShortTic]).ok()) return Leave{component_error::TimerError{}};
    } else if (*due == tokens_[Idx::Statistics]) {
      if (auto step = publish_statistics(timer)) return step;
    } else {
      // Only the ShortTic and Statistics timeouts are ever armed.
      unreachable();
    }
  }
  return std::nullopt;
}

// Without a Redis connection this returns before re-arming, so the statistics timeout fires only
// once and the shared record is never written.
ZTP::Step ZTP::publish_statistics(Timer& timer) {
  if (!redis_) return std::nullopt;
  // The node's writer thread makes the round trips: ZTP never waits for Redis.
  auto snapshot = fsm_->statistics_snapshot();
  // Only a changed snapshot is posted. last_published_ starts as a default record, so a snapshot
  // still equal to the default is never posted.
  if (snapshot != last_published_) {
    redispublisher::post_statistics_now(*redis_, snapshot, redis_prefix_, log_, name_);
    statistics_->try_write([&](ZTPStatistics& shared) { shared = snapshot; });
    last_published_ = std::move(snapshot);
  }
  if (!timer.set_timeout(ZTP_STATISTICS_INTERVAL, tokens_[Idx::Statistics]).ok())
    return Leave{component_error::TimerError{}};
  return std::nullopt;
}

// Serves one read from the node. Each command is fed to the machine and, where it has an answer,
// acknowledged; a machine refusal or a failed answer ends run.
ZTP::Step ZTP::on_node() {
  const Token token = tokens_[Idx::Node];
  loop_log_.debug("receive from node on {}", token);
  auto read = recv_on_token<FromZTPIPCMessage>(loop_log_, token, node_->channel().rx(), poll_);
  if (read.message) {
    auto& message = *read.message;
    auto answer = [this](ZTP2Node m) -> Step {
      if (auto r = node_->sender().send(FromZTPIPCMessage(std::move(m))); !r.ok())
        return Leave{Error(std::move(r).error())};
      return std::nullopt;
    };
    auto fed = [this](ZTP_FSM::Fed r) -> Step {
      if (!r.ok()) return Leave{fsm_error(r.error())};
      return std::nullopt;
    };
    if (auto* z = message.get<Node2ZTP>()) {
      if (auto* create = z->get<Node2ZTP::CreatePeer>()) {
        loop_log_.debug("received NewPeer {}/{}", create->peer, create->name);
        // The peer's channel is registered under the token of its system id, which on_peer turns
        // back into the id with from_token.
        auto client = std::make_shared<ZTPClientOf<FromPeerIPCMessage>>(std::move(create->channel));
        const Token peer = create->peer.into_token();
        if (auto r = poll_.register_(client->channel().rx(), peer, CHANNEL_INTEREST, CHANNEL_OPT); !r.ok())
          return Leave{Error(component_error::CannotMIORegister{std::move(r).error()})};
        // A second CreatePeer for the same id replaces the client. Taking the token off
        // quit_peers_ lets a peer that was quitted and recreated within one wait be served again.
        peers_.insert_or_assign(peer, client);
        quit_peers_.erase(peer);
        // The machine takes the neighbour, and sends it the current best offer, before the node
        // hears PeerCreated.
        if (auto step = fed(fsm_->new_local_neighbor(create->peer, client))) return step;
        if (auto step = answer(ZTP2Node::PeerCreated2Node{create->peer})) return step;
      } else if (auto* idle = z->get<Node2ZTP::MovePeerToIdle>()) {
        const Token peer = idle->peer.into_token();
        loop_log_.debug("node received MovePeerToIdle {} on {}", idle->peer, peer);
        // Only marks the client down; its channel stays registered until on_peer sees it ready and
        // deregisters it. The node is answered even for an unknown peer.
        if (auto it = peers_.find(peer); it != peers_.end()) it->second->mark_down();
        if (auto step = answer(ZTP2Node::PeerIdle2Node{idle->peer})) return step;
      } else if (auto* quit = z->get<Node2ZTP::QuitPeer>()) {
        loop_log_.debug("received QuitPeer {}", quit->peer);
        const Token peer = quit->peer.into_token();
        // A QuitPeer for an unknown peer is ignored, and no QuitPeer gets an answer.
        if (peers_.count(peer)) {
          if (auto step = fed(fsm_->remove_local_neighbor(quit->peer))) return step;
          // The node has let go of the peer: its channels go now, not with
          // this thread, and a readiness of it left in this wait is dropped.
          if (auto it = peers_.find(peer); it != peers_.end()) {
            (void)poll_.deregister(it->second->channel().rx());
            peers_.erase(it);
            quit_peers_.insert(peer);
          }
        }
      } else if (auto* level = z->get<Node2ZTP::LevelReConfigured>()) {
        loop_log_.debug("received LevelReConfigured {}", rift_foundation::ipc::to_debug_string(level->level));
        if (auto step = fed(fsm_->change_local_configured_level(level->level))) return step;
      } else if (auto* flags = z->get<Node2ZTP::NodeFlagsReConfigured>()) {
        loop_log_.debug("received NodeFlagsReConfigured {}",
                        rift_foundation::ipc::to_debug_string(flags->leaf_indications));
        if (auto step = fed(fsm_->change_local_leaf_indications(flags->leaf_indications))) return step;
      }
    } else if (message.is<MoveToIdle>()) {
      loop_log_.debug("received Move to Idle from node");
      if (auto r = fsm_->stop(); !r.ok()) return Leave{fsm_error(r.error())};
      return Leave{};
    } else {
      log_.crit("unexpected message {} from node", message);
      unreachable();
    }
  }
  // A message read before the channel failed is handled first; the read error then ends run.
  if (read.error) return Leave{std::move(*read.error)};
  return std::nullopt;
}

// Handles one ready peer token. Tokens of peers quitted in this wait are skipped, any other
// unknown token is fatal, and a peer whose client is down loses its registration without its
// message being read.
ZTP::Step ZTP::on_peer(Token token) {
  loop_log_.debug("receive from peer on {}", token);
  auto found = peers_.find(token);
  if (found == peers_.end()) {
    if (quit_peers_.contains(token)) return std::nullopt;
    log_.crit("unexpected sender token {}", token);
    unreachable();
  }
  auto client = found->second;
  if (!client->is_up()) {
    // The peer is idle or gone: its channel is no longer read.
    loop_log_.debug("idle peer receiving, deregistering");
    if (auto r = poll_.deregister(client->channel().rx()); !r.ok())
      return Leave{Error(component_error::CannotMIORegister{std::move(r).error()})};
    return std::nullopt;
  }
  auto read = recv_on_token<FromZTPIPCMessage>(loop_log_, token, client->channel().rx(), poll_);
  if (read.message) {
    const auto id = UniqueSystemID::from_token(token);
    const auto* p2c = read.message->get<Peer2Client>();
    // Starts as success, so messages that feed nothing to the machine leave nothing to check.
    ZTP_FSM::Fed r{};
    if (p2c && p2c->is<Peer2Client::PeerOffersLevel>()) {
      r = fsm_->neighbor_offer(id, p2c->get<Peer2Client::PeerOffersLevel>()->offer);
    } else if (p2c && p2c->is<Peer2Client::PeerDown>()) {
      r = fsm_->withdraw_neighbor_offer(id);
    } else if (!p2c || !(p2c->is<Peer2Client::PeerUp>() || p2c->is<Peer2Client::PeerRemoteChanged>())) {
      log_.crit("unexpected message {}", *read.message);
    }
    if (!r.ok()) return Leave{fsm_error(r.error())};
  }
  if (read.error) return Leave{std::move(*read.error)};
  return std::nullopt;
}

// South prefix origination never sends to ZTP; what arrives is dropped,
// and its thread ending is an ordinary disconnection.
ZTP::Step ZTP::on_spo() {
  auto read = recv_on_token<FromZTPIPCMessage>(loop_log_, tokens_[Idx::SPO], spo_->channel().rx(), poll_);
  if (read.message) log_.crit("unexpected event from SPO");
  if (read.error) return Leave{std::move(*read.error)};
  return std::nullopt;
}

// Works like on_spo, except that an unexpected message is logged at error level.
ZTP::Step ZTP::on_lsdb() {
  auto read = recv_on_token<FromZTPIPCMessage>(loop_log_, tokens_[Idx::LSDB], lsdb_->channel().rx(), poll_);
  if (read.message) log_.error("unexpected message from LSDB {}", *read.message);
  if (read.error) return Leave{std::move(*read.error)};
  return std::nullopt;
}

// Reached only after MoveToIdle, with the machine already stopped. The timer leaves the poll so no
// more tics arrive, and the node hears Idle2Node. The LSDB, SPO and peer channels are then handed
// to idle_until_quit, which waits on the node's channel and returns the exit.
ZTP::Error ZTP::idle(Timer& timer) {
  (void)poll_.deregister(timer);
  loop_log_.debug("normal exit: idling until receiving quit");
  if (auto r = node_->sender().send(FromZTPIPCMessage(ZTP2Node(ZTP2Node::Idle2Node{}))); !r.ok())
    return Error(std::move(r).error());

  rift_foundation::miochannelread::IdleHandlers handlers;
  handlers.emplace(tokens_[Idx::LSDB], lsdb_->channel());
  handlers.emplace(tokens_[Idx::SPO], spo_->channel());
  for (auto& [token, peer] : peers_) handlers.emplace(token, peer->channel());
  Error exit = rift_foundation::miochannelread::idle_until_quit<FromZTPIPCMessage>(
      loop_log_, poll_, tokens_[Idx::Node], node_->channel().rx(), handlers);

  // Statistics are printed only on a normal exit, and only when the options asked for it.
  if (print_statistics_ && exit.kind() == Error::NormalExit) {
    fmt::print("ZTP stats for {}\n{}\n", name_, fsm_->statistics_snapshot());
    std::fflush(stdout);
  }
  return exit;
}

}  // namespace rift_ztp

/*
 * Mirrors the RIB's routes, next hops and routing-table statistics into Redis for the RIB's Redis
 * thread. create opens the poll and, given a URL, a first connection. start registers the timer
 * and both channels, clears stale keys, tells the RIB it is up and arms the timers. From then on
 * changes from the RIB collect in pending maps keyed by prefix or next-hop id, and each flush
 * writes one batch and moves it into the mirrored maps. When the connection's generation changes,
 * the mirrored maps are queued again and a sweep removes keys no longer current.
 */
#include "rift_rib/redispersistence.hpp"

#include <fmt/format.h>


#include "rift_extended_structures/uniqueid.hpp"
#include "rift_foundation/ipc/debug.hpp"
#include "rift_foundation/ipc/trace.hpp"
#include "rift_foundation/miochannelread.hpp"
#include "rift_foundation/models/redispublisher/keys.hpp"
#include "rift_foundation/models/redispublisher/redis_url.hpp"
#include "rift_foundation/models/redispublisher/route_layout.hpp"
#include "rift_foundation/models/redispublisher/statistics_publisher.hpp"
#include "rift_foundation/models/redispublisher/value.hpp"
#include "rift_foundation/runtime/fatal.hpp"
#include "rift_foundation/subsystem.hpp"
#include "rift_foundation/thrift/record.hpp"

namespace rift_rib::redispersistence {

namespace component_error = rift_foundation::component_error;
namespace miochannelread = rift_foundation::miochannelread;
using rift_extended_structures::uniqueid::UniqueSystemID;
using rift_foundation::err;
using rift_foundation::ipc::TraceDetail;
using rift_foundation::routes::CompositeNextHop;
using rift_foundation::routes::Route;

// Compile-time check that RIBOnRedis meets the SubSystem concept the node uses to run its threads.
static_assert(rift_foundation::SubSystem<RIBOnRedis>);

namespace {

// Whole seconds since the Unix epoch by the system clock; flush takes one value for every write of
// a pass, and write_statistics takes its own.
uint64_t wall_seconds() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// Deletes a key with everything its write produced. The layout's delete
// goes on past failures and reports none, so the key's own DEL is checked
// first, and a connection lost on the way fails the delete as well.
template <class DeleteTree>
redispublisher::RedisResult<void> delete_checked(redispublisher::RedisConnection& conn, const std::string& key,
                                                 DeleteTree delete_tree) {
  // A failed DEL of the key itself returns its error before any sub-key is touched.
  auto own = conn.command({"DEL", key});
  if (!own.ok()) return err(std::move(own).error());
  (void)delete_tree(conn, key);
  // The tree delete reports nothing, so a connection that broke during it is the only failure seen
  // after the first DEL.
  if (conn.broken()) return err(redispublisher::RedisError::io("connection lost while deleting ", key));
  return {};
}

}  // namespace

// Only a poll that cannot be created fails creation; a bad URL or a failed open is logged, and the
// thread then runs without Redis.
rift_foundation::Result<RIBOnRedis, RIBOnRedisError> RIBOnRedis::create(RIBOnRedisArgs args) {
  auto poll = runtime::Poll::create();
  if (!poll.ok()) return err(RIBOnRedisError(std::move(poll).error()));
  std::optional<redispublisher::RedisConnection> connection;
  if (args.redis_url) {
    // The printable form of a URL never shows its password; text that does
    // not parse is never shown at all, since it may hold one.
    auto parsed = redispublisher::RedisUrl::parse(*args.redis_url);
    if (!parsed.ok()) {
      args.log.error("cannot open redis RIB connection on {} :{}", "<unparsable URL>", parsed.error().display());
    } else {
      auto opened = redispublisher::RedisConnection::open(parsed.value());
      if (!opened.ok()) {
        args.log.error("cannot open redis RIB connection on {} :{}", parsed.value().to_string(),
                       opened.error().display());
      } else {
        connection = std::move(opened).value();
      }
    }
  }
  // Both links carry the thread's name, which serve_node and serve_rib pass on to the channel
  // reads.
  NodeLink node(std::move(args.to_node), std::move(args.from_node), args.name);
  RIBLink rib(std::move(args.to_rib), std::move(args.from_rib), args.name);
  RIBOnRedis out(std::move(args.log), std::move(args.name), std::move(poll).value(), std::move(node), std::move(rib));
  out.messaging_log_ = out.log_.child("extensive", TraceDetail::Messaging);
  out.prefixes_log_ = out.log_.child("extensive", TraceDetail::Prefixes);
  // Without a first connection the thread runs without Redis for good.
  out.connection_ = std::move(connection);
  // Only a connection opened here is asked to reopen itself after breaking; without one, Redis
  // stays off for the whole run.
  if (out.connection_) out.connection_->reopen_when_broken(out.log_, "RIB");
  // Absent prefixes fall back to the statistics and encoding defaults, so every key built later
  // has a prefix.
  out.statistics_prefix_ = args.statistics_prefix ? *args.statistics_prefix : redispublisher::redis_statistics_prefix();
  out.key_prefix_ = args.key_prefix ? *args.key_prefix : redispublisher::redis_encoding_prefix();
  out.route_channel_ = std::move(args.route_channel);
  out.nexthop_channel_ = std::move(args.nexthop_channel);
  out.statistics_channel_ = std::move(args.statistics_channel);
  return out;
}

// A failed start only cancels the timers; only a loop exit goes through finish, which reports
// Idle2Node to the node.
RIBOnRedisError RIBOnRedis::run() && {
  if (auto exit = start()) {
    cancel_flush_timeout();
    return std::move(*exit);
  }
  for (;;) {
    if (auto exit = step()) return finish(std::move(*exit));
  }
}

std::optional<RIBOnRedisError> RIBOnRedis::start() {
  // Five fresh ids: three tell poll events apart in serve, two tell the flush and watch
  // expirations apart in serve_timer.
  timer_token_ = UniqueSystemID::next().into_token();
  rib_token_ = UniqueSystemID::next().into_token();
  node_token_ = UniqueSystemID::next().into_token();
  flush_tag_ = UniqueSystemID::next().into_token();
  watch_tag_ = UniqueSystemID::next().into_token();

  // One timer carries both the flush and the watch timeouts, told apart by their tags.
  auto timer = Timer::create(Timer::Options{RIB_REDIS_FLUSH_INTERVAL, RIB_REDIS_TIMER_SLOTS, RIB_REDIS_TIMER_CAPACITY, {}});
  if (!timer.ok()) return RIBOnRedisError(std::move(timer).error());
  timer_.emplace(std::move(timer).value());
  const auto interest = miochannelread::CHANNEL_INTEREST;
  const auto opt = miochannelread::CHANNEL_OPT;
  if (auto r = poll_.register_(*timer_, timer_token_, interest, opt); !r.ok()) {
    return RIBOnRedisError(component_error::CannotMIORegister{std::move(r).error()});
  }
  messaging_log_.debug("registering {} on {}", ipc::FromNodeIPCMessage::name(), node_token_);
  if (auto r = poll_.register_(node_.rx(), node_token_, interest, opt); !r.ok()) {
    return RIBOnRedisError(component_error::CannotMIORegister{std::move(r).error()});
  }
  messaging_log_.debug("registering {} on {}", ipc::FromRIBIPCMessage::name(), rib_token_);
  if (auto r = poll_.register_(rib_.rx(), rib_token_, interest, opt); !r.ok()) {
    return RIBOnRedisError(component_error::CannotMIORegister{std::move(r).error()});
  }
  // The clear runs before any RIB message is served, so it cannot delete a key this thread writes
  // later. Its failure ends start.
  if (connection_) {
    if (auto cleared = clear_old_keys(); !cleared.ok()) return std::move(cleared).error();
  }
  // RIBOnRedisUp goes out only after the stale keys are gone.
  if (auto sent = rib_.tx().send(ipc::FromRIBOnRedisIPCMessage::RIBOnRedisUp{}); !sent.ok()) {
    return RIBOnRedisError(std::move(sent).error());
  }
  // Armed even with nothing pending: the first expiry runs a flush, and arm_flush_timeout then
  // re-arms only while work remains.
  auto armed = timer_->set_timeout(RIB_REDIS_FLUSH_INTERVAL, flush_tag_);
  if (!armed.ok()) return RIBOnRedisError(component_error::TimerError{});
  flush_timeout_ = armed.value();
  // The watch timer runs only with a connection; without one nothing pings or notices a new
  // generation.
  if (connection_) {
    auto watch = timer_->set_timeout(RIB_REDIS_WATCH_INTERVAL, watch_tag_);
    if (!watch.ok()) return RIBOnRedisError(component_error::TimerError{});
    watch_timeout_ = watch.value();
  }
  return std::nullopt;
}

// An empty kept set makes remove_keys_except delete every route and next-hop key under
// key_prefix_. A scan failure becomes a RedisError that ends start.
rift_foundation::Result<void, RIBOnRedisError> RIBOnRedis::clear_old_keys() {
  if (auto removed = remove_keys_except({}); !removed.ok())
    return err(RIBOnRedisError(component_error::RedisError{removed.error().display()}));
  return {};
}

redispublisher::RedisResult<void> RIBOnRedis::remove_keys_except(const std::unordered_set<std::string>& kept) {
  using DeleteTree = redispublisher::RedisResult<void> (*)(redispublisher::RedisConnection&, std::string_view);
  const std::pair<std::string, DeleteTree> kinds[] = {
      {redispublisher::route_key_pattern(key_prefix_), redispublisher::delete_route_from_redis},
      {redispublisher::nexthop_key_pattern(key_prefix_), redispublisher::delete_nexthop_from_redis}};
  for (const auto& [pattern, delete_tree] : kinds) {
    // Only a scan failure fails the call; per-key deletes are ignored, so success does not mean
    // every stale key is gone.
    auto keys = connection_->scan_keys(pattern, RIB_REDIS_SCAN_COUNT);
    if (!keys.ok()) return err(std::move(keys).error());
    // The patterns find the values' own keys; each goes with the sub-keys
    // its write produced. What cannot be deleted is overwritten when its
    // route or next hop comes again.
    for (const auto& key : keys.value()) {
      if (!kept.contains(key)) (void)delete_tree(*connection_, key);
    }
  }
  return {};
}

std::optional<RIBOnRedisError> RIBOnRedis::step() {
  // A failing poll ends the process rather than the thread.
  if (auto r = poll_.poll(events_); !r.ok()) runtime::fatal("RIB persistence poll failed: " + r.error().to_string());
  for (const auto& event : events_) {
    if (auto exit = serve(event)) {
      // NormalExit is the expected end after MoveToIdle; every other outcome is logged here before
      // finish sees it.
      if (exit->kind() != RIBOnRedisError::NormalExit) log_.error("finished with {}", exit->display());
      return exit;
    }
  }
  return std::nullopt;
}

// After a normal exit the node hears Idle2Node, then the thread waits for Quit on the node channel
// while idle_until_quit still reads the RIB channel. Both timeouts are cancelled on every path.
RIBOnRedisError RIBOnRedis::finish(RIBOnRedisError exit) {
  if (exit.kind() == RIBOnRedisError::NormalExit) {
    if (auto sent = node_.tx().send(ipc::Idle2Node{}); !sent.ok()) {
      exit = RIBOnRedisError(std::move(sent).error());
    } else {
      miochannelread::IdleHandlers handlers{{rib_token_, rib_}};
      exit = miochannelread::idle_until_quit<ipc::FromRIBOnRedisIPCMessage>(log_, poll_, node_token_, node_.rx(),
                                                                            handlers);
    }
  }
  cancel_flush_timeout();
  return exit;
}

void RIBOnRedis::cancel_flush_timeout() {
  if (flush_timeout_ && timer_) timer_->cancel_timeout(*flush_timeout_);
  flush_timeout_.reset();
  if (watch_timeout_ && timer_) timer_->cancel_timeout(*watch_timeout_);
  watch_timeout_.reset();
}

// The timeout has just fired, so its handle is dropped before re-arming. usable_connection may
// queue a full rewrite, which the closing arm_flush_timeout then schedules.
RIBOnRedis::Outcome RIBOnRedis::watch_connection() {
  watch_timeout_.reset();
  // A PING finds a server that closed the connection while nothing was
  // written; a broken connection is opened again when its back-off is over.
  if (usable_connection()) (void)connection_->command({"PING"});
  auto watch = timer_->set_timeout(RIB_REDIS_WATCH_INTERVAL, watch_tag_);
  if (!watch.ok()) return RIBOnRedisError(component_error::TimerError{});
  watch_timeout_ = watch.value();
  return arm_flush_timeout();
}

// Storing the generation makes the replay happen once per new connection. try_emplace keeps a
// newer pending entry: a route mirrored as present with a pending deletion stays a deletion.
void RIBOnRedis::write_everything_again() {
  connection_generation_ = connection_->generation();
  // A server that kept its keys (only the connection broke) must not lose
  // them meanwhile: routes and next hops are overwritten, and what is no
  // longer current goes only once everything has been written.
  sweep_due_ = true;
  for (const auto& [id, nexthop] : mirrored_nexthops_) pending_nexthops_.try_emplace(id, nexthop);
  for (const auto& [prefix, route] : mirrored_routes_) pending_routes_.try_emplace(prefix, route);
  // The RIB hands its figures over only when they change: in a quiet fabric
  // a server met again would never get them back otherwise.
  statistics_due_ = last_stats_.has_value();
}

// Only keys of mirrored entries are kept; a route without a key is left out. True only if the scan
// worked and the connection is still whole, otherwise sweep_due_ stays set for a later flush.
bool RIBOnRedis::remove_keys_not_mirrored() {
  std::unordered_set<std::string> current;
  current.reserve(mirrored_routes_.size() + mirrored_nexthops_.size());
  for (const auto& [prefix, route] : mirrored_routes_) {
    if (auto key = redispublisher::route_key(prefix, key_prefix_)) current.insert(std::move(*key));
  }
  for (const auto& [id, nexthop] : mirrored_nexthops_)
    current.insert(redispublisher::nexthop_key(static_cast<uint64_t>(id), key_prefix_));
  if (!remove_keys_except(current).ok()) return false;
  return !connection_->broken();
}

// Events on any other token are ignored.
RIBOnRedis::Outcome RIBOnRedis::serve(const runtime::Event& event) {
  if (event.token == timer_token_) return serve_timer();
  if (event.token == node_token_) return serve_node();
  if (event.token == rib_token_) return serve_rib();
  return std::nullopt;
}

RIBOnRedis::Outcome RIBOnRedis::serve_timer() {
  // Drains every expiry the timer holds; tags other than watch and flush are skipped.
  while (auto expired = timer_->poll()) {
    if (*expired == watch_tag_) {
      if (auto exit = watch_connection()) return exit;
      continue;
    }
    if (*expired != flush_tag_) continue;
    flush_timeout_.reset();
    flush();
    if (auto exit = arm_flush_timeout()) return exit;
  }
  return std::nullopt;
}

// MoveToIdle is answered before the read's error is looked at; any other node message is logged at
// critical level, and a read error still ends the loop.
RIBOnRedis::Outcome RIBOnRedis::serve_node() {
  auto read = miochannelread::recv_on_token<ipc::FromRIBOnRedisIPCMessage>(messaging_log_, node_token_, node_.rx(),
                                                                          poll_, node_.txname());
  if (read.message) {
    if (read.message->is<ipc::MoveToIdle>()) {
      messaging_log_.debug("received MoveToIdle from node");
      return RIBOnRedisError(component_error::NormalExit{});
    }
    log_.crit("unexpected message from node: {}: ", *read.message);
  }
  if (read.error) return std::move(*read.error);
  return std::nullopt;
}

RIBOnRedis::Outcome RIBOnRedis::serve_rib() {
  auto read = miochannelread::recv_on_token<ipc::FromRIBOnRedisIPCMessage>(messaging_log_, rib_token_, rib_.rx(),
                                                                          poll_, rib_.txname());
  if (read.message) {
    auto& message = *read.message;
    if (auto* routes = message.get<ipc::FromRIBIPCMessage::RoutesChanged>()) {
      messaging_log_.debug("{} routes change(s) from RIB", routes->routes.size());
      // insert_or_assign keeps only the latest state per prefix, so a route changed twice before a
      // flush is written once. An empty optional marks a deletion.
      for (auto& [prefix, route] : routes->routes) pending_routes_.insert_or_assign(prefix, std::move(route));
      if (auto exit = arm_flush_timeout()) return exit;
    } else if (auto* nexthops = message.get<ipc::FromRIBIPCMessage::NextHopsChanged>()) {
      messaging_log_.debug("{} nexthops change(s) from RIB", nexthops->nexthops.size());
      for (auto& [id, nexthop] : nexthops->nexthops) pending_nexthops_.insert_or_assign(id, std::move(nexthop));
      if (auto exit = arm_flush_timeout()) return exit;
    } else if (auto* stats = message.get<ipc::FromRIBIPCMessage::RIBStatistics>()) {
      // Statistics bypass the pending maps and the flush timer and are written at once when the
      // connection is usable.
      statistics_pass(std::move(stats->statistics));
    } else {
      log_.error("unexpected message from RIB: {}", message);
    }
  }
  if (read.error) return std::move(*read.error);
  return std::nullopt;
}

// A running flush timeout is never doubled; with no pending entries, sweep or statistics, nothing
// is armed.
RIBOnRedis::Outcome RIBOnRedis::arm_flush_timeout() {
  if (flush_timeout_ || (pending_routes_.empty() && pending_nexthops_.empty() && !sweep_due_ && !statistics_due_))
    return std::nullopt;
  auto armed = timer_->set_timeout(RIB_REDIS_FLUSH_INTERVAL, flush_tag_);
  if (!armed.ok()) return RIBOnRedisError(component_error::TimerError{});
  flush_timeout_ = armed.value();
  return std::nullopt;
}

// Checking usability also notices a reopened connection and queues the full rewrite before the
// caller writes.
bool RIBOnRedis::usable_connection() {
  if (!connection_ || !connection_->usable()) return false;
  if (connection_->generation() != connection_generation_) write_everything_again();
  return true;
}

void RIBOnRedis::flush() {
  if (!usable_connection()) return;
  // Statistics owed after a reconnection go first, before any batch.
  if (statistics_due_) write_statistics();
  // Next-hop additions and changes go before the routes that may name them,
  // deletions after the routes that may have named them.
  std::vector<int64_t> written, deleted;
  // At most RIB_REDIS_FLUSH_BATCH next hops per pass; the rest wait for the re-armed timeout.
  std::size_t taken = 0;
  for (const auto& [id, nexthop] : pending_nexthops_) {
    if (taken++ == RIB_REDIS_FLUSH_BATCH) break;
    (nexthop ? written : deleted).push_back(id);
  }
  const uint64_t stamp = wall_seconds();
  // Each step returns false on a broken connection, so later steps and the sweep wait for the next
  // flush.
  if (!flush_nexthops(written, stamp)) return;
  if (!flush_routes(stamp)) return;
  if (!flush_nexthops(deleted, stamp)) return;
  // The sweep waits until nothing is pending, so a stale key goes only after every current key has
  // been rewritten on the new connection.
  if (sweep_due_ && pending_routes_.empty() && pending_nexthops_.empty() && remove_keys_not_mirrored())
    sweep_due_ = false;
}

bool RIBOnRedis::flush_nexthops(const std::vector<int64_t>& ids, uint64_t stamp) {
  if (ids.empty()) return true;
  std::vector<std::string> changed;
  for (int64_t id : ids) {
    // A missing id is logged and skipped; it is left out of changed, so it is never announced.
    auto found = pending_nexthops_.find(id);
    if (found == pending_nexthops_.end()) {
      prefixes_log_.debug("key {} not found", id);
      continue;
    }
    // The mirrored map changes before the write, so a write lost to a broken connection is
    // replayed from it once a new generation appears.
    std::optional<CompositeNextHop> nexthop = std::move(found->second);
    pending_nexthops_.erase(found);
    if (nexthop) mirrored_nexthops_.insert_or_assign(id, *nexthop);
    else mirrored_nexthops_.erase(id);
    std::string key = redispublisher::nexthop_key(static_cast<uint64_t>(id), key_prefix_);
    redispublisher::RedisResult<void> done;
    if (!nexthop) {
      prefixes_log_.debug("deleting {}", id);
      done = delete_checked(*connection_, key, redispublisher::delete_nexthop_from_redis);
      if (!done.ok()) prefixes_log_.error("deleting {} from redis failed: {}", key, done.error().display());
    } else {
      prefixes_log_.debug("writing to redis {}", *nexthop);
      done = redispublisher::write_nexthop_to_redis(*connection_, key, *nexthop, stamp);
      if (!done.ok()) prefixes_log_.error("writing {} to redis failed: {}", key, done.error().display());
    }
    // Only written keys are announced. A failure on a live connection is logged, and since the
    // entry has left the pending map it is not written again unless it changes or a new generation
    // replays it.
    if (done.ok()) {
      changed.push_back(std::move(key));
    } else if (connection_->broken()) {
      return false;
    }
  }
  publish(nexthop_channel_, changed, ids.size());
  return !connection_->broken();
}

bool RIBOnRedis::flush_routes(uint64_t stamp) {
  // A route waits while a next hop it names is still to be written, so that
  // a reader who follows its announcement finds every next hop.
  auto waits = [this](const std::optional<Route>& route) {
    // A deletion never waits, and only a pending write of a named next hop holds a route back, not
    // a pending deletion.
    if (!route) return false;
    for (const auto& hop : route->nexthops) {
      auto found = pending_nexthops_.find(hop.id);
      if (found != pending_nexthops_.end() && found->second) return true;
    }
    return false;
  };
  std::vector<IPPrefixType> batch;
  for (const auto& [prefix, route] : pending_routes_) {
    // Waiting routes are skipped, not counted, and stay pending; with a batch limit of 2 and three
    // routes where the first waits, the other two are taken.
    if (batch.size() == RIB_REDIS_FLUSH_BATCH) break;
    if (!waits(route)) batch.push_back(prefix);
  }
  if (batch.empty()) return true;
  std::vector<std::string> changed;
  for (const auto& prefix : batch) {
    auto found = pending_routes_.find(prefix);
    // Every batch prefix was read from pending_routes_ just above, so the lookup finds it.
    std::optional<Route> route = std::move(found->second);
    pending_routes_.erase(found);
    if (route) mirrored_routes_.insert_or_assign(prefix, *route);
    else mirrored_routes_.erase(prefix);
    auto key = redispublisher::route_key(prefix, key_prefix_);
    // A prefix with no key is logged and skipped, yet its mirrored state was already updated
    // above.
    if (!key) {
      prefixes_log_.error("no redis key for route of {}", prefix);
      continue;
    }
    redispublisher::RedisResult<void> done;
    if (!route) {
      prefixes_log_.debug("deleting {}", prefix);
      done = delete_checked(*connection_, *key, redispublisher::delete_route_from_redis);
      if (!done.ok()) prefixes_log_.error("deleting {} from redis failed: {}", *key, done.error().display());
    } else {
      prefixes_log_.debug("writing to redis {}", *route);
      done = route->write_to_redis(*connection_, *key, stamp);
      if (!done.ok()) prefixes_log_.error("writing {} to redis failed: {}", *key, done.error().display());
    }
    if (done.ok()) {
      changed.push_back(std::move(*key));
    } else if (connection_->broken()) {
      return false;
    }
  }
  publish(route_channel_, changed, batch.size());
  return !connection_->broken();
}

// batch_size is only used in the failure log, which therefore counts the batch rather than the
// keys queued.
void RIBOnRedis::publish(const std::string& channel, const std::vector<std::string>& keys, std::size_t batch_size) {
  if (keys.empty()) return;
  // All the announcements in one round trip, in order.
  connection_->begin_pipeline();
  for (const auto& key : keys) {
    // A queue failure stops adding commands; the pipeline still ends, and its result decides the
    // log.
    if (!connection_->queue({"PUBLISH", channel, key}).ok()) break;
  }
  if (!connection_->end_pipeline().ok()) log_.error("publishing {} keys to redis channel {} failed", batch_size, channel);
}

void RIBOnRedis::statistics_pass(statistics::RoutingTableStatistics snapshot) {
  // First, since a connection opened again here wants the statistics again.
  const bool usable = usable_connection();
  // An unchanged snapshot is skipped unless a rewrite is owed; before any snapshot is stored, one
  // equal to a default-constructed record is skipped too.
  if (snapshot == last_stats_.value_or(statistics::RoutingTableStatistics{}) && !statistics_due_) return;
  last_stats_ = std::move(snapshot);
  // With no usable connection the snapshot is only kept; a later new generation sets
  // statistics_due_ and writes it.
  if (usable) write_statistics();
}

void RIBOnRedis::write_statistics() {
  // Cleared before writing, so a failed write is not retried until the figures change or a new
  // generation appears.
  statistics_due_ = false;
  const std::string key = redispublisher::statistics_redis_key<statistics::RoutingTableStatistics>(statistics_prefix_);
  auto written = redispublisher::write_to_redis(*connection_, key, *last_stats_, wall_seconds());
  if (!written.ok()) {
    log_.error("writing stats to redis failed: {}", written.error().display());
  } else if (auto published = connection_->command({"PUBLISH", statistics_channel_, key}); !published.ok()) {
    log_.error("publishing stats to redis failed: {}", published.error().display());
  }
}

}  // namespace rift_rib::redispersistence

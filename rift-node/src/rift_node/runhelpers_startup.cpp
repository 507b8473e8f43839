/*
 * Starts a node's eight components and wires them together. Each link between two parties is a
 * pair of channels, one each way. All sixteen links are created first. The node's receiving ends
 * are then registered on its poll, and each component's thread is started with a start record
 * holding its ends of its links. Last, the node keeps its own ends and tells ZTP its level and
 * leaf flags. A failure at any step returns the error and no Started value.
 */
#include "rift_node/runhelpers_startup.hpp"

#include <utility>

#include "rift_foundation/models/redispublisher/keys.hpp"
#include "rift_foundation/models/redispublisher/statistics_publisher.hpp"
#include "rift_node/running_out.hpp"

namespace rift_node::runhelpers {

namespace {

namespace statistics = rift_foundation::models::statistics;
using rift_foundation::IoError;
using rift_foundation::Result;
using Index = NodeSubSystemsTokensIndex;

// Both channels of one link between A and B.
template <class A, class B>
struct Link {
  // Carries A's messages to B: a_to_b.first is the end A sends on and .second the end B receives
  // on, as a_ends and b_ends use them.
  runtime::ChannelEnds<A> a_to_b;
  runtime::ChannelEnds<B> b_to_a;

  // When the second channel cannot be made, the first is dropped along with the returned error.
  static Result<Link, IoError> create() {
    auto ab = runtime::channel<A>();
    if (!ab.ok()) return rift_foundation::err(std::move(ab).error());
    auto ba = runtime::channel<B>();
    if (!ba.ok()) return rift_foundation::err(std::move(ba).error());
    return Link{std::move(ab).value(), std::move(ba).value()};
  }
  // A's raw ends and B's raw ends.
  Ends<A, B> a_ends() { return Ends<A, B>{std::move(a_to_b.first), std::move(b_to_a.second)}; }
  // Each ends function moves its halves out, so each is called once per link. a_ends gives A its
  // sender and the receiver of B's messages; b_ends gives B the mirror of these.
  Ends<B, A> b_ends() { return Ends<B, A>{std::move(b_to_a.first), std::move(a_to_b.second)}; }
};

using ipc::FromFREIPCMessage;
using ipc::FromLSDBIPCMessage;
using ipc::FromLSDBOnRedisIPCMessage;
using ipc::FromNodeIPCMessage;
using ipc::FromRIBIPCMessage;
using ipc::FromRIBOnRedisIPCMessage;
using ipc::FromSPFIPCMessage;
using ipc::FromSPOIPCMessage;
using ipc::FromZTPIPCMessage;

// The 16 links of a node and its components.
struct Links {
  Link<FromNodeIPCMessage, FromLSDBIPCMessage> node_lsdb;
  Link<FromNodeIPCMessage, FromZTPIPCMessage> node_ztp;
  Link<FromNodeIPCMessage, FromSPFIPCMessage> node_spf;
  Link<FromNodeIPCMessage, FromSPOIPCMessage> node_spo;
  Link<FromNodeIPCMessage, FromRIBIPCMessage> node_rib;
  Link<FromNodeIPCMessage, FromFREIPCMessage> node_fre;
  Link<FromNodeIPCMessage, FromLSDBOnRedisIPCMessage> node_lsdbp;
  Link<FromNodeIPCMessage, FromRIBOnRedisIPCMessage> node_ribp;
  // For the component-to-component links, the first type names the side that takes a_ends; LSDB,
  // for example, holds the A ends of all five of its links.
  Link<FromLSDBIPCMessage, FromSPFIPCMessage> lsdb_spf;
  Link<FromLSDBIPCMessage, FromSPOIPCMessage> lsdb_spo;
  Link<FromLSDBIPCMessage, FromFREIPCMessage> lsdb_fre;
  Link<FromLSDBIPCMessage, FromZTPIPCMessage> lsdb_ztp;
  Link<FromLSDBIPCMessage, FromLSDBOnRedisIPCMessage> lsdb_lsdbp;
  Link<FromSPFIPCMessage, FromRIBIPCMessage> spf_rib;
  Link<FromZTPIPCMessage, FromSPOIPCMessage> ztp_spo;
  Link<FromRIBIPCMessage, FromRIBOnRedisIPCMessage> rib_ribp;
};

template <class L>
bool make_link(std::optional<L>& out, std::optional<IoError>& failure) {
  // Once one link has failed, the later calls make no channels, so the first error is the one
  // reported.
  if (failure) return false;
  auto made = L::create();
  if (!made.ok()) {
    failure = std::move(made).error();
    return false;
  }
  out.emplace(std::move(made).value());
  return true;
}

Result<Links, IoError> create_links() {
  std::optional<IoError> failure;
  // Each link is held in an optional until it is made; all sixteen are present whenever failure
  // stays empty, which keeps the dereferences below valid.
  std::optional<decltype(Links::node_lsdb)> node_lsdb;
  std::optional<decltype(Links::node_ztp)> node_ztp;
  std::optional<decltype(Links::node_spf)> node_spf;
  std::optional<decltype(Links::node_spo)> node_spo;
  std::optional<decltype(Links::node_rib)> node_rib;
  std::optional<decltype(Links::node_fre)> node_fre;
  std::optional<decltype(Links::node_lsdbp)> node_lsdbp;
  std::optional<decltype(Links::node_ribp)> node_ribp;
  std::optional<decltype(Links::lsdb_spf)> lsdb_spf;
  std::optional<decltype(Links::lsdb_spo)> lsdb_spo;
  std::optional<decltype(Links::lsdb_fre)> lsdb_fre;
  std::optional<decltype(Links::lsdb_ztp)> lsdb_ztp;
  std::optional<decltype(Links::lsdb_lsdbp)> lsdb_lsdbp;
  std::optional<decltype(Links::spf_rib)> spf_rib;
  std::optional<decltype(Links::ztp_spo)> ztp_spo;
  std::optional<decltype(Links::rib_ribp)> rib_ribp;
  make_link(node_lsdb, failure);
  make_link(node_ztp, failure);
  make_link(node_spf, failure);
  make_link(node_spo, failure);
  make_link(node_rib, failure);
  make_link(node_fre, failure);
  make_link(node_lsdbp, failure);
  make_link(node_ribp, failure);
  make_link(lsdb_spf, failure);
  make_link(lsdb_spo, failure);
  make_link(lsdb_fre, failure);
  make_link(lsdb_ztp, failure);
  make_link(lsdb_lsdbp, failure);
  make_link(spf_rib, failure);
  make_link(ztp_spo, failure);
  make_link(rib_ribp, failure);
  if (failure) return rift_foundation::err(std::move(*failure));
  return Links{std::move(*node_lsdb), std::move(*node_ztp), std::move(*node_spf), std::move(*node_spo),
               std::move(*node_rib), std::move(*node_fre), std::move(*node_lsdbp), std::move(*node_ribp),
               std::move(*lsdb_spf), std::move(*lsdb_spo), std::move(*lsdb_fre), std::move(*lsdb_ztp),
               std::move(*lsdb_lsdbp), std::move(*spf_rib), std::move(*ztp_spo), std::move(*rib_ribp)};
}

// Each component logs through a child of the start logger tagged with its subsystem key, such as
// "lsdb" or "spf".
Logger component_logger(const Logger& start_log, std::string_view subsystem) {
  return start_log.child("subsystem", subsystem);
}

// Under the connection's lock, so that the lines name the channels of the
// connection in use.
template <class F>
void with_redis(const redispublisher::SharedRedisConnection& redis, F&& log_lines) {
  // Without a shared connection the channel names are not logged at all.
  if (!redis) return;
  redis->with([&](redispublisher::RedisConnection&) { log_lines(); });
}

}  // namespace

void log_rib_redis_channels(const redispublisher::SharedRedisConnection& redis, const Logger& log,
                            const std::string& route_channel, const std::string& nexthop_channel,
                            const std::string& statistics_channel) {
  with_redis(redis, [&] {
    log.debug("Routes publishing on {}", route_channel);
    log.debug("NextHop publishing on {}", nexthop_channel);
    log.debug("RIB statistics publishing on {}", statistics_channel);
  });
}

void log_lsdb_redis_channels(const redispublisher::SharedRedisConnection& redis, const Logger& log,
                             const std::string& tie_channel, const std::string& statistics_channel) {
  with_redis(redis, [&] {
    log.debug("TIEs publishing on {}", tie_channel);
    log.debug("LSDB statistics publishing on {}", statistics_channel);
  });
}

Result<Started, NodeError> start_components(StartupInputs in) {
  auto created = create_links();
  if (!created.ok()) return rift_foundation::err(NodeError(std::move(created).error()));
  Links links = std::move(created).value();

  // The node's own ends are taken now so their receivers can be registered before any thread
  // starts; they are kept in Started at the end.
  auto node_lsdb = links.node_lsdb.a_ends();
  auto node_ztp = links.node_ztp.a_ends();
  auto node_spf = links.node_spf.a_ends();
  auto node_spo = links.node_spo.a_ends();
  auto node_rib = links.node_rib.a_ends();
  auto node_fre = links.node_fre.a_ends();
  auto node_lsdbp = links.node_lsdbp.a_ends();
  auto node_ribp = links.node_ribp.a_ends();

  // Registration comes first: a refused one leaves no thread behind.
  {
    const auto& t = in.tokens;
    const Logger& log = in.node_log;
    // Each registration runs only while the previous ones succeeded, so the first
    // CannotMIORegister error is returned before any thread exists.
    Result<void, rift_foundation::ComponentError<>> r = {};
    if (r.ok()) r = register_channel(log, in.poll, node_spf.rx, t[Index::SPF]);
    if (r.ok()) r = register_channel(log, in.poll, node_spo.rx, t[Index::SPO]);
    if (r.ok()) r = register_channel(log, in.poll, node_rib.rx, t[Index::RIB]);
    if (r.ok()) r = register_channel(log, in.poll, node_lsdb.rx, t[Index::LSDB]);
    if (r.ok()) r = register_channel(log, in.poll, node_ztp.rx, t[Index::ZTP]);
    if (r.ok()) r = register_channel(log, in.poll, node_lsdbp.rx, t[Index::LSDBPERSISTENCY]);
    if (r.ok()) r = register_channel(log, in.poll, node_ribp.rx, t[Index::RIBPERSISTENCY]);
    if (r.ok()) r = register_channel(log, in.poll, node_fre.rx, t[Index::FRE]);
    if (!r.ok()) return rift_foundation::err(std::move(r).error());
  }

  const Constructors& ctors = in.constructors;
  ThreadScope& scope = in.scope;
  // A thread the system refuses ends the start-up: the components started
  // so far find their links closed and end; the node joins them.
  std::optional<NodeError> refused;
  // The caller builds the record before the check, so after a refusal the later components' ends
  // are still moved into records that are then dropped unstarted.
  auto start = [&](ComponentKind kind, auto entry, auto record) {
    if (refused) return;
    auto spawned = spawn_component(scope, ctors, kind, entry, std::move(record));
    if (!spawned.ok()) {
      note_threads_out(in.name, "");
      // The error names the refused component by its display name.
      refused = NodeError(rift_foundation::component_error::StartupError{thread_refused(display_name(kind), spawned.error())});
      return;
    }
    register_subsystem_thread(in.threads, kind, std::move(spawned).value());
  };

  // LSDB gets the B ends of its node link and the A ends of its links to ZTP, FRE, SPO, SPF and
  // LSDBOnRedis.
  start(ComponentKind::LSDB, &Constructors::lsdb,
        LSDBStart{component_logger(in.start_log, "lsdb"), in.name, in.systemid, in.context.lsdbstatistics(),
                  links.node_lsdb.b_ends(), links.lsdb_ztp.a_ends(), links.lsdb_fre.a_ends(),
                  links.lsdb_spo.a_ends(), links.lsdb_spf.a_ends(), links.lsdb_lsdbp.a_ends(), in.dump_statistics});

  // Without capabilities, those a node starts with.
  const auto leaf_indications =
      in.capabilities ? in.capabilities->leaf_indications
                      : rift_foundation::models::encoding::NodeCapabilities::default_capabilities().leaf_indications;
  {
    // ZTP's channel pairs name ZTP itself and the other side: the node by its own name, the LSDB
    // and SPO by their display names.
    const std::string own(display_name(ComponentKind::ZTP));
    auto node = links.node_ztp.b_ends();
    auto lsdb = links.lsdb_ztp.b_ends();
    auto spo = links.ztp_spo.a_ends();
    start(ComponentKind::ZTP, &Constructors::ztp,
          ZTPStart{component_logger(in.start_log, "zero_touch_provisioning"), in.name, in.redis,
                   in.statistics_prefix, in.level, leaf_indications,
                   ipc::ChannelPair<FromZTPIPCMessage, FromNodeIPCMessage>(std::move(node.tx), std::move(node.rx),
                                                                           own, in.name),
                   ipc::ChannelPair<FromZTPIPCMessage, FromLSDBIPCMessage>(std::move(lsdb.tx), std::move(lsdb.rx),
                                                                           own, std::string("LSDB")),
                   ipc::ChannelPair<FromZTPIPCMessage, FromSPOIPCMessage>(
                       std::move(spo.tx), std::move(spo.rx), own, std::string("SOUTH PREFIX ORIGINATION")),
                   in.dump_statistics, in.context.ztpstatistics()});
  }

  // SPF is the B side of its node and LSDB links and the A side of spf_rib, whose B ends go to the
  // RIB below.
  start(ComponentKind::SPF, &Constructors::spf,
        SPFStart{component_logger(in.start_log, "spf"), in.name, in.systemid, links.node_spf.b_ends(),
                 links.lsdb_spf.b_ends(), links.spf_rib.a_ends(), in.redis, in.statistics_prefix,
                 in.context.spfstatistics(), in.dump_statistics, in.suppress_interface_routes});

  // SPO is the B side of all three of its links: from the node, the LSDB and ZTP.
  start(ComponentKind::SPO, &Constructors::spo,
        SPOStart{component_logger(in.start_log, "southbound_prefixes"), in.name, in.systemid, in.level,
                 links.node_spo.b_ends(), links.lsdb_spo.b_ends(), links.ztp_spo.b_ends(), in.redis,
                 in.statistics_prefix, in.dump_statistics});

  start(ComponentKind::FRE, &Constructors::fre,
        FREStart{component_logger(in.start_log, "flood_reduction"), in.name, in.systemid,
                 std::move(in.flood_reduction), links.node_fre.b_ends(), links.lsdb_fre.b_ends(),
                 in.dump_statistics});

  {
    // The channel names are derived before the thread starts so they can be logged under the
    // connection's lock and then moved into the record. The RIB persistency thread gets the Redis
    // URL rather than the shared connection.
    Logger log = component_logger(in.start_log, "rib").child("extensive", "redis");
    std::string route_channel = redispublisher::route_publisher_channel(in.encoding_prefix);
    std::string nexthop_channel = redispublisher::nexthop_publisher_channel(in.encoding_prefix);
    std::string statistics_channel =
        redispublisher::statistics_redis_channel<statistics::RoutingTableStatistics>(in.statistics_prefix);
    log_rib_redis_channels(in.redis, log, route_channel, nexthop_channel, statistics_channel);
    start(ComponentKind::RIBOnRedis, &Constructors::ribp,
          RIBOnRedisStart{std::move(log), in.name, in.redis_url, in.statistics_prefix, in.encoding_prefix,
                          links.node_ribp.b_ends(), links.rib_ribp.b_ends(), std::move(route_channel),
                          std::move(nexthop_channel), std::move(statistics_channel)});
  }

  // RIB is the A side of rib_ribp, whose B ends went to RIBOnRedis just above.
  start(ComponentKind::RIB, &Constructors::rib,
        RIBStart{component_logger(in.start_log, "rib"), in.name, in.systemid, in.context.routingtablestatistics(),
                 links.node_rib.b_ends(),
                 links.spf_rib.b_ends(), links.rib_ribp.a_ends(), in.redis, in.statistics_prefix,
                 in.encoding_prefix, in.dump_statistics});

  {
    // LSDBOnRedis logs under the lsdb subsystem with the extra redis tag, as RIBOnRedis does under
    // rib.
    Logger log = component_logger(in.start_log, "lsdb").child("extensive", "redis");
    std::string tie_channel = redispublisher::lsdb_channel(in.encoding_prefix);
    std::string statistics_channel =
        redispublisher::statistics_redis_channel<statistics::DatabaseStatisticsMap>(in.statistics_prefix);
    log_lsdb_redis_channels(in.redis, log, tie_channel, statistics_channel);
    start(ComponentKind::LSDBOnRedis, &Constructors::lsdbp,
          LSDBOnRedisStart{std::move(log), in.name, in.redis_url, in.statistics_prefix, in.encoding_prefix,
                           links.node_lsdbp.b_ends(), links.lsdb_lsdbp.b_ends(), std::move(tie_channel),
                           std::move(statistics_channel)});
  }

  // After a refusal, the threads already started stay in in.threads and no Started value is built;
  // the node's own ends are dropped on return.
  if (refused) return rift_foundation::err(std::move(*refused));

  Started out;
  auto& channels = out.channels;
  // The node keeps each link's A ends in its channels: LSDB and ZTP are held through shared
  // pointers, the rest in place.
  channels.spf.emplace(std::move(node_spf.tx), std::move(node_spf.rx), in.name, std::string("SPF"));
  channels.spo.emplace(std::move(node_spo.tx), std::move(node_spo.rx), in.name,
                       std::string("SOUTH PREFIX ORIGINATION"));
  channels.lsdb = std::make_shared<nodepeering::NodeLSDBChannels>(std::move(node_lsdb.tx), std::move(node_lsdb.rx), in.name,
                                                 std::string("LSDB"));
  channels.ztp = std::make_shared<nodepeering::NodeZTPChannels>(std::move(node_ztp.tx), std::move(node_ztp.rx), in.name,
                                               std::string("ZERO TOUCH PROVISIONING"));
  channels.fre.emplace(std::move(node_fre.tx), std::move(node_fre.rx), in.name, std::string("FLOOD_REDUCE"));
  // The two persistency channel sets take no peer name.
  channels.lsdbp.emplace(std::move(node_lsdbp.tx), std::move(node_lsdbp.rx), in.name);
  channels.ribp.emplace(std::move(node_ribp.tx), std::move(node_ribp.rx), in.name);
  channels.rib.emplace(std::move(node_rib.tx), std::move(node_rib.rx), in.name, std::string("RIB"));

  const auto& t = in.tokens;
  // One sender per component, keyed by the token its receiver was registered under, so the eight
  // entries mirror the registration above.
  out.thread_channels.reserve(8);
  out.thread_channels.emplace_back(t[Index::LSDB], channels.lsdb->tx());
  out.thread_channels.emplace_back(t[Index::ZTP], channels.ztp->tx());
  out.thread_channels.emplace_back(t[Index::SPF], channels.spf->tx());
  out.thread_channels.emplace_back(t[Index::SPO], channels.spo->tx());
  out.thread_channels.emplace_back(t[Index::RIB], channels.rib->tx());
  out.thread_channels.emplace_back(t[Index::FRE], channels.fre->tx());
  out.thread_channels.emplace_back(t[Index::LSDBPERSISTENCY], channels.lsdbp->tx());
  out.thread_channels.emplace_back(t[Index::RIBPERSISTENCY], channels.ribp->tx());

  const auto& to_ztp = channels.ztp->tx();
  // ZTP's first messages are the level and then the leaf flags, the same leaf_indications its
  // record got. A failed send returns an error while every thread is already running.
  if (auto r = to_ztp.send(ipc::Node2ZTP{ipc::Node2ZTP::LevelReConfigured{in.level}}); !r.ok()) {
    return rift_foundation::err(NodeError(rift_foundation::component_error::without_message(r.error())));
  }
  if (auto r = to_ztp.send(ipc::Node2ZTP{ipc::Node2ZTP::NodeFlagsReConfigured{leaf_indications}}); !r.ok()) {
    return rift_foundation::err(NodeError(rift_foundation::component_error::without_message(r.error())));
  }
  return out;
}

}  // namespace rift_node::runhelpers

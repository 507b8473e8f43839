// The threads of a node's components and peers: what each is started with
// (its start record), the one table of constructors that turns a start
// record into a runnable component (tests put stubs in its place), and the
// thread bodies that construct, run and report.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "rift_extended_structures/uniqueid.hpp"
#include "rift_foundation/component_error.hpp"
#include "rift_foundation/interface.hpp"
#include "rift_foundation/ipc/channel_pair.hpp"
#include "rift_foundation/ipc/messages.hpp"
#include "rift_foundation/models/encoding.hpp"
#include "rift_foundation/models/redispublisher/redis_url.hpp"
#include "rift_foundation/models/redispublisher/shared_connection.hpp"
#include "rift_foundation/models/statistics.hpp"
#include "rift_foundation/resource_limit.hpp"
#include "rift_foundation/result.hpp"
#include "rift_foundation/routes.hpp"
#include "rift_foundation/runtime/channel.hpp"
#include "rift_foundation/runtime/log.hpp"
#include "rift_foundation/rw_locked.hpp"
#include "rift_foundation/shared_slot.hpp"
#include "rift_foundation/subsystem.hpp"
#include "rift_foundation/ties.hpp"
#include "rift_lsdb/lib.hpp"
#include "rift_node/runhelpers_register.hpp"
#include "rift_node/thrift_context.hpp"
#include "rift_node/thread_scope.hpp"

namespace rift_node::runhelpers {

namespace ipc = rift_foundation::ipc;
namespace runtime = rift_foundation::runtime;
namespace redispublisher = rift_foundation::models::redispublisher;
using rift_extended_structures::uniqueid::UniqueSystemID;
using rift_foundation::SharedFloodReduction;
using runtime::Logger;

// One side's two raw ends of a link: its sender, and its receiver of what
// the far side sends.
template <class TX, class RX>
struct Ends {
  runtime::Sender<TX> tx;
  runtime::Receiver<RX> rx;
};

struct LSDBStart {
  Logger log;
  std::string name;
  uint64_t systemid = 0;
  rift_lsdb::DatabaseStatisticsHandle statistics;
  Ends<ipc::FromLSDBIPCMessage, ipc::FromNodeIPCMessage> node;
  Ends<ipc::FromLSDBIPCMessage, ipc::FromZTPIPCMessage> ztp;
  Ends<ipc::FromLSDBIPCMessage, ipc::FromFREIPCMessage> fre;
  Ends<ipc::FromLSDBIPCMessage, ipc::FromSPOIPCMessage> spo;
  Ends<ipc::FromLSDBIPCMessage, ipc::FromSPFIPCMessage> spf;
  Ends<ipc::FromLSDBIPCMessage, ipc::FromLSDBOnRedisIPCMessage> lsdbp;
  bool dump_statistics = false;
};

struct ZTPStart {
  Logger log;
  std::string name;
  redispublisher::SharedRedisConnection redis;
  std::string statistics_prefix;
  std::optional<uint16_t> level;
  std::optional<rift_foundation::models::encoding::LeafIndications> leaf_indications;
  ipc::ChannelPair<ipc::FromZTPIPCMessage, ipc::FromNodeIPCMessage> node;
  ipc::ChannelPair<ipc::FromZTPIPCMessage, ipc::FromLSDBIPCMessage> lsdb;
  ipc::ChannelPair<ipc::FromZTPIPCMessage, ipc::FromSPOIPCMessage> spo;
  bool dump_statistics = false;
  rift_foundation::SharedRwLocked<rift_foundation::models::statistics::ZTPStatistics> statistics;
};

struct SPFStart {
  Logger log;
  std::string name;
  uint64_t systemid = 0;
  Ends<ipc::FromSPFIPCMessage, ipc::FromNodeIPCMessage> node;
  Ends<ipc::FromSPFIPCMessage, ipc::FromLSDBIPCMessage> lsdb;
  Ends<ipc::FromSPFIPCMessage, ipc::FromRIBIPCMessage> rib;
  redispublisher::SharedRedisConnection redis;
  std::string statistics_prefix;
  rift_foundation::SharedRwLocked<rift_foundation::models::statistics::SPFStatisticsMap> statistics;
  bool dump_statistics = false;
  bool suppress_interface_routes = false;
};

struct SPOStart {
  Logger log;
  std::string name;
  uint64_t systemid = 0;
  std::optional<uint16_t> level;
  Ends<ipc::FromSPOIPCMessage, ipc::FromNodeIPCMessage> node;
  Ends<ipc::FromSPOIPCMessage, ipc::FromLSDBIPCMessage> lsdb;
  Ends<ipc::FromSPOIPCMessage, ipc::FromZTPIPCMessage> ztp;
  redispublisher::SharedRedisConnection redis;
  std::string statistics_prefix;
  bool dump_statistics = false;
};

struct FREStart {
  Logger log;
  std::string name;
  uint64_t systemid = 0;
  SharedFloodReduction flood_reduction;
  Ends<ipc::FromFREIPCMessage, ipc::FromNodeIPCMessage> node;
  Ends<ipc::FromFREIPCMessage, ipc::FromLSDBIPCMessage> lsdb;
  bool dump_statistics = false;
};

struct RIBOnRedisStart {
  Logger log;
  std::string name;
  std::optional<redispublisher::RedisUrl> redis_url;
  std::string statistics_prefix;
  std::string encoding_prefix;
  Ends<ipc::FromRIBOnRedisIPCMessage, ipc::FromNodeIPCMessage> node;
  Ends<ipc::FromRIBOnRedisIPCMessage, ipc::FromRIBIPCMessage> rib;
  std::string route_channel;
  std::string nexthop_channel;
  std::string statistics_channel;
};

struct RIBStart {
  Logger log;
  std::string name;
  uint64_t systemid = 0;
  rift_foundation::SharedRwLocked<rift_foundation::models::statistics::RoutingTableStatistics> statistics;
  Ends<ipc::FromRIBIPCMessage, ipc::FromNodeIPCMessage> node;
  Ends<ipc::FromRIBIPCMessage, ipc::FromSPFIPCMessage> spf;
  Ends<ipc::FromRIBIPCMessage, ipc::FromRIBOnRedisIPCMessage> ribp;
  redispublisher::SharedRedisConnection redis;
  std::string statistics_prefix;
  std::string encoding_prefix;
  bool dump_statistics = false;
};

struct LSDBOnRedisStart {
  Logger log;
  std::string name;
  std::optional<redispublisher::RedisUrl> redis_url;
  std::string statistics_prefix;
  std::string encoding_prefix;
  Ends<ipc::FromLSDBOnRedisIPCMessage, ipc::FromNodeIPCMessage> node;
  Ends<ipc::FromLSDBOnRedisIPCMessage, ipc::FromLSDBIPCMessage> lsdb;
  std::string tie_channel;
  std::string statistics_channel;
};

// What a peer thread is started with; the node fills it at peer creation.
struct PeerStart {
  Logger log;
  uint64_t systemid = 0;
  UniqueSystemID id{0};
  thrift_context::SharedPeerStatistics statistics;
  redispublisher::SharedRedisConnection redis;
  std::optional<std::string> statistics_prefix;
  bool flat_flooding = false;
  rift_foundation::models::encoding::NodeCapabilities capabilities;
  bool dump_statistics = false;
  rift_foundation::routes::AsyncObjectRef<rift_foundation::interface::Interface> intf;
  SharedFloodReduction flood_reduction;
  // The node's name, the far label of the peer's link to the node.
  std::optional<std::string> node_name;
  Ends<ipc::FromPeerIPCMessage, ipc::FromNodeIPCMessage> node;
  ipc::ChannelPair<ipc::FromPeerIPCMessage, ipc::FromLSDBIPCMessage> lsdb;
  ipc::ChannelPair<ipc::FromPeerIPCMessage, ipc::FromZTPIPCMessage> ztp;
};

// A component's failure in the two forms the reports print, and the
// operating system's error number it carries (0: none), by which a report
// names the limit a component ran into.
struct Failure {
  std::string display;
  std::string debug;
  int errnum = 0;
};

template <class E>
Failure failure_of(const E& error) {
  return Failure{error.display(), error.debug(), rift_foundation::error_number(error)};
}

// A constructed component, run once on its own thread: none when it ended
// with success or NormalExit.
class Runnable {
 public:
  virtual ~Runnable() = default;
  virtual std::optional<Failure> run() = 0;
};

// A component kind whose run() ends with its ComponentError.
template <rift_foundation::SubSystem C>
class RunnableComponent final : public Runnable {
 public:
  explicit RunnableComponent(C component) : component_(std::move(component)) {}
  std::optional<Failure> run() override {
    auto result = std::move(component_).run();
    if (result.kind() == decltype(result)::NormalExit) return std::nullopt;
    return failure_of(result);
  }

 private:
  C component_;
};

using Constructed = rift_foundation::Result<std::unique_ptr<Runnable>, Failure>;

// The constructors the node builds its components and peers with. The
// real table is used everywhere; tests give stubs. Entries are called on
// the component's own thread and must be safe to call from several.
struct Constructors {
  std::function<Constructed(LSDBStart)> lsdb;
  std::function<Constructed(ZTPStart)> ztp;
  std::function<Constructed(SPFStart)> spf;
  std::function<Constructed(SPOStart)> spo;
  std::function<Constructed(FREStart)> fre;
  std::function<Constructed(RIBOnRedisStart)> ribp;
  std::function<Constructed(RIBStart)> rib;
  std::function<Constructed(LSDBOnRedisStart)> lsdbp;
  std::function<Constructed(PeerStart)> peer;
};

// Construction failed: ERRO "<display name> creation failed <error>". The
// run failed: ERRO "<display name> exited with <error>". Either text is the
// result, followed by the descriptor limit when the component ran out of
// descriptors (noted as where the process ran out, with the node's name);
// a normal end gives none and logs nothing.
ThreadResult run_and_report(const Logger& log, std::string_view node, ComponentKind kind, Constructed constructed);

// A constructed peer's run and report: ERRO "<if>: peer <if> exited with
// <error in debug form>" (and the descriptor limit when it ran out, noted
// as where the process ran out: the node and the link).
ThreadResult run_peer_and_report(const Logger& log, std::string_view node, std::string_view interface_name,
                                 std::unique_ptr<Runnable> peer);

// A peer's refused construction: "<if>: creation failed <error>", and the
// descriptor limit when it ran out of descriptors.
std::string peer_creation_failure(std::string_view interface_name, const Failure& failure);

// Starts a component thread: constructs with the table's entry for the
// kind, runs and reports on the new thread. The error number when the
// thread cannot be started.
template <class Start>
rift_foundation::Result<ScopedThread, int> spawn_component(ThreadScope& scope, const Constructors& constructors,
                                                           ComponentKind kind,
                                                           std::function<Constructed(Start)> Constructors::*entry,
                                                           Start start) {
  return scope.spawn([&constructors, kind, entry, start = std::move(start)]() mutable -> ThreadResult {
    const Logger log = start.log;
    const std::string node = start.name;
    return run_and_report(log, node, kind, (constructors.*entry)(std::move(start)));
  });
}

// Runs an already constructed peer on a thread of its own: the peer is
// built on the node's thread, so that a link whose descriptors the system
// refuses is refused at its creation. The error number when the thread
// cannot be started.
rift_foundation::Result<ScopedThread, int> spawn_peer(ThreadScope& scope, Logger log, std::string node,
                                                      std::string interface_name, std::unique_ptr<Runnable> peer);

}  // namespace rift_node::runhelpers

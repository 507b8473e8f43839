/*
 * Builds each of the node's components from its start parameters and wraps it as a Runnable. The
 * construct_ functions label and pair channel ends, fill the component's options and call its
 * create; runnable turns a creation error into a Failure. real_constructors gathers them into one
 * Constructors table built once on first use, and the static_asserts tie each component's name()
 * to display_name, which the links use to label the far end.
 */
#include "rift_node/real_constructors.hpp"

#include <memory>
#include <string>
#include <utility>

#include "rift_fre/lib.hpp"
#include "rift_lsdb/lib.hpp"
#include "rift_lsdb/redispersistence.hpp"
#include "rift_peering/peer.hpp"
#include "rift_rib/lib.hpp"
#include "rift_rib/redispersistence.hpp"
#include "rift_spf/lib.hpp"
#include "rift_spo/lib.hpp"
#include "rift_ztp/lib.hpp"

namespace rift_node::runhelpers {

namespace {

// Hides the component's type behind RunnableComponent<C> so the table can hold every kind alike.
template <class C>
Constructed runnable(C component) {
  return std::unique_ptr<Runnable>(std::make_unique<RunnableComponent<C>>(std::move(component)));
}

// An error from create becomes a Failure through failure_of and no Runnable is built.
template <class C, class E>
Constructed runnable(rift_foundation::Result<C, E> created) {
  if (!created.ok()) return rift_foundation::err(failure_of(created.error()));
  return runnable(std::move(created).value());
}

// Labels a link with the owning component's name and the other end's; far is nullopt for the
// persistence links (lsdbp, ribp).
template <class TX, class RX>
ipc::ChannelPair<TX, RX> pair(Ends<TX, RX> ends, std::string own, std::optional<std::string> far) {
  return ipc::ChannelPair<TX, RX>(std::move(ends.tx), std::move(ends.rx), std::move(own), std::move(far));
}

// No URL means no connection string; otherwise the URL's own connection_url().
std::optional<std::string> connection_url(const std::optional<redispublisher::RedisUrl>& url) {
  if (!url) return std::nullopt;
  return url->connection_url();
}

Constructed construct_lsdb(LSDBStart s) {
  // Each link below labels its other end through display_name, which the static_asserts keep equal
  // to that component's name().
  const std::string own(rift_lsdb::LSDB::name());
  // The node link's far label is s.name, the same name then passed to create.
  rift_lsdb::LSDBLinks links{pair(std::move(s.node), own, s.name),
                             pair(std::move(s.ztp), own, std::string(display_name(ComponentKind::ZTP))),
                             pair(std::move(s.fre), own, std::string(display_name(ComponentKind::FRE))),
                             pair(std::move(s.spo), own, std::string(display_name(ComponentKind::SPO))),
                             pair(std::move(s.spf), own, std::string(display_name(ComponentKind::SPF))),
                             pair(std::move(s.lsdbp), own, std::nullopt)};
  return runnable(rift_lsdb::LSDB::create(s.log, std::move(s.name), s.systemid, std::move(s.statistics),
                                          std::move(links), s.dump_statistics));
}

Constructed construct_ztp(ZTPStart s) {
  // ZTP takes its channel ends unwrapped, so no labels are set here.
  rift_ztp::ZTP::Options options;
  options.name = std::move(s.name);
  options.redis = std::move(s.redis);
  options.redis_prefix = std::move(s.statistics_prefix);
  options.configured_level = s.level;
  options.leafflags = s.leaf_indications;
  options.print_statistics = s.dump_statistics;
  options.statistics = std::move(s.statistics);
  return runnable(rift_ztp::ZTP::create(s.log, std::move(options), std::move(s.lsdb), std::move(s.node),
                                        std::move(s.spo)));
}

Constructed construct_spf(SPFStart s) {
  const std::string own(rift_spf::SPF::name());
  rift_spf::SPF::Options options;
  // Copied, not moved, because s.name labels the node link below as well.
  options.name = s.name;
  options.own_system_id = s.systemid;
  options.redis = std::move(s.redis);
  options.stats_prefix = std::move(s.statistics_prefix);
  options.shared_stats = std::move(s.statistics);
  options.dump_stats_on_quit = s.dump_statistics;
  // suppress_interface_routes drives SPF's suppress_own_next_hop.
  options.suppress_own_next_hop = s.suppress_interface_routes;
  return runnable(rift_spf::SPF::create(s.log, std::move(options), pair(std::move(s.node), own, s.name),
                                        pair(std::move(s.lsdb), own, std::string(display_name(ComponentKind::LSDB))),
                                        pair(std::move(s.rib), own, std::string(display_name(ComponentKind::RIB)))));
}

Constructed construct_spo(SPOStart s) {
  const std::string own(rift_spo::SPO::name());
  rift_spo::SPO::Options options;
  options.name = s.name;
  options.level = s.level;
  options.redis = std::move(s.redis);
  options.redis_prefix = std::move(s.statistics_prefix);
  options.dump_stats_on_quit = s.dump_statistics;
  return runnable(rift_spo::SPO::create(s.log, s.systemid, std::move(options), pair(std::move(s.node), own, s.name),
                                        pair(std::move(s.lsdb), own, std::string(display_name(ComponentKind::LSDB))),
                                        pair(std::move(s.ztp), own, std::string(display_name(ComponentKind::ZTP)))));
}

Constructed construct_fre(FREStart s) {
  // FRE takes raw senders and receivers, with no link labels.
  return runnable(rift_fre::FRE::create(s.log, std::move(s.name), s.systemid, std::move(s.flood_reduction),
                                        std::move(s.node.tx), std::move(s.node.rx), std::move(s.lsdb.tx),
                                        std::move(s.lsdb.rx), s.dump_statistics));
}

Constructed construct_lsdbp(LSDBOnRedisStart s) {
  // The Redis URL is reduced to its connection string, nullopt when none is configured.
  return runnable(rift_lsdb::redispersistence::LSDBOnRedis::create(rift_lsdb::redispersistence::LSDBOnRedisArgs{
      std::move(s.log), std::move(s.name), connection_url(s.redis_url), std::move(s.statistics_prefix),
      std::move(s.encoding_prefix), std::move(s.node.tx), std::move(s.node.rx), std::move(s.lsdb.tx),
      std::move(s.lsdb.rx), std::move(s.tie_channel), std::move(s.statistics_channel)}));
}

Constructed construct_rib(RIBStart s) {
  const std::string own(rift_rib::RIB::name());
  rift_rib::RIB::Options options;
  options.name = s.name;
  options.systemid = s.systemid;
  options.statistics = std::move(s.statistics);
  options.redis = std::move(s.redis);
  options.statistics_prefix = std::move(s.statistics_prefix);
  options.encoding_prefix = std::move(s.encoding_prefix);
  options.dump = s.dump_statistics;
  return runnable(rift_rib::RIB::create(s.log, std::move(options), pair(std::move(s.node), own, s.name),
                                        pair(std::move(s.spf), own, std::string(display_name(ComponentKind::SPF))),
                                        pair(std::move(s.ribp), own, std::nullopt)));
}

Constructed construct_ribp(RIBOnRedisStart s) {
  return runnable(rift_rib::redispersistence::RIBOnRedis::create(rift_rib::redispersistence::RIBOnRedisArgs{
      std::move(s.log), std::move(s.name), connection_url(s.redis_url), std::move(s.statistics_prefix),
      std::move(s.encoding_prefix), std::move(s.node.tx), std::move(s.node.rx), std::move(s.rib.tx),
      std::move(s.rib.rx), std::move(s.route_channel), std::move(s.nexthop_channel),
      std::move(s.statistics_channel)}));
}

// A peer lives behind its own handle: its sockets and buffers stay put.
class RunnablePeer final : public Runnable {
 public:
  // Owns the peer created on the heap until run hands it over.
  explicit RunnablePeer(std::unique_ptr<rift_peering::peer::Peer> peer) : peer_(std::move(peer)) {}
  std::optional<Failure> run() override {
    // The peer (its channel to the node among it) goes with this handle,
    // after its thread has noted whether it ran out: the node, seeing the
    // channel closed, knows by then.
    auto result = std::move(*peer_).run();
    // NormalExit is the only peer outcome that reports no failure; any other kind becomes a
    // Failure.
    if (result.kind() == rift_peering::peer::PeerError::NormalExit) return std::nullopt;
    return failure_of(result);
  }

 private:
  std::unique_ptr<rift_peering::peer::Peer> peer_;
};

Constructed construct_peer(PeerStart s) {
  // The interface name, read through with(), labels the peer's end of the node link; the far end
  // is labelled with the node's name.
  const std::string interface_name =
      s.intf.with([](const rift_foundation::interface::Interface& i) { return i.parameters().interface_name; });
  rift_peering::peer::PeerOptions options;
  options.print_debug_statistics = s.dump_statistics;
  // flat_flooding switches flood scope off.
  options.flood_scope_off = s.flat_flooding;
  // Both flood-reduction options follow the single capability flag.
  options.flood_reduction = s.capabilities.flood_reduction;
  options.lie_flood_reduction = s.capabilities.flood_reduction;
  options.leaf_indications = s.capabilities.leaf_indications;
  options.flood_reduction_view = std::move(s.flood_reduction);
  auto created = rift_peering::peer::Peer::create(
      s.log, s.systemid, s.intf, s.id, pair(std::move(s.node), interface_name, std::move(s.node_name)),
      std::move(s.lsdb), std::move(s.ztp), std::move(s.redis), std::move(s.statistics_prefix),
      std::move(s.statistics), std::move(options));
  // A failed create yields a Failure and no thread handle.
  if (!created.ok()) return rift_foundation::err(failure_of(created.error()));
  // Unlike the other components, the peer is wrapped in RunnablePeer and stays behind its
  // unique_ptr.
  return std::unique_ptr<Runnable>(std::make_unique<RunnablePeer>(std::move(created).value()));
}

}  // namespace

// Links label the far end with display_name while each component reports name(); a mismatch fails
// the build here instead of mislabelling a link.
static_assert(display_name(ComponentKind::LSDB) == rift_lsdb::LSDB::name());
static_assert(display_name(ComponentKind::ZTP) == rift_ztp::ZTP::name());
static_assert(display_name(ComponentKind::FRE) == rift_fre::FRE::name());
static_assert(display_name(ComponentKind::LSDBOnRedis) == rift_lsdb::redispersistence::LSDBOnRedis::name());
static_assert(display_name(ComponentKind::RIB) == rift_rib::RIB::name());
static_assert(display_name(ComponentKind::SPF) == rift_spf::SPF::name());
static_assert(display_name(ComponentKind::SPO) == rift_spo::SPO::name());
static_assert(display_name(ComponentKind::RIBOnRedis) == rift_rib::redispersistence::RIBOnRedis::name());

const Constructors& real_constructors() {
  // Built once on first call; C++ makes this local static initialisation thread-safe, and every
  // call returns the same table.
  static const Constructors table = [] {
    Constructors c;
    c.lsdb = construct_lsdb;
    c.ztp = construct_ztp;
    c.spf = construct_spf;
    c.spo = construct_spo;
    c.fre = construct_fre;
    c.lsdbp = construct_lsdbp;
    c.rib = construct_rib;
    c.ribp = construct_ribp;
    c.peer = construct_peer;
    return c;
  }();
  return table;
}

}  // namespace rift_node::runhelpers

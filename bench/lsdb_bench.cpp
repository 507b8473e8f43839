// The LSDB's hot paths driven batch by batch on the benchmark's thread: TIE
// suggestions from 16 up peers (a third new TIEs, a third newer and a third
// older versions) accepted into a store of 10,000 and 100,000 TIEs, each
// batch notified to the peers, the node and the persistence thread; and the
// initial synchronisation of a store of 10,000 TIEs to one peer.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "rift_foundation/interface.hpp"
#include "rift_foundation/ipc/messages.hpp"
#include "rift_foundation/routes.hpp"
#include "rift_lsdb/lib.hpp"

namespace {

namespace ipc = rift_foundation::ipc;
namespace ties = rift_foundation::ties;
namespace enc = rift_foundation::models::encoding;
using rift_extended_structures::uniqueid::UniqueSystemID;
using rift_foundation::interface::Neighbor;
using rift_foundation::routes::AsyncObjectRef;
using FromLSDB = ipc::FromLSDBIPCMessage;

constexpr int PEERS = 16;

template <class A, class B>
ipc::LinkPair<A, B> link(std::string a, std::string b) {
  return std::move(ipc::link_pair<A, B>(std::move(a), std::move(b))).value();
}

template <class T>
void drain(rift_foundation::runtime::Receiver<T>& rx) {
  for (auto m = rx.try_recv(); m.ok(); m = rx.try_recv()) benchmark::DoNotOptimize(m.value());
}

// Originators start above the LSDB's own system id.
ties::SuggestedNewTIE prefix_tie(uint64_t n, uint32_t seq) {
  const uint64_t originator = 1000 + n;
  enc::PrefixTIEElement prefixes;
  prefixes.prefixes[enc::IPPrefixType::v4(static_cast<int32_t>(originator << 8), 24)] = enc::PrefixAttributes{1};
  auto key = ties::TIEKeyWithLifetime::make(ties::CompassDirection::North, originator, enc::TIETypeType::PREFIXTIETYPE,
                                            1, seq, 600);
  return std::move(ties::SuggestedNewTIE::create(key, enc::TIEElement::prefixes(std::move(prefixes)))).value();
}

// An LSDB with the far ends of its links and 16 created peers.
struct Bed {
  using PeerEnd = ipc::ChannelPair<ipc::FromPeerIPCMessage, FromLSDB>;
  std::optional<ipc::ChannelPair<ipc::FromNodeIPCMessage, FromLSDB>> node;
  std::optional<ipc::ChannelPair<ipc::FromLSDBOnRedisIPCMessage, FromLSDB>> redis;
  std::vector<PeerEnd> peers;
  std::vector<AsyncObjectRef<Neighbor>> neighbors;
  std::optional<rift_lsdb::LSDB> lsdb;
  // Far ends that only need to stay open.
  struct Quiet {
    ipc::ChannelPair<ipc::FromZTPIPCMessage, FromLSDB> ztp;
    ipc::ChannelPair<ipc::FromFREIPCMessage, FromLSDB> fre;
    ipc::ChannelPair<ipc::FromSPOIPCMessage, FromLSDB> spo;
    ipc::ChannelPair<ipc::FromSPFIPCMessage, FromLSDB> spf;
  };
  std::optional<Quiet> quiet;

  Bed() {
    auto n = link<FromLSDB, ipc::FromNodeIPCMessage>("LSDB", "NODE");
    auto z = link<FromLSDB, ipc::FromZTPIPCMessage>("LSDB", "ZTP");
    auto f = link<FromLSDB, ipc::FromFREIPCMessage>("LSDB", "FRE");
    auto so = link<FromLSDB, ipc::FromSPOIPCMessage>("LSDB", "SPO");
    auto sf = link<FromLSDB, ipc::FromSPFIPCMessage>("LSDB", "SPF");
    auto r = link<FromLSDB, ipc::FromLSDBOnRedisIPCMessage>("LSDB", "LSDB_ON_REDIS");
    node.emplace(std::move(n.second));
    redis.emplace(std::move(r.second));
    quiet.emplace(Quiet{std::move(z.second), std::move(f.second), std::move(so.second), std::move(sf.second)});
    lsdb.emplace(rift_foundation::runtime::Logger::discard(), "bench", 1,
                 std::make_shared<rift_lsdb::SharedDatabaseStatistics>(),
                 rift_lsdb::LSDBLinks{std::move(n.first), std::move(z.first), std::move(f.first), std::move(so.first),
                                      std::move(sf.first), std::move(r.first)},
                 false, rift_foundation::runtime::Poll::create().value());
    if (lsdb->start()) throw std::runtime_error("LSDB did not start");
    for (int p = 0; p < PEERS; ++p) {
      auto id = UniqueSystemID::next();
      auto l = link<FromLSDB, ipc::FromPeerIPCMessage>("LSDB", "if" + std::to_string(p));
      Neighbor neighbor{.id = id, .flood_address = {}};
      neighbor.systemid = 100000000 + p;
      neighbor.level = 1;
      neighbors.push_back(AsyncObjectRef<Neighbor>::create(neighbor));
      peers.push_back(std::move(l.second));
      send_node(ipc::Node2LSDB{ipc::Node2LSDB::CreatePeer{"if" + std::to_string(p), id, std::move(l.first)}});
      batch();
    }
  }

  void send_node(ipc::FromNodeIPCMessage m) { (void)node->tx().send(std::move(m)); }
  void batch() {
    if (lsdb->run_batch()) throw std::runtime_error("LSDB loop ended");
  }
  void up(int p) {
    (void)peers[p].tx().send(ipc::Peer2Client{ipc::Peer2Client::PeerUp{neighbors[p].downgrade(), std::nullopt}});
  }
  void down(int p) { (void)peers[p].tx().send(ipc::Peer2Client{ipc::Peer2Client::PeerDown{}}); }
  void suggest(int p, ties::SuggestedNewTIE tie) {
    (void)peers[p].tx().send(ipc::Peer2LSDB{ipc::Peer2LSDB::TIEChangeSuggestion{std::move(tie)}});
  }
  void drain_clients() {
    drain(node->rx());
    drain(redis->rx());
    for (auto& p : peers) drain(p.rx());
  }
  // Stores originators [0, n) at sequence number 1, 16 per batch.
  void fill(uint64_t n) {
    for (uint64_t base = 0; base < n; base += PEERS) {
      for (int p = 0; p < PEERS && base + p < n; ++p) suggest(p, prefix_tie(base + p, 1));
      batch();
      if (base % 4096 == 0) drain_clients();
    }
    drain_clients();
  }
};

// Per iteration every peer offers 100 suggestions (1,600 in all), served in
// 100 batches, each notified to 16 peers, the node and the persistence thread.
void BM_LSDBAcceptSuggestions(benchmark::State& state) {
  const auto stored = static_cast<uint64_t>(state.range(0));
  Bed bed;
  for (int p = 0; p < PEERS; ++p) bed.up(p);
  bed.batch();
  bed.fill(stored);
  constexpr int PER_PEER = 100;
  uint64_t next_new = stored;
  uint32_t newer_seq = 1;
  uint64_t cursor = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ++newer_seq;
    for (int i = 0; i < PER_PEER; ++i) {
      for (int p = 0; p < PEERS; ++p) {
        switch ((i * PEERS + p) % 3) {
          case 0: bed.suggest(p, prefix_tie(next_new++, 1)); break;
          case 1: bed.suggest(p, prefix_tie(cursor++ % stored, newer_seq + 1000)); break;
          default: bed.suggest(p, prefix_tie(cursor++ % stored, 0)); break;
        }
      }
    }
    state.ResumeTiming();
    for (int i = 0; i < PER_PEER; ++i) bed.batch();
    state.PauseTiming();
    bed.drain_clients();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * PER_PEER * PEERS);
  state.counters["store"] = static_cast<double>(bed.lsdb->size());
}
// A third of every round is new TIEs: over twenty rounds the store grows by
// 10,660 TIEs (the "store" counter shows its final size).
BENCHMARK(BM_LSDBAcceptSuggestions)->Arg(10000)->Arg(100000)->Iterations(20)->Unit(benchmark::kMillisecond);

// One peer comes up and is sent the whole store: 100 TIEsChanged of 100
// references and TIEsEOF.
void BM_LSDBInitialSync(benchmark::State& state) {
  Bed bed;
  bed.fill(static_cast<uint64_t>(state.range(0)));
  for (auto _ : state) {
    bed.up(0);
    bed.batch();
    state.PauseTiming();
    bed.drain_clients();
    bed.down(0);
    bed.batch();
    bed.drain_clients();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_LSDBInitialSync)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

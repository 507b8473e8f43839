// Initial synchronisation over one link: two flooding state machines wired
// back to back in memory, each one's packets handed to the other's receive
// path, each with a minimal LSDB stand-in that stores every suggestion and
// feeds it straight back as a change. One side starts with N TIEs, the other
// with none; the driver drains the queues while they ask for it and
// otherwise advances one simulated 100 ms tick (every tenth also a 1 s
// tick), until the two mirrors are equal. Reported: CPU time per TIE (from
// items per second) and the simulated ticks, the bound that pacing sets.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "rift_peering/flood.hpp"

namespace {

namespace flood = rift_peering::flood;
namespace ties = rift_foundation::ties;
namespace enc = rift_foundation::models::encoding;
using rift_foundation::ipc::FromPeerIPCMessage;
using rift_foundation::ipc::Peer2LSDB;
using rift_foundation::net::SocketAddrV4;

constexpr uint64_t A_ID = 1;
constexpr uint64_t B_ID = 2;

// One side: the machine, its LSDB stand-in and the datagrams sent to it.
struct Side {
  Side(uint64_t own, uint64_t other, uint16_t own_level, uint16_t other_level, std::deque<std::vector<uint8_t>>& out,
       const ties::Instant& now)
      : now_(now) {
    auto ch = rift_foundation::runtime::channel<FromPeerIPCMessage>();
    lsdb_.emplace(std::move(ch->second));
    rift_foundation::interface::Neighbor n{.id = rift_extended_structures::uniqueid::UniqueSystemID(other),
                                           .flood_address = SocketAddrV4::loopback(static_cast<uint16_t>(7000 + other))};
    n.systemid = other;
    n.level = other_level;
    fsm = std::move(flood::FloodFSM::create(
                        rift_foundation::runtime::Logger::discard(),
                        flood::FloodFSMConfig{
                            .name = "bench",
                            .own_system_id = own,
                            .own_level = own_level,
                            .scope_off = true,
                            .neighbor = n,
                            .transmit = [&out](std::span<const uint8_t> bytes, const SocketAddrV4&)
                                -> rift_foundation::Result<std::size_t, rift_foundation::IoError> {
                              out.emplace_back(bytes.begin(), bytes.end());
                              return bytes.size();
                            },
                            .lsdb_sender = std::move(ch->first),
                            .clock = [this] { return now_; }}))
              .value();
  }

  // Stores what flooding suggested and announces it back as changed.
  void serve_lsdb() {
    flood::ChangedTIEs changes;
    for (auto m = lsdb_->try_recv(); m.ok(); m = lsdb_->try_recv()) {
      auto* s = m.value().get<Peer2LSDB>()->get<Peer2LSDB::TIEChangeSuggestion>();
      if (!s) continue;
      const auto key = s->tie.key();
      changes.push_back(store(key, std::move(s->tie).take_content()));
    }
    if (!changes.empty()) (void)fsm->lsdb_tie_changes(std::move(changes));
  }

  ties::TIEWeakAsyncRef store(const ties::TIEKeyWithLifetime& key, enc::TIEElement element) {
    auto entry = std::make_shared<ties::Locked<ties::TIEEntry>>(
        std::move(ties::TIEEntry::create(key, std::move(element))).value());
    entries_.push_back(entry);
    return ties::TIEWeakAsyncRef{key, entry};
  }

  const ties::Instant& now_;
  std::optional<rift_foundation::runtime::Receiver<FromPeerIPCMessage>> lsdb_;
  std::vector<ties::SharedTIEEntry> entries_;
  std::unique_ptr<flood::FloodFSM> fsm;
};

// Runs one initial synchronisation of `n` TIEs; the simulated ticks it took.
uint64_t synchronise(int64_t n) {
  ties::Instant now = ties::MonotonicClock::now();
  std::deque<std::vector<uint8_t>> to_a, to_b;
  Side a(A_ID, B_ID, 1, 0, to_b, now);
  Side b(B_ID, A_ID, 0, 1, to_a, now);
  flood::ChangedTIEs initial;
  initial.reserve(static_cast<std::size_t>(n));
  for (int64_t i = 0; i < n; ++i) {
    const uint64_t originator = 1000 + static_cast<uint64_t>(i);
    enc::PrefixTIEElement prefixes;
    prefixes.prefixes[enc::IPPrefixType::v4(static_cast<int32_t>(originator << 8), 24)] = enc::PrefixAttributes{1};
    auto key = ties::TIEKeyWithLifetime::make(ties::CompassDirection::North, originator,
                                              enc::TIETypeType::PREFIXTIETYPE, 1, 1, 600, now);
    initial.push_back(a.store(key, enc::TIEElement::prefixes(std::move(prefixes))));
  }
  (void)a.fsm->start();
  (void)b.fsm->start();
  (void)a.fsm->lsdb_tie_changes(std::move(initial));
  (void)a.fsm->lsdb_eof();
  (void)b.fsm->lsdb_eof();
  const SocketAddrV4 from_a = SocketAddrV4::loopback(7000 + A_ID);
  const SocketAddrV4 from_b = SocketAddrV4::loopback(7000 + B_ID);
  uint64_t ticks = 0;
  const auto target = static_cast<std::size_t>(n);
  // A bound far beyond any pacing, so that a fault shows as an error, not a hang.
  constexpr uint64_t GIVE_UP = 1000000;
  while (b.fsm->extended().lsdb_mirror.size() < target && ticks < GIVE_UP) {
    bool busy = false;
    while (!to_b.empty()) {
      (void)b.fsm->receive(to_b.front(), from_a);
      to_b.pop_front();
      busy = true;
    }
    while (!to_a.empty()) {
      (void)a.fsm->receive(to_a.front(), from_b);
      to_a.pop_front();
      busy = true;
    }
    a.serve_lsdb();
    b.serve_lsdb();
    for (auto* side : {&a, &b}) {
      if (side->fsm->queues_need_draining()) {
        (void)side->fsm->drain_queues();
        busy = true;
      }
    }
    if (busy) continue;
    ++ticks;
    now += std::chrono::milliseconds(100);
    for (auto* side : {&a, &b}) {
      (void)side->fsm->hundred_milli_tick();
      if (ticks % 10 == 0) (void)side->fsm->timer_tick();
    }
  }
  return ticks;
}

void BM_FloodInitialSync(benchmark::State& state) {
  const int64_t n = state.range(0);
  uint64_t ticks = 0;
  for (auto _ : state) ticks = synchronise(n);
  if (ticks >= 1000000) state.SkipWithError("the mirrors never became equal");
  state.SetItemsProcessed(state.iterations() * n);
  state.counters["ticks"] = static_cast<double>(ticks);
}
BENCHMARK(BM_FloodInitialSync)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

/*
 * Builds an LSDB harness on the real clock, gives it a level and creates an injector peer, then
 * moves the LSDB out of the harness onto its own thread. The harness keeps the node end, and
 * link_peer, keys and the destructor's MoveToIdle and Quit reach the LSDB through it.
 */
#include "support/lsdb_thread.hpp"

#include <algorithm>

namespace rift_test {

namespace ipc = rift_foundation::ipc;

LsdbThread::LsdbThread(uint64_t systemid, uint16_t level)
    : systemid_(systemid),
      harness_(LSDBHarness::Options{.systemid = systemid,
                                    .manual_clock = false,
                                    .level = rift_foundation::runtime::Level::Info}) {
  harness_.offer_level(level);
  // The injector's ID is the system ID plus 1000000, so 100 gives 1000100; it never equals the
  // node's own ID.
  injector_.emplace(harness_.make_peer("injector", systemid + 1000000, level));
  thread_ = std::thread([lsdb = std::move(*harness_.lsdb)]() mutable { (void)std::move(lsdb).run(); });
}

LsdbThread::~LsdbThread() {
  (void)harness_.node->tx().send(ipc::MoveToIdle{});
  (void)harness_.node->tx().send(ipc::Quit{});
  if (thread_.joinable()) thread_.join();
}

std::shared_ptr<std::optional<rift_peering::peer::LSDBChannel>> LsdbThread::link_peer(const std::string& name) {
  auto link = make_link<ipc::FromLSDBIPCMessage, ipc::FromPeerIPCMessage>("LSDB", name);
  // The LSDB receives one end of the link with a fresh peer ID. The other end is returned in a
  // shared slot that PeerHarness moves it out of.
  harness_.to_lsdb(ipc::Node2LSDB{ipc::Node2LSDB::CreatePeer{name, rift_extended_structures::uniqueid::UniqueSystemID::next(), std::move(link.first)}});
  return std::make_shared<std::optional<rift_peering::peer::LSDBChannel>>(std::move(link.second));
}

void LsdbThread::inject(rift_foundation::ties::CompassDirection dir, uint64_t originator,
                        rift_foundation::models::encoding::TIETypeType type, uint32_t nr, uint32_t seq) {
  injector_->suggest(harness_.tie(dir, originator, type, nr, seq));
}

std::optional<std::vector<rift_foundation::ties::TIEKey>> LsdbThread::keys(std::chrono::milliseconds limit) {
  using rift_foundation::ties::CompassDirection;
  // One snapshot is asked for per direction, so exactly two LSDBSnap replies end the loop.
  for (auto dir : {CompassDirection::South, CompassDirection::North})
    harness_.to_lsdb(ipc::Node2LSDB{ipc::Node2LSDB::SnapLSDB{dir}});
  std::vector<rift_foundation::ties::TIEKey> out;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int snaps = 0;
  while (snaps < 2) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto m = recv_within(harness_.node->rx(), left);
    if (!m) return std::nullopt;
    const auto* node = m->get<ipc::LSDB2Node>();
    const auto* snap = node ? node->get<ipc::LSDBSnap>() : nullptr;
    // Other messages on the node end are dropped but still use up the deadline.
    if (!snap) continue;
    ++snaps;
    for (const auto& k : snap->keys) out.push_back(k.key());
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace rift_test

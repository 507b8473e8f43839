// A real LSDB on a thread of its own behind one or more peer threads: the
// test holds its node and ZTP ends, links peers to it, suggests TIEs to it as
// a neighbour would and reads what it holds through the node's snapshots.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "rift_peering/peer.hpp"
#include "support/lsdb_harness.hpp"

namespace rift_test {

class LsdbThread {
 public:
  LsdbThread(uint64_t systemid, uint16_t level);
  ~LsdbThread();
  LsdbThread(const LsdbThread&) = delete;
  LsdbThread& operator=(const LsdbThread&) = delete;

  // A new peer's link to this LSDB, for PeerHarness::Options::lsdb_link.
  std::shared_ptr<std::optional<rift_peering::peer::LSDBChannel>> link_peer(const std::string& name);
  // Suggests a TIE of another originator, as a neighbour's flooding would.
  void inject(rift_foundation::ties::CompassDirection dir, uint64_t originator,
              rift_foundation::models::encoding::TIETypeType type, uint32_t nr, uint32_t seq);
  // The keys held in both directions; none when the LSDB does not answer.
  std::optional<std::vector<rift_foundation::ties::TIEKey>> keys(std::chrono::milliseconds limit = std::chrono::seconds(5));

  uint64_t systemid() const { return systemid_; }

 private:
  uint64_t systemid_;
  LSDBHarness harness_;
  std::optional<HarnessPeer> injector_;
  std::thread thread_;
};

}  // namespace rift_test

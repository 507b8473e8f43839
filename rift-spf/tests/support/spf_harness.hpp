// One SPF machine with the ends of its channels that its thread and the RIB
// hold, a fabric whose TIE entries the harness owns (as the LSDB does), and
// readable forms of what the machine sent and computed.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "rift_spf/fsm.hpp"
#include "support/fabric_builder.hpp"
#include "support/log_capture.hpp"

namespace rift_spf_test {

using namespace rift_spf::fsm;
using namespace rift_test::fabric;
namespace ipc = rift_foundation::ipc;
namespace routes = rift_foundation::routes;
namespace runtime = rift_foundation::runtime;
using rift_foundation::ipc::SPF2RIB;

inline const enc::IPPrefixType DEFAULT_V4 = enc::IPPrefixType::v4(0, 0);

inline enc::IPPrefixType v4(uint32_t address, int8_t len) {
  return enc::IPPrefixType::v4(static_cast<int32_t>(address), len);
}

// "10.0.1.0/24"; IPv6 prefixes as "v6/<length>".
inline std::string prefix_text(const enc::IPPrefixType& p) {
  if (!p.is_v4()) return fmt::format("v6/{}", p.ipv6prefix()->prefixlen);
  const auto a = static_cast<uint32_t>(p.ipv4prefix()->address);
  return fmt::format("{}.{}.{}.{}/{}", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255, p.ipv4prefix()->prefixlen);
}

// "11@1{4096} 12@1{4097}": per neighbour, its distance and local links.
inline std::string links_text(const routes::SharedLinksPerSystem& links) {
  std::string out;
  for (const auto& [system, entry] : links->systems) {
    std::string ids;
    for (auto l : entry.second.links) ids += fmt::format("{}{}", ids.empty() ? "" : ",", l);
    out += fmt::format("{}{}@{}{{{}}}", out.empty() ? "" : " ", system, entry.first, ids);
  }
  return out;
}

// One route: its composite next hops as "<metric> via <links>", ascending.
using RouteText = std::vector<std::string>;
using RoutesText = std::map<std::string, RouteText>;

inline RouteText route_text(const routes::CompositeNextHopsWithTotalMetrics& nexthops,
                            const routes::CompositeNextHopRegistry& registry) {
  RouteText out;
  for (const auto& [id, metric] : nexthops.metrics) {
    auto links = registry.get(id);
    out.push_back(fmt::format("{} via {}", metric, links ? links_text(links) : fmt::format("unknown {}", id)));
  }
  std::sort(out.begin(), out.end());
  return out;
}

inline RoutesText routes_text(const PrefixTable& table, const routes::CompositeNextHopRegistry& registry) {
  RoutesText out;
  for (const auto& [prefix, nexthops] : table.hashmap) out.emplace(prefix_text(prefix), route_text(nexthops, registry));
  return out;
}

// What one direction's download transaction carried, checked for its order:
// start, next hops, prefix chunks, end.
struct Transaction {
  CompassDirection direction{};
  enc::RouteType route_type{};
  rift_foundation::delta::DeltaCompareVec<int64_t, routes::SharedLinksPerSystem> nexthops;
  std::vector<std::size_t> chunks;
  std::map<std::string, rift_foundation::delta::DeltaCompareEntry<routes::CompositeNextHopsWithTotalMetrics>> prefixes;
  bool ended = false;
};

// Splits what the RIB received into transactions; a message out of order
// fails the test.
inline std::vector<Transaction> transactions(std::vector<ipc::FromSPFIPCMessage> messages) {
  std::vector<Transaction> out;
  for (auto& m : messages) {
    auto* rib = m.get<SPF2RIB>();
    if (!rib) {
      ADD_FAILURE() << "not a download: " << ipc::to_debug_string(m);
      continue;
    }
    if (auto* start = rib->get<SPF2RIB::RoutesDownloadStart>()) {
      EXPECT_TRUE(out.empty() || out.back().ended) << "a start inside a transaction";
      out.push_back(Transaction{start->direction, start->route_type, {}, {}, {}, false});
      continue;
    }
    if (out.empty() || out.back().ended) {
      ADD_FAILURE() << "outside a transaction: " << ipc::to_debug_string(m);
      continue;
    }
    auto& t = out.back();
    if (auto* nh = rib->get<SPF2RIB::RoutesDownloadNextHops>()) {
      EXPECT_TRUE(t.nexthops.empty() && t.chunks.empty()) << "next hops after prefixes or twice";
      t.nexthops = std::move(nh->deltas);
      t.chunks.push_back(0);  // marks the next hops as received
    } else if (auto* p = rib->get<SPF2RIB::RoutesDownloadPrefixes>()) {
      EXPECT_FALSE(t.chunks.empty()) << "prefixes before the next hops";
      t.chunks.push_back(p->deltas.len());
      for (auto& [prefix, entry] : p->deltas.entries) {
        EXPECT_TRUE(t.prefixes.emplace(prefix_text(prefix), entry).second) << "prefix sent twice";
      }
    } else {
      EXPECT_FALSE(t.chunks.empty()) << "end without next hops";
      t.ended = true;
    }
  }
  for (auto& t : out) {
    EXPECT_TRUE(t.ended) << "transaction without end";
    if (!t.chunks.empty()) t.chunks.erase(t.chunks.begin());
    std::sort(t.chunks.begin(), t.chunks.end(), std::greater<>());
  }
  return out;
}

class Harness {
 public:
  explicit Harness(uint64_t own, bool suppress_own_next_hop = false) : own_(own) {
    auto [etx, erx] = std::move(runtime::channel<FromSPF_FSMMessage>()).value();
    auto [rtx, rrx] = std::move(runtime::channel<ipc::FromSPFIPCMessage>()).value();
    environ_rx_.emplace(std::move(erx));
    rib_rx_.emplace(std::move(rrx));
    machine_.emplace(log.logger(), "spf", own, std::move(etx), std::move(rtx), suppress_own_next_hop);
  }

  SPF_FSM& machine() { return *machine_; }
  SPF_FSMExtendedState& ext() { return machine_->machine().extended(); }
  uint64_t own() const { return own_; }

  static void ok(const rift_foundation::Result<void, FSMError>& r) {
    ASSERT_TRUE(r.ok()) << r.error().to_string();
  }

  // Start, RIBUp, every TIE of the fabric, the end of the synchronisation;
  // what was sent so far is dropped.
  void sync() {
    store = fabric.build();
    ok(machine().start());
    ok(machine().rib_up());
    ok(machine().process_lsdb_tie_changes(store.refs()));
    ok(machine().lsdb_eof());
    (void)environ();
    (void)rib();
  }
  // A change notice with every TIE of the fabric as it is now: changed
  // entries are stored again (as the LSDB does), unchanged ones re-sent.
  rift_foundation::Result<void, FSMError> notice_all() {
    auto rebuilt = fabric.build();
    std::vector<ties::TIEWeakAsyncRef> refs;
    for (const auto& [id, entry] : rebuilt.entries()) {
      auto element = entry->with([](const ties::TIEEntry& e) { return *e.parsed_element(); });
      if (store.entries().contains(id)) {
        auto old = store.entries().at(id)->with([](const ties::TIEEntry& e) { return *e.parsed_element(); });
        refs.push_back(old == element ? store.ref(id) : store.replace(id, std::move(element)));
      } else {
        refs.push_back(store.put(id, std::move(element)));
      }
    }
    return machine().process_lsdb_tie_changes(std::move(refs));
  }

  template <class T>
  static std::vector<T> drain(runtime::Receiver<T>& rx) {
    std::vector<T> out;
    for (auto m = rx.try_recv(); m.ok(); m = rx.try_recv()) out.push_back(std::move(m).value());
    return out;
  }
  std::vector<FromSPF_FSMMessage> environ() { return drain(*environ_rx_); }
  std::vector<ipc::FromSPFIPCMessage> rib() { return drain(*rib_rx_); }
  // The RIB's receiving end goes away.
  void drop_rib() { rib_rx_.reset(); }
  void drop_environ() { environ_rx_.reset(); }

  // "ReadyToSync", "StartShortTimer(50ms)", "StopShortTimer".
  std::vector<std::string> environ_text() {
    std::vector<std::string> out;
    for (auto& m : environ()) {
      if (auto* s = std::get_if<FromSPF_FSMMessage::StartShortTimer>(&m.value)) {
        out.push_back(fmt::format("StartShortTimer({}ms)",
                                  std::chrono::duration_cast<std::chrono::milliseconds>(s->duration).count()));
      } else {
        out.push_back(std::holds_alternative<FromSPF_FSMMessage::ReadyToSync>(m.value) ? "ReadyToSync"
                                                                                        : "StopShortTimer");
      }
    }
    return out;
  }

  RoutesText routes(CompassDirection d) {
    return routes_text(ext().last_downloads[static_cast<std::size_t>(d)], ext().nexthop_registry);
  }
  const rift_foundation::models::statistics::SPFStatistics& stats(CompassDirection d) {
    return ext().stats.content[ties::to_tie_direction(d)];
  }

  rift_test::LogCapture log{runtime::Level::Debug};
  FabricBuilder fabric;
  TIEStore store;

 private:
  uint64_t own_;
  std::optional<runtime::Receiver<FromSPF_FSMMessage>> environ_rx_;
  std::optional<runtime::Receiver<ipc::FromSPFIPCMessage>> rib_rx_;
  std::optional<SPF_FSM> machine_;
};

}  // namespace rift_spf_test

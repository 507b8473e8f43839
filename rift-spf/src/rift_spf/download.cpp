// The download action of the SPF machine: bandwidth weighting, routes from
// a closure, deltas against the last download, and the RIB transaction.
#include <algorithm>
#include <atomic>
#include <bit>
#include <future>
#include <memory>
#include <utility>

#include "rift_extended_structures/task_pool.hpp"
#include "rift_spf/fsm.hpp"

namespace rift_spf::fsm {

using rift_foundation::err;
using rift_foundation::ipc::SPF2RIB;
using rift_foundation::models::encoding::RouteType;
using rift_foundation::models::encoding::TIETypeType;
using rift_foundation::routes::SharedLinksPerSystem;
using States = SPF_FSMStates;
using Events = SPF_FSMEvents;
using Ext = SPF_FSMExtendedState;
using ActionResult = Machine::ActionResult;
namespace dag = rift_foundation::dag_closure;
namespace delta = rift_foundation::delta;
namespace runtime = rift_foundation::runtime;

namespace {

// The most prefix entries carried by one RoutesDownloadPrefixes message.
constexpr std::size_t PREFIX_CHUNK = 4096;
// The bandwidth used for a system that reports none.
constexpr uint32_t DEFAULT_BANDWIDTH = 100;

// A system with the exponent of its bandwidth class; ordered by the
// exponent alone.
struct SystemWith2PowerBandwidthPow2 {
  uint64_t system;
  uint8_t exponent;
  // Because only exponents are compared, std::push_heap builds a max-heap by exponent; systems
  // with equal exponents sit in any order.
  friend bool operator<(const SystemWith2PowerBandwidthPow2& a, const SystemWith2PowerBandwidthPow2& b) {
    return a.exponent < b.exponent;
  }
  std::string to_string() const {
    return fmt::format("SystemWith2PowerBandwidthPow2({}, {})", system, exponent);
  }
};

// The keys of the registry's id table, as the delta comparison reads a key
// set.
class IdKeys {
 public:
  using Map = CompositeNextHopRegistry::ById;
  // Walks the id table but yields only the ids.
  class iterator {
   public:
    explicit iterator(Map::const_iterator it) : it_(it) {}
    const int64_t& operator*() const { return it_->first; }
    iterator& operator++() {
      ++it_;
      return *this;
    }
    friend bool operator==(const iterator&, const iterator&) = default;

   private:
    Map::const_iterator it_;
  };
  explicit IdKeys(const Map& map) : map_(map) {}
  iterator begin() const { return iterator(map_.begin()); }
  iterator end() const { return iterator(map_.end()); }
  bool contains(int64_t id) const { return map_.contains(id); }
  std::size_t size() const { return map_.size(); }

 private:
  const Map& map_;
};

// The links of one run of equal total metric. Two systems at one total can
// share a first hop at different path distances; a composite next hop holds
// one distance per neighbour, so the run keeps the nearest. `nearest` is
// scratch space: per first hop, its smallest distance.
SharedLinksPerSystem run_links(std::vector<dag::NeighborNextHopType>& hops,
                               std::vector<std::pair<uint64_t, uint32_t>>& nearest) {
  // nearest is reused across calls, so it must start empty each time.
  nearest.clear();
  bool mixed = false;
  auto find = [&](uint64_t neighbor) {
    return std::find_if(nearest.begin(), nearest.end(), [neighbor](const auto& n) { return n.first == neighbor; });
  };
  for (const auto& h : hops) {
    auto it = find(h.neighborid);
    if (it == nearest.end()) {
      nearest.emplace_back(h.neighborid, h.distance);
    } else if (it->second != h.distance) {
      mixed = true;
      it->second = std::min(it->second, h.distance);
    }
  }
  if (mixed) {
    // Only a mixed run is rewritten. Each hop takes its neighbour's nearest distance, so
    // links_per_system sees one distance per neighbour.
    for (auto& h : hops) h.distance = find(h.neighborid)->second;
  }
  return dag::links_per_system(hops);
}

template <class Clock = std::chrono::steady_clock>
std::chrono::nanoseconds since(typename Clock::time_point start) {
  return Clock::now() - start;
}

}  // namespace

uint8_t bandwidth_exponent(std::optional<uint32_t> bandwidth) {
  // A missing bandwidth becomes the default and zero becomes 1, so the exponent is at least 1.
  const uint64_t b = std::max<uint64_t>(bandwidth.value_or(DEFAULT_BANDWIDTH), 1);
  // Rounds up to a power of two and takes its bit width. For example, 100 rounds to 128 and gives
  // 8, and 1 gives 1. The largest uint32_t values round to 2^32, whose width 33 is capped at 32.
  return static_cast<uint8_t>(std::min<int>(std::bit_width(std::bit_ceil(b)), 32));
}

std::optional<Multipliers> bandwidth_multipliers(const dag::BandwidthModifiers& modifiers,
                                                 const runtime::Logger& bandwidth_log) {
  // A max-heap by exponent, kept in a vector so that its entries can be
  // logged in heap order.
  std::vector<SystemWith2PowerBandwidthPow2> heap;
  heap.reserve(modifiers.size());
  for (const auto& [system, bandwidth] : modifiers) {
    std::optional<uint32_t> b;
    // The bandwidth is only narrowed here; a missing one stays missing and takes the default in
    // bandwidth_exponent.
    if (bandwidth) b = static_cast<uint32_t>(*bandwidth);
    heap.push_back({system, bandwidth_exponent(b)});
    std::push_heap(heap.begin(), heap.end());
  }
  if (bandwidth_log.enabled(runtime::Level::Debug)) {
    std::string entries;
    // Entries are logged in heap storage order, not sorted.
    for (const auto& e : heap) entries += fmt::format("{}{}", entries.empty() ? "" : ", ", e.to_string());
    bandwidth_log.debug("bwmax max power2 remap: [{}] max: {}", entries,
                        heap.empty() ? std::string("None") : "Some(" + heap.front().to_string() + ")");
  }
  // With no systems there are no multipliers, and download_rib then passes a null pointer to
  // compute_routes.
  if (heap.empty()) return std::nullopt;

  const uint8_t max = heap.front().exponent;
  Multipliers multipliers;
  // The highest exponent maps to 1 and each step down adds one: exponents 8 and 6 give multipliers
  // 1 and 3.
  for (const auto& e : heap) multipliers.emplace(e.system, static_cast<uint8_t>(max - e.exponent + 1));
  if (bandwidth_log.enabled(runtime::Level::Debug)) {
    std::vector<std::pair<uint64_t, uint8_t>> sorted(multipliers.begin(), multipliers.end());
    // Sorted by system id so the log line does not depend on map order.
    std::sort(sorted.begin(), sorted.end());
    std::string text;
    for (const auto& [system, m] : sorted) text += fmt::format("{}{}: {}", text.empty() ? "" : ", ", system, m);
    bandwidth_log.debug("bwmax, bw multipliers remapped: {} / {{{}}}", max, text);
  }
  return multipliers;
}

PrefixTable compute_routes(const DAGClosureResult& closure, const dag::TIEIndex& index, CompassDirection direction,
                           const Multipliers* multipliers, CompositeNextHopRegistry& registry,
                           const runtime::Logger& log) {
  auto expanded =
      dag::expand_to_prefixes(closure, index, prefixes_read_by(direction), log, nullptr, nullptr, multipliers);
  PrefixTable table;
  // One table entry per expanded group.
  table.hashmap.reserve(expanded.group_count());
  table.keyset.reserve(expanded.group_count());

  std::vector<const dag::ExpandedPrefixNextHops*> items;
  std::vector<dag::NeighborNextHopType> hops;
  std::vector<dag::NeighborNextHopType> last_hops;
  std::optional<int64_t> last_id;
  std::vector<std::pair<uint64_t, uint32_t>> nearest;
  // hops, last_hops, last_id and nearest live outside the loop, so their buffers and the last
  // composite next hop carry over from group to group.
  for (auto group : expanded) {
    items.clear();
    for (const auto& item : group) items.push_back(&item);
    // The sort is stable, so items of equal total keep their expansion order.
    std::stable_sort(items.begin(), items.end(), [](const auto* a, const auto* b) { return a->total < b->total; });

    CompositeNextHopsWithTotalMetrics nexthops;
    for (auto run = items.begin(); run != items.end();) {
      const uint32_t metric = (*run)->total;
      // A run is the stretch of sorted items that share one total metric.
      auto run_end = std::find_if(run, items.end(), [metric](const auto* i) { return i->total != metric; });
      hops.clear();
      for (auto it = run; it != run_end; ++it) {
        const auto& record = (*it)->nexthops->nexthops;
        // The run's next hops are concatenated from all of its items.
        hops.insert(hops.end(), record.begin(), record.end());
      }
      // The prefixes of one system come one after the other with the same
      // next hops: the composite next hop of the run before serves again.
      if (!last_id || hops != last_hops) {
        // last_hops is copied before run_links rewrites distances in hops, so the next comparison
        // is made against the unrewritten list.
        last_hops = hops;
        // The id comes from working, a copy of the machine's registry, so new entries reach the
        // machine only when download_rib adopts that copy.
        last_id = registry.get_or_insert(run_links(hops, nearest));
      }
      // Each run adds one id, with its total metric, to the prefix's set.
      nexthops.metrics.insert_or_assign(*last_id, metric);
      run = run_end;
    }
    // The group's first item supplies the prefix.
    table.insert(group.front().prefix, std::move(nexthops));
  }
  return table;
}

ActionResult download_rib(Ext& x, Events event, std::optional<SPF_FSMTransitionArguments> arg) {
  std::optional<SPFResult> taken;
  // An SPFResult passed with the event is used first. Without an argument, the oldest result
  // queued by try_to_run_spf is taken, so results are taken in run order, South before North.
  if (arg) {
    if (auto* r = std::get_if<SPFResult>(&*arg)) taken = std::move(*r);
  } else if (!x.raised_results.empty()) {
    taken = std::move(x.raised_results.front());
    x.raised_results.pop_front();
  }
  // An argument of another type, or an empty queue, fails the transition.
  if (!taken) return err(FSMError::internal(event, States::RIBDownloading, SPF_Errors::WrongTransitionArgumentType));
  const CompassDirection direction = taken->direction;
  const DAGClosureResult& closure = taken->result;

  auto started = std::chrono::steady_clock::now();
  // compute_routes registers into this copy, so the old registry stays intact for the next-hop
  // delta below.
  CompositeNextHopRegistry working = x.nexthop_registry;

  // The multipliers weigh the default routes of the systems above, which
  // the North run reads.
  std::optional<Multipliers> multipliers;
  if (direction == CompassDirection::North) {
    if (auto modifiers = dag::bandwidth_modifiers(x.tie_index, x.own_system_id, x.bandwidth_log)) {
      multipliers = bandwidth_multipliers(*modifiers, x.bandwidth_log);
    }
  }
  // Each stage adds to download_timings, which try_to_run_spf resets before a batch of downloads.
  x.download_timings.bandwidth += since(started);
  started = std::chrono::steady_clock::now();

  PrefixTable table =
      compute_routes(closure, x.tie_index, direction, multipliers ? &*multipliers : nullptr, working, x.log);
  x.download_timings.expansion += since(started);
  started = std::chrono::steady_clock::now();

  // The previous table for this direction; the prefix delta is taken against it.
  auto& last = x.last_downloads[static_cast<std::size_t>(direction)];
  auto prefix_delta = PrefixTable::delta_compare(last, table);
  x.log.debug("{} SPF reachable systems expanded to {} {} prefixes", closure.len(), direction, table.len());
  const std::size_t prefixes = table.len();
  // The statistics and the stored table change only when the prefix delta was computed.
  if (prefix_delta.ok()) {
    auto& s = x.stats.content[rift_foundation::ties::to_tie_direction(direction)];
    s.result_prefixes_total += static_cast<int64_t>(prefixes);
    s.result_delta_size_total += static_cast<int64_t>(prefix_delta->len());
    last = std::move(table);
  }
  const auto& old_ids = x.nexthop_registry.nexthops_by_id();
  const auto& new_ids = working.nexthops_by_id();
  // The next-hop delta compares the ids of the old and new registries through IdKeys.
  auto nexthop_delta = delta::delta_between(old_ids, IdKeys(old_ids), new_ids, IdKeys(new_ids));
  // The new registry is adopted even when a delta failed and an error is returned below.
  x.nexthop_registry = std::move(working);
  x.download_timings.deltas += since(started);
  if (!prefix_delta.ok() || !nexthop_delta.ok()) {
    return err(FSMError::internal(event, States::RIBDownloading, SPF_Errors::DeltaVectorComputationError));
  }

  // When neither table changed, no messages go to the RIB and no events are raised.
  if (prefix_delta->empty() && nexthop_delta->empty()) {
    x.log.debug("suppressing empty SPF changes towards RIB in dir {}", direction);
    return Machine::Raised{};
  }
  started = std::chrono::steady_clock::now();
  auto cannot = [&] {
    return err(FSMError::internal(event, States::RIBDownloading, SPF_Errors::CannotCommunicateWithRIB));
  };
  const auto route_type =
      rift_foundation::routes::route_type_from_prefix_tie(prefixes_read_by(direction), TIETypeType::PREFIXTIETYPE);
  // The RIB receives Start, then the next-hop delta, then the prefix chunks, then End.
  if (!x.tx_to_rib.send(SPF2RIB(SPF2RIB::RoutesDownloadStart{direction, route_type})).ok()) return cannot();
  if (!x.tx_to_rib.send(SPF2RIB(SPF2RIB::RoutesDownloadNextHops{std::move(*nexthop_delta)})).ok()) return cannot();
  x.log.debug("direction {} {} prefixes attached with diffsize {}", direction, prefixes, prefix_delta->len());

  using Entry = std::pair<IPPrefixType, delta::DeltaCompareEntry<CompositeNextHopsWithTotalMetrics>>;
  std::vector<std::vector<Entry>> chunks;
  {
    auto entries = std::move(*prefix_delta).into_entries();
    // The count is rounded up: 10000 entries make three chunks of 4096, 4096 and 1808.
    chunks.reserve((entries.size() + PREFIX_CHUNK - 1) / PREFIX_CHUNK);
    for (auto& e : entries) {
      if (chunks.empty() || chunks.back().size() == PREFIX_CHUNK) {
        chunks.emplace_back();
        chunks.back().reserve(PREFIX_CHUNK);
      }
      chunks.back().emplace_back(e.first, std::move(e.second));
    }
  }
  // Chunks not yet started when one has failed are skipped.
  auto failed = std::make_shared<std::atomic<bool>>(false);
  std::vector<std::future<void>> sent;
  sent.reserve(chunks.size());
  for (auto& chunk : chunks) {
    // Each chunk is sent from a task of the global pool with its own copy of the sender. Chunks
    // can therefore reach the RIB in any order between NextHops and End.
    sent.push_back(rift_extended_structures::TaskPool::global().spawn(
        [tx = x.tx_to_rib, chunk = std::move(chunk), failed]() mutable {
          if (failed->load(std::memory_order_relaxed)) return;
          SPF2RIB::RoutesDownloadPrefixes message;
          message.deltas.entries.reserve(chunk.size());
          for (auto& [prefix, entry] : chunk) message.deltas.entries.emplace(std::move(prefix), std::move(entry));
          if (!tx.send(SPF2RIB(std::move(message))).ok()) failed->store(true, std::memory_order_relaxed);
        }));
  }
  // End goes out only after every chunk task has finished. Waiting on each future also makes a
  // failure stored in a task visible here.
  for (auto& f : sent) f.wait();
  if (failed->load()) return cannot();
  if (!x.tx_to_rib.send(SPF2RIB(SPF2RIB::RoutesDownloadEnd{})).ok()) return cannot();
  x.download_timings.sending += since(started);
  return Machine::Raised{};
}

}  // namespace rift_spf::fsm

/*
 * Builds a node's view of its own level from a TIEIndex's adjacency table, and derives
 * per-North-neighbour bandwidth modifiers from that view. add_adjacencies turns one node TIE into
 * per-direction system sets with summed bandwidths. nodes_at_same_level applies it first to the
 * origin's South node TIEs, then to every other node's TIEs at the origin's level, and collects
 * the results keyed by system. bandwidth_modifiers reads the own node's links to higher levels,
 * runs nodes_at_same_level from one of those North neighbours, and adds each neighbour's North
 * bandwidth to the own link's. The to_string methods sort identifiers so the text does not depend
 * on hash order.
 */
#include "rift_foundation/dag_closure/same_level.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "rift_extended_structures/uniqueid.hpp"

namespace rift_foundation::dag_closure {

namespace {

// Bandwidth assumed for a link that reports none; it is added into the run like any reported
// value.
constexpr int32_t DEFAULT_BANDWIDTH = 100;

// Renders a set value as Some(n) and an unset one as None, the form every to_string here uses.
std::string optional_text(const std::optional<int32_t>& v) { return v ? fmt::format("Some({})", *v) : "None"; }

// Adds the adjacencies of one node TIE to `target`: neighbours grouped by
// direction relative to `level`, consecutive entries of one direction summed
// as a run. With `backlinks`, neighbours below `level` count only when they
// list the node back.
void add_adjacencies(const AdjacencyTable& table, uint64_t node, const AdjacencyTIE& tie, uint16_t level,
                     bool backlinks, SystemIDSetWithBandwidthPerDirection& target) {
  // The open run holds a direction and the bandwidth summed so far. Every closed run is added into
  // the same direction entry, so each direction ends with the sum over all its links: North 50,
  // North with no value and EastWest 10 give North 150 and EastWest 10.
  std::optional<CompassDirection> run_dir;
  std::optional<int32_t> run_bandwidth;
  auto close_run = [&] {
    if (!run_dir) return;
    auto& into = target.index(*run_dir);
    into.bandwidth = add_bandwidth(into.bandwidth, run_bandwidth);
    run_dir.reset();
    run_bandwidth.reset();
  };
  tie.for_each_in_order([&](const AdjacencyLink& link) {
    // Links back to the node itself are skipped.
    if (link.system == node) return;
    const auto nb_level = static_cast<uint16_t>(link.level);
    // Only neighbours below `level` are checked for a backlink; neighbours at or above it are
    // taken as listed.
    if (backlinks && nb_level < level && !table.backlink(tie, link, node)) return;
    const CompassDirection dir = nb_level == level  ? CompassDirection::EastWest
                                 : nb_level > level ? CompassDirection::North
                                                    : CompassDirection::South;
    // An unset run direction compares unequal to any direction, so the first link just opens a
    // run. Later, a change of direction closes the open run into its entry first.
    if (run_dir != dir) {
      close_run();
      run_dir = dir;
    }
    // `target` may already hold systems and bandwidth from earlier TIEs; both are added to, never
    // replaced.
    target.index(dir).systems_.insert(link.system);
    run_bandwidth = add_bandwidth(run_bandwidth, link.bandwidth_value().value_or(DEFAULT_BANDWIDTH));
  });
  // Closes the last run, which no direction change ended.
  close_run();
}

// The South node TIEs of a system, or none when it is not keyed in the
// South node slot.
const std::vector<AdjacencyTIE>* south_ties(const AdjacencyTable& table, uint64_t system) {
  const NodeHandle h = table.handle(system);
  // A system unknown to the table and a node not keyed in slot 0 both give nullptr.
  if (h == AdjacencyTable::NONE || !table.node(h).in_slot[0]) return nullptr;
  return &table.node(h).ties[0];
}

template <class It>
std::string braced_ids(It first, It last) {
  // Copied into a vector so the unordered ids print in ascending order.
  std::vector<uint64_t> ids(first, last);
  std::sort(ids.begin(), ids.end());
  return fmt::format("{{{}}}", fmt::join(ids, ", "));
}

std::string modifiers_text(const BandwidthModifiers& m) {
  std::vector<std::pair<uint64_t, std::optional<int32_t>>> sorted(m.begin(), m.end());
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out = "{";
  for (const auto& [id, bw] : sorted) {
    // The opening brace is the only character until the first entry is added, so a size above 1
    // means a separator is needed.
    if (out.size() > 1) out += ", ";
    out += fmt::format("{}: {}", id, optional_text(bw));
  }
  return out + "}";
}

}  // namespace

std::optional<int32_t> add_bandwidth(std::optional<int32_t> a, std::optional<int32_t> b) {
  if (!a) return b;
  if (!b) return a;
  // Widened to 64 bits so the sum cannot overflow before clamping; 2147483600 + 100 = 2147483700
  // clamps to 2147483647.
  int64_t sum = int64_t{*a} + *b;
  return static_cast<int32_t>(
      std::clamp<int64_t>(sum, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

std::string SystemIDSetWithBandwidth::to_string() const {
  return fmt::format("SystemIDSetWithBandwidth {{ systems: {}, bandwidth: {} }}",
                     braced_ids(systems_.begin(), systems_.end()), optional_text(bandwidth));
}

SystemIDSetWithBandwidth& SystemIDSetWithBandwidthPerDirection::index(CompassDirection dir) {
  if (dir == CompassDirection::MAX_) runtime::fatal("assertion failed: ndx != CompassDirection::MAX_");
  return entries[ties::index(dir)];
}

const SystemIDSetWithBandwidth& SystemIDSetWithBandwidthPerDirection::index(CompassDirection dir) const {
  // Reuses the checked non-const lookup; nothing is modified through it.
  return const_cast<SystemIDSetWithBandwidthPerDirection*>(this)->index(dir);
}

void SystemIDSetWithBandwidthPerDirection::merge_from(SystemIDSetWithBandwidthPerDirection other) {
  // The MIN_ entry is left out, so it stays empty.
  for (CompassDirection dir : {CompassDirection::South, CompassDirection::EastWest, CompassDirection::North}) {
    auto& into = index(dir);
    auto& from = other.index(dir);
    // std::unordered_set::merge moves over only the systems not already present, but the
    // bandwidths are summed whether or not the systems overlap.
    into.systems_.merge(from.systems_);
    into.bandwidth = add_bandwidth(into.bandwidth, from.bandwidth);
  }
}

std::string SystemIDSetWithBandwidthPerDirection::to_string() const {
  return fmt::format("SystemIDSetWithBandwidthPerDirection([{}, {}, {}, {}])", entries[0].to_string(),
                     entries[1].to_string(), entries[2].to_string(), entries[3].to_string());
}

NodeAtSameLevelResult NodeAtSameLevelResult::merge(NodeAtSameLevelResult a, NodeAtSameLevelResult b) {
  NodeAtSameLevelResult out;
  out.adjacencies.merge_from(std::move(a.adjacencies));
  out.adjacencies.merge_from(std::move(b.adjacencies));
  // Flags are ORed: one overloaded or flood-reducing side marks the merged result.
  out.overloaded = a.overloaded || b.overloaded;
  out.flood_reduction = a.flood_reduction || b.flood_reduction;
  return out;
}

std::string NodeAtSameLevelResult::to_string() const {
  return fmt::format("NodeAtSameLevelResult {{ adjacencies: {}, overloaded: {}, flood_reduction: {} }}",
                     adjacencies.to_string(), overloaded, flood_reduction);
}

FlatSet<int64_t> NodeCollectionAtSameLevel::same_level_unknown_north_partitions() const {
  FlatSet<int64_t> out;
  const auto& own_north = origin_adjacencies.index(CompassDirection::North).systems();
  for (const auto& [system, node] : others) {
    // Overloaded nodes are never listed.
    if (node.overloaded) continue;
    const auto& north = node.adjacencies.index(CompassDirection::North).systems();
    // With origin North {10, 11} and another node's North {11, 12}, 12 is unknown to the origin,
    // so that node is listed.
    if (std::any_of(north.begin(), north.end(), [&](uint64_t s) { return !own_north.contains(s); }))
      out.insert(static_cast<int64_t>(system));
  }
  return out;
}

std::string NodeCollectionAtSameLevel::to_string() const {
  std::vector<uint64_t> ids;
  ids.reserve(others.size());
  for (const auto& [id, _] : others) ids.push_back(id);
  // Sorted so the text does not depend on the map's hash order.
  std::sort(ids.begin(), ids.end());
  std::string text;
  for (uint64_t id : ids) {
    if (!text.empty()) text += ", ";
    text += fmt::format("{}: {}", id, others.at(id).to_string());
  }
  return fmt::format("NodeCollectionAtSameLevel {{ origin_adjacencies: {}, others: {{{}}} }}",
                     origin_adjacencies.to_string(), text);
}

std::optional<NodeCollectionAtSameLevel> nodes_at_same_level(const TIEIndex& index, const runtime::Logger& logger,
                                                             uint64_t origin, bool connected_only) {
  // Each call takes a computation identifier that tags the debug log below; getting none is fatal.
  auto id = rift_extended_structures::uniqueid::LocalSPFIDs().next();
  if (!id) runtime::fatal("SPFIDGENERATOR MUST be circular");

  // When the index's table is stale, `stale` receives a fresh one and `table` refers into it, so
  // `stale` must live as long as `table` is used.
  std::optional<AdjacencyTable> stale;
  const AdjacencyTable& table = index.adjacency(stale);
  const auto* own = south_ties(table, origin);
  if (!own) {
    if (logger.enabled(runtime::Level::Debug)) {
      logger.child("COMPUTATION_ID", *id)
          .debug("no {}  originated south node TIE found for {}", CompassDirection::South, origin);
    }
    return std::nullopt;
  }

  NodeCollectionAtSameLevel collection;
  std::optional<uint16_t> origin_level;
  // Gone TIEs and those without a node element are skipped; the level of the last readable TIE
  // becomes the origin's level.
  for (const auto& tie : *own) {
    if (tie.gone()) continue;
    if (!tie.node) {
      logger.error("wrong content in node TIE {}", tie.id);
      continue;
    }
    origin_level = static_cast<uint16_t>(tie.level);
    add_adjacencies(table, origin, tie, *origin_level, false, collection.origin_adjacencies);
  }
  // Without a readable level the origin's level is unknown, not a leaf.
  if (!origin_level) return std::nullopt;

  const auto& own_north = collection.origin_adjacencies.index(CompassDirection::North).systems();
  const auto& own_south = collection.origin_adjacencies.index(CompassDirection::South).systems();
  const auto& own_eastwest = collection.origin_adjacencies.index(CompassDirection::EastWest).systems();
  // Walks nodes in the table's order and looks only at nodes keyed in slot 0. The origin and its
  // North and South neighbours are left out because they lie on other levels; EastWest neighbours
  // stay.
  for (NodeHandle h : table.order()) {
    const AdjacencyNode& node = table.node(h);
    const uint64_t other = node.system;
    if (!node.in_slot[0] || other == origin || own_north.contains(other) || own_south.contains(other)) continue;
    NodeAtSameLevelResult result;
    for (const auto& tie : node.ties[0]) {
      // Only TIEs reporting the origin's level count; a node with none still gets an empty result
      // unless connected_only drops it below.
      if (tie.gone() || !tie.node || static_cast<uint16_t>(tie.level) != *origin_level) continue;
      SystemIDSetWithBandwidthPerDirection adjacencies;
      // With backlinks on, this node's South neighbours count only when they list it back.
      add_adjacencies(table, other, tie, *origin_level, true, adjacencies);
      result.adjacencies.merge_from(std::move(adjacencies));
      // An unset overload reads as false and an unset flood reduction as true; one TIE setting
      // either is enough to set the flag.
      result.overloaded = result.overloaded || tie.overload.value_or(false);
      result.flood_reduction = result.flood_reduction || tie.flood_reduction.value_or(true);
    }
    // With connected_only, a node stays only when it shares a South neighbour with the origin or
    // is an EastWest neighbour of it; origin South {5, 6} and node South {6} keep the node.
    if (connected_only) {
      const auto& south = result.adjacencies.index(CompassDirection::South).systems();
      bool shares_south =
          std::any_of(own_south.begin(), own_south.end(), [&](uint64_t s) { return south.contains(s); });
      if (!shares_south && !own_eastwest.contains(other)) continue;
    }
    collection.others.emplace(other, std::move(result));
  }
  return collection;
}

std::optional<BandwidthModifiers> bandwidth_modifiers(const TIEIndex& index, uint64_t own,
                                                      const runtime::Logger& logger) {
  // `own_ties` may point into the table held here, so this must outlive it.
  std::optional<AdjacencyTable> stale;
  const auto* own_ties = south_ties(index.adjacency(stale), own);
  if (!own_ties) {
    logger.warn("cannot find own node {} TIE to compute bandwidth modifiers", CompassDirection::South);
    return std::nullopt;
  }

  BandwidthModifiers modifiers;
  for (const auto& tie : *own_ties) {
    if (tie.gone()) continue;
    if (!tie.node) {
      logger.error("wrong content in node TIE {}", tie.id);
      continue;
    }
    tie.for_each_in_order([&](const AdjacencyLink& link) {
      // Only links to higher levels are kept; a system listed in several TIEs keeps the value of
      // the last one read, and an unset bandwidth stays unset.
      if (link.level > tie.level) modifiers.insert_or_assign(link.system, link.bandwidth_value());
    });
  }
  const bool debug = logger.enabled(runtime::Level::Debug);
  if (debug) logger.debug("own bandwidth closure: {}", modifiers_text(modifiers));

  std::vector<std::pair<uint64_t, std::optional<int32_t>>> north;
  if (!modifiers.empty()) {
    // Takes the first key of the unordered map. nodes_at_same_level from it yields that neighbour
    // and every other node of its level, each with its summed North bandwidth.
    const uint64_t k = modifiers.begin()->first;
    if (auto collection = nodes_at_same_level(index, logger, k, false)) {
      north.reserve(collection->others.size() + 1);
      north.emplace_back(k, collection->origin_adjacencies.index(CompassDirection::North).bandwidth);
      for (const auto& [x, result] : collection->others) {
        north.emplace_back(x, result.adjacencies.index(CompassDirection::North).bandwidth);
      }
    }
  }
  if (debug) {
    std::string text;
    for (const auto& [x, bw] : north) {
      if (!text.empty()) text += ", ";
      text += fmt::format("({}, {})", x, optional_text(bw));
    }
    logger.debug("north neighbors bandwidth closure: [{}]", text);
  }

  // Only the own node's North neighbours are updated: an own link of 100 to a neighbour whose
  // North links sum to 300 gives 400, and an unset own value takes the neighbour's sum.
  for (const auto& [x, bw] : north) {
    auto it = modifiers.find(x);
    if (it == modifiers.end()) continue;
    if (debug)
      logger.debug("adding own {} bw to {} by node {}", optional_text(it->second), optional_text(bw),
                   static_cast<int64_t>(x));
    it->second = add_bandwidth(it->second, bw);
  }
  if (debug) logger.debug("own+north bandwidth closure: {}", modifiers_text(modifiers));
  return modifiers;
}

}  // namespace rift_foundation::dag_closure

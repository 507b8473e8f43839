// Fabrics as TIE sets for closure tests and benchmarks: nodes and links with
// costs, bandwidths, link IDs and missing backlinks; one South and one North
// node TIE per node; prefix TIEs; a stand-in LSDB that owns the entries and
// can replace or drop them; and 3-level fat trees of k pods.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include "rift_foundation/dag_closure/tie_index.hpp"
#include "rift_foundation/models/encoding.hpp"
#include "rift_foundation/ties.hpp"

namespace rift_test {

namespace fabric {

namespace enc = rift_foundation::models::encoding;
namespace ties = rift_foundation::ties;
using rift_foundation::dag_closure::TIEIndex;
using ties::CompassDirection;

inline constexpr enc::TIETypeType PREFIXTIE = enc::TIETypeType::PREFIXTIETYPE;

// Owns TIE entries as the LSDB does and hands out weak references to them.
class TIEStore {
 public:
  ties::TIEWeakAsyncRef put(const ties::TIEID& id, enc::TIEElement element, uint32_t seqnr = 1) {
    auto key = ties::TIEKeyWithLifetime(ties::TIEKey{id, seqnr}, ties::DEFAULT_TIE_LIFETIME_SECS);
    auto entry = ties::TIEEntry::create(key, std::move(element));
    auto shared = std::make_shared<ties::Locked<ties::TIEEntry>>(std::move(*entry));
    entries_.insert_or_assign(id, shared);
    return {key, shared};
  }
  // A new entry with the next sequence number; the old entry is dropped.
  ties::TIEWeakAsyncRef replace(const ties::TIEID& id, enc::TIEElement element) {
    uint32_t seqnr = entries_.at(id)->with([](const ties::TIEEntry& e) { return e.seq_nr(); });
    return put(id, std::move(element), seqnr + 1);
  }
  void drop(const ties::TIEID& id) { entries_.erase(id); }
  ties::TIEWeakAsyncRef ref(const ties::TIEID& id) const {
    const auto& entry = entries_.at(id);
    auto key = entry->with([](const ties::TIEEntry& e) { return e.key(); });
    return {key, entry};
  }
  std::vector<ties::TIEWeakAsyncRef> refs() const {
    std::vector<ties::TIEWeakAsyncRef> out;
    for (const auto& [id, _] : entries_) out.push_back(ref(id));
    return out;
  }
  TIEIndex index() const {
    TIEIndex index;
    for (auto& r : refs()) index.insert(std::move(r));
    return index;
  }
  const std::map<ties::TIEID, ties::SharedTIEEntry>& entries() const { return entries_; }

 private:
  std::map<ties::TIEID, ties::SharedTIEEntry> entries_;
};

struct LinkOptions {
  std::optional<int32_t> cost;
  std::optional<int32_t> bandwidth;
  bool link_ids = true;
  // When false only the first end lists the second.
  bool backlink = true;

  LinkOptions with_cost(std::optional<int32_t> c) const { return set(&LinkOptions::cost, c); }
  LinkOptions with_bandwidth(std::optional<int32_t> b) const { return set(&LinkOptions::bandwidth, b); }
  LinkOptions without_link_ids() const { return set(&LinkOptions::link_ids, false); }
  LinkOptions without_backlink() const { return set(&LinkOptions::backlink, false); }

 private:
  template <class M, class V>
  LinkOptions set(M LinkOptions::*member, V value) const {
    LinkOptions o = *this;
    o.*member = value;
    return o;
  }
};

struct FabricNode {
  int16_t level = 0;
  std::optional<bool> overload;
  std::optional<bool> flood_reduction;
  rift_foundation::FlatMap<int64_t, enc::NodeNeighborsTIEElement> neighbors;
  std::vector<std::pair<enc::IPPrefixType, int32_t>> north_prefixes;
  std::vector<std::pair<enc::IPPrefixType, int32_t>> south_prefixes;
  int32_t next_link_id = 4096;
};

// A fabric as its nodes see it; build() turns it into TIEs.
class FabricBuilder {
 public:
  FabricNode& node(uint64_t id, int16_t level) {
    auto& n = nodes_[id];
    n.level = level;
    return n;
  }
  FabricNode& at(uint64_t id) { return nodes_.at(id); }
  const std::map<uint64_t, FabricNode>& nodes() const { return nodes_; }

  // `a` lists `b` (and, with a backlink, `b` lists `a`) at the levels the
  // nodes have now.
  void link(uint64_t a, uint64_t b, const LinkOptions& options = {}) {
    auto& na = nodes_.at(a);
    auto& nb = nodes_.at(b);
    int32_t la = na.next_link_id++;
    int32_t lb = nb.next_link_id++;
    na.neighbors.insert_or_assign(static_cast<int64_t>(b), entry(nb.level, options, la, lb));
    if (options.backlink) nb.neighbors.insert_or_assign(static_cast<int64_t>(a), entry(na.level, options, lb, la));
  }

  enc::NodeTIEElement node_element(uint64_t id) const {
    const auto& n = nodes_.at(id);
    enc::NodeTIEElement e;
    e.level = n.level;
    e.neighbors = n.neighbors;
    if (n.flood_reduction) e.capabilities = enc::NodeCapabilities{n.flood_reduction, std::nullopt};
    if (n.overload) e.flags = enc::NodeFlags{n.overload};
    return e;
  }

  // Node TIE number 0 in each wanted direction, prefix TIE number 1 in the
  // directions that have prefixes.
  TIEStore build(bool south = true, bool north = true) const {
    TIEStore store;
    for (const auto& [id, n] : nodes_) {
      if (south)
        store.put(ties::TIEID(CompassDirection::South, id, ties::NODETIE, 0), enc::TIEElement::node(node_element(id)));
      if (north)
        store.put(ties::TIEID(CompassDirection::North, id, ties::NODETIE, 0), enc::TIEElement::node(node_element(id)));
      add_prefixes(store, id, CompassDirection::North, n.north_prefixes);
      add_prefixes(store, id, CompassDirection::South, n.south_prefixes);
    }
    return store;
  }

 private:
  static enc::NodeNeighborsTIEElement entry(int16_t level, const LinkOptions& o, int32_t local, int32_t remote) {
    enc::NodeNeighborsTIEElement e;
    e.level = level;
    e.cost = o.cost;
    e.bandwidth = o.bandwidth;
    if (o.link_ids) e.link_ids = rift_foundation::FlatSet<enc::LinkIDPair>{enc::LinkIDPair{local, remote}};
    return e;
  }
  static void add_prefixes(TIEStore& store, uint64_t id, CompassDirection dir,
                           const std::vector<std::pair<enc::IPPrefixType, int32_t>>& prefixes) {
    if (prefixes.empty()) return;
    enc::PrefixTIEElement element;
    for (const auto& [p, metric] : prefixes) element.prefixes.insert_or_assign(p, enc::PrefixAttributes{metric});
    store.put(ties::TIEID(dir, id, PREFIXTIE, 1), enc::TIEElement::prefixes(std::move(element)));
  }

  std::map<uint64_t, FabricNode> nodes_;
};

struct FatTreeOptions {
  int k = 4;
  // Multi-plane: spine j of every pod links to the tops of plane j only;
  // otherwise every spine links to every top.
  bool multi_plane = true;
  int prefixes_per_leaf = 0;
  // Tops originate the two default prefixes southbound.
  bool default_routes_at_tops = false;
  // Chance that a link lacks its backlink.
  double missing_backlink = 0.0;
  // Costs drawn from [1, max_cost]; 0 leaves costs out.
  int32_t max_cost = 0;
  std::optional<int32_t> bandwidth;
  bool link_ids = true;
  uint32_t seed = 1;
};

// Leaves at level 0 (IDs from 1000000), spines at 1 (2000000), tops at 2
// (3000000): k pods of k/2 leaves and k/2 spines, (k/2)^2 tops.
struct FatTree {
  FabricBuilder fabric;
  std::vector<uint64_t> leaves;
  std::vector<uint64_t> spines;
  std::vector<uint64_t> tops;
};

inline FatTree fat_tree(const FatTreeOptions& o) {
  FatTree t;
  std::mt19937 rng(o.seed);
  const int half = o.k / 2;
  for (int i = 0; i < o.k * half; ++i) t.leaves.push_back(1000000 + i);
  for (int i = 0; i < o.k * half; ++i) t.spines.push_back(2000000 + i);
  for (int i = 0; i < half * half; ++i) t.tops.push_back(3000000 + i);
  for (auto id : t.leaves) t.fabric.node(id, 0);
  for (auto id : t.spines) t.fabric.node(id, 1);
  for (auto id : t.tops) t.fabric.node(id, 2);
  auto options = [&] {
    LinkOptions l;
    if (o.max_cost > 0) l.cost = std::uniform_int_distribution<int32_t>(1, o.max_cost)(rng);
    l.bandwidth = o.bandwidth;
    l.link_ids = o.link_ids;
    l.backlink = !(o.missing_backlink > 0 && std::bernoulli_distribution(o.missing_backlink)(rng));
    return l;
  };
  for (int pod = 0; pod < o.k; ++pod) {
    for (int s = 0; s < half; ++s) {
      uint64_t spine = t.spines[pod * half + s];
      for (int l = 0; l < half; ++l) t.fabric.link(t.leaves[pod * half + l], spine, options());
      if (o.multi_plane) {
        for (int p = 0; p < half; ++p) t.fabric.link(spine, t.tops[s * half + p], options());
      } else {
        for (auto top : t.tops) t.fabric.link(spine, top, options());
      }
    }
  }
  for (std::size_t i = 0; i < t.leaves.size(); ++i) {
    for (int j = 0; j < o.prefixes_per_leaf; ++j) {
      auto address = static_cast<int32_t>((10u << 24) + static_cast<uint32_t>(i * 16 + j) * 256);
      t.fabric.at(t.leaves[i]).north_prefixes.emplace_back(enc::IPPrefixType::v4(address, 24), 1);
    }
  }
  if (o.default_routes_at_tops) {
    for (auto top : t.tops) {
      auto& n = t.fabric.at(top);
      n.south_prefixes.emplace_back(enc::IPPrefixType::v4(0, 0), 1);
      n.south_prefixes.emplace_back(enc::IPPrefixType::v6(enc::Binary(16, 0), 0), 1);
    }
  }
  return t;
}

}  // namespace fabric

}  // namespace rift_test

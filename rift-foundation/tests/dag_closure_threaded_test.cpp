// Closures, expansions and same-level views running on several threads while
// a writer, as the LSDB does, changes and replaces the TIE entries they read.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <future>
#include <mutex>
#include <random>
#include <thread>

#include "rift_foundation/dag_closure/closure.hpp"
#include "rift_foundation/dag_closure/same_level.hpp"
#include "support/fabric_builder.hpp"

namespace {

using namespace rift_test::fabric;
using namespace rift_foundation::dag_closure;
using rift_foundation::runtime::Drain;
using rift_foundation::runtime::Level;
using rift_foundation::runtime::Logger;

// The change notices one reader has not taken yet.
class Notices {
 public:
  void push(const ties::TIEWeakAsyncRef& ref) {
    std::lock_guard lock(mutex_);
    queue_.push_back(ref);
  }
  void drain_into(TIEIndex& index) {
    std::deque<ties::TIEWeakAsyncRef> taken;
    {
      std::lock_guard lock(mutex_);
      taken.swap(queue_);
    }
    for (auto& ref : taken) index.insert(std::move(ref));
  }

 private:
  std::mutex mutex_;
  std::deque<ties::TIEWeakAsyncRef> queue_;
};

// A logger at debug level whose lines are counted, not kept, so the
// formatting path runs under the sanitizer too.
Logger counting_logger(std::shared_ptr<std::atomic<std::size_t>> count) {
  Drain::Options options;
  options.level = Level::Debug;
  options.sink = [count](std::string_view) { count->fetch_add(1, std::memory_order_relaxed); };
  return Logger(std::make_shared<Drain>(std::move(options)));
}

void wait_or_fail(std::vector<std::future<void>>& tasks) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  for (auto& t : tasks) {
    if (t.wait_until(deadline) != std::future_status::ready) {
      ADD_FAILURE() << "a closure thread did not finish: deadlock";
      std::abort();
    }
    t.get();
  }
}

// SPF-like (South and North closures, expansion, bandwidth modifiers),
// SPO-like (same-level view and other-node closures in parallel) and
// ALL_PATHS readers, each with its own index, against a writer that edits
// entries in place, replaces them with newer ones and stores them again
// under the same sequence number, and notifies every reader of each change. A spine lists
// itself and two spines report each other's levels wrongly, so the readers
// also meet cycles and self links.
TEST(ClosureThreaded, ReadersAgainstReplacingWriter) {
  FatTreeOptions options;
  options.k = 8;
  options.prefixes_per_leaf = 2;
  options.default_routes_at_tops = true;
  options.bandwidth = 10;
  auto tree = fat_tree(options);
  const uint64_t looped = tree.spines[0];
  enc::NodeNeighborsTIEElement self;
  self.level = 1;
  tree.fabric.at(looped).neighbors.insert_or_assign(static_cast<int64_t>(looped), self);
  for (auto& [nb, entry] : tree.fabric.at(tree.spines[1]).neighbors) {
    if (entry.level == 2) {
      entry.level = 0;
      break;
    }
  }

  TIEStore store = tree.fabric.build();
  auto initial = store.refs();
  constexpr int READERS = 3;
  std::array<Notices, READERS> notices;
  std::atomic<bool> writing{true};
  std::array<std::atomic<int>, READERS> rounds{};
  auto log_lines = std::make_shared<std::atomic<std::size_t>>(0);

  auto reader_index = [&] {
    TIEIndex index;
    for (const auto& r : initial) index.insert(r);
    return index;
  };

  std::vector<std::future<void>> tasks;
  tasks.push_back(std::async(std::launch::async, [&, index = reader_index()]() mutable {
    const Logger logger = counting_logger(log_lines);
    const uint64_t leaf = tree.leaves[0];
    const uint64_t top = tree.tops[0];
    do {
      notices[0].drain_into(index);
      rounds[0].fetch_add(1);
      auto south = compute_closure(index, logger, top, CompassDirection::South, DAGComputationTypes::SPF);
      auto expanded = expand_to_prefixes(south, index, CompassDirection::North);
      auto north = compute_closure(index, Logger::discard(), leaf, CompassDirection::North, DAGComputationTypes::SPF);
      auto defaults = expand_to_prefixes(north, index, CompassDirection::South);
      auto multipliers = bandwidth_modifiers(index, leaf, Logger::discard());
      for (const auto& [system, heap] : north) {
        for (const auto& record : heap) (void)links_per_system(record.nexthops.iter());
      }
      EXPECT_GE(south.len(), 1u);
      (void)expanded;
      (void)defaults;
      (void)multipliers;
    } while (writing.load());
  }));
  tasks.push_back(std::async(std::launch::async, [&, index = reader_index()]() mutable {
    const uint64_t spine = tree.spines[2];
    do {
      notices[1].drain_into(index);
      rounds[1].fetch_add(1);
      auto collection = nodes_at_same_level(index, Logger::discard(), spine, true);
      if (collection) {
        // As SPO does: the other nodes' closures in parallel over one index.
        std::vector<std::future<std::size_t>> closures;
        for (const auto& [other, _] : collection->others) {
          closures.push_back(std::async(std::launch::async, [&index, other = other] {
            auto r = compute_closure(index, Logger::discard(), other, CompassDirection::South,
                                     DAGComputationTypes::SPF_OTHER_NODE_IN_LAYER);
            return reached_systems(r).size();
          }));
        }
        for (auto& c : closures) EXPECT_GE(c.get(), 1u);
        (void)collection->same_level_unknown_north_partitions();
      }
    } while (writing.load());
  }));
  tasks.push_back(std::async(std::launch::async, [&, index = reader_index()]() mutable {
    do {
      notices[2].drain_into(index);
      rounds[2].fetch_add(1);
      auto r = compute_closure(index, Logger::discard(), tree.tops[1], CompassDirection::South,
                               DAGComputationTypes::ALL_PATHS);
      auto up = compute_closure(index, Logger::discard(), tree.leaves[3], CompassDirection::North,
                                DAGComputationTypes::ALL_PATHS);
      EXPECT_GE(r.len() + up.len(), 2u);
    } while (writing.load());
  }));

  // The writer: the LSDB's thread.
  std::mt19937 rng(7);
  std::vector<uint64_t> nodes;
  for (const auto& [id, _] : tree.fabric.nodes()) nodes.push_back(id);
  auto readers_behind = [&] {
    return std::any_of(rounds.begin(), rounds.end(), [](const auto& r) { return r.load() < 25; });
  };
  for (int change = 0; change < 400 || readers_behind(); ++change) {
    uint64_t id = nodes[std::uniform_int_distribution<std::size_t>(0, nodes.size() - 1)(rng)];
    auto dir = std::bernoulli_distribution(0.5)(rng) ? CompassDirection::South : CompassDirection::North;
    ties::TIEID tieid(dir, id, ties::NODETIE, 0);
    enc::NodeTIEElement element = tree.fabric.node_element(id);
    if (!element.neighbors.empty() && std::bernoulli_distribution(0.5)(rng)) {
      auto& victim =
          *(element.neighbors.begin() + static_cast<std::ptrdiff_t>(std::uniform_int_distribution<std::size_t>(
                                            0, element.neighbors.size() - 1)(rng)));
      victim.second.cost = std::uniform_int_distribution<int32_t>(0, 3)(rng);
    }
    switch (change % 3) {
      case 0:  // edited in place under the entry's lock, then notified
        store.entries().at(tieid)->with(
            [&](ties::TIEEntry& e) { (void)e.set_parsed_element(enc::TIEElement::node(element)); });
        for (auto& n : notices) n.push(store.ref(tieid));
        break;
      case 1: {  // replaced by a newer entry
        auto ref = store.replace(tieid, enc::TIEElement::node(element));
        for (auto& n : notices) n.push(ref);
        break;
      }
      default: {  // stored again with the same sequence number
        uint32_t seqnr = store.entries().at(tieid)->with([](const ties::TIEEntry& e) { return e.seq_nr(); });
        auto ref = store.put(tieid, enc::TIEElement::node(element), seqnr);
        for (auto& n : notices) n.push(ref);
        break;
      }
    }
    std::this_thread::yield();
  }
  writing.store(false);
  wait_or_fail(tasks);
  EXPECT_GT(log_lines->load(), 0u);
}

// Closures and expansions of a 720-node fabric on two threads while the
// leaves' prefix TIEs are replaced.
TEST(ClosureThreaded, LargeFabricAgainstWriter) {
  FatTreeOptions options;
  options.k = 24;
  options.multi_plane = false;
  options.prefixes_per_leaf = 1;
  auto tree = fat_tree(options);
  TIEStore store = tree.fabric.build();
  auto initial = store.refs();
  std::atomic<bool> writing{true};
  std::array<std::atomic<int>, 2> rounds{};
  std::vector<std::future<void>> tasks;
  for (int t = 0; t < 2; ++t) {
    tasks.push_back(std::async(std::launch::async, [&, t] {
      TIEIndex index;
      for (const auto& r : initial) index.insert(r);
      do {
        rounds[static_cast<std::size_t>(t)].fetch_add(1);
        auto r = compute_closure(index, Logger::discard(), tree.tops[static_cast<std::size_t>(t)],
                                 CompassDirection::South, DAGComputationTypes::SPF);
        auto expanded = expand_to_prefixes(r, index, CompassDirection::North);
        EXPECT_LE(expanded.group_count(), tree.leaves.size());
      } while (writing.load());
    }));
  }
  for (int change = 0; change < 200 || rounds[0].load() < 5 || rounds[1].load() < 5; ++change) {
    const uint64_t leaf = tree.leaves[static_cast<std::size_t>(change) % tree.leaves.size()];
    enc::PrefixTIEElement prefixes;
    prefixes.prefixes.insert_or_assign(enc::IPPrefixType::v4(change, 32), enc::PrefixAttributes{change});
    store.replace(ties::TIEID(CompassDirection::North, leaf, PREFIXTIE, 1), enc::TIEElement::prefixes(prefixes));
    std::this_thread::yield();
  }
  writing.store(false);
  wait_or_fail(tasks);
}

}  // namespace

/*
 * Draws from eight threads at once and checks that nothing is lost or repeated. System IDs and SPF
 * IDs stay distinct, a wrapping generator gives each value once per cycle, an exhaustible one
 * gives each value once and then only nullopt, and UUIDs differ.
 */
#include "rift_extended_structures/uniqueid.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <thread>
#include <vector>

namespace rift_extended_structures::uniqueid {
namespace {

constexpr int THREADS = 8;

// Every thread draws `per_thread` values; returns them all.
template <class Draw>
std::vector<uint64_t> draw_concurrently(int per_thread, Draw draw) {
  std::vector<std::vector<uint64_t>> got(THREADS);
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    // Each thread writes only got[t], so no locking is needed; the vectors are merged after every
    // thread has joined.
    threads.emplace_back([&, t] {
      got[t].reserve(per_thread);
      for (int i = 0; i < per_thread; ++i) got[t].push_back(draw());
    });
  }
  for (auto& th : threads) th.join();
  std::vector<uint64_t> all;
  for (auto& g : got) all.insert(all.end(), g.begin(), g.end());
  return all;
}

TEST(UniqueIDThreadedTest, SystemIDsAreUniqueAcrossThreads) {
  auto all = draw_concurrently(5000, [] { return UniqueSystemID::next().raw(); });
  std::set<uint64_t> distinct(all.begin(), all.end());
  EXPECT_EQ(distinct.size(), all.size());
  EXPECT_GE(*distinct.begin(), UniqueSystemID::FIRST);
}

TEST(UniqueIDThreadedTest, WrappingGeneratorHandsEachValueOncePerCycle) {
  // 8 threads x 1000 draws over [1, 1001): exactly eight cycles.
  auto g = LocalIDGenerator::create(1, 1001, true, "OfferInstances");
  ASSERT_TRUE(g);
  auto all = draw_concurrently(1000, [&] { return g->next()->raw(); });
  std::map<uint64_t, int> counts;
  for (auto v : all) ++counts[v];
  ASSERT_EQ(counts.size(), 1000u);
  // A count other than eight means some value was handed out twice, or skipped, within a cycle.
  for (auto [value, n] : counts) EXPECT_EQ(n, THREADS) << value;
}

TEST(UniqueIDThreadedTest, ExhaustibleGeneratorNeverRepeatsAndRunsOutOnce) {
  // 8000 draws over 5000 values: every value once, then only none.
  auto g = LocalIDGenerator::create(4096, 4096 + 5000, false, "Links");
  ASSERT_TRUE(g);
  auto all = draw_concurrently(1000, [&]() -> uint64_t {
    auto v = g->next();
    return v ? v->raw() : 0;
  });
  std::multiset<uint64_t> values(all.begin(), all.end());
  EXPECT_EQ(values.count(0), 3000u);
  std::set<uint64_t> distinct(all.begin(), all.end());
  distinct.erase(0);
  EXPECT_EQ(distinct.size(), 5000u);
  EXPECT_EQ(*distinct.begin(), 4096u);
  // The range [4096, 9096) gives 4096 first and 9095, which is 4096 + 4999, last.
  EXPECT_EQ(*distinct.rbegin(), 4096u + 4999u);
}

TEST(UniqueIDThreadedTest, SPFIdentifiersAreUniqueWithinACycle) {
  auto all = draw_concurrently(5000, [] { return LocalSPFIDs().next()->raw(); });
  std::set<uint64_t> distinct(all.begin(), all.end());
  // 40,000 draws are far fewer than the range holds, so a repeat can only come from two threads
  // getting the same value.
  EXPECT_EQ(distinct.size(), all.size());
}

TEST(UniqueIDThreadedTest, UuidsFromManyThreadsDiffer) {
  std::vector<std::string> all(THREADS * 100);
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t)
    threads.emplace_back([&, t] {
      // Thread t fills only slots t*100 through t*100+99.
      for (int i = 0; i < 100; ++i) all[t * 100 + i] = new_v4_uuid().to_string();
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(std::set<std::string>(all.begin(), all.end()).size(), all.size());
}

}  // namespace
}  // namespace rift_extended_structures::uniqueid

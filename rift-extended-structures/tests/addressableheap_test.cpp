/*
 * Tests for AddressableHeap: fixed cases for the order among equal keys, reuse of a popped handle,
 * decrease_key ignoring keys that are not smaller, and the fatal messages for bad handles. A
 * seeded random run is checked against a map of expected keys. expect_consistent checks the
 * position index and the heap order.
 */
#include "rift_extended_structures/addressableheap.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <vector>

namespace {

using rift_extended_structures::addressableheap::AddressableHeap;

// The heap's two invariants: positions agree with the array, and no entry
// has a key below its parent's.
void expect_consistent(const AddressableHeap& heap, std::size_t handles) {
  const auto& entries = heap.entries();
  std::vector<bool> held(handles, false);
  for (std::size_t p = 0; p < entries.size(); ++p) {
    // Each entry's recorded position must equal its index in the array.
    ASSERT_EQ(heap.position(entries[p].handle), p);
    ASSERT_FALSE(held[entries[p].handle]) << "handle twice in the heap";
    held[entries[p].handle] = true;
    if (p > 0) {
      // The parent of index p is at (p - 1) / 2.
      ASSERT_GE(entries[p].key, entries[(p - 1) / 2].key);
    }
  }
  for (std::size_t h = 0; h < handles; ++h) {
    ASSERT_EQ(heap.contains(h), held[h]);
    if (!held[h]) {
      // Handles outside the heap must report ABSENT.
      ASSERT_EQ(heap.position(h), AddressableHeap::ABSENT);
    }
  }
}

TEST(AddressableHeap, EqualKeysLeaveAsACB) {
  AddressableHeap heap(3);
  heap.insert(0, 7);
  heap.insert(1, 7);
  heap.insert(2, 7);
  std::vector<std::size_t> order;
  while (auto e = heap.pop()) order.push_back(e->handle);
  // The three inserts leave the array as [0, 1, 2], since equal keys never pass their parent.
  // Popping 0 moves 2 to the front, giving [2, 1]. Sift-down swaps only for a strictly smaller
  // key, so 2 stays in front, and the order is 0, 2, 1.
  EXPECT_EQ(order, (std::vector<std::size_t>{0, 2, 1}));
  EXPECT_TRUE(heap.is_empty());
  EXPECT_FALSE(heap.pop().has_value());
}

TEST(AddressableHeap, SingleEntryPopsAndHandleCanReturn) {
  AddressableHeap heap(4);
  heap.insert(3, 10);
  auto e = heap.pop();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->handle, 3u);
  EXPECT_EQ(e->key, 10u);
  EXPECT_FALSE(heap.contains(3));
  // Reinserting is allowed because pop marked handle 3 ABSENT.
  heap.insert(3, 1);
  EXPECT_TRUE(heap.contains(3));
  expect_consistent(heap, 4);
}

TEST(AddressableHeap, DecreaseKeyMovesUpOnlyWhenSmaller) {
  AddressableHeap heap(4);
  heap.insert(0, 5);
  heap.insert(1, 6);
  heap.insert(2, 7);
  heap.insert(3, 8);
  auto before = heap.entries();
  // A key of 8 (equal) and a key of 9 (larger) both leave the array untouched.
  heap.decrease_key(3, 8);
  heap.decrease_key(3, 9);
  EXPECT_EQ(heap.entries(), before) << "an equal or larger key changes nothing";
  // Handle 3 starts at index 3; key 1 swaps it past index 1 (key 6) and then index 0 (key 5),
  // making it the root.
  heap.decrease_key(3, 1);
  expect_consistent(heap, 4);
  EXPECT_EQ(heap.pop()->handle, 3u);
}

TEST(AddressableHeapDeathTest, AbsentOrOutOfRangeHandleIsFatal) {
  AddressableHeap heap(2);
  // EXPECT_DEATH matches each pattern as a regex against the dying process's stderr.
  EXPECT_DEATH(heap.decrease_key(1, 0), "Handle 1 is was not inserted yet");
  EXPECT_DEATH(heap.insert(2, 0), "index out of bounds: the len is 2 but the index is 2");
  EXPECT_DEATH((void)heap.contains(5), "index out of bounds");
}

// A random mix of operations against a reference multimap: the heap keeps
// its invariants and pops the smallest key every time.
TEST(AddressableHeap, RandomOperationsKeepInvariants) {
  constexpr std::size_t N = 64;
  // The fixed seed makes every run repeat the same operations.
  std::mt19937 rng(12345);
  for (int round = 0; round < 50; ++round) {
    AddressableHeap heap(N);
    std::map<std::size_t, uint32_t> reference;
    for (int step = 0; step < 500; ++step) {
      int op = std::uniform_int_distribution<int>(0, 2)(rng);
      std::size_t h = std::uniform_int_distribution<std::size_t>(0, N - 1)(rng);
      uint32_t key = std::uniform_int_distribution<uint32_t>(0, 40)(rng);
      // An operation whose precondition fails does nothing, so insert is never called with a
      // handle already in the heap.
      if (op == 0 && !heap.contains(h)) {
        heap.insert(h, key);
        reference[h] = key;
      } else if (op == 1 && heap.contains(h)) {
        heap.decrease_key(h, key);
        // The reference mirrors decrease_key by keeping the smaller of the old and new keys.
        reference[h] = std::min(reference[h], key);
      } else if (op == 2) {
        auto e = heap.pop();
        ASSERT_EQ(e.has_value(), !reference.empty());
        if (e) {
          // Only the key is compared, since handles with equal keys may leave in any order.
          uint32_t smallest = std::min_element(reference.begin(), reference.end(), [](auto& a, auto& b) {
                                return a.second < b.second;
                              })->second;
          ASSERT_EQ(e->key, smallest);
          // The popped handle's key must be the one the reference holds for it.
          ASSERT_EQ(reference.at(e->handle), e->key);
          reference.erase(e->handle);
        }
      }
      expect_consistent(heap, N);
      ASSERT_EQ(heap.size(), reference.size());
    }
  }
}

}  // namespace

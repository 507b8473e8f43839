// The in-place small vector behind small sets must behave exactly like a
// std::vector across the in-place / heap boundary, copies and moves.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "rift_foundation/flat_containers.hpp"
#include "rift_foundation/inline_vector.hpp"

namespace {

using rift_foundation::FlatSet;
using rift_foundation::InlineVector;

// Copies any iterable range into a std::vector<int64_t>, so ASSERT_EQ can compare an InlineVector
// with the reference and print both on failure.
template <class V>
std::vector<int64_t> as_vector(const V& v) {
  return std::vector<int64_t>(v.begin(), v.end());
}

TEST(InlineVector, RandomOperationsMatchStdVector) {
  // The fixed seed gives the same operation sequence on every run, so a reported round and step
  // can be reproduced.
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    InlineVector<int64_t, 4> v;
    std::vector<int64_t> ref;
    for (int step = 0; step < 40; ++step) {
      // Cases 0 and 1 both push, so pushes are twice as likely as any other operation. This lets
      // sizes grow past the in-place capacity of 4 and exercise the heap side.
      switch (rng() % 6) {
        case 0:
        case 1: {
          int64_t x = rng() % 100;
          v.push_back(x);
          ref.push_back(x);
          break;
        }
        case 2: {
          // The position ranges over 0..size inclusive, so inserting at the end is also tested. On
          // an empty vector only 0 is valid.
          std::size_t at = ref.empty() ? 0 : rng() % (ref.size() + 1);
          int64_t x = rng() % 100;
          v.insert(v.begin() + at, x);
          ref.insert(ref.begin() + static_cast<std::ptrdiff_t>(at), x);
          break;
        }
        case 3:
          if (!ref.empty()) {
            std::size_t at = rng() % ref.size();
            v.erase(v.begin() + at);
            ref.erase(ref.begin() + static_cast<std::ptrdiff_t>(at));
          }
          break;
        case 4: {
          InlineVector<int64_t, 4> copy = v;
          InlineVector<int64_t, 4> moved = std::move(copy);
          // The test expects a moved-from InlineVector to be empty. std::vector does not promise
          // this.
          EXPECT_TRUE(copy.empty());
          v = moved;
          break;
        }
        case 5: {
          // other starts with two elements held in place. Moving v in and then back out covers
          // move-assignment over in-place contents in both directions.
          InlineVector<int64_t, 4> other{1, 2};
          other = std::move(v);
          v = std::move(other);
          break;
        }
      }
      ASSERT_EQ(as_vector(v), ref) << "round " << round << " step " << step;
    }
  }
}

TEST(InlineVector, SelfAssignmentAndClearKeepContents) {
  InlineVector<int32_t, 2> v{1, 2, 3, 4, 5};
  auto& alias = v;
  // The vector is assigned to itself through an alias. Five elements exceed the capacity of 2, so
  // this exercises the heap path.
  v = alias;
  EXPECT_EQ(v.size(), 5u);
  v.clear();
  EXPECT_TRUE(v.empty());
  v.push_back(9);
  EXPECT_EQ(v.front(), 9);
}

TEST(InlineVector, SmallSetsStayOrderedAcrossTheInlineBoundary) {
  // The duplicate 3 collapses, so 8 inputs give 7 sorted items.
  FlatSet<int64_t> s{5, -1, 3, 3, 9, 7, -8, 0};
  EXPECT_EQ(s.items(), (std::vector<int64_t>{-8, -1, 0, 3, 5, 7, 9}));
  s.erase(3);
  s.insert(4);
  EXPECT_EQ(s.items(), (std::vector<int64_t>{-8, -1, 0, 4, 5, 7, 9}));
  FlatSet<int64_t> t = s;
  EXPECT_TRUE(t == s);
}

}  // namespace

// Ordered set and map kept in one sorted vector. The protocol model's sets
// and maps are small, read far more often than changed, and decoded from
// already-sorted wire data, so a contiguous vector beats a node-based tree.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <type_traits>
#include <utility>
#include <vector>

#include "rift_foundation/inline_vector.hpp"

namespace rift_foundation {

// Small plain elements (link pairs, link and system IDs) are kept in place
// up to two, in no more room than a std::vector takes; larger ones (TIE
// headers, prefixes) in a std::vector.
template <class K>
using FlatSetStorage =
    std::conditional_t<std::is_trivially_copyable_v<K> && sizeof(K) <= 8, InlineVector<K, 2>, std::vector<K>>;

// FlatSet keeps v_ sorted by Compare with no two equivalent elements, and find, insert and
// contains all rely on that. After append_unsorted, call normalize() before any lookup. Elements
// are handed out only through const iterators, so they cannot be changed in place in a way that
// breaks the order.
template <class K, class Compare = std::less<K>>
class FlatSet {
 public:
  using value_type = K;
  using container_type = FlatSetStorage<K>;
  using const_iterator = typename container_type::const_iterator;
  using iterator = const_iterator;

  FlatSet() = default;
  // The list may be in any order and may repeat elements. normalize() sorts it and keeps one of
  // each, so {3, 1, 3} becomes {1, 3}.
  FlatSet(std::initializer_list<K> init) : v_(init) { normalize(); }
  template <class It>
  FlatSet(It first, It last) : v_(first, last) { normalize(); }

  const_iterator begin() const noexcept { return v_.begin(); }
  const_iterator end() const noexcept { return v_.end(); }
  std::size_t size() const noexcept { return v_.size(); }
  bool empty() const noexcept { return v_.empty(); }
  void clear() noexcept { v_.clear(); }
  void reserve(std::size_t n) { v_.reserve(n); }
  const K& front() const { return v_.front(); }
  const K& back() const { return v_.back(); }
  const K& operator[](std::size_t i) const { return v_[i]; }

  // The binary search finds the first element not less than k. If k is not less than that element
  // either, the two are equivalent and nothing is inserted. Otherwise inserting at that position
  // keeps the order, but the later elements shift, so one insert costs linear time.
  std::pair<const_iterator, bool> insert(K k) {
    auto it = std::lower_bound(v_.begin(), v_.end(), k, Compare{});
    if (it != v_.end() && !Compare{}(k, *it)) return {it, false};
    it = v_.insert(it, std::move(k));
    return {it, true};
  }
  template <class It>
  void insert(It first, It last) {
    // Appends the whole range and sorts once, instead of searching for each element. Elements
    // equivalent to ones already present are dropped by normalize().
    v_.insert(v_.end(), first, last);
    normalize();
  }
  const_iterator find(const K& k) const {
    auto it = std::lower_bound(v_.begin(), v_.end(), k, Compare{});
    return (it != v_.end() && !Compare{}(k, *it)) ? it : v_.end();
  }
  bool contains(const K& k) const { return find(k) != v_.end(); }
  // Returns how many elements were removed, which is 0 or 1 because at most one equivalent element
  // exists.
  std::size_t erase(const K& k) {
    auto it = find(k);
    if (it == v_.end()) return 0;
    v_.erase(it);
    return 1;
  }
  const_iterator erase(const_iterator it) { return v_.erase(it); }

  // Bulk loading: append in any order, then normalize() once.
  void append_unsorted(K k) { v_.push_back(std::move(k)); }
  // Hands back a default element to be filled in place. The set counts as unsorted until
  // normalize() runs.
  K& append_unsorted_default() { return v_.emplace_back(); }
  void normalize() {
    // Fast path: if every neighbouring pair is already strictly ascending, the vector is left as
    // it is. A single equal or descending pair forces the sort.
    bool strictly = std::adjacent_find(v_.begin(), v_.end(),
                                       [](const K& a, const K& b) { return !Compare{}(a, b); }) == v_.end();
    if (strictly) return;
    // The stable sort keeps equivalent elements in the order they were appended, so unique keeps
    // the earliest appended element of each run.
    std::stable_sort(v_.begin(), v_.end(), Compare{});
    v_.erase(std::unique(v_.begin(), v_.end(),
                         [](const K& a, const K& b) { return !Compare{}(a, b) && !Compare{}(b, a); }),
             v_.end());
  }

  // A copy of the elements in order.
  std::vector<K> items() const { return std::vector<K>(v_.begin(), v_.end()); }

  // Equality compares the stored elements with ==, not with Compare. The less-than operator orders
  // sets lexicographically with Compare.
  friend bool operator==(const FlatSet& a, const FlatSet& b) { return a.v_ == b.v_; }
  friend bool operator<(const FlatSet& a, const FlatSet& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), Compare{});
  }

 private:
  container_type v_;
};

// FlatMap keeps (key, value) pairs sorted by key with unique keys, the same way FlatSet does.
// Unlike FlatSet, it always uses std::vector and hands out mutable iterators. Anyone writing
// through an iterator may change the value but must never change the key.
template <class K, class V, class Compare = std::less<K>>
class FlatMap {
 public:
  using key_type = K;
  using mapped_type = V;
  using value_type = std::pair<K, V>;
  using container_type = std::vector<value_type>;
  using iterator = typename container_type::iterator;
  using const_iterator = typename container_type::const_iterator;

  FlatMap() = default;
  FlatMap(std::initializer_list<value_type> init) : v_(init) { normalize(); }

  iterator begin() noexcept { return v_.begin(); }
  iterator end() noexcept { return v_.end(); }
  const_iterator begin() const noexcept { return v_.begin(); }
  const_iterator end() const noexcept { return v_.end(); }
  std::size_t size() const noexcept { return v_.size(); }
  bool empty() const noexcept { return v_.empty(); }
  void clear() noexcept { v_.clear(); }
  void reserve(std::size_t n) { v_.reserve(n); }

  iterator find(const K& k) {
    auto it = lower(k);
    return (it != v_.end() && !Compare{}(k, it->first)) ? it : v_.end();
  }
  const_iterator find(const K& k) const {
    // The non-const find does not modify the map. Casting away const lets both overloads share one
    // lookup body, and the returned iterator converts to const_iterator.
    return const_cast<FlatMap*>(this)->find(k);
  }
  bool contains(const K& k) const { return find(k) != v_.end(); }
  const V* get(const K& k) const {
    auto it = find(k);
    return it == v_.end() ? nullptr : &it->second;
  }
  V* get(const K& k) {
    auto it = find(k);
    return it == v_.end() ? nullptr : &it->second;
  }

  // A missing key is inserted at its sorted position with a value-initialized V. Reading through
  // [] can therefore grow the map; get() or find() look up a key without inserting.
  V& operator[](const K& k) {
    auto it = lower(k);
    if (it == v_.end() || Compare{}(k, it->first)) it = v_.emplace(it, k, V{});
    return it->second;
  }
  // The bool is true when the key was new. An existing key keeps its position and takes the new
  // value.
  std::pair<iterator, bool> insert_or_assign(K k, V v) {
    auto it = lower(k);
    if (it != v_.end() && !Compare{}(k, it->first)) {
      it->second = std::move(v);
      return {it, false};
    }
    return {v_.emplace(it, std::move(k), std::move(v)), true};
  }
  // Unlike insert_or_assign, an existing key keeps its old value and v is discarded.
  std::pair<iterator, bool> try_emplace(K k, V v) {
    auto it = lower(k);
    if (it != v_.end() && !Compare{}(k, it->first)) return {it, false};
    return {v_.emplace(it, std::move(k), std::move(v)), true};
  }
  std::size_t erase(const K& k) {
    auto it = find(k);
    if (it == v_.end()) return 0;
    v_.erase(it);
    return 1;
  }
  iterator erase(const_iterator it) { return v_.erase(it); }

  // Bulk loading: append in any order, then normalize() once; of entries
  // with equal keys the one appended last stays.
  void append_unsorted(K k, V v) { v_.emplace_back(std::move(k), std::move(v)); }
  value_type& append_unsorted_default() { return v_.emplace_back(); }
  void normalize() {
    // Same fast path as FlatSet: keys that are already strictly ascending need no work.
    bool strictly = std::adjacent_find(v_.begin(), v_.end(), [](const value_type& a, const value_type& b) {
                      return !Compare{}(a.first, b.first);
                    }) == v_.end();
    if (strictly) return;
    // The stable sort keeps entries with equal keys in the order they were appended. The merge
    // loop below then overwrites the earlier value with each later one, so (2,a),(1,b),(2,c)
    // becomes (1,b),(2,c).
    std::stable_sort(v_.begin(), v_.end(),
                     [](const value_type& a, const value_type& b) { return Compare{}(a.first, b.first); });
    container_type out;
    out.reserve(v_.size());
    for (auto& e : v_) {
      // After the sort, out.back() is never greater than e, so "not less" here means the keys are
      // equal.
      if (!out.empty() && !Compare{}(out.back().first, e.first))
        out.back().second = std::move(e.second);
      else
        out.push_back(std::move(e));
    }
    v_ = std::move(out);
  }

  const container_type& items() const noexcept { return v_; }

  friend bool operator==(const FlatMap& a, const FlatMap& b) { return a.v_ == b.v_; }

 private:
  // Runs lower_bound over the pairs, comparing each entry's key against k.
  iterator lower(const K& k) {
    return std::lower_bound(v_.begin(), v_.end(), k,
                            [](const value_type& e, const K& key) { return Compare{}(e.first, key); });
  }
  container_type v_;
};

}  // namespace rift_foundation

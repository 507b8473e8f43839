// The priority queue of the shortest-path closure: a binary min-heap of
// (handle, key) entries whose keys can be lowered in place, because every
// handle (a small dense integer) knows its position in the heap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

namespace rift_extended_structures::addressableheap {

struct HeapEntry {
  std::size_t handle;
  uint32_t key;
  friend bool operator==(const HeapEntry&, const HeapEntry&) = default;
};

class AddressableHeap {
 public:
  static constexpr std::size_t ABSENT = std::numeric_limits<std::size_t>::max();

  explicit AddressableHeap(std::size_t handles) : positions_(handles, ABSENT) { heap_.reserve(handles); }

  // The caller guarantees that the handle is not in the heap.
  void insert(std::size_t handle, uint32_t key) {
    check(handle);
    heap_.push_back({handle, key});
    positions_[handle] = heap_.size() - 1;
    sift_up(heap_.size() - 1);
  }

  std::optional<HeapEntry> pop() {
    if (heap_.empty()) return std::nullopt;
    HeapEntry top = heap_.front();
    if (heap_.size() > 1) {
      heap_.front() = heap_.back();
      heap_.pop_back();
      positions_[heap_.front().handle] = 0;
      sift_down(0);
    } else {
      heap_.pop_back();
    }
    positions_[top.handle] = ABSENT;
    return top;
  }

  // A key that is not smaller leaves the entry where it is.
  void decrease_key(std::size_t handle, uint32_t key) {
    check(handle);
    std::size_t pos = positions_[handle];
    if (pos == ABSENT) {
      std::fprintf(stderr, "Handle %zu is was not inserted yet\n", handle);
      std::abort();
    }
    if (key < heap_[pos].key) {
      heap_[pos].key = key;
      sift_up(pos);
    }
  }

  bool contains(std::size_t handle) const {
    check(handle);
    return positions_[handle] != ABSENT;
  }
  bool is_empty() const { return heap_.empty(); }
  std::size_t size() const { return heap_.size(); }

  // For inspection: the entries in heap order and the position of a handle.
  const std::vector<HeapEntry>& entries() const { return heap_; }
  std::size_t position(std::size_t handle) const {
    check(handle);
    return positions_[handle];
  }

 private:
  void check(std::size_t handle) const {
    if (handle >= positions_.size()) {
      std::fprintf(stderr, "index out of bounds: the len is %zu but the index is %zu\n", positions_.size(), handle);
      std::abort();
    }
  }

  void swap_entries(std::size_t a, std::size_t b) {
    std::swap(heap_[a], heap_[b]);
    positions_[heap_[a].handle] = a;
    positions_[heap_[b].handle] = b;
  }

  // Equal keys never pass their parent.
  void sift_up(std::size_t i) {
    while (i > 0) {
      std::size_t p = (i - 1) / 2;
      if (heap_[i].key >= heap_[p].key) return;
      swap_entries(i, p);
      i = p;
    }
  }

  // On equal children the left one is chosen.
  void sift_down(std::size_t i) {
    const std::size_t len = heap_.size();
    while (2 * i + 2 < len) {
      std::size_t l = 2 * i + 1;
      std::size_t r = l + 1;
      std::size_t c = heap_[r].key < heap_[l].key ? r : l;
      if (heap_[c].key >= heap_[i].key) return;
      swap_entries(i, c);
      i = c;
    }
    std::size_t l = 2 * i + 1;
    if (l < len && heap_[l].key < heap_[i].key) swap_entries(i, l);
  }

  std::vector<HeapEntry> heap_;
  std::vector<std::size_t> positions_;
};

}  // namespace rift_extended_structures::addressableheap

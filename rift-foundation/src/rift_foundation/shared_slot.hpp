// A slot that one thread fills with immutable values and many threads read.
// A reader keeps the value it loaded alive for as long as it holds it, even
// after the writer has replaced it. The lock only guards the pointer swap
// (libstdc++ 12's std::atomic<std::shared_ptr> releases its internal lock
// with relaxed ordering, which ThreadSanitizer rightly reports).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

namespace rift_foundation {

template <class T>
class SharedSlot {
 public:
  // The current value; none until the first store or after storing none.
  std::shared_ptr<const T> load() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

  void store(std::shared_ptr<const T> value) {
    std::shared_ptr<const T> old;  // released outside the lock
    std::lock_guard lock(mutex_);
    old = std::exchange(value_, std::move(value));
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const T> value_;
};

// The originators whose TIEs a node need not flood, published by flood
// reduction and read by the node's peers.
using FloodReductionSet = std::set<uint64_t>;
using SharedFloodReduction = std::shared_ptr<SharedSlot<FloodReductionSet>>;

}  // namespace rift_foundation

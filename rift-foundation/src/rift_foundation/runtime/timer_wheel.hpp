// Hashed timer wheel built from a list of resolutions (for instance 100 ms,
// 1 s, 1 min, 1 h, 1 day): each level has as many slots as the next
// resolution holds of its own (10 of 100 ms, 60 of 1 s, ...; 30 for a last
// level of days). It runs on explicit ticks of the finest resolution: a
// timer of duration d expires on the ceil(d / finest)-th tick after it was
// started (at least the next one), never earlier, however far beyond the
// top level's reach. Timers are keyed; starting a key again replaces its
// timer, and a key can be removed before it expires, which also makes the
// wheel serve as a retransmission queue.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <unordered_map>
#include <vector>

#include "rift_foundation/runtime/fatal.hpp"

namespace rift_foundation::runtime {

enum class Resolution : uint8_t { HundredMillis, Second, Minute, Hour, Day };

constexpr std::chrono::milliseconds resolution_length(Resolution r) {
  switch (r) {
    case Resolution::HundredMillis: return std::chrono::milliseconds(100);
    case Resolution::Second: return std::chrono::seconds(1);
    case Resolution::Minute: return std::chrono::minutes(1);
    case Resolution::Hour: return std::chrono::hours(1);
    case Resolution::Day: return std::chrono::hours(24);
  }
  return std::chrono::milliseconds(0);
}

template <class K, class Hash = std::hash<K>, class Eq = std::equal_to<K>>
class TimerWheel {
 public:
  // Resolutions from finest to coarsest, each a multiple of the one before.
  explicit TimerWheel(std::initializer_list<Resolution> resolutions) {
    RIFT_ASSERT(resolutions.size() > 0);
    std::vector<Resolution> rs(resolutions);
    finest_ = resolution_length(rs.front());
    uint64_t granule = 1;
    for (std::size_t i = 0; i < rs.size(); ++i) {
      uint64_t slots = 30;
      if (i + 1 < rs.size()) {
        const auto here = resolution_length(rs[i]).count();
        const auto next = resolution_length(rs[i + 1]).count();
        RIFT_ASSERT(next > here && next % here == 0);
        slots = static_cast<uint64_t>(next / here);
      }
      levels_.push_back(Level{granule, std::vector<std::vector<K>>(slots)});
      granule *= slots;
    }
  }

  // Starts (or restarts) the timer of key.
  void start(const K& key, std::chrono::nanoseconds duration) {
    remove(key);
    uint64_t n = 1;
    if (duration > std::chrono::nanoseconds(0)) {
      n = static_cast<uint64_t>(duration / finest_);
      if (duration % finest_ != std::chrono::nanoseconds(0)) ++n;
    }
    place(key, now_ + std::max<uint64_t>(1, n));
  }

  // Stops the timer of key; false when none was running.
  bool remove(const K& key) {
    auto it = where_.find(key);
    if (it == where_.end()) return false;
    auto& slot = slot_of(it->second.level, it->second.due);
    slot.erase(std::find_if(slot.begin(), slot.end(), [&](const K& k) { return Eq{}(k, key); }));
    where_.erase(it);
    return true;
  }

  bool contains(const K& key) const { return where_.count(key) != 0; }
  std::size_t size() const { return where_.size(); }
  uint64_t ticks() const { return now_; }

  // Advances one tick of the finest resolution and returns the keys whose
  // timers expired on it.
  std::vector<K> tick() {
    ++now_;
    std::vector<K> expired;
    // Coarse slots whose time has come move their timers down a level (or
    // back round the top level when still beyond its reach).
    for (std::size_t l = levels_.size(); l-- > 1;) {
      if (now_ % levels_[l].granule != 0) continue;
      std::vector<K> moving;
      moving.swap(levels_[l].slots[(now_ / levels_[l].granule) % levels_[l].slots.size()]);
      for (auto& key : moving) {
        const uint64_t due = where_.at(key).due;
        if (due <= now_) {
          where_.erase(key);
          expired.push_back(std::move(key));
        } else {
          place(key, due);
        }
      }
    }
    // A wheel of one level holds timers beyond its reach in the same slots,
    // so the finest slot too expires only what is due.
    auto& slot = levels_[0].slots[now_ % levels_[0].slots.size()];
    std::vector<K> waiting;
    for (auto& key : slot) {
      auto where = where_.find(key);
      if (where->second.due <= now_) {
        where_.erase(where);
        expired.push_back(std::move(key));
      } else {
        waiting.push_back(std::move(key));
      }
    }
    slot.swap(waiting);
    return expired;
  }

 private:
  struct Level {
    uint64_t granule;  // ticks per slot
    std::vector<std::vector<K>> slots;
  };
  struct Where {
    uint64_t due;
    std::size_t level;
  };

  // The lowest level whose reach covers the distance; the top level holds
  // everything beyond.
  void place(const K& key, uint64_t due) {
    const uint64_t delta = due - now_;
    std::size_t level = levels_.size() - 1;
    for (std::size_t l = 0; l + 1 < levels_.size(); ++l) {
      if (delta < levels_[l].granule * levels_[l].slots.size()) {
        level = l;
        break;
      }
    }
    where_.insert_or_assign(key, Where{due, level});
    slot_of(level, due).push_back(key);
  }
  std::vector<K>& slot_of(std::size_t level, uint64_t due) {
    auto& lv = levels_[level];
    return lv.slots[(due / lv.granule) % lv.slots.size()];
  }

  std::chrono::nanoseconds finest_;
  std::vector<Level> levels_;
  std::unordered_map<K, Where, Hash, Eq> where_;
  uint64_t now_ = 0;
};

}  // namespace rift_foundation::runtime

// Differences between an old and a new version of a keyed collection: what
// components send each other instead of whole tables (route and next-hop
// downloads, south prefixes, local prefixes). Additions, changes and
// deletions are computed side by side on three worker threads when the
// collections are large enough to pay for them; the result never depends on
// how the work was split.
#pragma once

#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "rift_foundation/ipc/debug.hpp"
#include "rift_foundation/models/encoding.hpp"
#include "rift_foundation/result.hpp"

namespace rift_foundation::delta {

enum class DeltaType : uint8_t { ValueChanged = 0, ElementAdded = 1, ElementDeleted = 2 };

std::string_view to_string(DeltaType t);

// The hash of a delta key: std::hash, and one for prefixes.
template <class K>
struct KeyHash : std::hash<K> {};

// One changed key: the new value for ValueChanged and ElementAdded, none
// for ElementDeleted.
template <class V>
struct DeltaCompareEntry {
  DeltaType deltatype = DeltaType::ValueChanged;
  std::optional<V> value = std::nullopt;

  DeltaType type() const { return deltatype; }
  const std::optional<V>& val() const { return value; }

  static constexpr std::string_view debug_name = "DeltaCompareEntry";
  static constexpr auto debug_fields() {
    return std::tuple{ipc::dfield("deltatype", &DeltaCompareEntry::deltatype),
                      ipc::dfield("value", &DeltaCompareEntry::value)};
  }
  friend bool operator==(const DeltaCompareEntry&, const DeltaCompareEntry&) = default;
};

// Why a delta cannot be built or applied; carries the offending key.
template <class K>
struct DeltaCompareError {
  struct KeyNotFound {
    static constexpr std::string_view debug_name = "KeyNotFound";
    K key;
    auto debug_payload() const { return std::tie(key); }
    friend bool operator==(const KeyNotFound&, const KeyNotFound&) = default;
  };
  struct KeyFoundTwice {
    static constexpr std::string_view debug_name = "KeyFoundTwice";
    K key;
    auto debug_payload() const { return std::tie(key); }
    friend bool operator==(const KeyFoundTwice&, const KeyFoundTwice&) = default;
  };
  std::variant<KeyNotFound, KeyFoundTwice> value;
  friend bool operator==(const DeltaCompareError&, const DeltaCompareError&) = default;
};

// The changes between two versions, each key at most once, in no order.
template <class K, class V>
struct DeltaCompareVec {
  using Entry = DeltaCompareEntry<V>;
  using Map = std::unordered_map<K, Entry, KeyHash<K>>;
  Map entries;

  // A key met twice fails with KeyFoundTwice.
  static Result<DeltaCompareVec, DeltaCompareError<K>> from_pairs(std::vector<std::pair<K, Entry>> pairs) {
    DeltaCompareVec out;
    out.entries.reserve(pairs.size());
    for (auto& [k, e] : pairs) {
      if (out.entries.contains(k)) {
        return err(DeltaCompareError<K>{typename DeltaCompareError<K>::KeyFoundTwice{std::move(k)}});
      }
      out.entries.emplace(std::move(k), std::move(e));
    }
    return out;
  }

  std::size_t len() const { return entries.size(); }
  bool empty() const { return entries.empty(); }
  auto begin() const { return entries.begin(); }
  auto end() const { return entries.end(); }
  const Entry* get(const K& k) const {
    auto it = entries.find(k);
    return it == entries.end() ? nullptr : &it->second;
  }
  // The (key, entry) pairs, the delta taken apart.
  Map into_entries() && { return std::move(entries); }

  static constexpr std::string_view debug_name = "DeltaCompareVec";
  auto debug_payload() const { return std::tie(entries); }
  friend bool operator==(const DeltaCompareVec&, const DeltaCompareVec&) = default;
};

// How the three kinds of change are computed: Auto runs them inline below
// PARALLEL_THRESHOLD keys (both versions together) and on three workers
// above. Starting the workers and merging their lists on one thread cost
// more than the side-by-side scans save until the maps hold some 100000
// keys each.
enum class DeltaWorkers : uint8_t { Auto, Inline, Threads };
inline constexpr std::size_t PARALLEL_THRESHOLD = 262144;

namespace detail {

template <class V>
bool values_equal(const V& a, const V& b) {
  return a == b;
}
// Shared values compare by what they point at.
template <class V>
bool values_equal(const std::shared_ptr<V>& a, const std::shared_ptr<V>& b) {
  if (a == b) return true;
  return a && b && *a == *b;
}

template <class Map>
std::optional<typename Map::mapped_type> value_of(const Map& m, const typename Map::key_type& k) {
  auto it = m.find(k);
  if (it == m.end()) return std::nullopt;
  return it->second;
}

}  // namespace detail

// The delta that turns (old_map, old_keys) into (new_map, new_keys): keys
// only in new_keys are ElementAdded with the new value, keys only in
// old_keys ElementDeleted, keys in both whose values differ (one value
// missing counts as different) ValueChanged with the new value. Both
// versions are only read; the caller waits until every worker has ended.
template <class Map, class Keys>
Result<DeltaCompareVec<typename Map::key_type, typename Map::mapped_type>, DeltaCompareError<typename Map::key_type>>
delta_between(const Map& old_map, const Keys& old_keys, const Map& new_map, const Keys& new_keys,
              DeltaWorkers workers = DeltaWorkers::Auto) {
  using K = typename Map::key_type;
  using V = typename Map::mapped_type;
  using Vec = DeltaCompareVec<K, V>;
  using Pairs = std::vector<std::pair<K, typename Vec::Entry>>;

  auto additions = [&] {
    Pairs out;
    for (const auto& k : new_keys) {
      if (!old_keys.contains(k))
        out.emplace_back(k, typename Vec::Entry{DeltaType::ElementAdded, detail::value_of(new_map, k)});
    }
    return out;
  };
  auto deletions = [&] {
    Pairs out;
    for (const auto& k : old_keys) {
      if (!new_keys.contains(k)) out.emplace_back(k, typename Vec::Entry{DeltaType::ElementDeleted, std::nullopt});
    }
    return out;
  };
  auto changes = [&] {
    Pairs out;
    for (const auto& k : new_keys) {
      if (!old_keys.contains(k)) continue;
      auto o = old_map.find(k);
      auto n = new_map.find(k);
      const bool has_o = o != old_map.end();
      const bool has_n = n != new_map.end();
      if (has_o != has_n || (has_o && !detail::values_equal(o->second, n->second))) {
        out.emplace_back(
            k, typename Vec::Entry{DeltaType::ValueChanged, has_n ? std::optional<V>(n->second) : std::nullopt});
      }
    }
    return out;
  };

  Pairs added, deleted, changed;
  const bool parallel = workers == DeltaWorkers::Threads ||
                        (workers == DeltaWorkers::Auto && old_keys.size() + new_keys.size() >= PARALLEL_THRESHOLD);
  if (!parallel) {
    added = additions();
    deleted = deletions();
    changed = changes();
  } else {
    std::array<std::exception_ptr, 3> failures;
    std::array<std::thread, 3> threads;
    auto start = [&](std::size_t i, auto task, Pairs& slot) {
      auto body = [&failures, i, task, &slot] {
        try {
          slot = task();
        } catch (...) {
          failures[i] = std::current_exception();
        }
      };
      // A worker that cannot be started does its share on the caller's thread.
      try {
        threads[i] = std::thread(body);
      } catch (const std::system_error&) {
        body();
      }
    };
    start(0, additions, added);
    start(1, deletions, deleted);
    start(2, changes, changed);
    for (auto& t : threads) {
      if (t.joinable()) t.join();
    }
    for (auto& f : failures) {
      if (f) std::rethrow_exception(f);
    }
  }

  Vec out;
  out.entries.reserve(added.size() + changed.size() + deleted.size());
  for (Pairs* part : {&added, &changed, &deleted}) {
    for (auto& [k, e] : *part) {
      if (out.entries.contains(k)) {
        return err(DeltaCompareError<K>{typename DeltaCompareError<K>::KeyFoundTwice{std::move(k)}});
      }
      out.entries.emplace(std::move(k), std::move(e));
    }
  }
  return out;
}

// A keyed collection ready to be compared: the values and the set of keys.
template <class K, class V>
struct DeltaComparableHashMap {
  std::unordered_map<K, V, KeyHash<K>> hashmap;
  std::unordered_set<K, KeyHash<K>> keyset;

  // Pairs in list order; a later value of a key replaces the earlier one.
  static DeltaComparableHashMap from_pairs(std::vector<std::pair<K, V>> pairs) {
    DeltaComparableHashMap m;
    m.hashmap.reserve(pairs.size());
    m.keyset.reserve(pairs.size());
    for (auto& [k, v] : pairs) m.insert(std::move(k), std::move(v));
    return m;
  }

  void insert(K key, V value) {
    keyset.insert(key);
    hashmap.insert_or_assign(std::move(key), std::move(value));
  }
  std::size_t len() const { return keyset.size(); }

  static Result<DeltaCompareVec<K, V>, DeltaCompareError<K>> delta_compare(const DeltaComparableHashMap& old_version,
                                                                           const DeltaComparableHashMap& new_version,
                                                                           DeltaWorkers workers = DeltaWorkers::Auto) {
    return delta_between(old_version.hashmap, old_version.keyset, new_version.hashmap, new_version.keyset, workers);
  }

  static constexpr std::string_view debug_name = "DeltaComparableHashMap";
  static constexpr auto debug_fields() {
    return std::tuple{ipc::dfield("hashmap", &DeltaComparableHashMap::hashmap),
                      ipc::dfield("keyset", &DeltaComparableHashMap::keyset)};
  }
};

}  // namespace rift_foundation::delta

template <>
struct fmt::formatter<rift_foundation::delta::DeltaType> : fmt::formatter<std::string_view> {
  auto format(rift_foundation::delta::DeltaType t, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(rift_foundation::delta::to_string(t), ctx);
  }
};

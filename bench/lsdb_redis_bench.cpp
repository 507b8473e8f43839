// The LSDB's Redis mirror: TIEs written per second, one TIE at a time as the
// persistence thread writes them, beside the floor of the layout: the same
// number of awaited MULTI/EXEC round trips, each with one small SET, on the
// same server in the same run.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "rift_foundation/models/encoding.hpp"
#include "rift_foundation/models/redispublisher/connection.hpp"
#include "rift_foundation/ties.hpp"
#include "rift_lsdb/redispersistence.hpp"
#include "support/local_redis.hpp"
#include "support/tie_elements.hpp"

namespace {

namespace rp = rift_foundation::models::redispublisher;
namespace enc = rift_foundation::models::encoding;
namespace ties = rift_foundation::ties;
using rift_bench::local_redis;

constexpr std::string_view PREFIX = "9#00000066/";
constexpr uint64_t STAMP = 1700000000;

enum class Shape { Node8, Node48, Prefix100 };

ties::TIEEntry entry(Shape shape) {
  if (shape == Shape::Prefix100) {
    enc::PrefixTIEElement prefixes;
    for (int32_t i = 0; i < 100; ++i)
      prefixes.prefixes[enc::IPPrefixType::v4((10 << 24) | (i << 8), 24)] = enc::PrefixAttributes{1};
    auto key = ties::TIEKeyWithLifetime::make(ties::CompassDirection::North, 102, enc::TIETypeType::PREFIXTIETYPE, 1,
                                              7, 600);
    return std::move(ties::TIEEntry::create(key, enc::TIEElement::prefixes(std::move(prefixes)))).value();
  }
  auto key = ties::TIEKeyWithLifetime::make(ties::CompassDirection::South, 101, enc::TIETypeType::NODETIETYPE, 0, 7,
                                            600);
  const int32_t neighbours = shape == Shape::Node8 ? 8 : 48;
  return std::move(ties::TIEEntry::create(key, enc::TIEElement::node(rift_bench::node_element(neighbours)))).value();
}

// The calls of one command so far, from the server's own count.
std::optional<uint64_t> command_calls(rp::RedisConnection& conn, std::string_view command) {
  auto info = conn.command({"INFO", "commandstats"});
  if (!info.ok()) return std::nullopt;
  const std::string field = "cmdstat_" + std::string(command) + ":calls=";
  const auto at = info.value().str.find(field);
  if (at == std::string::npos) return uint64_t{0};
  return std::stoull(info.value().str.substr(at + field.size()));
}

// The transactions one write of the TIE takes, counted by the server.
std::optional<uint64_t> transactions_per_write(rp::RedisConnection& conn, const ties::TIEEntry& tie) {
  const auto before = command_calls(conn, "exec");
  if (!before || !rift_lsdb::redispersistence::write_tie_entry(conn, tie, std::string(PREFIX), STAMP).ok()) {
    return std::nullopt;
  }
  const auto after = command_calls(conn, "exec");
  if (!after) return std::nullopt;
  return *after - *before;
}

void BM_LsdbRedisWriteTie(benchmark::State& state, Shape shape) {
  auto conn = local_redis().connect();
  if (!conn) {
    state.SkipWithError("no redis-server");
    return;
  }
  const auto tie = entry(shape);
  const auto transactions = transactions_per_write(*conn, tie);
  if (!transactions) {
    state.SkipWithError("cannot count the transactions of one write");
    return;
  }
  const std::string prefix(PREFIX);
  for (auto _ : state) {
    auto written = rift_lsdb::redispersistence::write_tie_entry(*conn, tie, prefix, STAMP);
    if (!written.ok()) {
      state.SkipWithError(written.error().display().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["transactions"] = static_cast<double>(*transactions);
}
BENCHMARK_CAPTURE(BM_LsdbRedisWriteTie, node_8_neighbours, Shape::Node8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_LsdbRedisWriteTie, node_48_neighbours, Shape::Node48)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_LsdbRedisWriteTie, prefix_100_prefixes, Shape::Prefix100)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The floor: as many awaited MULTI/EXEC round trips as one write of the TIE
// takes, each holding one small SET; one item is one such group.
void BM_LsdbRedisMultiExecFloor(benchmark::State& state, Shape shape) {
  auto conn = local_redis().connect();
  if (!conn) {
    state.SkipWithError("no redis-server");
    return;
  }
  const auto transactions = transactions_per_write(*conn, entry(shape));
  if (!transactions) {
    state.SkipWithError("cannot count the transactions of one write");
    return;
  }
  const std::string key = std::string(PREFIX) + "floor";
  rp::Transaction tx;
  tx.add({"SET", key, "1"});
  for (auto _ : state) {
    for (uint64_t i = 0; i < *transactions; ++i) {
      if (auto r = conn->exec_transaction(tx); !r.ok()) {
        state.SkipWithError(r.error().display().c_str());
        return;
      }
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["transactions"] = static_cast<double>(*transactions);
}
BENCHMARK_CAPTURE(BM_LsdbRedisMultiExecFloor, node_8_neighbours, Shape::Node8)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_LsdbRedisMultiExecFloor, node_48_neighbours, Shape::Node48)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_LsdbRedisMultiExecFloor, prefix_100_prefixes, Shape::Prefix100)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

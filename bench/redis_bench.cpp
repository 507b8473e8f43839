// Writes of a node TIE with 48 neighbours into a local redis-server that the
// benchmark starts for itself: the tree of keys (one transaction per record
// part) against the baseline of one Thrift blob under one key.
#include <benchmark/benchmark.h>

#include <string>

#include "rift_foundation/models/encoding.hpp"
#include "rift_foundation/models/redispublisher/keys.hpp"
#include "rift_foundation/models/redispublisher/value.hpp"
#include "support/local_redis.hpp"
#include "support/tie_elements.hpp"

namespace {

namespace rp = rift_foundation::models::redispublisher;
namespace enc = rift_foundation::models::encoding;
using rift_bench::local_redis;

enc::TIEPacket node_tie_with_48_neighbours() {
  return {enc::TIEHeader{enc::TIEID{enc::TieDirectionType::SOUTH, 101, enc::TIETypeType::NODETIETYPE, 0}, 7, 580},
          enc::TIEElement::node(rift_bench::node_element(48))};
}

void BM_RedisWriteNodeTie48Neighbours(benchmark::State& state) {
  auto conn = local_redis().connect();
  if (!conn) {
    state.SkipWithError("no redis-server");
    return;
  }
  const auto tie = node_tie_with_48_neighbours();
  const std::string key = rp::tie_key(tie.header.tieid, "9#00000065/");
  for (auto _ : state) {
    auto r = rp::write_to_redis(*conn, key, tie, 1700000000, 580);
    if (!r.ok()) {
      state.SkipWithError(r.error().display().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RedisWriteNodeTie48Neighbours)->Unit(benchmark::kMillisecond)->UseRealTime();

// What one would otherwise do: the whole TIE as one Thrift blob.
void BM_RedisWriteNodeTie48NeighboursAsOneBlob(benchmark::State& state) {
  auto conn = local_redis().connect();
  if (!conn) {
    state.SkipWithError("no redis-server");
    return;
  }
  const auto tie = node_tie_with_48_neighbours();
  const std::string key = rp::tie_key(tie.header.tieid, "9#00000065/") + "blob";
  for (auto _ : state) {
    auto bytes = rift_foundation::thrift::write_to_bytes(tie).value();
    rp::Transaction tx;
    tx.add({"SET", key, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())})
        .add({"EXPIRE", key, "580"});
    auto r = conn->exec_transaction(tx);
    if (!r.ok()) {
      state.SkipWithError(r.error().display().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RedisWriteNodeTie48NeighboursAsOneBlob)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

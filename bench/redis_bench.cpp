// Writes of a node TIE with 48 neighbours into a local redis-server that the
// benchmark starts for itself: the tree of keys (one transaction per record
// part) against the baseline of one Thrift blob under one key.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "rift_foundation/models/encoding.hpp"
#include "rift_foundation/models/redispublisher/keys.hpp"
#include "rift_foundation/models/redispublisher/value.hpp"

extern char** environ;

namespace {

namespace rp = rift_foundation::models::redispublisher;
namespace enc = rift_foundation::models::encoding;

// One redis-server for the whole run, on a free loopback port, persistence
// off; killed and reaped when the program ends.
class LocalRedis {
 public:
  LocalRedis() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::close(fd);

    std::string port = std::to_string(port_);
    std::vector<std::string> args = {"redis-server", "--port", port, "--bind", "127.0.0.1", "--save", "",
                                     "--appendonly", "no", "--loglevel", "warning"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", 1, 0);
    if (posix_spawnp(&pid_, "redis-server", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~LocalRedis() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  std::optional<rp::RedisConnection> connect() const {
    if (pid_ <= 0) return std::nullopt;
    auto url = rp::RedisUrl::parse("redis://127.0.0.1:" + std::to_string(port_));
    for (int i = 0; i < 500; ++i) {
      auto c = rp::RedisConnection::open(*url);
      if (c.ok()) return std::move(c).value();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
  }

 private:
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

LocalRedis& local_redis() {
  static LocalRedis server;
  return server;
}

enc::TIEPacket node_tie_with_48_neighbours() {
  enc::NodeTIEElement node;
  node.level = 1;
  for (int32_t i = 0; i < 48; ++i)
    node.neighbors.insert_or_assign(1000 + i, enc::NodeNeighborsTIEElement{
                                                  2, 1, rift_foundation::FlatSet<enc::LinkIDPair>{{i + 1, i + 101}},
                                                  std::nullopt});
  node.capabilities = enc::NodeCapabilities::default_capabilities();
  node.name = "leaf-101";
  return {enc::TIEHeader{enc::TIEID{enc::TieDirectionType::SOUTH, 101, enc::TIETypeType::NODETIETYPE, 0}, 7, 580},
          enc::TIEElement::node(std::move(node))};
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

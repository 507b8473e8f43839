// A node's life through its own main loop with its real components: from
// StartNode to every component constructed and running, a create_link plus
// start_link round trip through the configuration service (libthrift
// client, one connection per call), and StopNode to every thread joined.
#include <benchmark/benchmark.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TSocket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "ConfigService.h"
#include "rift_foundation/ipc/messages.hpp"
#include "rift_foundation/runtime/channel.hpp"
#include "rift_foundation/runtime/log.hpp"
#include "rift_foundation/thrift_server.hpp"
#include "rift_node/node.hpp"
#include "rift_node/real_constructors.hpp"

namespace {

namespace ipc = rift_foundation::ipc;
namespace runtime = rift_foundation::runtime;
using rift_node::runhelpers::Constructors;

// The real constructors, counting the components whose constructor has
// returned (each runs right after).
class CountingConstructors {
 public:
  // Starts from a copy of the real constructor table and wraps eight of its entries (lsdb, ztp,
  // spf, spo, fre, ribp, rib, lsdbp), so each wrapped component raises the count once its real
  // constructor returns. This is why the benchmarks below wait for a count of 8.
  CountingConstructors() {
    const Constructors& real = rift_node::runhelpers::real_constructors();
    table_ = real;
    table_.lsdb = counted(real.lsdb);
    table_.ztp = counted(real.ztp);
    table_.spf = counted(real.spf);
    table_.spo = counted(real.spo);
    table_.fre = counted(real.fre);
    table_.ribp = counted(real.ribp);
    table_.rib = counted(real.rib);
    table_.lsdbp = counted(real.lsdbp);
  }
  const Constructors& table() const { return table_; }
  // Blocks until at least count wrapped constructors have returned since the last reset. The count
  // only ever rises, so reset must come before a new node starts, or the previous node's count
  // satisfies the wait at once.
  void wait(int count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return constructed_ >= count; });
  }
  void reset() {
    std::lock_guard lock(mutex_);
    constructed_ = 0;
  }

 private:
  // The real constructor runs outside the lock, so a slow component does not hold up the others.
  // Only the increment and the notify happen under the mutex.
  template <class Start>
  std::function<rift_node::runhelpers::Constructed(Start)> counted(
      std::function<rift_node::runhelpers::Constructed(Start)> real) {
    return [this, real](Start s) {
      auto made = real(std::move(s));
      std::lock_guard lock(mutex_);
      ++constructed_;
      changed_.notify_all();
      return made;
    };
  }

  Constructors table_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int constructed_ = 0;
};

// A critical-level drain that remembers whether the shutdown ran out of time.
struct ExpiryWatch {
  // The flag is held through a shared_ptr, and the drain's callback captures that pointer by
  // value, so the callback never refers back to the ExpiryWatch object itself.
  std::shared_ptr<std::atomic<bool>> expired = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<runtime::Drain> drain = std::make_shared<runtime::Drain>(
      runtime::Drain::Options{runtime::Level::Critical,
                              runtime::Layout::Full,
                              [e = expired](std::string_view text) {
                                // Only text that reaches this Critical-level drain is seen. Any
                                // line containing the phrase sets the flag, and nothing clears it
                                // again.
                                if (text.find("Waiting for Idles expired") != std::string_view::npos) *e = true;
                              },
                              {}});
};

// One node run by its loop on a thread of its own.
class RunningNode {
 public:
  // Creates the command and answer channels, builds the node and runs its loop on a thread through
  // a packaged_task. The constructor returns only after the node has sent its first message on the
  // answer channel, which is discarded. So a following start() reaches a loop that is already
  // running.
  RunningNode(const Constructors& constructors, const runtime::Logger& logger, std::optional<uint16_t> config_port) {
    auto [command_tx, command_rx] = runtime::channel<ipc::FromTopologyIPCMessage>().value();
    auto [answer_tx, answer_rx] = runtime::channel<ipc::FromNodeIPCMessage>().value();
    commands_.emplace(std::move(command_tx));
    answers_.emplace(std::move(answer_rx));
    auto node = rift_node::Node::create(logger, std::move(command_rx), std::move(answer_tx), false, std::nullopt, false,
                                        false, std::nullopt, config_port,
                                        rift_foundation::models::encoding::NodeCapabilities::default_capabilities())
                    .value();
    // Read here because the node is moved into the task on the next line.
    serverid = static_cast<int64_t>(node->server_instance());
    std::packaged_task<rift_node::Node::RunResult()> task(
        [n = std::move(node), &constructors]() mutable { return rift_node::Node::run(std::move(n), constructors); });
    ended_ = task.get_future();
    thread_ = std::thread(std::move(task));
    while (!answers_->try_recv().ok()) std::this_thread::yield();
  }
  // A still-joinable std::thread would call std::terminate when destroyed, so a node the benchmark
  // did not stop is stopped here.
  ~RunningNode() {
    if (thread_.joinable()) stop_and_join();
  }
  void send(ipc::FromTopologyIPCMessage m) { (void)commands_->send(std::move(m)); }
  void start(uint64_t systemid) {
    send(ipc::Configure{ipc::Configure::StartNode{"bench", uint16_t{1}, systemid, std::nullopt}});
  }
  // Blocks until Node::run returns on the node's thread.
  void stop_and_join() {
    send(ipc::Configure{ipc::Configure::StopNode{}});
    thread_.join();
  }

  int64_t serverid = 0;

 private:
  std::optional<runtime::Sender<ipc::FromTopologyIPCMessage>> commands_;
  std::optional<runtime::Receiver<ipc::FromNodeIPCMessage>> answers_;
  std::future<rift_node::Node::RunResult> ended_;
  std::thread thread_;
};

// Only the span from sending StartNode to the eighth constructor returning is timed. Building the
// node and stopping it are paused. The system id goes up by one per iteration.
void BM_NodeStartNodeToComponentsRunning(benchmark::State& state) {
  CountingConstructors constructors;
  uint64_t systemid = 1;
  for (auto _ : state) {
    state.PauseTiming();
    constructors.reset();
    RunningNode node(constructors.table(), runtime::Logger::discard(), std::nullopt);
    state.ResumeTiming();
    node.start(systemid++);
    constructors.wait(8);
    state.PauseTiming();
    node.stop_and_join();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_NodeStartNodeToComponentsRunning)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(50);

// Here only StopNode until the join is timed. The logger feeds the watch, and the drain is flushed
// after the loop so that any expiry line reaches the callback before the flag is read.
void BM_NodeStopNodeToAllThreadsJoined(benchmark::State& state) {
  CountingConstructors constructors;
  ExpiryWatch watch;
  uint64_t systemid = 1;
  for (auto _ : state) {
    state.PauseTiming();
    constructors.reset();
    RunningNode node(constructors.table(), runtime::Logger(watch.drain), std::nullopt);
    node.start(systemid++);
    constructors.wait(8);
    state.ResumeTiming();
    node.stop_and_join();
  }
  watch.drain->flush();
  if (*watch.expired) state.SkipWithError("Waiting for Idles expired");
}
BENCHMARK(BM_NodeStopNodeToAllThreadsJoined)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(50);

// A free loopback UDP port below 32768 (link ports are signed 16-bit).
uint16_t next_udp_port() {
  // The start depends on the process id and is even. For example, pid 12345 gives 12345 % 4000 =
  // 345, so the first port is 20000 + 690 = 20690. Ports run from 20000 to 32000 and then wrap, so
  // every port fits a signed 16-bit field. A port is returned once a bind on it succeeds.
  static uint16_t next = static_cast<uint16_t>(20000 + (getpid() % 4000) * 2);
  for (;;) {
    const uint16_t port = next++;
    if (next > 32000) next = 20000;
    if (rift_foundation::net::bind_udp_socket(rift_foundation::net::SocketAddrV4::loopback(port)).ok()) return port;
  }
}

void BM_NodeCreateLinkAndStartLinkThroughTheService(benchmark::State& state) {
  using apache::thrift::protocol::TBinaryProtocol;
  using apache::thrift::transport::TBufferedTransport;
  using apache::thrift::transport::TSocket;
  CountingConstructors constructors;
  // Asks the system for a free TCP port by binding port 0. The listener is a temporary that lives
  // only to the end of this statement; only its port number is kept and passed to the node as its
  // configuration port.
  const uint16_t port =
      rift_foundation::thrift_server::TcpListener::bind(rift_foundation::net::SocketAddrV4::loopback(0))
          .value()
          .local_addr()
          ->port;
  RunningNode node(constructors.table(), runtime::Logger::discard(), port);
  node.start(1);
  constructors.wait(8);
  // Each call opens a fresh buffered binary connection, makes one request and closes it.
  const auto call = [&](auto&& f) {
    auto socket = std::make_shared<TSocket>("127.0.0.1", port);
    auto transport = std::make_shared<TBufferedTransport>(socket);
    config_idl::ConfigServiceClient client(std::make_shared<TBinaryProtocol>(transport));
    transport->open();
    f(client);
    transport->close();
  };
  int32_t failures = 0;
  for (auto _ : state) {
    config_idl::LinkCreationParameters p;
    p.interface_name = "eth";
    // Each iteration draws three distinct ports.
    p.__set_lie_rx_port(static_cast<int16_t>(next_udp_port()));
    p.__set_lie_tx_port(static_cast<int16_t>(next_udp_port()));
    p.__set_tie_rx_port(static_cast<int16_t>(next_udp_port()));
    config_idl::LinkCreationResult created;
    call([&](auto& c) { c.create_link(created, node.serverid, p); });
    config_idl::LinkStartResult started;
    call([&](auto& c) { c.start_link(started, node.serverid, created.linkid); });
    // An iteration counts as failed when the start_link result has no linkid set. Failures are
    // reported once, after the loop.
    failures += !started.__isset.linkid;
    state.PauseTiming();
    // The peering is torn down outside the timed span, and its completion is not awaited.
    node.send(ipc::Configure{ipc::Configure::DestroyPeering{created.linkid}});
    state.ResumeTiming();
  }
  if (failures > 0) state.SkipWithError("a link was not created and started");
}
BENCHMARK(BM_NodeCreateLinkAndStartLinkThroughTheService)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->Iterations(100);

}  // namespace

// A full SPF run with its RIB download on a k=16 3-level fat tree (320
// nodes, 10 IPv4 prefixes per leaf): from a change notice to the last
// RoutesDownloadEnd taken by a RIB end that drains its channel on another
// thread. From a leaf and from a top node; the first run (everything
// added) and a run after one node TIE changed (a small delta). Counters
// split the time: closure, expansion and routes, registry and deltas,
// sending.
//
// The leaves advertise their prefixes northwards and the tops the two
// default prefixes southwards: a leaf's North run finds the defaults, a
// top's South run every leaf prefix.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "../rift-foundation/tests/support/fabric_builder.hpp"
#include "rift_spf/fsm.hpp"

namespace {

using namespace rift_test::fabric;
using namespace rift_spf::fsm;
namespace ipc = rift_foundation::ipc;
namespace runtime = rift_foundation::runtime;

FatTree spf_tree() {
  FatTreeOptions o;
  o.k = 16;
  o.prefixes_per_leaf = 10;
  o.default_routes_at_tops = true;
  return fat_tree(o);
}

// The RIB's end: a thread that drains the channel and tells when a marker
// (an SPFUp, which SPF never sends the RIB) has come through.
class DrainingRIB {
 public:
  explicit DrainingRIB(runtime::Receiver<ipc::FromSPFIPCMessage> rx) : rx_(std::move(rx)) {
    thread_ = std::thread([this] { drain(); });
  }
  ~DrainingRIB() {
    stop_ = true;
    thread_.join();
  }
  // Sends the marker behind everything sent so far and waits for it.
  void await_all(const runtime::Sender<ipc::FromSPFIPCMessage>& tx) {
    std::unique_lock lock(mutex_);
    const uint64_t wanted = markers_ + 1;
    (void)tx.send(ipc::FromSPFIPCMessage::SPFUp{});
    seen_.wait(lock, [&] { return markers_ >= wanted; });
  }

 private:
  void drain() {
    while (!stop_) {
      auto m = rx_.try_recv();
      if (!m.ok()) {
        std::this_thread::yield();
        continue;
      }
      if (m->is<ipc::FromSPFIPCMessage::SPFUp>()) {
        std::lock_guard lock(mutex_);
        ++markers_;
        seen_.notify_all();
      }
    }
  }

  runtime::Receiver<ipc::FromSPFIPCMessage> rx_;
  std::mutex mutex_;
  std::condition_variable seen_;
  uint64_t markers_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// One machine synchronised to the tree, waiting in SPFing for its first
// notice.
struct Node {
  Node(const FatTree& tree, uint64_t own) : store(tree.fabric.build()) {
    auto [etx, erx] = std::move(runtime::channel<FromSPF_FSMMessage>()).value();
    auto [rtx, rrx] = std::move(runtime::channel<ipc::FromSPFIPCMessage>()).value();
    environ.emplace(std::move(erx));
    tx.emplace(rtx);
    machine.emplace(runtime::Logger::discard(), "spf", own, std::move(etx), std::move(rtx), false);
    rib.emplace(std::move(rrx));
    (void)machine->start();
    (void)machine->rib_up();
    (void)machine->process_lsdb_tie_changes(store.refs());
    (void)machine->lsdb_eof();
  }
  // One run from a notice to the RIB's receipt of its last message; back
  // to SPFing afterwards.
  void run(std::vector<ties::TIEWeakAsyncRef> notice) {
    (void)machine->process_lsdb_tie_changes(std::move(notice));
    rib->await_all(*tx);
  }
  void end_holddown() {
    (void)machine->short_timer_tick();
    for (auto m = environ->try_recv(); m.ok(); m = environ->try_recv()) {
    }
  }

  TIEStore store;
  std::optional<runtime::Receiver<FromSPF_FSMMessage>> environ;
  std::optional<runtime::Sender<ipc::FromSPFIPCMessage>> tx;
  std::optional<SPF_FSM> machine;
  std::optional<DrainingRIB> rib;
};

struct Split {
  double closure = 0, bandwidth = 0, expansion = 0, deltas = 0, sending = 0;
  void add(const SPF_FSMExtendedState& x) {
    closure += std::chrono::duration<double>(x.closure_time).count();
    bandwidth += std::chrono::duration<double>(x.download_timings.bandwidth).count();
    expansion += std::chrono::duration<double>(x.download_timings.expansion).count();
    deltas += std::chrono::duration<double>(x.download_timings.deltas).count();
    sending += std::chrono::duration<double>(x.download_timings.sending).count();
  }
  void report(benchmark::State& state) const {
    const auto n = static_cast<double>(state.iterations());
    state.counters["closure_us"] = closure / n * 1e6;
    state.counters["bandwidth_us"] = bandwidth / n * 1e6;
    state.counters["expansion_routes_us"] = expansion / n * 1e6;
    state.counters["registry_deltas_us"] = deltas / n * 1e6;
    state.counters["sending_us"] = sending / n * 1e6;
  }
};

uint64_t origin(const FatTree& t, bool from_top) { return from_top ? t.tops.front() : t.leaves.front(); }

// Everything added: a fresh machine per iteration.
void BM_SpfFirstRun(benchmark::State& state) {
  const FatTree tree = spf_tree();
  const uint64_t own = origin(tree, state.range(0) != 0);
  Split split;
  std::size_t routes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto node = std::make_unique<Node>(tree, own);
    state.ResumeTiming();
    node->run({});
    state.PauseTiming();
    split.add(node->machine->machine().extended());
    const auto& x = node->machine->machine().extended();
    routes = x.last_downloads[1].len() + x.last_downloads[3].len();
    node.reset();
    state.ResumeTiming();
  }
  split.report(state);
  state.counters["routes"] = static_cast<double>(routes);
}

// One spine's North node TIE changes (a link cost toggles between 1 and
// 2) before each run.
void BM_SpfRunAfterNodeTIEChange(benchmark::State& state) {
  FatTree tree = spf_tree();
  const uint64_t own = origin(tree, state.range(0) != 0);
  Node node(tree, own);
  node.run({});
  node.end_holddown();
  const uint64_t spine = tree.spines.front();
  const auto id = ties::TIEID(CompassDirection::North, spine, ties::NODETIE, 0);
  const auto link = tree.fabric.at(spine).neighbors.begin()->first;
  Split split;
  int32_t cost = 1;
  auto delta_total = [&] {
    int64_t total = 0;
    for (const auto& [dir, st] : node.machine->statistics().content) total += st.result_delta_size_total;
    return total;
  };
  const int64_t deltas_before = delta_total();
  for (auto _ : state) {
    state.PauseTiming();
    cost = 3 - cost;
    tree.fabric.at(spine).neighbors.get(link)->cost = cost;
    auto ref = node.store.replace(id, enc::TIEElement::node(tree.fabric.node_element(spine)));
    state.ResumeTiming();
    node.run({std::move(ref)});
    state.PauseTiming();
    split.add(node.machine->machine().extended());
    node.end_holddown();
    state.ResumeTiming();
  }
  split.report(state);
  state.counters["changed_routes"] = static_cast<double>(delta_total() - deltas_before) /
                                     static_cast<double>(state.iterations());
}

BENCHMARK(BM_SpfFirstRun)->ArgName("from_top")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_SpfRunAfterNodeTIEChange)
    ->ArgName("from_top")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace

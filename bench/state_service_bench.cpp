// The operational-state service served on loopback to libthrift clients,
// each on a connection of its own: get_node_statistics, and get_links_status
// on a node with 64 links, with 1, 4 and 16 clients in parallel; and one
// client reading a header map of 10,000 TIEs in pages of 1,024.
#include <benchmark/benchmark.h>

#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TSocket.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "StateService.h"
#include "rift_extended_structures/task_pool.hpp"
#include "rift_foundation/interface.hpp"
#include "rift_foundation/thrift_server.hpp"
#include "rift_node/thrift_context.hpp"
#include "rift_node/thrift_state.hpp"

namespace {

namespace ts = rift_foundation::thrift_server;
namespace ties = rift_foundation::ties;
namespace encoding = rift_foundation::models::encoding;
namespace statistics = rift_foundation::models::statistics;
using rift_foundation::interface::Interface;
using rift_foundation::routes::AsyncObjectRef;
using rift_foundation::runtime::Logger;
using rift_node::thrift_context::NodeThriftContext;

// The system id the context is built with and the id every request below names, so each call asks
// about the node this process serves.
constexpr int64_t SERVER = 0x5EED;
constexpr int LINKS = 64;
// The number of TIE headers put into the context; the paged benchmark checks each full read
// against this total.
constexpr uint64_t TIES = 10'000;

// A node's state listener as the node serves it: one task per connection
// on a pool with room for every client of the benchmark at once.
class ServedNode {
 public:
  // The pool has room for 16 tasks, the most clients any benchmark runs at once. Members are built
  // in declaration order: pool_ before server_, which is given it, and listener_ before port_,
  // which reads the port the kernel chose for the bind to port 0.
  ServedNode()
      : pool_(16),
        context_(Logger::discard(), SERVER, {}, {}),
        server_(Logger::discard(), 25, ts::THRIFT_SERVER_TIMEOUT, false, pool_),
        listener_(std::move(ts::TcpListener::bind(rift_foundation::net::SocketAddrV4::loopback(0))).value()),
        port_(listener_.local_addr()->port) {
    // Link ids run 1 to 64 (eth1 to eth64), so get_links_status must return LINKS entries.
    for (int32_t id = 1; id <= LINKS; ++id) {
      auto intf = Interface::create({.interface_name = "eth" + std::to_string(id), .local_link_id = id});
      (void)context_.add_peer(AsyncObjectRef<Interface>::from(std::move(intf).value()),
                              std::make_shared<ties::Locked<statistics::PeerStatistics>>(),
                              encoding::NodeCapabilities::default_capabilities());
    }
    rift_node::thrift_context::PendingTIERemovals removals;
    rift_node::thrift_context::PendingTIEChanges changes;
    for (uint64_t n = 0; n < TIES; ++n) {
      // Each pair of n shares one originator and differs only in direction: n=4 gives South with
      // originator 1002, and n=5 gives North with originator 1002.
      auto key = ties::TIEKeyWithLifetime::make(n % 2 ? ties::CompassDirection::North : ties::CompassDirection::South,
                                                1000 + n / 2, encoding::TIETypeType::PREFIXTIETYPE, 1, 1, 600);
      changes.insert_or_assign(key.id(), ties::TIEWeakAsyncRef{key, {}});
    }
    // Nothing is removed; the headers are applied once, before the acceptor starts, so every
    // connection sees all of them.
    context_.update_tie_headers(removals, changes);
    acceptor_ = std::thread([this] {
      // n numbers the requests from 1; a failed accept is skipped and the loop never ends.
      for (uint64_t n = 1;; ++n) {
        auto stream = listener_.accept();
        if (!stream.ok()) continue;
        auto processor = std::make_unique<rift_node::thrift_state::StateServiceProcessor>(
            rift_node::thrift_state::ThriftStateHandler(context_));
        (void)server_.schedule_request(n, std::move(stream).value(), std::move(processor));
      }
    });
    // The detached thread keeps using `this`, which is valid only because served() never destroys
    // the node.
    acceptor_.detach();
  }
  uint16_t port() const { return port_; }

 private:
  rift_extended_structures::TaskPool pool_;
  NodeThriftContext context_;
  ts::ThriftServer server_;
  ts::TcpListener listener_;
  uint16_t port_;
  std::thread acceptor_;
};

// Serves for the rest of the process.
ServedNode& served() {
  // Built on first use and deliberately never deleted, so the detached acceptor outlives static
  // destruction; several benchmark threads may call this at once, and static initialisation makes
  // the first call the only one that constructs.
  static ServedNode* node = new ServedNode();
  return *node;
}

struct Client {
  // Each benchmark thread builds its own Client, so with Threads(16) the server holds 16
  // connections.
  explicit Client(uint16_t port) {
    auto socket = std::make_shared<apache::thrift::transport::TSocket>("127.0.0.1", port);
    transport = std::make_shared<apache::thrift::transport::TBufferedTransport>(socket);
    client = std::make_unique<state_idl::StateServiceClient>(
        std::make_shared<apache::thrift::protocol::TBinaryProtocol>(transport));
    transport->open();
  }
  ~Client() { transport->close(); }
  std::shared_ptr<apache::thrift::transport::TTransport> transport;
  std::unique_ptr<state_idl::StateServiceClient> client;
};

void BM_StateNodeStatistics(benchmark::State& state) {
  Client c(served().port());
  state_idl::NodeStatisticsResult r;
  for (auto _ : state) {
    c.client->get_node_statistics(r, SERVER);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
// Each thread count is a separate run, timed by wall clock because the work happens on the
// server's threads.
BENCHMARK(BM_StateNodeStatistics)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

void BM_StateLinksStatus64(benchmark::State& state) {
  Client c(served().port());
  state_idl::LinksStatusResult r;
  for (auto _ : state) {
    c.client->get_links_status(r, SERVER, {});
    if (r.result.size() != LINKS) state.SkipWithError("not every link");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StateLinksStatus64)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

// With 10,000 headers in pages of 1,024, each iteration makes 11 calls: nine full pages, one of
// 784, then an empty page that ends the loop. A fresh p each iteration starts with no start_after.
void BM_StateTieHeadersPaged(benchmark::State& state) {
  Client c(served().port());
  for (auto _ : state) {
    state_idl::TIEHeadersParameters p;
    p.__set_max_headers(1024);
    std::size_t read = 0;
    for (;;) {
      state_idl::TIEHeadersResult r;
      c.client->get_tie_headers(r, SERVER, p);
      if (r.result.empty()) break;
      read += r.result.size();
      p.__set_start_after(r.result.back().tieid);
    }
    if (read != TIES) state.SkipWithError("not every header");
  }
  // Items count headers rather than calls, 10,000 per iteration.
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(TIES));
}
BENCHMARK(BM_StateTieHeadersPaged)->UseRealTime();

}  // namespace

// A stand-in for a node's main loop as far as the operational-state service
// is concerned: it owns the node's Thrift context, collects TIE changes as
// the node does, and on each accepted state connection counts it, hands the
// collected changes to the context and schedules the connection on a
// parallel server with a handler copied from the context.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>

#include "rift_extended_structures/task_pool.hpp"
#include "rift_foundation/runtime/channel.hpp"
#include "rift_foundation/runtime/log.hpp"
#include "rift_foundation/thrift_server.hpp"
#include "rift_node/thrift_context.hpp"
#include "rift_node/thrift_state.hpp"

namespace rift_node_test {

class StateNode {
 public:
  struct Options {
    uint64_t server_instance = 0x5EED;
    rift_node::thrift_state::ThriftStateHandler::Clock clock = rift_foundation::ties::MonotonicClock::now;
    std::size_t workers = 4;
  };

  explicit StateNode(Options options);
  StateNode() : StateNode(Options{}) {}
  ~StateNode();
  StateNode(const StateNode&) = delete;
  StateNode& operator=(const StateNode&) = delete;

  uint16_t port() const { return port_; }
  uint64_t server_instance() const { return options_.server_instance; }
  // The node's own copy; every connection's handler shares its records.
  const rift_node::thrift_context::NodeThriftContext& context() const { return context_; }

  // A TIE change or expiry as the node collects it from the LSDB: it reaches
  // the header map at the next accepted state connection.
  void learn(rift_foundation::ties::TIEWeakAsyncRef ref);
  void forget(const rift_foundation::ties::TIEID& id);

 private:
  void run(rift_foundation::thrift_server::TcpListener listener, rift_foundation::runtime::Receiver<int> stop);
  void accept_all(rift_foundation::thrift_server::TcpListener& listener);

  // Declared first: destroyed last, once every connection's task has ended.
  rift_extended_structures::TaskPool pool_;
  Options options_;
  rift_node::thrift_context::NodeThriftContext context_;
  uint16_t port_ = 0;
  std::optional<rift_foundation::thrift_server::ThriftServer> server_;
  std::optional<rift_foundation::runtime::Sender<int>> stop_;
  uint64_t request_counter_ = 0;
  std::mutex pending_mutex_;
  rift_node::thrift_context::PendingTIERemovals removals_;
  rift_node::thrift_context::PendingTIEChanges changes_;
  std::thread thread_;
};

}  // namespace rift_node_test

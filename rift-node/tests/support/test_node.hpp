// A stand-in for a node's main loop as far as the configuration service is
// concerned: it accepts connections on a loopback listener, makes each one's
// channels, task context and handler, schedules it on a serializing server,
// and answers each forwarded request by script.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "rift_extended_structures/task_pool.hpp"
#include "rift_foundation/runtime/log.hpp"
#include "rift_node/thrift_config.hpp"

namespace rift_node_test {

using rift_foundation::ipc::Configure;
using rift_foundation::ipc::FromNodeIPCMessage;

// The node's answer to a request; none: the node never answers it.
using Script = std::function<std::optional<FromNodeIPCMessage>(const Configure&)>;

class TestNode {
 public:
  struct Options {
    uint64_t server_instance = 0x5EED;
    rift_foundation::thrift_server::Duration answer_timeout = rift_node::thrift_config::NODE_ANSWER_TIMEOUT;
    Script script;
    rift_foundation::runtime::Logger logger = rift_foundation::runtime::Logger::discard();
  };

  explicit TestNode(Options options);
  ~TestNode();
  TestNode(const TestNode&) = delete;
  TestNode& operator=(const TestNode&) = delete;

  uint16_t port() const { return port_; }
  uint64_t server_instance() const { return options_.server_instance; }
  // The printable form of every request received, in order.
  std::vector<std::string> requests() const;

 private:
  void run(rift_foundation::thrift_server::TcpListener listener, rift_foundation::runtime::Receiver<int> stop);
  void accept_all(rift_foundation::thrift_server::TcpListener& listener, rift_foundation::runtime::Poll& poll);

  // Declared first: destroyed last, once every connection's task has ended.
  rift_extended_structures::TaskPool pool_{2};
  Options options_;
  uint16_t port_ = 0;
  std::optional<rift_foundation::thrift_server::ThriftServer> server_;
  std::optional<rift_foundation::runtime::Sender<int>> stop_;  // set before the loop starts
  std::map<uint64_t, rift_node::thrift_config::ThriftConfigTaskContext> contexts_;
  uint32_t request_counter_ = 0;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace rift_node_test

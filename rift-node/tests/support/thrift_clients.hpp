// libthrift clients of a node's two services, one connection each.
#pragma once

#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TSocket.h>

#include <cstdint>
#include <memory>

#include "ConfigService.h"
#include "StateService.h"

namespace rift_node_test {

template <class Client>
class ThriftConnection {
 public:
  explicit ThriftConnection(uint16_t port) {
    socket_ = std::make_shared<apache::thrift::transport::TSocket>("127.0.0.1", port);
    // 15000 ms receive timeout, so a call to a node that never answers fails with a transport
    // error instead of blocking the test forever.
    socket_->setRecvTimeout(15000);
    transport_ = std::make_shared<apache::thrift::transport::TBufferedTransport>(socket_);
    client_ = std::make_unique<Client>(std::make_shared<apache::thrift::protocol::TBinaryProtocol>(transport_));
    // Opened last, once the client exists; if the node is not listening, libthrift throws from
    // here and the object is never built.
    transport_->open();
  }
  ~ThriftConnection() { transport_->close(); }
  ThriftConnection(const ThriftConnection&) = delete;
  ThriftConnection& operator=(const ThriftConnection&) = delete;
  // Lets a test call service methods directly, as conn->method(...).
  Client* operator->() { return client_.get(); }

 private:
  std::shared_ptr<apache::thrift::transport::TSocket> socket_;
  std::shared_ptr<apache::thrift::transport::TTransport> transport_;
  std::unique_ptr<Client> client_;
};

using ConfigConnection = ThriftConnection<config_idl::ConfigServiceClient>;
using StateConnection = ThriftConnection<state_idl::StateServiceClient>;

}  // namespace rift_node_test

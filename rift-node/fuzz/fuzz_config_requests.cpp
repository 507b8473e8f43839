// libFuzzer target over what a configuration client sends: every argument
// record reader on the raw bytes, then the bytes as a connection's stream
// served by the configuration processor until it closes the connection.
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <span>

#include "rift_node/thrift_config.hpp"

namespace {

namespace services = rift_foundation::models::services;
namespace runtime = rift_foundation::runtime;
namespace ts = rift_foundation::thrift_server;
using namespace rift_node::thrift_config;

template <class R>
void read_as(std::span<const uint8_t> bytes) {
  rift_foundation::thrift::InputProtocol in(bytes);
  R record{};
  (void)services::read_from_in_protocol(in, record);
}

void serve(std::span<const uint8_t> bytes) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
  runtime::OwnedFd client(fds[0]);
  ts::TcpStream server(runtime::OwnedFd{fds[1]});
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(client.get(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
  (void)::shutdown(client.get(), SHUT_WR);
  // A node that has already let the connection go: every forward fails at once.
  auto requests = runtime::channel<Configure>();
  auto answers = runtime::channel<FromNodeIPCMessage>();
  if (!requests.ok() || !answers.ok()) return;
  { auto node_end = std::move(requests->second); }
  auto handler = std::make_unique<ThriftConfigHandler>(Logger::discard(), 0x5EED, ThriftConfigTaskID{1},
                                                       std::move(answers->second), std::move(requests->first));
  ConfigServiceProcessor processor(std::move(handler));
  (void)ts::ThriftServer::serve_connection(1, server, ts::Duration(1000), processor, Logger::discard());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  read_as<services::GetServerInstanceArgs>(bytes);
  read_as<services::CreateNodeArgs>(bytes);
  read_as<services::ModifyNodeFlagsArgs>(bytes);
  read_as<services::DestroyNodeArgs>(bytes);
  read_as<services::CreateLinkArgs>(bytes);
  read_as<services::StartLinkArgs>(bytes);
  read_as<services::ChangeLinkPropertiesArgs>(bytes);
  serve(bytes);
  return 0;
}

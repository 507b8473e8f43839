// libFuzzer target over what a service client sends: every argument record
// reader of both services on the raw bytes, then the bytes as a
// connection's stream served by the configuration processor, and by the
// state processor over a node with links and TIEs, until it closes the
// connection.
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "rift_foundation/models/state_service.hpp"
#include "rift_node/thrift_config.hpp"
#include "rift_node/thrift_state.hpp"

namespace {

namespace services = rift_foundation::models::services;
namespace runtime = rift_foundation::runtime;
namespace ts = rift_foundation::thrift_server;
using namespace rift_node::thrift_config;

// Reads the whole input as one argument record of type R from a fresh input protocol and discards
// the result, so only what happens during the read itself counts.
template <class R>
void read_as(std::span<const uint8_t> bytes) {
  rift_foundation::thrift::InputProtocol in(bytes);
  // Value-initialized, so any field the reader leaves untouched still has a defined value.
  R record{};
  (void)services::read_from_in_protocol(in, record);
}

// The server end of a connection whose client sent `bytes` and stopped.
std::optional<ts::TcpStream> connection_that_sent(std::span<const uint8_t> bytes) {
  int fds[2];
  // When the socket pair cannot be made, the input is skipped for serving and only the record
  // reads above ran on it.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return std::nullopt;
  // The client end is owned only for this call; its descriptor closes when the function returns.
  runtime::OwnedFd client(fds[0]);
  ts::TcpStream server(runtime::OwnedFd{fds[1]});
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL keeps a closed far end from raising SIGPIPE in the fuzzer process, and the loop
    // resends whatever a partial send left over.
    const ssize_t n = ::send(client.get(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    // A failed or zero-length send abandons the connection rather than serving a stream cut short
    // at an unknown point.
    if (n <= 0) return std::nullopt;
    sent += static_cast<std::size_t>(n);
  }
  (void)::shutdown(client.get(), SHUT_WR);
  // Together, the half-close above and the client descriptor closing here mean the server reads
  // exactly the input bytes and then end of stream.
  return server;
}

void serve_config(std::span<const uint8_t> bytes) {
  // Each call gets its own connection, so the configuration and state runs never share a stream.
  auto server = connection_that_sent(bytes);
  if (!server) return;
  // A node that has already let the connection go: every forward fails at once.
  auto requests = runtime::channel<Configure>();
  // If either channel cannot be made, nothing is served for this input.
  auto answers = runtime::channel<FromNodeIPCMessage>();
  if (!requests.ok() || !answers.ok()) return;
  { auto node_end = std::move(requests->second); }
  // The handler gets the requests sender and the answers receiver, that is, the two ends a node
  // would not hold.
  auto handler = std::make_unique<ThriftConfigHandler>(Logger::discard(), 0x5EED, ThriftConfigTaskID{1},
                                                       std::move(answers->second), std::move(requests->first));
  // The processor owns the handler for the rest of the connection.
  ConfigServiceProcessor processor(std::move(handler));
  (void)ts::ThriftServer::serve_connection(1, *server, ts::Duration(1000), processor, Logger::discard());
}

// A node with two links and TIEs in both directions, built once.
const rift_node::thrift_context::NodeThriftContext& state_node() {
  // A function-local static is built on the first call only, so every later input is served over
  // the same node context.
  static const rift_node::thrift_context::NodeThriftContext context = [] {
    rift_node::thrift_context::NodeThriftContext c(Logger::discard(), 0x5EED, {}, {});
    // Two links with local link ids 5 and 6, named "eth5" and "eth6".
    for (int32_t id : {5, 6}) {
      auto intf = rift_foundation::interface::Interface::create({.interface_name = "eth" + std::to_string(id),
                                                                 .local_link_id = id});
      // An interface that cannot be created is skipped, and the node then has fewer links.
      if (!intf.ok()) continue;
      (void)c.add_peer(rift_foundation::routes::AsyncObjectRef<rift_foundation::interface::Interface>::from(
                           std::move(intf).value()),
                       std::make_shared<rift_foundation::ties::Locked<rift_foundation::models::statistics::PeerStatistics>>(),
                       rift_foundation::models::encoding::NodeCapabilities::default_capabilities());
    }
    // Removals stay empty; changes get 16 entries: originators 1 to 8, each in both directions.
    rift_node::thrift_context::PendingTIERemovals removals;
    rift_node::thrift_context::PendingTIEChanges changes;
    for (uint64_t o = 1; o <= 8; ++o)
      for (auto d : {rift_foundation::ties::CompassDirection::South, rift_foundation::ties::CompassDirection::North}) {
        auto key = rift_foundation::ties::TIEKeyWithLifetime::make(
            d, o, rift_foundation::models::encoding::TIETypeType::PREFIXTIETYPE, 0, 1, 600);
        // Keyed by the TIE's id; each entry holds the key and an empty reference.
        changes.insert_or_assign(key.id(), rift_foundation::ties::TIEWeakAsyncRef{key, {}});
      }
    // The headers are applied once, so the state service has TIEs to report.
    c.update_tie_headers(removals, changes);
    return c;
  }();
  return context;
}

void serve_state(std::span<const uint8_t> bytes) {
  auto server = connection_that_sent(bytes);
  if (!server) return;
  // The handler only receives the shared node by const reference.
  rift_node::thrift_state::StateServiceProcessor processor{rift_node::thrift_state::ThriftStateHandler(state_node())};
  (void)ts::ThriftServer::serve_connection(1, *server, ts::Duration(1000), processor, Logger::discard());
}

}  // namespace

// Each input is read as all 12 argument record types, then served once by each processor; the
// return value is always 0.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  read_as<services::GetServerInstanceArgs>(bytes);
  read_as<services::CreateNodeArgs>(bytes);
  read_as<services::ModifyNodeFlagsArgs>(bytes);
  read_as<services::DestroyNodeArgs>(bytes);
  read_as<services::CreateLinkArgs>(bytes);
  read_as<services::StartLinkArgs>(bytes);
  read_as<services::ChangeLinkPropertiesArgs>(bytes);
  read_as<services::GetNodeStatusArgs>(bytes);
  read_as<services::GetLinkIdsArgs>(bytes);
  read_as<services::GetLinkStatisticsArgs>(bytes);
  read_as<services::GetLinksStatusArgs>(bytes);
  read_as<services::GetTieHeadersArgs>(bytes);
  // Served after the record reads, over a fresh connection that carries the same bytes.
  serve_config(bytes);
  serve_state(bytes);
  return 0;
}

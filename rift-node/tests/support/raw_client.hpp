// A raw Thrift client for the services' wire tests: it sends bytes as they
// are and reports each reply as a short text.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "rift_foundation/thrift_server.hpp"
#include "support/hex.hpp"

namespace rift_node_test {

namespace raw {
namespace ts = rift_foundation::thrift_server;
namespace thrift = rift_foundation::thrift;
}  // namespace raw

// A call: the message header, then the argument bytes as they are.
inline std::vector<uint8_t> call_bytes(const std::string& method, int32_t seqid, const std::string& args_hex,
                                raw::ts::MessageType type = raw::ts::MessageType::Call) {
  raw::thrift::PacketBuffer buffer = raw::thrift::PacketBuffer::with_capacity(64);
  {
    raw::thrift::OutputProtocol out(buffer);
    raw::ts::write_message_begin(out, method, type, seqid);
  }
  auto b = buffer.bytes();
  std::vector<uint8_t> bytes(b.begin(), b.end());
  const auto args = rift_test::hex(args_hex);
  bytes.insert(bytes.end(), args.begin(), args.end());
  return bytes;
}

inline std::vector<uint8_t> operator+(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A raw client: sends bytes as they are and reports what comes back.
class RawClient {
 public:
  explicit RawClient(uint16_t port)
      : stream_(std::move(raw::ts::TcpStream::connect(rift_foundation::net::SocketAddrV4::loopback(port))).value()) {
    (void)stream_.set_write_timeout(std::chrono::milliseconds(5000));
  }

  // Sends what it can: a server that closes early makes the rest fail.
  void send(const std::vector<uint8_t>& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = ::send(stream_.fd(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
  }
  void finish_sending() { (void)::shutdown(stream_.fd(), SHUT_WR); }

  // "reply <seqid> <name>", "exception <seqid> <type> \"<message>\"",
  // "closed" or "nothing" (no byte within the wait).
  std::string next() {
    (void)stream_.set_read_timeout(std::chrono::milliseconds(5000));
    if (!protocols_) protocols_.emplace(std::move(raw::ts::make_protocols(stream_)).value());
    raw::ts::MessageHeader h;
    std::string message;
    int32_t type = -1;
    auto r = protocols_->input.read_message([&](raw::thrift::InputProtocol& p) {
      if (!raw::ts::read_message_begin(p, h)) return false;
      if (h.type != raw::ts::MessageType::Exception) return p.skip(raw::thrift::TType::Struct);
      for (;;) {
        raw::thrift::TType t;
        int16_t id = 0;
        if (!p.read_field_begin(t, id)) return false;
        if (t == raw::thrift::TType::Stop) return true;
        if (id == 1 && t == raw::thrift::TType::String) {
          if (!p.read_string(message)) return false;
        } else if (id == 2 && t == raw::thrift::TType::I32) {
          if (!p.read_i32(type)) return false;
        } else if (!p.skip(t)) {
          return false;
        }
      }
    });
    if (!r.ok())
      return r.error().is_transport() && r.error().transport_kind() == raw::thrift::TransportErrorKind::TimedOut ? "nothing"
                                                                                                   : "closed";
    if (h.type == raw::ts::MessageType::Exception)
      return "exception " + std::to_string(h.seqid) + " " + std::to_string(type) + " \"" + message + "\"";
    return "reply " + std::to_string(h.seqid) + " " + h.name;
  }

 private:
  raw::ts::TcpStream stream_;
  std::optional<raw::ts::Protocols> protocols_;
};

}  // namespace rift_node_test

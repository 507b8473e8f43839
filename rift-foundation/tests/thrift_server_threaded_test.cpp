// The Thrift serving frame over real loopback sockets: connections served
// on a task pool, one at a time or side by side, the bound on outstanding
// connections, the read time-out.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <algorithm>
#include <string>
#include <vector>

#include "rift_foundation/thrift_server.hpp"
#include "support/log_capture.hpp"

namespace {

using namespace std::chrono_literals;
using rift_extended_structures::TaskPool;
using rift_foundation::thrift::CodecError;
using rift_foundation::thrift::InputProtocol;
using rift_foundation::thrift::OutputProtocol;
using rift_foundation::thrift::TransportErrorKind;
using rift_foundation::thrift::TType;
namespace ts = rift_foundation::thrift_server;

// Which connection's call started being served, in order.
class Journal {
 public:
  void started(int connection) {
    {
      std::lock_guard lock(mutex_);
      starts_.push_back(connection);
    }
    changed_.notify_all();
  }
  std::vector<int> starts() const {
    std::lock_guard lock(mutex_);
    return starts_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<int> starts_;
};

// Answers every call with an empty reply and notes which connection it serves.
class RecordingProcessor final : public ts::Processor {
 public:
  RecordingProcessor(std::shared_ptr<Journal> journal, int connection)
      : journal_(std::move(journal)), connection_(connection) {}

  rift_foundation::Result<void, CodecError> process(ts::StreamInputProtocol& in,
                                                    ts::StreamOutputProtocol& out) override {
    ts::MessageHeader call;
    auto read = in.read_message([&](InputProtocol& p) { return ts::read_message_begin(p, call) && p.skip(TType::Struct); });
    if (!read.ok()) return read;
    journal_->started(connection_);
    out.write_message([&](OutputProtocol& o) {
      ts::write_message_begin(o, call.name, ts::MessageType::Reply, call.seqid);
      o.write_field_stop();
    });
    return out.flush();
  }

 private:
  std::shared_ptr<Journal> journal_;
  int connection_;
};

// A client connection of the tests.
class Client {
 public:
  explicit Client(uint16_t port) : stream_(connect(port)) {}

  void call(int32_t seqid) {
    auto protocols = ts::make_protocols(stream_);
    ASSERT_TRUE(protocols.ok());
    protocols->output.write_message([&](OutputProtocol& o) {
      ts::write_message_begin(o, "ping", ts::MessageType::Call, seqid);
      o.write_field_stop();
    });
    ASSERT_TRUE(protocols->output.flush().ok());
  }

  // The sequence id of the reply, or the failure (closed, timed out).
  rift_foundation::Result<int32_t, CodecError> reply(ts::Duration wait) {
    EXPECT_TRUE(stream_.set_read_timeout(wait).ok());
    auto protocols = ts::make_protocols(stream_);
    EXPECT_TRUE(protocols.ok());
    ts::MessageHeader header;
    auto r = protocols->input.read_message(
        [&](InputProtocol& p) { return ts::read_message_begin(p, header) && p.skip(TType::Struct); });
    if (!r.ok()) return rift_foundation::err(std::move(r).error());
    return header.seqid;
  }

  // True when the server closed the connection without sending anything.
  bool closed_without_a_byte(ts::Duration wait) {
    auto r = reply(wait);
    return !r.ok() && r.error().is_transport() && r.error().transport_kind() == TransportErrorKind::EndOfFile &&
           r.error().message() == "connection closed by peer";
  }

  bool nothing_within(ts::Duration wait) {
    auto r = reply(wait);
    return !r.ok() && r.error().is_transport() && r.error().transport_kind() == TransportErrorKind::TimedOut;
  }

  void close() { stream_.shutdown(); }
  const ts::TcpStream& stream() const { return stream_; }

 private:
  static ts::TcpStream connect(uint16_t port) {
    auto s = ts::TcpStream::connect(rift_foundation::net::SocketAddrV4::loopback(port));
    if (!s.ok()) throw std::runtime_error("connect: " + s.error().to_string());
    return std::move(s).value();
  }
  ts::TcpStream stream_;
};

// A listener and the servers under test; connections are accepted by the
// test itself, one per client, in the order the clients connected.
class ThriftServerTest : public ::testing::Test {
 protected:
  ThriftServerTest() {
    auto l = ts::TcpListener::bind(rift_foundation::net::SocketAddrV4::loopback(0));
    if (!l.ok()) throw std::runtime_error("bind: " + l.error().to_string());
    listener_.emplace(std::move(l).value());
    port_ = listener_->local_addr()->port;
  }

  // Connects a client and hands the accepted connection to `server`.
  std::pair<std::unique_ptr<Client>, rift_foundation::Result<void, rift_foundation::IoError>> open(
      ts::ThriftServer& server, int connection) {
    auto client = std::make_unique<Client>(port_);
    auto accepted = listener_->accept();
    EXPECT_TRUE(accepted.ok());
    auto scheduled = server.schedule_request(static_cast<uint64_t>(connection), std::move(accepted).value(),
                                             std::make_unique<RecordingProcessor>(journal_, connection));
    return {std::move(client), std::move(scheduled)};
  }

  std::unique_ptr<Client> open_ok(ts::ThriftServer& server, int connection) {
    auto [client, scheduled] = open(server, connection);
    EXPECT_TRUE(scheduled.ok()) << "connection " << connection;
    return std::move(client);
  }

  // Declared first: destroyed last, after every task has ended.
  TaskPool pool_{2};
  rift_test::LogCapture log_{rift_foundation::runtime::Level::Debug};
  std::shared_ptr<Journal> journal_ = std::make_shared<Journal>();
  std::optional<ts::TcpListener> listener_;
  uint16_t port_ = 0;
};

constexpr ts::Duration kLong = 10s;  // a connection that must not time out on its own
constexpr ts::Duration kWait = 5s;   // generous: how long a client waits for what must come
constexpr ts::Duration kQuiet = 300ms;

TEST_F(ThriftServerTest, SilentConnectionIsClosedWithoutReplyAfterTheReadTimeout) {
  ts::ThriftServer server(log_.logger(), 25, ts::THRIFT_SERVER_TIMEOUT, false, pool_);
  auto silent = open_ok(server, 1);
  auto served = open_ok(server, 2);
  served->call(5);
  auto reply = served->reply(kWait);
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(*reply, 5);
  // Both close after a second of silence, the second after its reply.
  EXPECT_TRUE(silent->closed_without_a_byte(kWait));
  EXPECT_TRUE(served->closed_without_a_byte(kWait));
  EXPECT_EQ(journal_->starts(), std::vector<int>{2});

  const auto lines = log_.bodies();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "DEBG thrift server scheduling request 1"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "DEBG processing thrift request id 2"), lines.end());
}

TEST_F(ThriftServerTest, SerializingServerServesConnectionsOneAfterAnotherInAcceptOrder) {
  ts::ThriftServer server(log_.logger(), 25, kLong, true, pool_);
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 1; i <= 4; ++i) {
    clients.push_back(open_ok(server, i));
    clients.back()->call(i);
  }
  for (int i = 1; i <= 4; ++i) {
    auto reply = clients[i - 1]->reply(kWait);
    ASSERT_TRUE(reply.ok()) << i;
    EXPECT_EQ(*reply, i);
    if (i < 4) {
      EXPECT_TRUE(clients[i]->nothing_within(kQuiet)) << i + 1 << " served while " << i << " is open";
    }
    clients[i - 1]->close();
  }
  EXPECT_EQ(journal_->starts(), (std::vector<int>{1, 2, 3, 4}));
}

TEST_F(ThriftServerTest, NonSerializingServerServesConnectionsSideBySideUpToThePoolSize) {
  ts::ThriftServer server(log_.logger(), 25, kLong, false, pool_);
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 1; i <= 3; ++i) {
    clients.push_back(open_ok(server, i));
    clients.back()->call(i);
  }
  // Two workers: the first two are served while both stay open.
  for (int i = 1; i <= 2; ++i) {
    auto reply = clients[i - 1]->reply(kWait);
    ASSERT_TRUE(reply.ok());
    EXPECT_EQ(*reply, i);
  }
  EXPECT_TRUE(clients[2]->nothing_within(kQuiet));
  clients[1]->close();
  auto third = clients[2]->reply(kWait);
  ASSERT_TRUE(third.ok());
  EXPECT_EQ(*third, 3);
}

TEST_F(ThriftServerTest, TheTwentySixthOutstandingConnectionIsClosedWithoutAByte) {
  for (bool serialize : {true, false}) {
    SCOPED_TRACE(serialize ? "serializing" : "not serializing");
    ts::ThriftServer full(log_.logger(), 25, kLong, serialize, pool_);
    ts::ThriftServer other(log_.logger(), 25, kLong, false, pool_);
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 1; i <= 25; ++i) clients.push_back(open_ok(full, i));
    auto [refused, scheduled] = open(full, 26);
    ASSERT_FALSE(scheduled.ok());
    EXPECT_EQ(scheduled.error().to_string(), "too many pending connections");
    EXPECT_TRUE(refused->closed_without_a_byte(kWait));
    // Another server of the same pool still takes connections.
    auto elsewhere = open_ok(other, 100);
    elsewhere->close();
    for (auto& c : clients) c->close();
  }
}

TEST_F(ThriftServerTest, AfterARefusalTheNextConnectionIsServedAtOnce) {
  ts::ThriftServer server(log_.logger(), 2, kLong, true, pool_);
  auto first = open_ok(server, 1);
  auto second = open_ok(server, 2);
  auto [refused, scheduled] = open(server, 3);
  ASSERT_FALSE(scheduled.ok());
  EXPECT_TRUE(refused->closed_without_a_byte(kWait));
  first->close();
  second->call(2);
  ASSERT_TRUE(second->reply(kWait).ok());
  second->close();
  // Nothing is left waiting for the refused connection.
  auto next = open_ok(server, 4);
  next->call(4);
  auto reply = next->reply(kWait);
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(*reply, 4);
  EXPECT_EQ(journal_->starts(), (std::vector<int>{2, 4}));
}

TEST_F(ThriftServerTest, WaitingConfigurationConnectionsHoldNoWorker) {
  ts::ThriftServer configuration(log_.logger(), 25, kLong, true, pool_);
  ts::ThriftServer state(log_.logger(), 25, kLong, false, pool_);
  // One busy connection and more waiting their turn than the pool has workers.
  std::vector<std::unique_ptr<Client>> waiting;
  for (int i = 1; i <= 5; ++i) waiting.push_back(open_ok(configuration, i));
  waiting[0]->call(1);
  ASSERT_TRUE(waiting[0]->reply(kWait).ok());

  auto client = open_ok(state, 100);
  client->call(100);
  auto reply = client->reply(kWait);
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(*reply, 100);
  client->close();
  for (auto& c : waiting) c->close();
}

}  // namespace

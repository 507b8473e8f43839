// The configuration service without sockets: records against a
// libthrift reader and writer, task identifiers, the node-side context and
// forwarding over the connection's channels.
#include <gtest/gtest.h>

#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "ConfigService.h"
#include "rift_node/thrift_config.hpp"

// This file's own names, apart from those of the test files it may share a
// unity batch with.
namespace thrift_config_test {

namespace {

using namespace std::chrono_literals;
using namespace rift_node::thrift_config;
using rift_foundation::thrift::InputProtocol;
using rift_foundation::thrift::OutputProtocol;
using rift_foundation::thrift::PacketBuffer;
namespace runtime = rift_foundation::runtime;
using Code = services::ServiceErrorCode;

// With no bytes the buffer starts empty, ready for a libthrift writer; otherwise it holds the
// given bytes for a reader.
std::shared_ptr<apache::thrift::transport::TMemoryBuffer> memory(const std::vector<uint8_t>& bytes = {}) {
  auto m = std::make_shared<apache::thrift::transport::TMemoryBuffer>();
  if (!bytes.empty()) m->write(bytes.data(), static_cast<uint32_t>(bytes.size()));
  return m;
}

// Encodes a value with our own writer and returns the bytes; the writer's scope ends before the
// buffer's bytes are taken.
template <class T>
std::vector<uint8_t> ours(const T& v) {
  PacketBuffer buffer = PacketBuffer::with_capacity(64);
  {
    OutputProtocol out(buffer);
    services::write_to_out_protocol(out, v);
  }
  auto b = buffer.bytes();
  return {b.begin(), b.end()};
}

// Decodes our bytes with libthrift; the whole of them must be consumed.
template <class Theirs>
Theirs theirs(const std::vector<uint8_t>& bytes) {
  // available_read() after read() is the count of unread bytes, so the check fails if our encoding
  // carried trailing bytes libthrift did not expect.
  auto m = memory(bytes);
  apache::thrift::protocol::TBinaryProtocol p(m);
  Theirs t;
  t.read(&p);
  EXPECT_EQ(m->available_read(), 0u);
  return t;
}

// Our writer's unions must decode in libthrift with exactly the written member marked set.
TEST(ConfigRecordsAgainstLibthriftTest, WrittenUnionsDecode) {
  auto node_error = theirs<config_idl::NodeCreationResult>(
      ours(services::NodeCreationResult{services::ServiceError{Code::WRONGSERVERINSTANCEID}}));
  EXPECT_TRUE(node_error.__isset.error);
  EXPECT_FALSE(node_error.__isset.systemid);
  EXPECT_EQ(node_error.error, config_idl::ServiceErrorCode::WRONGSERVERINSTANCEID);

  auto node_id = theirs<config_idl::NodeCreationResult>(
      ours(services::NodeCreationResult{services::NodeCreationResult::Systemid{int64_t{1} << 40}}));
  EXPECT_TRUE(node_id.__isset.systemid);
  EXPECT_EQ(node_id.systemid, int64_t{1} << 40);

  auto link = theirs<config_idl::LinkCreationResult>(ours(services::LinkCreationResult{services::LinkCreationResult::Linkid{7}}));
  EXPECT_TRUE(link.__isset.linkid);
  EXPECT_EQ(link.linkid, 7);

  auto start = theirs<config_idl::LinkStartResult>(ours(services::LinkStartResult{services::ServiceError{Code::INTERNALERROR}}));
  EXPECT_EQ(start.error, config_idl::ServiceErrorCode::INTERNALERROR);

  auto change = theirs<config_idl::LinkPropertyChangeResult>(
      ours(services::LinkPropertyChangeResult{services::LinkPropertyChangeResult::Restarted{true}}));
  EXPECT_TRUE(change.__isset.restarted);
  EXPECT_TRUE(change.restarted);

  // Service-call result wrappers must decode with their success field set.
  auto result = theirs<config_idl::ConfigService_create_link_result>(
      ours(services::CreateLinkResult{services::LinkCreationResult{services::LinkCreationResult::Linkid{9}}}));
  EXPECT_TRUE(result.__isset.success);

  auto version =
      theirs<config_idl::ConfigService_get_schema_version_result>(ours(services::GetSchemaVersionResult{4000}));
  EXPECT_TRUE(version.__isset.success);
  EXPECT_EQ(version.success, 4000);
}

// The opposite direction: arguments written by libthrift must be read by our reader with nothing
// left over.
TEST(ConfigRecordsAgainstLibthriftTest, ArgumentsWrittenByLibthriftAreRead) {
  config_idl::ConfigService_create_link_pargs args;
  const int64_t serverid = 0x5EED;
  config_idl::LinkCreationParameters p;
  p.interface_name = "if-1";
  p.__set_local_link_id(3);
  p.__set_lie_multicast_group(0xE0000196);
  p.__set_lie_rx_port(6949);
  p.__set_tie_rx_port(6950);
  p.__set_nonce(-1);
  p.__set_mtu_size(1400);
  // libthrift's pargs hold pointers, not values, so serverid and p must stay alive until write
  // returns.
  args.serverid = &serverid;
  args.parameters = &p;
  auto m = memory();
  apache::thrift::protocol::TBinaryProtocol proto(m);
  args.write(&proto);
  uint8_t* data = nullptr;
  uint32_t size = 0;
  // getBuffer exposes the written bytes without consuming them; they are copied into a vector for
  // our reader.
  m->getBuffer(&data, &size);
  const std::vector<uint8_t> bytes(data, data + size);

  InputProtocol in(bytes);
  services::CreateLinkArgs read;
  ASSERT_TRUE(services::read_from_in_protocol(in, read)) << in.error().message();
  EXPECT_EQ(in.remaining(), 0u);
  // Fields the libthrift writer left unset must read back as nullopt in their positions of our
  // struct.
  EXPECT_EQ(read, (services::CreateLinkArgs{
                      0x5EED, {"if-1", 3, 0xE0000196, 6949, std::nullopt, 6950, -1, std::nullopt, 1400, std::nullopt}}));
}

// next() is a shared counter, so first may be any value in 1..4096; the loop draws the remaining
// 4095 IDs, all distinct from first, and the 4097th draw must return to first.
TEST(ThriftConfigTaskIDTest, PrintsAndWrapsAfter4096) {
  EXPECT_EQ(fmt::format("{}", ThriftConfigTaskID{7}), "ThriftConfigTaskID(7)");
  EXPECT_EQ(ThriftConfigTaskID::from_token(ThriftConfigTaskID{12}.token()), ThriftConfigTaskID{12});
  EXPECT_EQ(ThriftConfigTaskID::first_token(), 1u);
  EXPECT_EQ(ThriftConfigTaskID::last_token(), 4097u);
  const auto first = ThriftConfigTaskID::next();
  EXPECT_GE(first.value, 1u);
  EXPECT_LE(first.value, 4096u);
  for (int i = 1; i < 4096; ++i) {
    const auto id = ThriftConfigTaskID::next();
    EXPECT_NE(id, first);
    EXPECT_GE(id.value, 1u);
    EXPECT_LE(id.value, 4096u);
  }
  EXPECT_EQ(ThriftConfigTaskID::next(), first);
}

// The two ends of a connection's channels, as the node loop makes them.
struct Channels {
  // Ends are kept in optionals so a test can move one out into the code under test, or reset one
  // to act as a side that has gone away.
  Channels() {
    auto [rtx, rrx] = runtime::channel<Configure>().value();
    auto [atx, arx] = runtime::channel<FromNodeIPCMessage>().value();
    request_tx.emplace(std::move(rtx));
    request_rx.emplace(std::move(rrx));
    answer_tx.emplace(std::move(atx));
    answer_rx.emplace(std::move(arx));
  }
  std::optional<Sender<Configure>> request_tx;
  std::optional<Receiver<Configure>> request_rx;
  std::optional<Sender<FromNodeIPCMessage>> answer_tx;
  std::optional<Receiver<FromNodeIPCMessage>> answer_rx;
};

// A zero time-out makes poll return at once with the number of ready events, so a test can check
// that nothing is ready without blocking.
std::size_t ready(Poll& poll) {
  runtime::Events events(4);
  return *poll.poll(events, 0ms);
}

// The context must keep the request receiver registered under its token while it lives, and both
// deregister and drop it when it is destroyed.
TEST(ThriftConfigTaskContextTest, RegistersTheRequestReceiverUntilDropped) {
  auto poll = Poll::create();
  ASSERT_TRUE(poll.ok());
  Channels c;
  auto context = ThriftConfigTaskContext::create(std::move(*c.answer_tx), std::move(*c.request_rx), *poll,
                                                 Logger::discard(), ThriftConfigTaskID{5}.token());
  ASSERT_TRUE(context.ok());
  ASSERT_TRUE(c.request_tx->send(Configure::StopNode{}).ok());
  runtime::Events events(4);
  ASSERT_EQ(*poll->poll(events, 0ms), 1u);
  EXPECT_EQ(events[0].token, ThriftConfigTaskID{5}.token());
  {
    // Moving the context out and letting it leave this scope is what destroys it.
    auto moved = std::move(context).value();
    EXPECT_EQ(moved.token(), Token{5});
  }
  // Dropped: deregistered, and the sender finds nobody.
  EXPECT_FALSE(c.request_tx->send(Configure::StopNode{}).ok());
  EXPECT_EQ(ready(*poll), 0u);
}

// The receiver is registered once by hand, so the context's own registration of it fails, and the
// OS error must come back inside the context's error.
TEST(ThriftConfigTaskContextTest, ARegistrationFailureIsReported) {
  auto poll = Poll::create();
  ASSERT_TRUE(poll.ok());
  Channels c;
  ASSERT_TRUE(poll->register_(*c.request_rx, Token{9}, runtime::Interest::read(), runtime::PollOpt::edge_triggered()).ok());
  auto context = ThriftConfigTaskContext::create(std::move(*c.answer_tx), std::move(*c.request_rx), *poll,
                                                 Logger::discard(), Token{5});
  ASSERT_FALSE(context.ok());
  EXPECT_EQ(context.error().debug(), "RegistrationError(File exists (os error 17))");
}

// Each block builds fresh channels and a handler for task 3, then forwards one request and checks
// what comes back.
TEST(ForwardToNodeTest, OutcomesOfOneForwardedRequest) {
  // Answered: the message comes back as it is.
  {
    Channels c;
    ThriftConfigHandler handler(Logger::discard(), 1, ThriftConfigTaskID{3}, std::move(*c.answer_rx),
                                std::move(*c.request_tx), 2000ms);
    // The answer is queued before forwarding, so the handler's wait after sending finds it at
    // once.
    ASSERT_TRUE(c.answer_tx->send(FromNodeIPCMessage(rift_foundation::ipc::Quit{})).ok());
    auto got = handler.forward_to_node(Configure::StopNode{});
    ASSERT_TRUE(std::holds_alternative<FromNodeIPCMessage>(got));
    EXPECT_TRUE(std::get<FromNodeIPCMessage>(got).is<rift_foundation::ipc::Quit>());
    // The request itself must have gone out over the request channel.
    auto sent = c.request_rx->try_recv();
    ASSERT_TRUE(sent.ok());
    EXPECT_TRUE(sent->is<Configure::StopNode>());
  }
  // The node's end is gone before the request.
  {
    Channels c;
    ThriftConfigHandler handler(Logger::discard(), 1, ThriftConfigTaskID{3}, std::move(*c.answer_rx),
                                std::move(*c.request_tx), 2000ms);
    // Dropping the node's receiver makes the handler's send fail before any wait.
    c.request_rx.reset();
    auto got = handler.forward_to_node(Configure::Nothing{});
    ASSERT_TRUE(std::holds_alternative<ForwardError>(got));
    EXPECT_EQ(std::get<ForwardError>(got).debug(), "SendError(Disconnected)");
  }
  // The node takes the request and drops the answer channel.
  {
    Channels c;
    ThriftConfigHandler handler(Logger::discard(), 1, ThriftConfigTaskID{3}, std::move(*c.answer_rx),
                                std::move(*c.request_tx), 2000ms);
    // The send succeeds but the answer sender is gone, so the wait ends as disconnected rather
    // than timing out.
    c.answer_tx.reset();
    auto got = handler.forward_to_node(Configure::Nothing{});
    ASSERT_TRUE(std::holds_alternative<ForwardError>(got));
    EXPECT_EQ(std::get<ForwardError>(got).debug(), "ChannelRecvError(Disconnected)");
  }
  // Nobody answers within the time-out.
  {
    Channels c;
    ThriftConfigHandler handler(Logger::discard(), 1, ThriftConfigTaskID{3}, std::move(*c.answer_rx),
                                std::move(*c.request_tx), 50ms);
    auto got = handler.forward_to_node(Configure::Nothing{});
    ASSERT_TRUE(std::holds_alternative<ForwardError>(got));
    EXPECT_EQ(std::get<ForwardError>(got).debug(),
              "Timeout(\"request ThriftConfigTaskID(3) timed out waiting for node answer\")");
  }
}

}  // namespace

}  // namespace thrift_config_test

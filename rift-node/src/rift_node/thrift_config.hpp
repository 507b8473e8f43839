// The configuration service of a node. A connection's handler runs on a
// pool worker but changes nothing itself: it checks the caller's server
// instance, forwards a Configure request to the node's main loop over the
// connection's channels, waits for the node's answer and turns it into the
// method's result. The node side keeps a ThriftConfigTaskContext per
// connection, registered on its poll under the connection's task id.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include <fmt/format.h>

#include "rift_extended_structures/uniqueid.hpp"
#include "rift_foundation/component_error.hpp"
#include "rift_foundation/ipc/messages.hpp"
#include "rift_foundation/models/services.hpp"
#include "rift_foundation/result.hpp"
#include "rift_foundation/runtime/channel.hpp"
#include "rift_foundation/runtime/log.hpp"
#include "rift_foundation/runtime/poll.hpp"
#include "rift_foundation/thrift_server.hpp"
#include "rift_node/service_calls.hpp"

namespace rift_node::thrift_config {

namespace services = rift_foundation::models::services;
using rift_foundation::ComponentError;
using rift_foundation::Result;
using rift_foundation::ipc::Configure;
using rift_foundation::ipc::FromNodeIPCMessage;
using rift_foundation::runtime::Logger;
using rift_foundation::runtime::Poll;
using rift_foundation::runtime::Receiver;
using rift_foundation::runtime::Sender;
using rift_foundation::runtime::Token;
using rift_foundation::thrift_server::ApplicationException;
using rift_foundation::thrift_server::Duration;

// How long a forwarded request waits for the node's answer.
inline constexpr Duration NODE_ANSWER_TIMEOUT{5000};
inline constexpr int64_t SCHEMA_VERSION = 4000;

// Task ids of configuration connections: [1, 4097), wrapping.
const rift_extended_structures::uniqueid::LocalIDGenerator& NodeLocalThriftConfigTokens();
// Private poll tokens of forwarded requests: [2147418113, 2147483647), wrapping.
const rift_extended_structures::uniqueid::LocalIDGenerator& LocalThriftConfigProcessorTokens();

// A configuration connection as the node knows it; also the node's poll
// token for the connection's request channel.
struct ThriftConfigTaskID {
  uint64_t value = 0;

  static ThriftConfigTaskID next();
  static constexpr uint64_t first_token() { return 1; }
  static constexpr uint64_t last_token() { return 4097; }
  Token token() const { return Token{value}; }
  static ThriftConfigTaskID from_token(Token t) { return {t.value}; }

  // ThriftConfigTaskID(7)
  std::string to_string() const { return fmt::format("ThriftConfigTaskID({})", value); }
  friend bool operator==(ThriftConfigTaskID, ThriftConfigTaskID) = default;
  friend auto operator<=>(ThriftConfigTaskID, ThriftConfigTaskID) = default;
};

using NodeError = ComponentError<>;

// The node-side record of one configuration connection: its request
// receiver stays registered on the node's poll until the context is dropped.
class ThriftConfigTaskContext {
 public:
  static Result<ThriftConfigTaskContext, NodeError> create(Sender<FromNodeIPCMessage> answers,
                                                           Receiver<Configure> requests, Poll& poll, Logger logger,
                                                           Token token);
  ThriftConfigTaskContext(ThriftConfigTaskContext&& o) noexcept;
  ThriftConfigTaskContext& operator=(ThriftConfigTaskContext&&) = delete;
  ThriftConfigTaskContext(const ThriftConfigTaskContext&) = delete;
  ~ThriftConfigTaskContext() { deregister(); }

  // Removes the request receiver from the node's poll; failures are ignored.
  void deregister();

  // What one readiness of the request channel gave: the request, if one was
  // there; whether the connection has ended (its handler is gone and left
  // nothing to read); the failure to re-arm the channel after reading.
  struct Read {
    std::optional<Configure> request;
    bool ended = false;
    std::optional<rift_foundation::IoError> rearm_failure;
  };
  // Takes at most one request and re-arms the channel, so that one still
  // holding requests is reported again; an ended connection's channel is
  // taken off the poll.
  Read read();

  Token token() const { return token_; }
  const Logger& logger() const { return logger_; }
  Receiver<Configure>& requests() { return requests_; }
  const Sender<FromNodeIPCMessage>& answers() const { return answers_; }

 private:
  ThriftConfigTaskContext(Poll& poll, Logger logger, Token token, Sender<FromNodeIPCMessage> answers,
                          Receiver<Configure> requests)
      : poll_(&poll),
        logger_(std::move(logger)),
        token_(token),
        answers_(std::move(answers)),
        requests_(std::move(requests)),
        registered_(true) {}

  Poll* poll_;
  Logger logger_;
  Token token_;
  Sender<FromNodeIPCMessage> answers_;
  Receiver<Configure> requests_;
  bool registered_;
};

// What a forwarded request got: the node's answer, nothing (the answer
// channel was ready but empty), or the failure.
struct NoAnswer {};
using ForwardError = ComponentError<Configure>;
using Forwarded = std::variant<FromNodeIPCMessage, NoAnswer, ForwardError>;

using service_calls::HandlerResult;

// The handler of one configuration connection.
class ThriftConfigHandler {
 public:
  // `answer_timeout` is NODE_ANSWER_TIMEOUT on nodes; the wait is counted
  // on a timer whose tick is one second, or the time-out if that is shorter.
  ThriftConfigHandler(Logger logger, uint64_t server_instance, ThriftConfigTaskID task,
                      Receiver<FromNodeIPCMessage> answers, Sender<Configure> requests,
                      Duration answer_timeout = NODE_ANSWER_TIMEOUT);

  HandlerResult<int64_t> get_server_instance();
  HandlerResult<int64_t> get_schema_version();
  HandlerResult<services::NodeCreationResult> create_node(int64_t serverid, services::NodeCreationParameters p);
  HandlerResult<services::NodeCreationResult> modify_node_flags(int64_t serverid,
                                                                rift_foundation::models::encoding::NodeFlags flags);
  HandlerResult<services::NodeCreationResult> destroy_node(int64_t serverid);
  HandlerResult<services::LinkCreationResult> create_link(int64_t serverid, services::LinkCreationParameters p);
  HandlerResult<services::LinkStartResult> start_link(int64_t serverid, int32_t linkid);
  HandlerResult<services::LinkPropertyChangeResult> change_link_properties(int64_t serverid, int32_t linkid,
                                                                           services::LinkCreationParameters p);
  HandlerResult<services::LinkStartResult> stop_link(int64_t serverid, int32_t linkid);
  HandlerResult<services::LinkStartResult> destroy_link(int64_t serverid, int32_t linkid);

  // Sends one request to the node and waits for its answer.
  Forwarded forward_to_node(Configure request);
  // Forwards the empty request; only a failure matters.
  HandlerResult<void> handshake();

 private:
  template <class Expected, class R>
  HandlerResult<R> change(int64_t serverid, Configure request);
  ApplicationException cannot_send(const ForwardError& e) const;

  Logger logger_;
  uint64_t server_instance_;
  ThriftConfigTaskID task_;
  Duration answer_timeout_;
  std::mutex answers_mutex_;
  Receiver<FromNodeIPCMessage> answers_;
  std::mutex requests_mutex_;
  Sender<Configure> requests_;
};

// Reads each call of a configuration connection and writes its reply.
class ConfigServiceProcessor final : public rift_foundation::thrift_server::Processor {
 public:
  explicit ConfigServiceProcessor(std::unique_ptr<ThriftConfigHandler> handler) : handler_(std::move(handler)) {}
  Result<void, rift_foundation::thrift::CodecError> process(
      rift_foundation::thrift_server::StreamInputProtocol& in,
      rift_foundation::thrift_server::StreamOutputProtocol& out) override;

 private:
  std::unique_ptr<ThriftConfigHandler> handler_;
};

}  // namespace rift_node::thrift_config

template <>
struct fmt::formatter<rift_node::thrift_config::ThriftConfigTaskID> : fmt::formatter<std::string_view> {
  auto format(rift_node::thrift_config::ThriftConfigTaskID id, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(id.to_string(), ctx);
  }
};

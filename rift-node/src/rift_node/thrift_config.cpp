/*
 * Serves a node's configuration Thrift service. The processor reads one call and dispatches it to
 * the handler. The handler forwards a Configure request over a channel to the node, then waits on
 * its own poll and timer for the node's answer. The reply carries the answer's result record, a
 * ServiceError code, or an application exception. On the node side, ThriftConfigTaskContext
 * registers the request receiver on the node's poll, and its read() takes at most one request and
 * rearms the registration. Task IDs and per-call tokens come from two generators whose ranges do
 * not overlap.
 */
#include "rift_node/thrift_config.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "rift_foundation/miochannelread.hpp"
#include "rift_foundation/runtime/fatal.hpp"
#include "rift_foundation/runtime/poll_timer.hpp"

namespace rift_node::thrift_config {

using rift_extended_structures::uniqueid::LocalIDGenerator;
using rift_foundation::IoError;
using rift_foundation::thrift::CodecError;
using rift_foundation::thrift::ProtocolErrorKind;
using rift_foundation::thrift_server::MessageHeader;
using rift_foundation::thrift_server::MessageType;
using rift_foundation::thrift_server::StreamInputProtocol;
using rift_foundation::thrift_server::StreamOutputProtocol;
namespace ce = rift_foundation::component_error;
namespace runtime = rift_foundation::runtime;
using Node2Thrift = rift_foundation::ipc::Node2ThriftConfigurationServer;

namespace {

// Failing to create the generator over min..max is fatal, so callers always receive a generator.
LocalIDGenerator wrapping_generator(uint64_t min, uint64_t max, const char* name) {
  auto created = LocalIDGenerator::create(min, max, true, name);
  if (!created) runtime::fatal(std::string("cannot create ") + name);
  return std::move(*created);
}

}  // namespace

// The two generators are used by the service's connection tasks, which run
// on the shared task pool and may still be running as the process exits:
// they are never destroyed, so that such a task never meets a destroyed one.
const LocalIDGenerator& NodeLocalThriftConfigTokens() {
  // The heap object is never deleted, so the returned reference stays valid through static
  // destruction. Its range of 1..4097 lies wholly below the range of the processor-token
  // generator.
  static const LocalIDGenerator& g = *new LocalIDGenerator(wrapping_generator(1, 4097, "NodeLocalThriftConfigTokens"));
  return g;
}

const LocalIDGenerator& LocalThriftConfigProcessorTokens() {
  static const LocalIDGenerator& g =
      *new LocalIDGenerator(wrapping_generator(2147418113, 2147483647, "LocalThriftConfigProcessorTokens"));
  return g;
}

ThriftConfigTaskID ThriftConfigTaskID::next() {
  auto id = NodeLocalThriftConfigTokens().next();
  // A generator that yields nothing is fatal; otherwise its raw value becomes the task ID.
  if (!id) runtime::fatal("cannot create thrift config task ID");
  return {id->raw()};
}

// ---- node side ---------------------------------------------------------

Result<ThriftConfigTaskContext, NodeError> ThriftConfigTaskContext::create(Sender<FromNodeIPCMessage> answers,
                                                                           Receiver<Configure> requests, Poll& poll,
                                                                           Logger logger, Token token) {
  // The receiver is registered under the given token before the context is built. A failed
  // registration returns a RegistrationError and no context.
  if (auto r = poll.register_(requests, token, rift_foundation::miochannelread::CHANNEL_INTEREST,
                              rift_foundation::miochannelread::CHANNEL_OPT);
      !r.ok()) {
    return rift_foundation::err(NodeError(ce::RegistrationError{std::move(r).error()}));
  }
  return ThriftConfigTaskContext(poll, std::move(logger), token, std::move(answers), std::move(requests));
}

// Registration moves with the object: the moved-from context's registered_ becomes false, so its
// deregister() does nothing.
ThriftConfigTaskContext::ThriftConfigTaskContext(ThriftConfigTaskContext&& o) noexcept
    : poll_(o.poll_),
      logger_(std::move(o.logger_)),
      token_(o.token_),
      answers_(std::move(o.answers_)),
      requests_(std::move(o.requests_)),
      registered_(std::exchange(o.registered_, false)) {}

void ThriftConfigTaskContext::deregister() {
  // The exchange makes repeated calls harmless: only the first call after registration
  // deregisters. The deregistration result is discarded.
  if (!std::exchange(registered_, false)) return;
  (void)poll_->deregister(requests_);
}

ThriftConfigTaskContext::Read ThriftConfigTaskContext::read() {
  Read out;
  auto received = requests_.try_recv();
  // A disconnected sender ends the task: the receiver is deregistered and ended is set, with no
  // rearming. Any other receive failure just leaves the request empty.
  if (!received.ok() && received.error() == rift_foundation::RecvFailure::Disconnected) {
    deregister();
    out.ended = true;
    return out;
  }
  if (received.ok()) out.request.emplace(std::move(received).value());
  // Rearming follows every read that did not end, whether or not a request arrived. A rearm
  // failure is returned alongside the request, not instead of it.
  if (auto r = poll_->reregister(requests_, token_, rift_foundation::miochannelread::CHANNEL_INTEREST,
                                 rift_foundation::miochannelread::CHANNEL_OPT);
      !r.ok()) {
    out.rearm_failure = std::move(r).error();
  }
  return out;
}

// ---- handler -----------------------------------------------------------

ThriftConfigHandler::ThriftConfigHandler(Logger logger, uint64_t server_instance, ThriftConfigTaskID task,
                                         Receiver<FromNodeIPCMessage> answers, Sender<Configure> requests,
                                         Duration answer_timeout)
    : logger_(std::move(logger)),
      server_instance_(server_instance),
      task_(task),
      answer_timeout_(answer_timeout),
      answers_(std::move(answers)),
      requests_(std::move(requests)) {}

// Both locks are held until return, so calls on one handler forward one at a time. The request is
// sent first, so when a later set-up step fails, the node has already received it.
Forwarded ThriftConfigHandler::forward_to_node(Configure request) {
  std::lock_guard requests_lock(requests_mutex_);
  if (auto sent = requests_.send(std::move(request)); !sent.ok())
    return ForwardError(ce::SendError<Configure>{std::move(sent).error()});

  // Each call draws three values from the processor generator: the timer's poll token, the answer
  // channel's poll token and the timeout's ID.
  const auto& tokens = LocalThriftConfigProcessorTokens();
  const Token timer_token{tokens.next()->raw()};
  const Token answer_token{tokens.next()->raw()};
  const uint64_t timeout_id = tokens.next()->raw();

  // A new poll for each call watches only this call's answer channel and timer.
  auto poll = Poll::create();
  if (!poll.ok()) return ForwardError(std::move(poll).error());
  runtime::Events events(5);
  // The tick is the smaller of Duration(1000) and the timeout. A timeout of Duration(300) ticks
  // every 300; a timeout of Duration(5000) ticks every 1000.
  auto timer = runtime::PollTimer<uint64_t>::create({.tick = std::min<Duration>(Duration(1000), answer_timeout_),
                                                     .num_slots = 2,
                                                     .capacity = 6,
                                                     .clock = {}});
  if (!timer.ok()) return ForwardError(std::move(timer).error());

  std::lock_guard answers_lock(answers_mutex_);
  if (auto r = poll->register_(answers_, answer_token, runtime::Interest::read(), runtime::PollOpt::edge_triggered());
      !r.ok())
    return ForwardError(std::move(r).error());
  if (auto r = poll->register_(*timer, timer_token, runtime::Interest::read(), runtime::PollOpt::edge_triggered());
      !r.ok())
    return ForwardError(std::move(r).error());
  // A failed set_timeout loses its detail and is reported as a bare TimerError.
  if (auto r = timer->set_timeout(answer_timeout_, timeout_id); !r.ok()) return ForwardError(ce::TimerError{});

  for (;;) {
    if (auto r = poll->poll(events); !r.ok()) return ForwardError(std::move(r).error());
    for (const auto& event : events) {
      if (event.token == timer_token) {
        // The timer may yield several expired IDs. Only this call's timeout_id ends the wait;
        // other IDs are drained and polling continues.
        while (auto expired = timer->poll()) {
          if (*expired == timeout_id)
            return ForwardError(ce::Timeout{fmt::format("request {} timed out waiting for node answer", task_)});
        }
      } else if (event.token == answer_token) {
        // The first answer event decides the call: a message is returned, a read error is
        // returned, and a wakeup with neither gives NoAnswer, which change() reports as
        // REQUESTTIMEDOUT.
        auto read = rift_foundation::miochannelread::recv_on_token<Configure>(logger_, answer_token, answers_, *poll);
        if (read.message) return std::move(*read.message);
        if (read.error) return std::move(*read.error);
        return NoAnswer{};
      } else {
        // Any other token ends the call with NoSuchElement naming that token.
        return ForwardError(ce::NoSuchElement{fmt::format("token {}", event.token)});
      }
    }
  }
}

// Logs the forward failure at error level and returns an InternalError application exception whose
// text begins "cannot send to node: ".
ApplicationException ThriftConfigHandler::cannot_send(const ForwardError& e) const {
  auto text = "cannot send to node: " + e.debug();
  logger_.error("{}", text);
  return ApplicationException{std::move(text), ApplicationException::Kind::InternalError};
}

// Forwards an empty Configure::Nothing only to reach the node. Only a ForwardError fails the
// handshake; NoAnswer and any answer both pass.
HandlerResult<void> ThriftConfigHandler::handshake() {
  auto answer = forward_to_node(Configure::Nothing{});
  if (auto* e = std::get_if<ForwardError>(&answer)) return rift_foundation::err(cannot_send(*e));
  return {};
}

// The server instance is returned only after a successful handshake.
HandlerResult<int64_t> ThriftConfigHandler::get_server_instance() {
  if (auto r = handshake(); !r.ok()) return rift_foundation::err(std::move(r).error());
  return static_cast<int64_t>(server_instance_);
}

HandlerResult<int64_t> ThriftConfigHandler::get_schema_version() {
  if (auto r = handshake(); !r.ok()) return rift_foundation::err(std::move(r).error());
  return SCHEMA_VERSION;
}

template <class Expected, class R>
HandlerResult<R> ThriftConfigHandler::change(int64_t serverid, Configure request) {
  // Wrong instance, timeout and unexpected answer are returned as a successful R carrying a
  // ServiceError; only forward failures become application exceptions. The serverid is compared
  // after a cast to uint64_t, so -1 is compared as 18446744073709551615. A mismatch returns before
  // anything is sent.
  const auto error = [](services::ServiceErrorCode code) { return R{services::ServiceError{code}}; };
  if (static_cast<uint64_t>(serverid) != server_instance_)
    return error(services::ServiceErrorCode::WRONGSERVERINSTANCEID);
  auto answer = forward_to_node(std::move(request));
  if (auto* e = std::get_if<ForwardError>(&answer)) return rift_foundation::err(cannot_send(*e));
  if (std::holds_alternative<NoAnswer>(answer)) return error(services::ServiceErrorCode::REQUESTTIMEDOUT);
  if (auto* to_thrift = std::get<FromNodeIPCMessage>(answer).get<Node2Thrift>())
    if (auto* expected = to_thrift->get<Expected>()) return std::move(expected->result);
  return error(services::ServiceErrorCode::INTERNALERROR);
}

namespace {

// An unoffered method still had its call read; it gets an Exception reply with UnknownMethod and
// empty text.
ApplicationException not_offered() { return ApplicationException{{}, ApplicationException::Kind::UnknownMethod}; }

}  // namespace

HandlerResult<services::NodeCreationResult> ThriftConfigHandler::create_node(int64_t serverid,
                                                                             services::NodeCreationParameters p) {
  // A missing name becomes "unknown". The level is narrowed by a cast, so 70000 becomes 4464. The
  // systemid is cast to uint64_t, so -1 becomes 18446744073709551615.
  Configure::StartNode start{
      .name = p.name.value_or("unknown"),
      .level = p.level ? std::optional<uint16_t>(static_cast<uint16_t>(*p.level)) : std::nullopt,
      .systemid = static_cast<uint64_t>(p.systemid),
      .capabilities = p.capabilities,
  };
  return change<Node2Thrift::NodeCreationResult, services::NodeCreationResult>(serverid, std::move(start));
}

HandlerResult<services::NodeCreationResult> ThriftConfigHandler::modify_node_flags(
    int64_t, rift_foundation::models::encoding::NodeFlags) {
  return rift_foundation::err(not_offered());
}

HandlerResult<services::NodeCreationResult> ThriftConfigHandler::destroy_node(int64_t serverid) {
  // The node must answer with a NodeDestructionResult, whose result is returned as a
  // NodeCreationResult.
  return change<Node2Thrift::NodeDestructionResult, services::NodeCreationResult>(serverid, Configure::StopNode{});
}

HandlerResult<services::LinkCreationResult> ThriftConfigHandler::create_link(int64_t serverid,
                                                                             services::LinkCreationParameters p) {
  return change<Node2Thrift::LinkCreationResult, services::LinkCreationResult>(
      serverid, Configure::CreatePeeringFromParameters{std::move(p)});
}

HandlerResult<services::LinkStartResult> ThriftConfigHandler::start_link(int64_t serverid, int32_t linkid) {
  // The node must answer with a LinkStartResult; any other answer gives INTERNALERROR.
  return change<Node2Thrift::LinkStartResult, services::LinkStartResult>(serverid, Configure::StartPeering{linkid});
}

HandlerResult<services::LinkPropertyChangeResult> ThriftConfigHandler::change_link_properties(
    int64_t, int32_t, services::LinkCreationParameters) {
  return rift_foundation::err(not_offered());
}

HandlerResult<services::LinkStartResult> ThriftConfigHandler::stop_link(int64_t serverid, int32_t linkid) {
  // The node must answer with a LinkStopResult, whose result is returned as a LinkStartResult.
  return change<Node2Thrift::LinkStopResult, services::LinkStartResult>(serverid, Configure::StopPeering{linkid});
}

HandlerResult<services::LinkStartResult> ThriftConfigHandler::destroy_link(int64_t, int32_t) {
  return rift_foundation::err(not_offered());
}

// ---- processor ---------------------------------------------------------

namespace {

using Args = std::variant<std::monostate, services::GetServerInstanceArgs, services::GetSchemaVersionArgs,
                          services::CreateNodeArgs, services::ModifyNodeFlagsArgs, services::DestroyNodeArgs,
                          services::CreateLinkArgs, services::StartLinkArgs, services::ChangeLinkPropertiesArgs,
                          services::StopLinkArgs, services::DestroyLinkArgs>;

// Method names in the order of Args' alternatives after monostate.
constexpr std::array<std::string_view, 10> METHODS = {
    "get_server_instance", "get_schema_version", "create_node",            "modify_node_flags", "destroy_node",
    "create_link",         "start_link",         "change_link_properties", "stop_link",         "destroy_link"};

}  // namespace

// A read error, including an unknown method name, returns before anything is written, so no reply
// is sent for that call. Otherwise the argument record's type selects the handler method, and
// write_reply appends a Reply or Exception to the buffer. The monostate alternative has no branch
// and writes nothing.
Result<void, CodecError> ConfigServiceProcessor::process(StreamInputProtocol& in, StreamOutputProtocol& out) {
  MessageHeader call;
  Args args;
  if (auto read = service_calls::read_call(in, METHODS, call, args); !read.ok()) return read;

  auto& h = *handler_;
  std::visit(
      [&](auto& a) {
        using A = std::decay_t<decltype(a)>;
        using service_calls::write_reply;
        if constexpr (std::is_same_v<A, services::GetServerInstanceArgs>) write_reply(out, call, h.get_server_instance());
        else if constexpr (std::is_same_v<A, services::GetSchemaVersionArgs>) write_reply(out, call, h.get_schema_version());
        else if constexpr (std::is_same_v<A, services::CreateNodeArgs>)
          write_reply(out, call, h.create_node(a.serverid, std::move(a.parameters)));
        else if constexpr (std::is_same_v<A, services::ModifyNodeFlagsArgs>)
          write_reply(out, call, h.modify_node_flags(a.serverid, a.flags));
        else if constexpr (std::is_same_v<A, services::DestroyNodeArgs>) write_reply(out, call, h.destroy_node(a.serverid));
        else if constexpr (std::is_same_v<A, services::CreateLinkArgs>)
          write_reply(out, call, h.create_link(a.serverid, std::move(a.parameters)));
        else if constexpr (std::is_same_v<A, services::StartLinkArgs>) write_reply(out, call, h.start_link(a.serverid, a.linkid));
        else if constexpr (std::is_same_v<A, services::ChangeLinkPropertiesArgs>)
          write_reply(out, call, h.change_link_properties(a.serverid, a.linkid, std::move(a.parameters)));
        else if constexpr (std::is_same_v<A, services::StopLinkArgs>) write_reply(out, call, h.stop_link(a.serverid, a.linkid));
        else if constexpr (std::is_same_v<A, services::DestroyLinkArgs>)
          write_reply(out, call, h.destroy_link(a.serverid, a.linkid));
      },
      args);
  // The reply sits only in the output buffer until this flush; a flush error becomes the call's
  // result.
  return out.flush();
}

}  // namespace rift_node::thrift_config

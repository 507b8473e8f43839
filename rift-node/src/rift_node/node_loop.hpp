// The node's main event loop: it tells its starter it is ready, turns every
// message that reaches the node into an internal event and executes the
// queued events after each readiness event, accepts the connections of the
// node's two Thrift services, collects quitted peers every 5 seconds, and
// at the end stops every thread it started in two phases (idle, then quit).
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "rift_foundation/component_error.hpp"
#include "rift_foundation/ipc/messages.hpp"
#include "rift_foundation/result.hpp"
#include "rift_foundation/runtime/poll.hpp"
#include "rift_node/component_threads.hpp"
#include "rift_node/internal_events.hpp"
#include "rift_node/loop_state.hpp"
#include "rift_node/run_context.hpp"
#include "rift_node/thread_scope.hpp"

namespace rift_node {

using NodeError = rift_foundation::ComponentError<>;
// None: success.
using HandlerResult = std::optional<NodeError>;

// "Ok(())" or "Err(<error>)": how the shutdown's log lines show a result.
std::string result_text(const std::optional<NodeError>& result);

class EventLoop {
 public:
  EventLoop(RunContext& context, ThreadScope& scope, const runhelpers::Constructors& constructors);
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Start, main phase and shutdown. A failing start returns at once; once
  // it has started, the loop ends only through the two-phase shutdown.
  Node::RunResult run();

 private:
  using Token = rift_foundation::runtime::Token;
  using Index = NodeSubSystemsTokensIndex;

  Token token(Index index) const { return context_.tokens[index]; }
  const Logger& log() const { return node_.logger; }
  const Logger& messaging() const { return node_.messaging_logger; }
  // Running out is reported once, at ERRO, by the line that names the limit
  // (the peer thread's report, a refused link's): the node's own lines that
  // only follow from it are INFO.
  bool ran_out() const;
  rift_foundation::runtime::Level end_level(const NodeError& result) const;
  rift_foundation::runtime::Level thread_end_level() const;

  // ---- start and main phase (node_loop.cpp) ----
  HandlerResult start();
  void main_phase();
  HandlerResult dispatch(Token token);
  void apply(HandlerResult handled);
  HandlerResult on_silent(Token token, std::string_view name);
  HandlerResult on_timers();
  void join_collected_peers();
  void on_state_accept();
  void on_config_accept();
  // One accepted configuration connection: its channels, context and handler.
  void handle_config_connection(rift_foundation::thrift_server::TcpStream stream);
  HandlerResult on_config_request(Token token);
  HandlerResult on_lsdb();
  HandlerResult on_ztp();
  HandlerResult on_main();
  HandlerResult on_peer(Token token);
  void queue(NodeInternalEvent event) { state_.internalevents.push_back(std::move(event)); }
  // Arms the node timer's time-out under the token of `index`; false when
  // it cannot be armed.
  bool arm_timer(std::chrono::seconds delay, Index index);
  std::optional<rift_foundation::IoError> refused(Refusable what) const {
    return context_.refuse ? context_.refuse(what) : std::nullopt;
  }

  // ---- internal events (internal_events_exec.cpp) ----
  HandlerResult execute(NodeInternalEvent& event);
  HandlerResult node_startup(node_event::NodeStartup& startup,
                             std::optional<thrift_config::ThriftConfigTaskID> requester);
  HandlerResult peer_create(node_event::PeerCreate& create, std::optional<thrift_config::ThriftConfigTaskID> requester);
  HandlerResult peer_destroy(int32_t link_id, std::optional<thrift_config::ThriftConfigTaskID> requester);
  void tie_changes(const std::vector<rift_foundation::ties::TIEWeakAsyncRef>& ties);
  void tie_expiries(const std::vector<rift_foundation::ties::TIEWeakAsyncRef>& ties);
  // Sends `answer` to the requester's connection if it still waits, and
  // forgets the connection; a failed send logs "cannot send <what> to
  // thrift config task".
  void answer(std::optional<thrift_config::ThriftConfigTaskID> requester,
              rift_foundation::ipc::FromNodeIPCMessage answer, std::string_view what);

  // ---- shutdown (node_shutdown.cpp) ----
  Node::RunResult shutdown();
  // Reads one message of a thread's channel while waiting for idles.
  template <class M>
  void recv_idle(Token token, rift_foundation::runtime::Receiver<M>& rx, std::string_view name);
  void recv_idle_main();
  void rearm_thread_channels();
  void send_quit_to_all();
  void join_threads(const std::optional<NodeError>& result);

  RunContext& context_;
  Node& node_;
  ThreadScope& scope_;
  const runhelpers::Constructors& constructors_;
  LoopState state_;
  std::unordered_set<Token> idles_;
};

}  // namespace rift_node

#include "rift_node/component_threads.hpp"

namespace rift_node::runhelpers {

ThreadResult run_and_report(const Logger& log, ComponentKind kind, Constructed constructed) {
  if (!constructed.ok()) {
    std::string text = std::string(display_name(kind)) + " creation failed " + constructed.error().display;
    log.error("{}", text);
    return text;
  }
  auto component = std::move(constructed).value();
  auto failure = component->run();
  component.reset();
  if (!failure) return std::nullopt;
  std::string text = std::string(display_name(kind)) + " exited with " + failure->display;
  log.error("{}", text);
  return text;
}

ThreadResult run_peer_and_report(const Logger& log, std::string_view interface_name, Constructed constructed) {
  if (!constructed.ok()) return std::string(interface_name) + ": creation failed " + constructed.error().display;
  auto peer = std::move(constructed).value();
  auto failure = peer->run();
  peer.reset();
  if (!failure) return std::nullopt;
  std::string text = std::string(interface_name) + ": peer " + std::string(interface_name) + " exited with " +
                     failure->debug;
  log.error("{}", text);
  return text;
}

ScopedThread spawn_peer(ThreadScope& scope, const Constructors& constructors, PeerStart start) {
  return scope.spawn([&constructors, start = std::move(start)]() mutable -> ThreadResult {
    const Logger log = start.log;
    const std::string interface_name =
        start.intf.with([](const rift_foundation::interface::Interface& i) { return i.parameters().interface_name; });
    return run_peer_and_report(log, interface_name, constructors.peer(std::move(start)));
  });
}

}  // namespace rift_node::runhelpers

/*
 * Runs a node's components and peers on their own threads and turns each ending into that thread's
 * result. For a component, a failed construction or a failed run passes its error number to
 * note_descriptors_out, logs one error text, and that text becomes the result; a normal end gives
 * none. Peers arrive already constructed: their failure is noted with the interface name, printed
 * in debug form, and noted before the peer is released. spawn_peer moves the logger, names and
 * peer into the thread's closure, so the new thread owns all of them.
 */
#include "rift_node/component_threads.hpp"

#include "rift_node/running_out.hpp"

namespace rift_node::runhelpers {

ThreadResult run_and_report(const Logger& log, std::string_view node, ComponentKind kind, Constructed constructed) {
  if (!constructed.ok()) {
    const Failure& failure = constructed.error();
    // Components have no link, so the interface part of the note is empty.
    note_descriptors_out(node, "", failure.errnum);
    std::string text = rift_foundation::with_limit_note(
        std::string(display_name(kind)) + " creation failed " + failure.display, failure.errnum);
    log.error("{}", text);
    return text;
  }
  auto component = std::move(constructed).value();
  auto failure = component->run();
  // Noted before the component's release, which may take a while: the
  // first to run out is the first noted.
  if (failure) note_descriptors_out(node, "", failure->errnum);
  // Released before the report text is built; the note above is already made by this point.
  component.reset();
  // A normal end returns no text and logs nothing.
  if (!failure) return std::nullopt;
  std::string text = rift_foundation::with_limit_note(
      std::string(display_name(kind)) + " exited with " + failure->display, failure->errnum);
  log.error("{}", text);
  return text;
}

ThreadResult run_peer_and_report(const Logger& log, std::string_view node, std::string_view interface_name,
                                 std::unique_ptr<Runnable> peer) {
  auto failure = peer->run();
  if (failure) note_descriptors_out(node, interface_name, failure->errnum);
  // As with components, the peer is released after its failure is noted and before the report is
  // built.
  peer.reset();
  if (!failure) return std::nullopt;
  std::string text = rift_foundation::with_limit_note(
      std::string(interface_name) + ": peer " + std::string(interface_name) + " exited with " + failure->debug,
      failure->errnum);
  log.error("{}", text);
  return text;
}

// Builds only the text; logging it is left to the caller.
std::string peer_creation_failure(std::string_view interface_name, const Failure& failure) {
  return rift_foundation::with_limit_note(std::string(interface_name) + ": creation failed " + failure.display,
                                          failure.errnum);
}

rift_foundation::Result<ScopedThread, int> spawn_peer(ThreadScope& scope, Logger log, std::string node,
                                                      std::string interface_name, std::unique_ptr<Runnable> peer) {
  // The lambda is mutable so that the captured peer can be moved out when the thread runs.
  return scope.spawn([log = std::move(log), node = std::move(node), interface_name = std::move(interface_name),
                      peer = std::move(peer)]() mutable -> ThreadResult {
    return run_peer_and_report(log, node, interface_name, std::move(peer));
  });
}

}  // namespace rift_node::runhelpers

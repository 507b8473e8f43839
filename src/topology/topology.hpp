// One shard of a fabric run in one process: the topology file is read, and
// every node of the selected shard gets a thread of its own, is started
// through its topology channel and is given its prefixes and interfaces.
// Every error in the file ends the load with a text; nodes already started
// by then are stopped and joined first, so a failed load leaves nothing
// running.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <ostream>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "console/command.hpp"
#include "rift_extended_structures/uniqueid.hpp"
#include "rift_foundation/component_error.hpp"
#include "rift_foundation/interface.hpp"
#include "rift_foundation/result.hpp"
#include "rift_foundation/routes.hpp"
#include "rift_foundation/runtime/log.hpp"
#include "rift_node/running_out.hpp"
#include "topology/node_thread.hpp"

namespace rift::topology {

using rift_extended_structures::uniqueid::UniqueSystemID;
using rift_foundation::Result;
using rift_foundation::component_error::failure_text;
using rift_foundation::interface::Interface;
using rift_foundation::routes::AsyncObjectRef;

// Why a load failed, the text the program ends with.
using LoadError = std::string;

// What the command line says about the topology run.
struct TopologyOptions {
  uint64_t shard = 0;
  bool use_cli = false;
  bool flat_flooding = false;
  bool no_flood_reduction = false;
  std::optional<RedisUrl> redis_url;
  bool end_of_run_dump = false;
  bool install_interface_routes = true;
};

// One started node. The thread is declared first so that it is destroyed
// last: a node dropped unjoined sees its topology channel close before the
// join waits for it.
struct TopologyNode {
  NodeThread thread;
  std::string name;
  // Drawn once the node's interfaces exist; the node's poll token.
  UniqueSystemID id{0};
  uint64_t systemid = 0;
  Sender<FromTopologyIPCMessage> to_node;
  Receiver<FromNodeIPCMessage> from_node;
  // Keyed by each interface's own identifier: creation order.
  std::map<UniqueSystemID, AsyncObjectRef<Interface>> interfaces;
};

// Standard output of topology mode: the console's interface listing (on
// the topology thread) and the TIE dumps (on the runner's), never mixed.
class Output {
 public:
  explicit Output(std::ostream& stream) : stream_(stream) {}
  void write(std::string_view text) {
    std::lock_guard lock(mutex_);
    stream_ << text << std::flush;
  }

 private:
  std::mutex mutex_;
  std::ostream& stream_;
};

// The console: reads commands and sends them to `tx` until it sends Quit or
// the topology is gone, and returns at the latest once the descriptor `stop`
// is readable, which happens when the topology's loop has ended. Runs on a
// thread of its own.
using RunConsole = std::function<void(Sender<rift::console::CLICommand> tx, int stop)>;

using rift_foundation::ipc::FromTopologyClientIPCMessage;

// The topology's ends of its two channels with the runner.
struct RunnerLink {
  Receiver<FromTopologyClientIPCMessage> client_rx;
  Sender<FromTopologyIPCMessage> main_tx;
};

// The last line of a run that ran out of descriptors or threads: the limit,
// the node and link that first met it and how many of the nodes failed or
// did not start; none when the process never ran out.
std::optional<std::string> running_out_line(std::size_t failed, std::size_t nodes);

class Topology {
 public:
  // Reads and parses the file.
  static Result<Topology, LoadError> load(Logger logger, const std::filesystem::path& path,
                                          TopologyOptions options);

  // Reads the multicast group, selects the shard and starts its nodes in
  // file order through `spawn`. On an error the nodes started so far are
  // sent StopNode and joined before the error is returned, followed by the
  // exit text of each that ended abnormally, one per line.
  Result<void, LoadError> start_nodes(const SpawnNode& spawn);

  // Starts the nodes, then serves the console (with use_cli), else the
  // runner's requests, and the nodes' answers until a quit or a failure;
  // every node is stopped and joined before it returns. A failure is told
  // in one text: the load error, or the loop's end and each node's exit
  // text, one per line.
  Result<void, std::string> run(const SpawnNode& spawn, RunnerLink link, const RunConsole& console, Output& out);

  // Filled by start_nodes; keyed by node ID, which is file order.
  std::map<UniqueSystemID, TopologyNode>& nodes() { return nodes_; }
  const std::string& lie_mcast_address() const { return lie_mcast_address_; }
  const TopologyOptions& options() const { return options_; }
  const Logger& logger() const { return logger_; }

 private:
  Topology(Logger logger, std::vector<YAML::Node> documents, TopologyOptions options)
      : logger_(std::move(logger)), documents_(std::move(documents)), options_(std::move(options)) {}

  Result<void, LoadError> start_node(const YAML::Node& entry, const SpawnNode& spawn,
                                     std::vector<TopologyNode>& started);
  Result<void, LoadError> add_interface(const YAML::Node& entry, TopologyNode& node);
  // Sends StopNode to each of `nodes` (a range of TopologyNode), then joins
  // each; the exit texts of those that ended abnormally, in order.
  // The nodes that ended with a failure, and the ends still to report.
  struct NodeExits {
    std::vector<std::string> reported;
    std::size_t failed = 0;
  };

  template <class Nodes>
  NodeExits stop_and_join(Nodes&& nodes) {
    using rift_foundation::ipc::Configure;
    for (TopologyNode& node : nodes) {
      auto sent = node.to_node.send(FromTopologyIPCMessage(Configure(Configure::StopNode{})));
      // A node that has ended by itself refuses the stop; its end is
      // reported at its join.
      if (sent.ok()) continue;
      const bool refused = std::holds_alternative<rift_foundation::IoError>(sent.error().failure);
      logger_.log(refused ? rift_foundation::runtime::Level::Error : rift_foundation::runtime::Level::Info,
                  "stopping node {}: {}", node.name, failure_text(sent.error()));
    }
    NodeExits exits;
    for (TopologyNode& node : nodes) {
      if (auto text = node.thread.join()) {
        ++exits.failed;
        // A node that ran out has said so, with the limit, where it was met,
        // and has logged its end: its exit is only a consequence, and the
        // run's last line names the limit. A node that could not even be
        // created has said nothing yet.
        const bool consequence =
            rift_node::ran_out(node.name) && !text->starts_with("node " + node.name + " creation failed");
        logger_.log(consequence ? rift_foundation::runtime::Level::Info : rift_foundation::runtime::Level::Error,
                    "Node {} exited with {} ", node.name, *text);
        if (!consequence) exits.reported.push_back(std::move(*text));
      }
    }
    return exits;
  }

  Logger logger_;
  std::vector<YAML::Node> documents_;
  TopologyOptions options_;
  std::string lie_mcast_address_;
  std::map<UniqueSystemID, TopologyNode> nodes_;
};

}  // namespace rift::topology

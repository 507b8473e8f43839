/*
 * Loads a topology file and starts the nodes of one shard, each on its own thread. `load` reads
 * the whole file and parses every YAML document, but `start_nodes` only reads the first one.
 * `start_nodes` takes the LIE multicast group, picks the shard whose id matches the option, and
 * calls `start_node` for each entry in file order. `start_node` checks the entry's fields, creates
 * the node's two channels and spawns its thread. It then sends StartNode and the node's prefixes,
 * and `add_interface` sends CreatePeering and then StartPeering for each interface. If an entry
 * fails, the nodes started so far are stopped and joined, and `nodes_` is only filled once every
 * entry has succeeded.
 */
#include "topology/topology.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "rift_foundation/models/services.hpp"
#include "rift_foundation/runtime/owned_fd.hpp"
#include "rift_node/running_out.hpp"
#include "topology/yaml_value.hpp"

namespace rift::topology {

namespace {

using rift_foundation::err;
using rift_foundation::ipc::Configure;
using rift_foundation::ipc::PrefixWithMetric;
using rift_foundation::models::encoding::IPPrefixType;
using rift_foundation::models::encoding::NodeCapabilities;
using rift_foundation::models::services::LinkCreationParameters;
using yaml::Integer;

// These bounds are expressed as yaml::Integer so that `in_range` compares the parsed value
// directly, before it is narrowed to its field's type.
constexpr Integer MAX_U16 = std::numeric_limits<uint16_t>::max();
constexpr Integer MAX_U32 = std::numeric_limits<uint32_t>::max();
constexpr Integer MAX_I32 = std::numeric_limits<int32_t>::max();
constexpr Integer MIN_I64 = std::numeric_limits<int64_t>::min();
constexpr Integer MAX_U64 = std::numeric_limits<uint64_t>::max();
// The level "superspine" stands for, and the highest a node can take.
constexpr uint16_t TOP_OF_FABRIC_LEVEL = 24;

// Integers that do not fit their field are refused rather than cut to
// their low-order bits.
Result<Integer, LoadError> in_range(const std::string& node, std::string_view key, Integer value, Integer low,
                                    Integer high) {
  // Both bounds are inclusive: a mask of 32 passes, while 33 gives "node n1: mask 33 out of range
  // 0 to 32".
  if (value < low || value > high) {
    return err(fmt::format("node {}: {} {} out of range {} to {}", node, key, yaml::to_string(value),
                           yaml::to_string(low), yaml::to_string(high)));
  }
  // The value is returned unchanged, so callers narrow it with a static_cast only after this check
  // has passed.
  return value;
}

Result<std::string, LoadError> read_file(const std::filesystem::path& path) {
  // O_CLOEXEC keeps the descriptor from being inherited by any program the process executes.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return err(LoadError("cannot open config file"));
  rift_foundation::runtime::OwnedFd file(fd);
  std::string text;
  char buffer[8192];
  for (;;) {
    // The file is read in 8192-byte chunks until read returns 0 at end of file. A read interrupted
    // by a signal (EINTR) is retried instead of failing the load.
    const ssize_t n = ::read(file.get(), buffer, sizeof(buffer));
    if (n == 0) return text;
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(LoadError("cannot read config file"));
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

// The YAML level is split in two: a numeric level for StartNode and a leaf indication for the
// node's capabilities. Both are empty for "undefined".
struct Level {
  std::optional<uint16_t> configured;
  std::optional<LeafIndications> leaf;
};

// An integer must lie in 0 to 24. Words map as follows: "superspine" gives configured 24 and no
// leaf; "leaf" gives no level and LEAF_ONLY; "leaf_2_leaf" gives no level and
// LEAF_ONLY_AND_LEAF_2_LEAF_PROCEDURES. A value that is neither an integer nor a string is
// reported in its printable form.
Result<Level, LoadError> parse_level(const YAML::Node& value) {
  if (auto n = yaml::as_integer(value)) {
    if (*n < 0 || *n > TOP_OF_FABRIC_LEVEL) return err("cannot parse level value " + yaml::to_string(*n));
    return Level{static_cast<uint16_t>(*n), std::nullopt};
  }
  if (auto word = yaml::as_string(value)) {
    if (*word == "undefined") return Level{};
    if (*word == "leaf") return Level{std::nullopt, LeafIndications::LEAF_ONLY};
    if (*word == "leaf_2_leaf") return Level{std::nullopt, LeafIndications::LEAF_ONLY_AND_LEAF_2_LEAF_PROCEDURES};
    if (*word == "superspine") return Level{TOP_OF_FABRIC_LEVEL, std::nullopt};
    return err("cannot parse level value " + *word);
  }
  return err("cannot parse level value " + yaml::printable(value));
}

// When the key yields no integer, the port stays unset and no error is raised. Only an integer
// outside 0 to 65535 ends the load.
Result<std::optional<uint16_t>, LoadError> parse_service_port(const std::string& node, const YAML::Node& entry,
                                                              std::string_view key) {
  auto port = yaml::as_integer(yaml::get(entry, key));
  if (!port) return std::optional<uint16_t>{};
  auto checked = in_range(node, key, *port, 0, MAX_U16);
  if (!checked.ok()) return err(std::move(checked).error());
  return std::optional<uint16_t>{static_cast<uint16_t>(*checked)};
}

Result<PrefixWithMetric, LoadError> parse_prefix(const std::string& node, const YAML::Node& entry) {
  auto address_text = yaml::as_string(yaml::get(entry, "address"));
  if (!address_text) return err(LoadError("no IP address on prefix"));
  auto address = yaml::parse_ipv4(*address_text);
  if (!address) return err(fmt::format("cannot parse IP address on prefix: {}", yaml::INVALID_IPV4));
  auto mask = yaml::as_integer(yaml::get(entry, "mask"));
  if (!mask) return err(LoadError("missing prefix len"));
  auto mask_checked = in_range(node, "mask", *mask, 0, 32);
  if (!mask_checked.ok()) return err(std::move(mask_checked).error());
  auto metric = yaml::as_integer(yaml::get(entry, "metric")).value_or(1);
  auto metric_checked = in_range(node, "metric", metric, 0, MAX_U32);
  if (!metric_checked.ok()) return err(std::move(metric_checked).error());
  return PrefixWithMetric{
      IPPrefixType::v4(static_cast<int32_t>(*address), static_cast<int8_t>(*mask_checked)),
      static_cast<uint32_t>(*metric_checked)};
}

// Formats the optional ports for the start log line: 8080 becomes "Some(8080)" and an absent port
// becomes "None".
std::string port_text(const std::optional<uint16_t>& port) {
  return port ? fmt::format("Some({})", *port) : std::string("None");
}

}  // namespace

// Returns nothing unless `first_running_out` reports a limit. The node and link parts are appended
// only when they are non-empty. For example, node n1 with no link, failed 3 and nodes 5 gives
// "...; first met by node n1; 3 of 5 nodes failed or did not start".
std::optional<std::string> running_out_line(std::size_t failed, std::size_t nodes) {
  const auto first = rift_node::first_running_out();
  if (!first) return std::nullopt;
  std::string where;
  if (!first->node.empty()) where += " by node " + first->node;
  if (!first->link.empty()) where += " on link " + first->link;
  return fmt::format("ran out of resources: {}; first met{}; {} of {} nodes failed or did not start", first->limit,
                     where, failed, nodes);
}

// The whole file is read before parsing. A YAML exception is logged and also returned as the error
// text. A file with no documents, such as an empty one, is refused.
Result<Topology, LoadError> Topology::load(Logger logger, const std::filesystem::path& path,
                                           TopologyOptions options) {
  auto text = read_file(path);
  if (!text.ok()) return err(std::move(text).error());
  std::vector<YAML::Node> documents;
  try {
    documents = YAML::LoadAll(*text);
  } catch (const YAML::Exception& e) {
    logger.error("loading config file error: {}", e.what());
    return err(fmt::format("loading config file error: {}", e.what()));
  }
  if (documents.empty()) return err(LoadError("no Yaml loader found or empty config file"));
  return Topology(std::move(logger), std::move(documents), std::move(options));
}

Result<void, LoadError> Topology::start_nodes(const SpawnNode& spawn) {
  const YAML::Node& document = documents_.front();
  auto group = yaml::as_string(yaml::get(yaml::get(document, "const"), "lie_mcast_address"));
  if (!group) return err(LoadError("no lie mcast address in config file"));
  lie_mcast_address_ = *group;

  const YAML::Node shards = yaml::get(document, "shards");
  if (!shards.IsSequence()) return err(LoadError("no shards in yaml file"));
  std::map<uint64_t, YAML::Node> by_id;
  for (const YAML::Node& shard : shards) {
    const YAML::Node id_value = yaml::get(shard, "id");
    auto id = yaml::as_integer(id_value);
    // Ids from the int64 minimum to the uint64 maximum are accepted and cast to uint64, so -1
    // becomes key 18446744073709551615.
    if (!id || *id < MIN_I64 || *id > MAX_U64) return err("cannot parse shard id " + yaml::printable(id_value));
    // A later shard with the same id replaces the earlier one.
    by_id.insert_or_assign(static_cast<uint64_t>(*id), shard);
  }
  // The shard is looked up by the `shard` option, which defaults to 0.
  auto selected = by_id.find(options_.shard);
  if (selected == by_id.end()) return err(fmt::format("cannot find shard number {} in yaml file", options_.shard));

  const YAML::Node entries = yaml::get(selected->second, "nodes");
  std::vector<TopologyNode> started;
  // A shard without a `nodes` sequence starts nothing, and the load still succeeds.
  if (entries.IsSequence()) {
    for (const YAML::Node& entry : entries) {
      if (auto r = start_node(entry, spawn, started); !r.ok()) {
        std::string text = std::move(r).error();
        // `started` can include the failing node itself when it failed after being pushed. That
        // node is stopped and joined along with the others.
        const auto exits = stop_and_join(started);
        for (const std::string& exit : exits.reported) text += "\n" + exit;
        // Entries never reached count as failed. For example, with 5 entries, 3 started and 1
        // abnormal exit, ran is 2 and the line reads "3 of 5".
        const std::size_t ran = started.size() - exits.failed;
        if (auto line = running_out_line(entries.size() - ran, entries.size())) text += "\n" + *line;
        return err(std::move(text));
      }
    }
  }
  // Nodes are moved into `nodes_` only after every entry has succeeded, so a failed load leaves
  // `nodes_` empty. Each node's id was drawn in `start_node`.
  for (auto& node : started) {
    const UniqueSystemID id = node.id;
    nodes_.emplace(id, std::move(node));
  }
  return {};
}

Result<void, LoadError> Topology::start_node(const YAML::Node& entry, const SpawnNode& spawn,
                                             std::vector<TopologyNode>& started) {
  auto name = yaml::as_string(yaml::get(entry, "name"));
  if (!name) return err(LoadError("no node name or not a strings"));
  auto systemid_value = yaml::as_integer(yaml::get(entry, "systemid"));
  if (!systemid_value) return err(LoadError("no systemid can be parsed"));
  auto systemid = in_range(*name, "systemid", *systemid_value, MIN_I64, MAX_U64);
  if (!systemid.ok()) return err(std::move(systemid).error());

  const YAML::Node level_value = yaml::get(entry, "level");
  logger_.debug("parsing {} as level", yaml::printable(level_value));
  auto level = parse_level(level_value);
  if (!level.ok()) return err(std::move(level).error());

  auto state_port = parse_service_port(*name, entry, "state_thrift_services_port");
  if (!state_port.ok()) return err(std::move(state_port).error());
  auto config_port = parse_service_port(*name, entry, "config_thrift_services_port");
  if (!config_port.ok()) return err(std::move(config_port).error());

  // `to_node` carries messages from the topology to the node, and `from_node` carries messages
  // back. If either channel cannot be created, the shortage is recorded for `running_out_line`.
  auto to_node = rift_foundation::runtime::channel<FromTopologyIPCMessage>();
  auto from_node = rift_foundation::runtime::channel<FromNodeIPCMessage>();
  if (!to_node.ok() || !from_node.ok()) {
    const auto& io = !to_node.ok() ? to_node.error() : from_node.error();
    rift_node::note_descriptors_out(*name, "", io.errnum);
    return err(fmt::format("cannot create the channels of node {}: {}", *name, io.to_string()));
  }

  const bool flood_reduction = !options_.no_flood_reduction;
  // The spawned thread receives the receiving end of `to_node` and the sending end of `from_node`.
  // The topology keeps the opposite ends in the TopologyNode.
  NodeThread thread = spawn(NodeThreadParams{
      .logger = logger_,
      .from_topology = std::move(to_node->second),
      .to_topology = std::move(from_node->first),
      .redis_url = options_.redis_url,
      .name = *name,
      .state_port = *state_port,
      .config_port = *config_port,
      .flat_flooding = options_.flat_flooding,
      .end_of_run_dump = options_.end_of_run_dump,
      .suppress_interface_routes = !options_.install_interface_routes,
      .flood_reduction = flood_reduction,
      .leaf_indication = level->leaf,
  });
  // A thread that never started is not pushed into `started`, so nothing is joined for it. Its
  // failure is recorded as a thread shortage.
  if (const auto& refused = thread.start_failure()) {
    rift_node::note_threads_out(*name, "");
    return err(*refused);
  }
  // The node is pushed before any message is sent to it, so that a later failure in this entry
  // still stops and joins it.
  started.push_back(TopologyNode{.thread = std::move(thread),
                                 .name = *name,
                                 .systemid = static_cast<uint64_t>(*systemid),
                                 .to_node = std::move(to_node->first),
                                 .from_node = std::move(from_node->second),
                                 .interfaces = {}});
  TopologyNode& node = started.back();

  // The node receives messages in this order: StartNode, then its prefixes, then CreatePeering and
  // StartPeering for each interface.
  auto start = node.to_node.send(FromTopologyIPCMessage(Configure(Configure::StartNode{
      .name = *name,
      .level = level->configured,
      .systemid = node.systemid,
      .capabilities = NodeCapabilities{flood_reduction, level->leaf},
  })));
  if (!start.ok()) return err(fmt::format("cannot start node {} : {}", *name, failure_text(start.error())));

  // Prefixes are sent as a single message, and only when `v4prefixes` is a sequence. The first
  // prefix that fails to parse ends the load before anything is sent.
  if (const YAML::Node prefixes = yaml::get(entry, "v4prefixes"); prefixes.IsSequence()) {
    std::vector<PrefixWithMetric> parsed;
    for (const YAML::Node& prefix : prefixes) {
      auto p = parse_prefix(*name, prefix);
      if (!p.ok()) return err(std::move(p).error());
      parsed.push_back(std::move(p).value());
    }
    auto sent = node.to_node.send(FromTopologyIPCMessage(FromTopologyIPCMessage::LSDBAddLocalNorthBoundPrefixes{
        std::move(parsed), options_.install_interface_routes}));
    if (!sent.ok()) {
      return err(fmt::format("cannot send prefixes to peer {} : {}", *name, failure_text(sent.error())));
    }
  }

  const YAML::Node interfaces = yaml::get(entry, "interfaces");
  // A node without an `interfaces` sequence is logged at critical level and ends the load.
  if (!interfaces.IsSequence()) {
    const std::string text = fmt::format("no interfaces parsed in instance {}", *name);
    logger_.crit("{}", text);
    return err(text);
  }
  for (const YAML::Node& intf : interfaces) {
    if (auto r = add_interface(intf, node); !r.ok()) return r;
  }

  // The id is drawn only after every interface has been added. It becomes the node's key in
  // `nodes_`, so the ids follow file order.
  node.id = UniqueSystemID::next();
  // The time is logged as whole seconds since the epoch, a dot, and the remaining milliseconds as
  // a plain number.
  const auto since_epoch = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  logger_.info("node {} configured & started on {}.{} with thrift config/state server on ports {}/{}", *name,
               since_epoch.count() / 1000, since_epoch.count() % 1000, port_text(*config_port),
               port_text(*state_port));
  return {};
}

Result<void, LoadError> Topology::add_interface(const YAML::Node& entry, TopologyNode& node) {
  auto name = yaml::as_string(yaml::get(entry, "name"));
  if (!name) return err(LoadError("no interface name"));
  auto flood_port = yaml::as_integer(yaml::get(entry, "flood_server_port"));
  if (!flood_port) return err("missing flood server port " + *name);

  const std::string flood_address = "127.0.0.1:" + yaml::to_string(*flood_port);
  const std::string label = *name + "->" + flood_address;
  auto tx_port = yaml::as_integer(yaml::get(entry, "tx_lie_port"));
  if (!tx_port) return err("tx lie port missing or not integer " + label);
  auto rx_port = yaml::as_integer(yaml::get(entry, "rx_lie_port"));
  if (!rx_port) return err("rx lie port missing or not integer " + label);

  // The parses only validate: ports within 0 to 65535 and a dotted group.
  const std::string tx_address = lie_mcast_address_ + ":" + yaml::to_string(*tx_port);
  const std::string rx_address = lie_mcast_address_ + ":" + yaml::to_string(*rx_port);
  // The flood, tx and rx addresses are checked in that order, and the first one that fails ends
  // the load.
  for (const std::string* text : {&flood_address, &tx_address, &rx_address}) {
    if (auto failure = yaml::check_socket_address(*text)) return err(fmt::format("cannot parse {}: {}", *text, *failure));
  }
  // The group is parsed again to get its numeric value for the link parameters.
  auto group = yaml::parse_ipv4(lie_mcast_address_);
  if (!group) return err(fmt::format("cannot parse {}: {}", lie_mcast_address_, yaml::INVALID_IPV4));

  // The metric defaults to 1 and the bandwidth to 100. Both are capped at the int32 maximum
  // because they are stored as int32 link fields.
  auto metric = in_range(node.name, "metric", yaml::as_integer(yaml::get(entry, "metric")).value_or(1), 0, MAX_I32);
  if (!metric.ok()) return err(std::move(metric).error());
  auto bandwidth =
      in_range(node.name, "bandwidth", yaml::as_integer(yaml::get(entry, "bandwidth")).value_or(100), 0, MAX_I32);
  if (!bandwidth.ok()) return err(std::move(bandwidth).error());
  logger_.debug("starting peering {} with bw {}", label, yaml::to_string(*bandwidth));

  // The link parameters carry ports as signed 16-bit values: ports above
  // 32767 read as negative and are refused as invalid ports.
  auto created = Interface::create(LinkCreationParameters{
      .interface_name = label,
      .local_link_id = std::nullopt,
      .lie_multicast_group = static_cast<int64_t>(*group),
      .lie_rx_port = static_cast<int16_t>(static_cast<uint16_t>(*rx_port)),
      .lie_tx_port = static_cast<int16_t>(static_cast<uint16_t>(*tx_port)),
      .tie_rx_port = static_cast<int16_t>(static_cast<uint16_t>(*flood_port)),
      .nonce = std::nullopt,
      .distance = static_cast<int32_t>(*metric),
      .mtu_size = std::nullopt,
      .bandwidth = static_cast<int32_t>(*bandwidth),
  });
  if (!created.ok()) {
    return err(fmt::format("cannot create peer {} : {}", label,
                           rift_foundation::models::services::to_string(created.error())));
  }
  // The link id is read before the interface is moved into the shared reference. StartPeering and
  // the test descriptions identify the link by this id.
  const int32_t link_id = created->local_link_id();
  auto shared = AsyncObjectRef<Interface>::from(std::move(created).value());

  // CreatePeering has to go first, because StartPeering only names the link id that CreatePeering
  // introduced.
  auto create = node.to_node.send(
      FromTopologyIPCMessage(Configure(Configure::CreatePeeringFromInterface{shared})));
  if (!create.ok()) {
    return err(fmt::format("cannot send peer configuration {} to node : {}", label, failure_text(create.error())));
  }
  auto start = node.to_node.send(FromTopologyIPCMessage(Configure(Configure::StartPeering{link_id})));
  if (!start.ok()) return err(fmt::format("cannot start peer {} : {}", label, failure_text(start.error())));

  // The interface is recorded on the node only after both messages have been sent.
  node.interfaces.emplace(shared.id(), shared);
  logger_.debug("peering {} started", label);
  return {};
}

}  // namespace rift::topology

/*
 * Reads the running fabric from outside and reports how it departs from what the topology file's
 * Fabric says it must show. State services give a NodeView per node, holding its links and
 * optionally its TIE headers; link_problems checks each interface's label and peer against those
 * views. Dump text is parsed into DumpBlocks and cut into whole dumps; tie_problems checks one
 * dump and dump_differences compares two. Route keys scanned from Redis become dotted prefixes per
 * system identifier, which route_problems checks against every other node's prefixes. Each checker
 * returns one line per problem, empty when everything matches, and join makes a single message of
 * them.
 */
#include "support/fabric_view.hpp"

#include <fmt/format.h>
#include <thrift/TOutput.h>

#include <regex>
#include <stdexcept>

#include "support/thrift_clients.hpp"

namespace rift_fabric_test {

namespace {

// Gives header TIE types the same words the dump prints inside InternalTIETypeType(...), so TieIds
// from both sources compare equal; an unlisted value becomes "type N".
std::string type_name(int type) {
  switch (type) {
    case state_idl::TIETypeType::NODETIETYPE: return "NODETIETYPE";
    case state_idl::TIETypeType::PREFIXTIETYPE: return "PREFIXTIETYPE";
    case state_idl::TIETypeType::TRANSITIVEPREFIXTIETYPE: return "TRANSITIVEPREFIXTIETYPE";
    case state_idl::TIETypeType::PGPREFIXTIETYPE: return "PGPREFIXTIETYPE";
    case state_idl::TIETypeType::KEYVALUETIETYPE: return "KEYVALUETIETYPE";
    default: return "type " + std::to_string(type);
  }
}

// A system identifier absent from the file is named "system N".
std::string name_of(const Fabric& fabric, uint64_t systemid) {
  const auto* node = fabric.find(systemid);
  return node != nullptr ? node->name : "system " + std::to_string(systemid);
}

}  // namespace

// For example "South/77/NODETIETYPE/1".
std::string TieId::describe() const { return fmt::format("{}/{}/{}/{}", direction, originator, type, number); }

NodeView read_state_service(uint16_t port, bool with_headers) {
  // A node not listening yet is an answer like any other, not a line on
  // standard error.
  static const bool quiet = [] {
    // The static initialiser runs once per process and silences Thrift's global output for every
    // later caller, not only this one.
    apache::thrift::GlobalOutput.setOutputFunction([](const char*) {});
    return true;
  }();
  (void)quiet;
  NodeView view;
  // Any std::exception, such as a refused connection, ends in view.error instead of escaping;
  // links already read before the failure stay in the view.
  try {
    rift_node_test::StateConnection state(port);
    const int64_t server = state->get_server_instance();
    state_idl::LinksStatusResult links;
    state->get_links_status(links, server, {});
    if (!links.__isset.result) {
      view.error = "get_links_status answered error " + std::to_string(links.error);
      return view;
    }
    for (const auto& [id, status] : links.result) {
      LinkView link{id, status.name, status.up, std::nullopt};
      // neighbour stays nullopt unless the status carries a neighbour, and nullopt never compares
      // equal to a system identifier in link_problems.
      if (status.__isset.neighbor) link.neighbour = status.neighbor.originator;
      view.links.push_back(std::move(link));
    }
    if (with_headers) {
      state_idl::TIEHeadersParameters everything;
      everything.__set_max_headers(-1);
      state_idl::TIEHeadersResult headers;
      state->get_tie_headers(headers, server, everything);
      if (!headers.__isset.result) {
        view.error = "get_tie_headers answered error " + std::to_string(headers.error);
        return view;
      }
      for (const auto& h : headers.result) {
        // Any direction other than SOUTH is recorded as "North".
        const TieId id{h.tieid.direction == state_idl::TieDirectionType::SOUTH ? "South" : "North",
                       static_cast<uint64_t>(h.tieid.originator), type_name(h.tieid.tietype),
                       static_cast<uint32_t>(h.tieid.tie_nr)};
        // If two headers share a TieId, the later one's sequence number is kept.
        view.headers[id] = static_cast<uint32_t>(h.seq_nr);
      }
    }
  } catch (const std::exception& e) {
    view.error = e.what();
  }
  return view;
}

std::map<std::string, NodeView> read_state_services(const Fabric& fabric, bool with_headers) {
  std::map<std::string, NodeView> views;
  for (const auto& node : fabric.nodes) {
    // Nodes without a state port get no entry here, and link_problems reports each of them as "no
    // state service read".
    if (node.state_port) views[node.name] = read_state_service(*node.state_port, with_headers);
  }
  return views;
}

std::vector<std::string> link_problems(const Fabric& fabric, const std::map<std::string, NodeView>& views) {
  std::vector<std::string> problems;
  for (const auto& node : fabric.nodes) {
    const auto view = views.find(node.name);
    if (view == views.end()) {
      problems.push_back(node.name + ": no state service read");
      continue;
    }
    if (!view->second.error.empty()) {
      problems.push_back(node.name + ": state service: " + view->second.error);
      continue;
    }
    for (const auto& intf : node.interfaces) {
      const LinkView* link = nullptr;
      for (const auto& l : view->second.links) {
        // If several links carry the label, the last one is checked.
        if (l.name == intf.label) link = &l;
      }
      const std::string where = node.name + " " + intf.label + ": ";
      if (link == nullptr) {
        problems.push_back(where + "no such link");
      } else if (!link->up) {
        problems.push_back(where + "down");
      } else if (link->neighbour != static_cast<int64_t>(intf.peer_systemid)) {
        problems.push_back(where + "up with neighbour " +
                           (link->neighbour ? std::to_string(*link->neighbour) : std::string("none")) +
                           ", not " + std::to_string(intf.peer_systemid) + " (" + intf.peer_node + ")");
      }
    }
  }
  return problems;
}

// Expects each block as the heading line, "(", "    <systemid>,", "    South," or "    North,",
// then "    []" or "    [" followed by key lines and "    ]", and finally ")". Text between blocks
// is skipped, because each search for a heading starts where the previous block ended.
std::vector<DumpBlock> parse_dump(std::string_view text) {
  static const std::string HEADING = "Topology (holding node,TIEs)\n";
  // Captures direction, originator, type word, TIE number and sequence number; the two fields
  // after them must be present but are not kept, and the trailing comma is optional for the list's
  // last entry.
  static const std::regex KEY(
      R"(        Key\+Life: (South|North)/(\d+)/InternalTIETypeType\((\w+)\)/(\d+)/(\d+)/\d+/\d+\.\d{3},?)");
  std::vector<DumpBlock> blocks;
  std::size_t at = 0;
  for (;;) {
    const auto heading = text.find(HEADING, at);
    if (heading == std::string_view::npos) return blocks;
    std::size_t pos = heading + HEADING.size();
    // The next whole line, or nothing when the text ends before its end.
    auto line = [&]() -> std::optional<std::string> {
      const auto end = text.find('\n', pos);
      if (end == std::string_view::npos) return std::nullopt;
      std::string l(text.substr(pos, end - pos));
      pos = end + 1;
      return l;
    };
    DumpBlock block;
    auto open = line();
    // Each read depends on the one before, so once a line is missing nothing further is read and
    // the unfinished block is dropped.
    auto systemid = open ? line() : std::nullopt;
    auto direction = systemid ? line() : std::nullopt;
    auto list = direction ? line() : std::nullopt;
    if (!list) return blocks;
    if (*open != "(") throw std::runtime_error("a dump block opens with " + *open);
    // Six characters is the shortest valid line: four spaces, one digit and a comma. For "    77,"
    // substr(4, 2) yields "77".
    if (systemid->size() < 6 || systemid->substr(0, 4) != "    " || systemid->back() != ',') {
      throw std::runtime_error("a dump block's system identifier line is " + *systemid);
    }
    block.systemid = std::stoull(systemid->substr(4, systemid->size() - 5));
    if (*direction != "    South," && *direction != "    North,") {
      throw std::runtime_error("a dump block's direction line is " + *direction);
    }
    block.direction = direction->substr(4, 5);
    if (*list == "    [") {
      for (;;) {
        auto key = line();
        // Text that ends inside the list also drops the block.
        if (!key) return blocks;
        if (*key == "    ]") break;
        std::smatch m;
        if (!std::regex_match(*key, m, KEY)) throw std::runtime_error("a dump block's TIE line is " + *key);
        // A TieId repeated within one block keeps its last sequence number.
        block.ties[TieId{m[1], std::stoull(m[2]), m[3], static_cast<uint32_t>(std::stoul(m[4]))}] =
            static_cast<uint32_t>(std::stoul(m[5]));
      }
    } else if (*list != "    []") {
      throw std::runtime_error("a dump block's TIE list opens with " + *list);
    }
    auto close = line();
    if (!close) return blocks;
    if (*close != ")") throw std::runtime_error("a dump block closes with " + *close);
    blocks.push_back(std::move(block));
    at = pos;
  }
}

std::vector<std::vector<DumpBlock>> split_dumps(std::string_view text, std::size_t blocks_per_dump) {
  auto blocks = parse_dump(text);
  std::vector<std::vector<DumpBlock>> dumps;
  // Groups consecutive blocks and drops a trailing short group: 10 blocks at 4 per dump give two
  // dumps, and blocks 8 and 9 are left out. A zero group size gives no dumps.
  for (std::size_t i = 0; blocks_per_dump > 0 && i + blocks_per_dump <= blocks.size(); i += blocks_per_dump) {
    dumps.emplace_back(std::make_move_iterator(blocks.begin() + static_cast<std::ptrdiff_t>(i)),
                       std::make_move_iterator(blocks.begin() + static_cast<std::ptrdiff_t>(i + blocks_per_dump)));
  }
  return dumps;
}

std::vector<std::string> tie_problems(const Fabric& fabric, const std::vector<DumpBlock>& dump) {
  std::vector<std::string> problems;
  for (const auto& node : fabric.nodes) {
    // Merges the node's blocks from both directions into held; on a duplicate TieId, insert keeps
    // the first version seen.
    std::set<std::string> directions;
    TieVersions held;
    for (const auto& b : dump) {
      if (b.systemid != node.systemid) continue;
      directions.insert(b.direction);
      held.insert(b.ties.begin(), b.ties.end());
    }
    for (const std::string direction : {"South", "North"}) {
      if (!directions.contains(direction)) problems.push_back(node.name + ": no " + direction + " block");
      bool own = false;
      // An own node TIE of this direction counts wherever the node holds it, even if it sits only
      // in the node's block for the other direction.
      for (const auto& [id, seq] : held) {
        own = own || (id.direction == direction && id.originator == node.systemid && id.type == "NODETIETYPE");
      }
      if (!own) problems.push_back(node.name + ": no own " + direction + " node TIE");
    }
  }
  // TieId, then sequence number, then the names of the nodes holding it; a TIE seen at seq 3 on a
  // and seq 4 on b yields "TIE South/77/NODETIETYPE/1 differs: seq 3 at a; seq 4 at b;".
  std::map<TieId, std::map<uint32_t, std::vector<std::string>>> versions;
  for (const auto& b : dump) {
    for (const auto& [id, seq] : b.ties) versions[id][seq].push_back(name_of(fabric, b.systemid));
  }
  for (const auto& [id, seqs] : versions) {
    if (seqs.size() < 2) continue;
    std::string line = "TIE " + id.describe() + " differs:";
    for (const auto& [seq, holders] : seqs) {
      line += fmt::format(" seq {} at {};", seq, fmt::join(holders, ", "));
    }
    problems.push_back(line);
  }
  return problems;
}

std::vector<std::string> dump_differences(const std::vector<DumpBlock>& before, const std::vector<DumpBlock>& after) {
  using Key = std::pair<uint64_t, std::string>;
  std::map<Key, TieVersions> a;
  std::map<Key, TieVersions> b;
  // Blocks are keyed by holder and direction; a later block with the same key replaces an earlier
  // one.
  for (const auto& block : before) a[{block.systemid, block.direction}] = block.ties;
  for (const auto& block : after) b[{block.systemid, block.direction}] = block.ties;
  std::set<Key> keys;
  for (const auto& [k, v] : a) keys.insert(k);
  for (const auto& [k, v] : b) keys.insert(k);
  std::vector<std::string> differences;
  for (const auto& key : keys) {
    // operator[] supplies an empty set for a key seen on only one side, so every TIE of a vanished
    // block is reported as gone and every TIE of a new block as new.
    const auto& x = a[key];
    const auto& y = b[key];
    const std::string where = fmt::format("node {} {}: ", key.first, key.second);
    for (const auto& [id, seq] : x) {
      const auto other = y.find(id);
      if (other == y.end()) {
        differences.push_back(where + id.describe() + " gone");
      } else if (other->second != seq) {
        // For example "node 77 South: South/77/NODETIETYPE/1 seq 3 then 4".
        differences.push_back(where + fmt::format("{} seq {} then {}", id.describe(), seq, other->second));
      }
    }
    for (const auto& [id, seq] : y) {
      if (!x.contains(id)) differences.push_back(where + id.describe() + " new");
    }
  }
  return differences;
}

std::map<uint64_t, std::set<std::string>> read_routes(rift_foundation::models::redispublisher::RedisConnection& redis) {
  // Captures the holder's system identifier, an eight-digit address and a two-digit mask, all in
  // hex; keys the scan returns that do not match are skipped.
  static const std::regex ROUTE(R"(9#([0-9a-f]+)/ROUTE:([0-9a-f]{8})/([0-9a-f]{2})/.*)");
  std::map<uint64_t, std::set<std::string>> routes;
  auto keys = redis.scan_keys("9#*ROUTE:*");
  if (!keys.ok()) throw std::runtime_error("cannot read the ROUTE keys: " + keys.error().display());
  for (const auto& key : *keys) {
    std::smatch m;
    if (!std::regex_match(key, m, ROUTE)) continue;
    const auto address = static_cast<uint32_t>(std::stoul(m[2], nullptr, 16));
    routes[std::stoull(m[1], nullptr, 16)].insert(fmt::format("{}.{}.{}.{}/{}", address >> 24, (address >> 16) & 0xff,
                                                              (address >> 8) & 0xff, address & 0xff,
                                                              std::stoul(m[3], nullptr, 16)));
  }
  return routes;
}

// A node with no routes at all is treated as holding an empty set, and its own prefixes are never
// required of it.
std::vector<std::string> route_problems(const Fabric& fabric, const std::map<uint64_t, std::set<std::string>>& routes) {
  std::vector<std::string> problems;
  static const std::set<std::string> none;
  for (const auto& node : fabric.nodes) {
    const auto held = routes.find(node.systemid);
    const auto& have = held == routes.end() ? none : held->second;
    std::vector<std::string> missing;
    for (const auto& [prefix, owner] : fabric.prefixes()) {
      if (owner == &node || have.contains(prefix)) continue;
      if (node.top_of_fabric || !have.contains("0.0.0.0/0")) missing.push_back(prefix);
    }
    if (!missing.empty()) {
      problems.push_back(fmt::format("{}{}: no route to {}", node.name, node.top_of_fabric ? " (top of fabric)" : "",
                                     fmt::join(missing, ", ")));
    }
  }
  return problems;
}

// Separates lines with newlines and adds none at the end; an empty vector gives "".
std::string join(const std::vector<std::string>& lines) { return fmt::format("{}", fmt::join(lines, "\n")); }

}  // namespace rift_fabric_test

// What the running fabric shows from outside: every node's links and TIE
// headers read over its state service, the TIE dump the program prints, the
// routes its nodes keep in Redis; and what of it differs from what the
// topology file says a converged fabric must show.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "rift_foundation/models/redispublisher/connection.hpp"
#include "support/fabric.hpp"

namespace rift_fabric_test {

// A TIE's identity as both the dump and the state service give it.
struct TieId {
  std::string direction;  // "South", "North"
  uint64_t originator = 0;
  std::string type;  // "NODETIETYPE", "PREFIXTIETYPE", ...
  uint32_t number = 0;
  auto operator<=>(const TieId&) const = default;
  std::string describe() const;
};
using TieVersions = std::map<TieId, uint32_t>;  // sequence number of each TIE

struct LinkView {
  int32_t id = 0;  // the node's local link identifier
  std::string name;
  bool up = false;
  std::optional<int64_t> neighbour;
  bool operator==(const LinkView&) const = default;
};

// One node's state service, read on a fresh connection (so that the node
// refreshes its TIE headers first).
struct NodeView {
  std::string error;  // empty when the service answered
  std::vector<LinkView> links;
  TieVersions headers;
  bool operator==(const NodeView&) const = default;
};
NodeView read_state_service(uint16_t port, bool with_headers);
// Every node with a state port, by name.
std::map<std::string, NodeView> read_state_services(const Fabric& fabric, bool with_headers);

// Each link end of the file that is not up with the neighbour the file gives:
// "spine_0_0 if_top_0->127.0.0.1:20013: down".
std::vector<std::string> link_problems(const Fabric& fabric, const std::map<std::string, NodeView>& views);

// One block of the dump: a node's TIE database in one direction.
struct DumpBlock {
  uint64_t systemid = 0;
  std::string direction;
  TieVersions ties;
};
// Parses whole blocks; stops at the first that is not complete yet. Throws
// std::runtime_error on a line that has no place in a dump.
std::vector<DumpBlock> parse_dump(std::string_view text);
// The complete dumps in `text`, `blocks_per_dump` blocks each.
std::vector<std::vector<DumpBlock>> split_dumps(std::string_view text, std::size_t blocks_per_dump);

// Nodes without both own node TIEs (South and North), TIEs held at
// different sequence numbers, blocks missing for a node of the file.
std::vector<std::string> tie_problems(const Fabric& fabric, const std::vector<DumpBlock>& dump);
// Every TIE whose presence or sequence number differs between two dumps,
// per node.
std::vector<std::string> dump_differences(const std::vector<DumpBlock>& before, const std::vector<DumpBlock>& after);

// The prefixes ("10.0.0.0/24", "0.0.0.0/0") of the routes every node keeps in
// Redis, by system identifier.
std::map<uint64_t, std::set<std::string>> read_routes(rift_foundation::models::redispublisher::RedisConnection& redis);
// Each node that has, for another node's prefix, neither a route to it nor
// a default route; each top-of-fabric node without a route to some prefix.
std::vector<std::string> route_problems(const Fabric& fabric, const std::map<uint64_t, std::set<std::string>>& routes);

std::string join(const std::vector<std::string>& lines);

}  // namespace rift_fabric_test

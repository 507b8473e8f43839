#include "topology/runner.hpp"

namespace rift::topology {

std::optional<std::string> run_topology(const Logger&, const std::filesystem::path&, const TopologyOptions&,
                                        const RunnerOptions&, std::ostream&) {
  return std::string("topology mode is not available in this build");
}

}  // namespace rift::topology

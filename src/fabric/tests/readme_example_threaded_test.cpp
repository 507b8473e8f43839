// The README's run of the example fabric, so that it cannot rot: the same
// command with a shorter run time ends with status 0 and prints a dump that
// holds every node's own South and North node TIEs. The test runs a copy of
// the example whose ports are moved onto a run of free ports, so that it
// never meets another clone's run of the example on this machine.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

#include "support/fabric.hpp"
#include "support/fabric_view.hpp"
#include "support/program.hpp"
#include "support/free_port.hpp"
#include "support/session.hpp"

namespace rift_fabric_test {
namespace {

// The example's ports lie in 20000..20099.
constexpr int EXAMPLE_FIRST_PORT = 20000;
constexpr int EXAMPLE_PORTS = 100;

// A copy of a topology file, every "<...>_port: N" moved by `shift`; goes
// with the object.
class ShiftedCopy {
 public:
  ShiftedCopy(const std::string& source, int shift) {
    std::ifstream in(source);
    if (!in) throw std::runtime_error("cannot read " + source);
    std::stringstream text;
    text << in.rdbuf();
    const std::string original = text.str();
    const std::regex port(R"((_port:\s*)(\d+))");
    std::string shifted;
    auto last = original.cbegin();
    for (std::sregex_iterator it(original.begin(), original.end(), port), end; it != end; ++it) {
      const auto& m = *it;
      const int value = std::stoi(m[2].str());
      if (value < EXAMPLE_FIRST_PORT || value >= EXAMPLE_FIRST_PORT + EXAMPLE_PORTS) {
        throw std::runtime_error("example port outside its range: " + m.str());
      }
      shifted.append(last, m[0].first).append(m[1].str()).append(std::to_string(value + shift));
      last = m[0].second;
    }
    shifted.append(last, original.cend());
    char pattern[] = "/tmp/rift_example_XXXXXX";
    const int fd = ::mkstemp(pattern);
    if (fd < 0) throw std::runtime_error("cannot create a temporary file");
    ::close(fd);
    path_ = pattern;
    std::ofstream(path_) << shifted;
  }
  ~ShiftedCopy() { ::unlink(path_.c_str()); }
  ShiftedCopy(const ShiftedCopy&) = delete;
  ShiftedCopy& operator=(const ShiftedCopy&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(ReadmeExample, RunsTheExampleFabricAndDumpsEveryNode) {
  const ShiftedCopy copy(std::string(RIFT_EXAMPLES_DIR) + "/fat_tree_k2.yaml",
                         rift_test::free_port_range(EXAMPLE_PORTS) - EXAMPLE_FIRST_PORT);
  const std::string& path = copy.path();
  const auto fabric = Fabric::load(path);
  Program rift({"-vv", "-R", "4", "topology", "-D", path});
  const auto ending = rift.wait(PATIENCE);
  ASSERT_TRUE(ending.success()) << ending.describe() << log_tail(rift);

  const auto dump = parse_dump(rift.output());
  EXPECT_EQ(dump.size(), 2 * fabric.nodes.size()) << rift.output();
  std::vector<std::string> missing;
  for (const auto& p : tie_problems(fabric, dump)) {
    if (p.find(": no ") != std::string::npos) missing.push_back(p);
  }
  EXPECT_TRUE(missing.empty()) << join(missing) << "\n" << rift.output();
}

}  // namespace
}  // namespace rift_fabric_test

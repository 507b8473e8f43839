#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "main/build_info.hpp"
#include "support/start_harness.hpp"

namespace rift::main {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using rift::main::test_support::StartOutcome;
using rift::main::test_support::TempDir;
using rift_foundation::runtime::Level;

// "@yaml" stands for an existing topology file, "@missing" for a path where
// there is none.
struct Case {
  std::string name;
  std::vector<std::string> args;
  int status;
  std::vector<std::string> features = {};  // checked when not empty
  std::vector<std::string> in_log = {};
  std::vector<std::string> not_in_log = {};
  std::string in_err = {};
  std::function<void(const StartOutcome&)> check = {};
};


std::vector<Case> cases() {
  return {
      {"topology defaults", {"topology", "@yaml"}, EXIT_OK, {"LINUX", "flood reduction", "shard #0", "5 secs runtime"},
       {}, {"INFO"}, {},
       [](const StartOutcome& o) {
         EXPECT_EQ(verbosity_level(o.line->verbosity), Level::Error);
         const RunSettings& s = o.topology->settings;
         EXPECT_EQ(s.shard, 0u);
         EXPECT_FALSE(s.use_cli);
         EXPECT_FALSE(s.flat_flooding);
         EXPECT_FALSE(s.no_flood_reduction);
         EXPECT_FALSE(s.redis_url.has_value());
         EXPECT_FALSE(s.end_of_run_dump);
         EXPECT_TRUE(s.install_interface_routes);
         EXPECT_EQ(s.runtime_secs, 5u);
         EXPECT_FALSE(s.dump_on_quit);
       }},
      {"four -v log at Debug",
       {"-vvvv", "topology", "@yaml"},
       EXIT_OK,
       {},
       {"logging level=Debug features=[\"LINUX\", \"flood reduction\", \"shard #0\", \"5 secs runtime\"]",
        "ROUTING IN FAT TREES (RIFT)", "topology @yaml starting with shard 0 ...", "version: RIFT 0.5.1/"},
       {"filtering trace", "End-of-Run"}},
      {"-vv logs Info", {"-vv", "topology", "@yaml"}, EXIT_OK, {}, {"logging level=Info "}},
      {"-v logs the level line only at Info", {"-v", "topology", "@yaml"}, EXIT_OK, {}, {}, {"logging level="}},
      {"-C without -vvv", {"-v", "-C", "spf", "topology", "@yaml"}, EXIT_OK, {},
       {"CRIT -C flag needs -vvv to provide debugging output, debugging disabled"}},
      {"-C with -vvv", {"-vvv", "-C", "spf", "topology", "@yaml"}, EXIT_OK, {}, {"filtering trace: [{}, {}, {\"spf\"}]"},
       {"-C flag needs"}},
      {"trace sets gathered over occurrences and commas",
       {"-vv", "-P", "p1", "-Nn2,n1", "-C", "rib", "-Cspf,rib", "-E", "fsm,io", "-Eties", "topology", "@yaml"},
       EXIT_OK,
       {},
       {"filtering trace: [{\"p1\"}, {\"n1\", \"n2\"}, {\"rib\", \"spf\"}]"},
       {},
       {},
       [](const StartOutcome& o) {
         EXPECT_THAT(o.line->trace.details, ::testing::ElementsAre("fsm", "io", "ties"));
       }},
      {"-C outside the components", {"-C", "rib,ribs", "topology", "@yaml"}, EXIT_USAGE, {}, {}, {}, "ribs not in"},
      {"-E outside the details", {"-E", "fsm,verbose", "topology", "@yaml"}, EXIT_USAGE, {}, {}, {}, "verbose not in"},
      {"-f", {"-f", "topology", "@yaml"}, EXIT_OK, {"LINUX", "flat flooding", "shard #0", "5 secs runtime"}, {}, {}, {},
       [](const StartOutcome& o) {
         EXPECT_TRUE(o.topology->settings.flat_flooding);
         EXPECT_TRUE(o.topology->settings.no_flood_reduction);
       }},
      {"-F", {"--suppress-flooding-reduction", "topology", "@yaml"}, EXIT_OK, {"LINUX", "shard #0", "5 secs runtime"},
       {}, {}, {},
       [](const StartOutcome& o) {
         EXPECT_FALSE(o.topology->settings.flat_flooding);
         EXPECT_TRUE(o.topology->settings.no_flood_reduction);
       }},
      {"-f with -F", {"-f", "-F", "topology", "@yaml"}, EXIT_USAGE, {}, {}, {}, "excludes"},
      {"-R 10 with -u", {"-R", "10", "topology", "-u", "@yaml"}, EXIT_USAGE, {}, {}, {}, "excludes"},
      {"-R 10", {"-R", "10", "topology", "@yaml"}, EXIT_OK, {"LINUX", "flood reduction", "shard #0", "10 secs runtime"},
       {}, {}, {}, [](const StartOutcome& o) { EXPECT_EQ(o.topology->settings.runtime_secs, 10u); }},
      {"-R not a number", {"-R", "ten", "topology", "@yaml"}, EXIT_USAGE, {}, {}, {},
       "cannot parse runtime duration: The argument 'ten' isn't a valid value"},
      {"-u", {"topology", "--use-cli", "@yaml"}, EXIT_OK, {"LINUX", "CLI", "flood reduction", "shard #0", "5 secs runtime"},
       {}, {}, {}, [](const StartOutcome& o) { EXPECT_TRUE(o.topology->settings.use_cli); }},
      {"-s3", {"topology", "-s3", "@yaml"}, EXIT_OK, {"LINUX", "flood reduction", "shard #3", "5 secs runtime"}, {}, {},
       {}, [](const StartOutcome& o) { EXPECT_EQ(o.topology->settings.shard, 3u); }},
      {"-s x", {"topology", "-s", "x", "@yaml"}, EXIT_USAGE, {}, {}, {},
       "cannot parse topology shard identifier: The argument 'x' isn't a valid value"},
      {"-D once", {"-vv", "topology", "-D", "@yaml"}, EXIT_OK, {}, {}, {"End-of-Run"}, {},
       [](const StartOutcome& o) {
         EXPECT_TRUE(o.topology->settings.dump_on_quit);
         EXPECT_FALSE(o.topology->settings.end_of_run_dump);
       }},
      {"-D twice", {"-vv", "topology", "-DD", "@yaml"}, EXIT_OK, {}, {"INFO End-of-Run State Dump RIFT 0.5.1 , version: "}, {},
       {},
       [](const StartOutcome& o) {
         EXPECT_FALSE(o.topology->settings.dump_on_quit);
         EXPECT_TRUE(o.topology->settings.end_of_run_dump);
       }},
      {"-I and -c", {"-I", "-c", "topology", "@yaml"}, EXIT_OK, {}, {}, {}, {},
       [](const StartOutcome& o) {
         EXPECT_TRUE(o.line->compact);
         EXPECT_FALSE(o.topology->settings.install_interface_routes);
       }},
      {"missing YAML file", {"topology", "@missing"}, EXIT_RUN_FAILED, {}, {"CRIT config file @missing not found"}},
      {"-r", {"-r", "redis://127.0.0.1:6390/2", "topology", "@yaml"}, EXIT_OK, {}, {}, {}, {},
       [](const StartOutcome& o) {
         ASSERT_TRUE(o.topology->settings.redis_url.has_value());
         EXPECT_EQ(o.topology->settings.redis_url->port(), 6390);
       }},
      {"-r not a Redis URL", {"-r", "http://user:s3cret@127.0.0.1", "topology", "@yaml"}, EXIT_USAGE, {}, {}, {},
       "cannot parse redis url: ",
       [](const StartOutcome& o) { EXPECT_THAT(o.err, Not(HasSubstr("s3cret"))); }},
      {"no subcommand", {"-v"}, EXIT_USAGE, {}, {"CRIT neither standalone mode nor topology file specified"}},
      {"two subcommands", {"topology", "@yaml", "standalone", "-p", "1,2"}, EXIT_USAGE},
      {"unknown option", {"-x", "topology", "@yaml"}, EXIT_USAGE, {}, {}, {}, "error: "},
      {"topology without file", {"topology"}, EXIT_USAGE, {}, {}, {}, "yaml-topology-file is required"},
      {"standalone -p 5000", {"standalone", "-p", "5000"}, EXIT_USAGE, {}, {"CRIT missing two port values"}},
      {"standalone -p 5000,x", {"standalone", "-p", "5000,x"}, EXIT_USAGE, {},
       {"CRIT Cannot parse port values: invalid digit found in string"}},
      {"standalone port above 65535", {"standalone", "-p", "5000,65536"}, EXIT_USAGE, {},
       {"CRIT Cannot parse port values: number too large to fit in target type"}},
      {"standalone without -p", {"standalone"}, EXIT_USAGE, {}, {}, {}, "-p is required"},
      {"standalone -p 5000,5001,5002", {"-vv", "standalone", "-p", "5000,5001,5002"}, EXIT_OK,
       {"LINUX", "flood reduction", "5 secs runtime"},
       {"INFO standalone RIFT starting THRIFT state/config ports: 5000/5001"}, {}, {},
       [](const StartOutcome& o) {
         EXPECT_EQ(o.standalone->state_port, 5000);
         EXPECT_EQ(o.standalone->config_port, 5001);
         EXPECT_FALSE(o.standalone->runtime_secs.has_value());
       }},
      {"standalone -R 3", {"standalone", "-p", "5000,5001", "-R", "3"}, EXIT_OK, {}, {}, {}, {},
       [](const StartOutcome& o) { EXPECT_EQ(o.standalone->runtime_secs, 3u); }},
      {"standalone -R abc", {"standalone", "-p", "5000,5001", "-R", "abc"}, EXIT_OK, {}, {}, {}, {},
       [](const StartOutcome& o) { EXPECT_EQ(o.standalone->runtime_secs, 5u); }},
      {"global -R with standalone", {"-R", "7", "standalone", "-p", "1,2"}, EXIT_OK,
       {"LINUX", "flood reduction", "7 secs runtime"}, {}, {}, {},
       [](const StartOutcome& o) { EXPECT_FALSE(o.standalone->runtime_secs.has_value()); }},
      {"help", {"-h"}, EXIT_OK, {}, {}, {}, {},
       [](const StartOutcome& o) {
         EXPECT_THAT(o.out, HasSubstr(banner()));
         EXPECT_THAT(o.out, HasSubstr(about_text()));
         EXPECT_THAT(o.out, HasSubstr(examples_text()));
         EXPECT_THAT(o.out, HasSubstr("runs topology of RIFT nodes defined in a YAML file"));
         EXPECT_THAT(o.out, HasSubstr("<trace components>"));
       }},
      {"topology help", {"topology", "--help"}, EXIT_OK, {}, {}, {}, {},
       [](const StartOutcome& o) {
         EXPECT_THAT(o.out, HasSubstr("shard identifier to use in topology file, if not given 0 is default"));
       }},
      {"version", {"-V"}, EXIT_OK, {}, {}, {}, {},
       [](const StartOutcome& o) { EXPECT_EQ(o.out, banner() + " " + version_text() + "\n"); }},
  };
}

std::string substitute(std::string text, const std::string& yaml, const std::string& missing) {
  for (auto [from, to] : {std::pair<std::string, std::string>{"@yaml", yaml}, {"@missing", missing}}) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
      text.replace(at, from.size(), to);
  }
  return text;
}

TEST(CommandLine, StartSettingsOrRefusal) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string yaml = (dir.path() / "topo.yaml").string();
    const std::string missing = (dir.path() / "absent.yaml").string();
    std::ofstream(yaml) << "shards: []\n";
    std::vector<std::string> args;
    for (const auto& a : c.args) args.push_back(substitute(a, yaml, missing));

    const StartOutcome o = test_support::run_start(args, dir.path());
    EXPECT_EQ(o.status, c.status) << o.err << o.log;
    if (!c.features.empty()) {
      ASSERT_TRUE(o.global.has_value());
      EXPECT_EQ(o.global->features, c.features);
    }
    for (const auto& s : c.in_log) EXPECT_THAT(o.log, HasSubstr(substitute(s, yaml, missing)));
    for (const auto& s : c.not_in_log) EXPECT_THAT(o.log, Not(HasSubstr(s)));
    EXPECT_THAT(o.err, HasSubstr(c.in_err));
    if (c.status == EXIT_OK && o.line) {
      EXPECT_TRUE(o.topology || o.standalone) << "no mode prepared";
    }
    if (c.check) c.check(o);
  }
}

TEST(CommandLine, MissingYamlFileStillTakesTheLock) {
  TempDir dir;
  const std::string missing = (dir.path() / "absent.yaml").string();
  const StartOutcome o = test_support::run_start({"topology", "-s", "4", missing}, dir.path());
  EXPECT_EQ(o.status, EXIT_RUN_FAILED);
  const auto file = dir.path() / pid_file_name(missing, true, 4);
  std::ifstream in(file);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, std::to_string(::getpid()) + "\n");
}

TEST(CommandLine, TwoStartsOfOneTopologyCollide) {
  TempDir dir;
  const std::string yaml = (dir.path() / "topo.yaml").string();
  std::ofstream(yaml) << "shards: []\n";
  const StartOutcome first = test_support::run_start({"topology", yaml}, dir.path());
  ASSERT_EQ(first.status, EXIT_OK);
  const StartOutcome other_shard = test_support::run_start({"topology", "-s", "1", yaml}, dir.path());
  EXPECT_EQ(other_shard.status, EXIT_OK);
  const StartOutcome second = test_support::run_start({"topology", yaml}, dir.path());
  EXPECT_EQ(second.status, EXIT_RUN_FAILED);
  EXPECT_THAT(second.log, HasSubstr("CRIT another RIFT process running " + std::to_string(::getpid()) + ", stopping ..."));
}

TEST(CommandLine, UnknownShortOptionIsFatal) {
  EXPECT_EQ(option_description('R'), "runtime duration");
  EXPECT_EQ(option_description('E'), "trace extra components detail");
  EXPECT_DEATH(option_description('q'), "cannot translate short option 'q' to description");
}

}  // namespace
}  // namespace rift::main

// The built program, run as a child process: its exit statuses, its
// process-ID file in /tmp/ and a standalone node driven by a real Thrift
// client. Every run uses its own ports and files, so that runs of other
// tests at the same time do not meet it.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <thrift/TOutput.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "main/pid_file.hpp"
#include "rift_foundation/net.hpp"
#include "rift_foundation/thrift_server.hpp"
#include "support/free_port.hpp"
#include "support/sleeping_child.hpp"
#include "support/start_harness.hpp"
#include "thrift_clients.hpp"

extern char** environ;

namespace rift::main {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using test_support::TempDir;

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), {}};
}

using rift_test::free_udp_port;

// The program's process-ID file of a key; removed at the end, as the program
// leaves it in place.
class ProgramPidFile {
 public:
  ProgramPidFile(const std::string& key, bool append_shard, uint64_t shard)
      : path_(std::filesystem::path(PID_FILE_DIRECTORY) / pid_file_name(key, append_shard, shard)) {}
  ~ProgramPidFile() {
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }
  ProgramPidFile(const ProgramPidFile&) = delete;
  ProgramPidFile& operator=(const ProgramPidFile&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// One run of the program with its standard output and error in files of
// `dir`; killed when still running at the end.
class ProgramRun {
 public:
  ProgramRun(const std::vector<std::string>& args, const std::filesystem::path& dir) {
    static std::atomic<int> runs{0};
    const int n = runs.fetch_add(1);
    out_ = dir / ("out." + std::to_string(n));
    err_ = dir / ("err." + std::to_string(n));
    std::vector<std::string> all{RIFT_PROGRAM};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (::posix_spawn(&pid_, RIFT_PROGRAM, &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~ProgramRun() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  ProgramRun(const ProgramRun&) = delete;
  ProgramRun& operator=(const ProgramRun&) = delete;

  pid_t pid() const { return pid_; }
  bool running() {
    poll();
    return pid_ > 0 && !status_;
  }
  // The exit status, or -1 when the program did not end by itself in time
  // (it is then killed) or ended by a signal.
  int wait(std::chrono::seconds limit = 120s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (running() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
    if (running()) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      status_ = -1;
    }
    return status_.value_or(-1);
  }
  std::string out() const { return read_file(out_); }
  std::string err() const { return read_file(err_); }

 private:
  void poll() {
    if (pid_ <= 0 || status_) return;
    int raw = 0;
    if (::waitpid(pid_, &raw, WNOHANG) == pid_) status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  }

  pid_t pid_ = -1;
  std::optional<int> status_;
  std::filesystem::path out_;
  std::filesystem::path err_;
};

using rift_test::SleepingChild;

// What a case's command line is run with: its own directory, an existing
// topology file and a path where there is none, two free ports, and a port
// that a listener of the test holds.
struct Fixture {
  TempDir dir;
  std::string yaml = (dir.path() / "topo.yaml").string();
  std::string missing = (dir.path() / "absent.yaml").string();
  uint16_t state_port = rift_test::free_tcp_port();
  uint16_t config_port = rift_test::free_tcp_port();
  rift_foundation::thrift_server::TcpListener busy =
      rift_foundation::thrift_server::TcpListener::bind(rift_foundation::net::SocketAddrV4::loopback(0)).value();
  uint16_t busy_port = busy.local_addr()->port;
  std::string ports = std::to_string(state_port) + "," + std::to_string(config_port);

  Fixture() { std::ofstream(yaml) << "shards: []\n"; }
  std::string standalone_key() const { return rift::main::standalone_key(state_port, config_port); }
};

// What a case sets up before the program runs: texts that its expected
// output names (such as "@child"), and a check after the run that also keeps
// what it captured alive until then.
struct Prepared {
  std::vector<std::pair<std::string, std::string>> values = {};
  std::function<void(const ProgramRun&)> after = [](const ProgramRun&) {};
};

struct Case {
  std::string name;
  std::function<std::vector<std::string>(const Fixture&)> args;
  int status;
  std::vector<std::string> in_err = {};
  std::vector<std::string> not_in_err = {};
  std::string in_out = {};
  std::function<Prepared(const Fixture&)> prepare = [](const Fixture&) { return Prepared{}; };
};

// Removes the program's process-ID file of `key` after the run.
Prepared removing(const std::string& key, bool append_shard, uint64_t shard) {
  auto pid_file = std::make_shared<ProgramPidFile>(key, append_shard, shard);
  return {{}, [pid_file](const ProgramRun&) {}};
}

std::vector<Case> cases() {
  return {
      {"help", [](const Fixture&) { return std::vector<std::string>{"-h"}; }, EXIT_OK, {}, {}, "Examples:"},
      {"version", [](const Fixture&) { return std::vector<std::string>{"-V"}; }, EXIT_OK, {}, {},
       "version: experimental 0.5.1"},
      {"unknown option", [](const Fixture& f) { return std::vector<std::string>{"-x", "standalone", "-p", f.ports}; },
       EXIT_USAGE},
      {"missing option value", [](const Fixture&) { return std::vector<std::string>{"standalone", "-p"}; },
       EXIT_USAGE},
      {"-f with -F",
       [](const Fixture& f) { return std::vector<std::string>{"-f", "-F", "standalone", "-p", f.ports}; }, EXIT_USAGE,
       {"excludes"}},
      {"-R with -u", [](const Fixture& f) { return std::vector<std::string>{"-R", "10", "topology", "-u", f.yaml}; },
       EXIT_USAGE, {"excludes"}},
      {"-R not a number",
       [](const Fixture& f) { return std::vector<std::string>{"-R", "ten", "standalone", "-p", f.ports}; }, EXIT_USAGE,
       {"cannot parse runtime duration: The argument 'ten' isn't a valid value"}},
      {"-s not a number", [](const Fixture& f) { return std::vector<std::string>{"topology", "-s", "x", f.yaml}; },
       EXIT_USAGE, {"cannot parse topology shard identifier: The argument 'x' isn't a valid value"}},
      {"-r not a Redis URL",
       [](const Fixture& f) {
         return std::vector<std::string>{"-r", "http://user:s3cret@127.0.0.1", "standalone", "-p", f.ports};
       },
       EXIT_USAGE, {"cannot parse redis url: "}, {"s3cret"}},
      {"no subcommand", [](const Fixture&) { return std::vector<std::string>{"-v"}; }, EXIT_USAGE,
       {"CRIT neither standalone mode nor topology file specified"}},
      {"one port", [](const Fixture&) { return std::vector<std::string>{"standalone", "-p", "5000"}; }, EXIT_USAGE,
       {"CRIT missing two port values"}},
      {"a port that is not a number",
       [](const Fixture&) { return std::vector<std::string>{"standalone", "-p", "5000,x"}; }, EXIT_USAGE,
       {"CRIT Cannot parse port values: invalid digit found in string"}},
      {"missing topology file", [](const Fixture& f) { return std::vector<std::string>{"topology", f.missing}; },
       EXIT_RUN_FAILED, {"CRIT config file @missing not found"}, {}, {},
       [](const Fixture& f) {
         auto pid_file = std::make_shared<ProgramPidFile>(f.missing, true, 0);
         // The lock was taken first: the file holds the program's process ID.
         return Prepared{{}, [pid_file](const ProgramRun& run) {
                           EXPECT_EQ(read_file(pid_file->path()), std::to_string(run.pid()) + "\n");
                         }};
       }},
      {"another process holds the topology's lock",
       [](const Fixture& f) { return std::vector<std::string>{"topology", "-s", "7", f.yaml}; }, EXIT_RUN_FAILED,
       {"CRIT another RIFT process running @child, stopping ..."}, {"starting with shard"}, {},
       [](const Fixture& f) {
         auto child = std::make_shared<SleepingChild>();
         auto pid_file = std::make_shared<ProgramPidFile>(f.yaml, true, 7);
         std::ofstream(pid_file->path()) << child->pid() << "\n";
         return Prepared{{{"@child", std::to_string(child->pid())}}, [child, pid_file](const ProgramRun&) {
                           EXPECT_EQ(read_file(pid_file->path()), std::to_string(child->pid()) + "\n");
                         }};
       }},
      {"state port in use",
       [](const Fixture& f) {
         return std::vector<std::string>{"standalone", "-p",
                                         std::to_string(f.busy_port) + "," + std::to_string(f.config_port)};
       },
       EXIT_RUN_FAILED, {"CRIT could not start node: cannot receive ready to receive from node: Disconnected"}, {}, {},
       [](const Fixture& f) { return removing(rift::main::standalone_key(f.busy_port, f.config_port), false, 0); }},
      // The global -R is not the standalone node's: without its own -R the
      // node stops as soon as it has started.
      {"standalone without its own -R",
       [](const Fixture& f) { return std::vector<std::string>{"-vv", "-R", "3600", "standalone", "-p", f.ports}; },
       EXIT_OK,
       {"INFO standalone RIFT starting THRIFT state/config ports: @ports", "INFO node finished with status: None"},
       {"cannot stop node"}, {},
       [](const Fixture& f) { return removing(f.standalone_key(), false, 0); }},
  };
}

std::string substitute(std::string text, const std::vector<std::pair<std::string, std::string>>& values) {
  for (const auto& [from, to] : values) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
      text.replace(at, from.size(), to);
  }
  return text;
}

TEST(Program, ExitStatusTable) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    Fixture f;
    const Prepared prepared = c.prepare(f);
    ProgramRun run(c.args(f), f.dir.path());
    ASSERT_GT(run.pid(), 0);
    EXPECT_EQ(run.wait(), c.status) << run.err();
    const std::string err = run.err();
    auto values = prepared.values;
    values.emplace_back("@missing", f.missing);
    values.emplace_back("@ports", std::to_string(f.state_port) + "/" + std::to_string(f.config_port));
    for (const auto& s : c.in_err) EXPECT_THAT(err, HasSubstr(substitute(s, values)));
    for (const auto& s : c.not_in_err) EXPECT_THAT(err, Not(HasSubstr(s)));
    EXPECT_THAT(run.out(), HasSubstr(c.in_out));
    prepared.after(run);
  }
}

// A real client creates the node and a link while the program runs; the
// program then stops the node after its run time, long enough for a slow
// start under a sanitizer on a loaded machine.
TEST(Program, StandaloneNodeServesClientsForItsRunTime) {
  // The refused connections before the node listens are expected.
  apache::thrift::GlobalOutput.setOutputFunction([](const char*) {});
  Fixture f;
  ProgramPidFile pid_file(f.standalone_key(), false, 0);
  ProgramRun run({"-vv", "standalone", "-p", f.ports, "-R", "10"}, f.dir.path());
  ASSERT_GT(run.pid(), 0);

  std::optional<int64_t> serverid;
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (!serverid && run.running() && std::chrono::steady_clock::now() < until) {
    try {
      serverid = rift_node_test::ConfigConnection(f.config_port)->get_server_instance();
    } catch (const apache::thrift::transport::TTransportException&) {
      std::this_thread::sleep_for(50ms);
    }
  }
  ASSERT_TRUE(serverid.has_value()) << run.err();
  EXPECT_EQ(read_file(pid_file.path()), std::to_string(run.pid()) + "\n");

  config_idl::NodeCreationParameters node;
  node.__set_name("standalone");
  node.systemid = 4242;
  node.__set_level(1);
  config_idl::NodeCreationResult created;
  rift_node_test::ConfigConnection(f.config_port)->create_node(created, *serverid, node);
  ASSERT_TRUE(created.__isset.systemid) << created.error;
  EXPECT_EQ(created.systemid, 4242);

  config_idl::LinkCreationParameters link;
  link.interface_name = "eth0";
  link.__set_local_link_id(7);
  link.__set_lie_rx_port(static_cast<int16_t>(free_udp_port()));
  link.__set_lie_tx_port(static_cast<int16_t>(free_udp_port()));
  link.__set_tie_rx_port(static_cast<int16_t>(free_udp_port()));
  config_idl::LinkCreationResult linked;
  rift_node_test::ConfigConnection(f.config_port)->create_link(linked, *serverid, link);
  ASSERT_TRUE(linked.__isset.linkid) << linked.error;
  EXPECT_EQ(linked.linkid, 7);

  state_idl::LinksStatusResult links;
  rift_node_test::StateConnection(f.state_port)->get_links_status(links, *serverid, state_idl::LinkIDSelection{});
  ASSERT_EQ(links.result.size(), 1u);
  EXPECT_EQ(links.result.begin()->second.name, "eth0");

  EXPECT_EQ(run.wait(), EXIT_OK) << run.err();
  const std::string err = run.err();
  EXPECT_THAT(err, HasSubstr("INFO node finished with status: None"));
  EXPECT_THAT(err, Not(HasSubstr("cannot stop node")));
}

// Of two programs started at the same instant for the same ports, exactly
// one runs its node; the other is refused by the lock or by the first's
// recorded process ID.
TEST(Program, OfTwoSimultaneousStartsExactlyOneRuns) {
  Fixture f;
  ProgramPidFile pid_file(f.standalone_key(), false, 0);
  const std::vector<std::string> args{"-vv", "standalone", "-p", f.ports, "-R", "3"};
  ProgramRun first(args, f.dir.path());
  ProgramRun second(args, f.dir.path());
  ASSERT_GT(first.pid(), 0);
  ASSERT_GT(second.pid(), 0);
  const int statuses[] = {first.wait(), second.wait()};
  const std::string errs[] = {first.err(), second.err()};
  EXPECT_THAT(statuses, ::testing::UnorderedElementsAre(EXIT_OK, EXIT_RUN_FAILED)) << errs[0] << errs[1];
  const int loser = statuses[0] == EXIT_OK ? 1 : 0;
  const std::string& refused = errs[loser];
  EXPECT_TRUE(refused.find("another RIFT process running ") != std::string::npos ||
              refused.find("cannot lock process ID file on '" + pid_file.path().string() + "'") != std::string::npos)
      << refused;
  EXPECT_THAT(refused, Not(HasSubstr("starting THRIFT")));
  EXPECT_THAT(errs[1 - loser], HasSubstr("INFO node finished with status: None"));
}

}  // namespace
}  // namespace rift::main

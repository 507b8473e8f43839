/*
 * Runs a private redis-server child for tests, alongside two hiredis readers: a MONITOR recorder
 * that returns the commands a writer sent, and a channel subscriber. RedisServer takes a port from
 * free_tcp_port and spawns the server with persistence off and its output discarded. It counts the
 * server as started only once the server on that port reports this child's pid. stop kills and
 * reaps the child. RedisMonitor splits its stream with a marker PING sent on the writer's
 * connection, and parse_monitor_line turns each MONITOR line back into arguments.
 */
#include "support/redis_server.hpp"

#include <arpa/inet.h>
#include <hiredis/hiredis.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <chrono>
#include <thread>

extern char** environ;

namespace rift_test {

namespace rp = rift_foundation::models::redispublisher;

RedisServer::RedisServer() : RedisServer(Options{}) {}

// Tries up to five ports and stops as soon as running() is true. If every attempt fails, the
// object is left without a server.
RedisServer::RedisServer(Options options) : options_(std::move(options)) {
  for (int attempt = 0; attempt < 5 && !running(); ++attempt) {
    uint16_t port = free_tcp_port();
    if (port != 0) start_on(port);
  }
}

RedisServer::~RedisServer() { stop(); }

// --daemonize no keeps the server in the foreground, so pid_ is the server process itself, which
// waitpid, kill and the INFO pid check rely on. --save "" and --appendonly no stop it writing data
// files.
bool RedisServer::start_on(uint16_t port) {
  std::string port_text = std::to_string(port);
  std::vector<std::string> args = {"redis-server", "--port",       port_text, "--bind", "127.0.0.1",
                                   "--save",       "",             "--appendonly", "no", "--daemonize",
                                   "no",           "--loglevel",   "warning"};
  if (options_.password) {
    args.push_back("--requirepass");
    args.push_back(*options_.password);
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, "redis-server", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  pid_ = pid;
  port_ = port;

  // Polls every 10 ms for up to ten seconds; on time-out the child is killed and reaped.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // Reaping the exited child here means it does not linger as a zombie; clearing pid_ makes a
    // later stop do nothing.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {  // could not bind: the port was taken meanwhile
      pid_ = -1;
      return false;
    }
    if (answers_as_ours()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  stop();
  return false;
}

// Another test's server may hold the port: only ours counts.
bool RedisServer::answers_as_ours() const {
  // The AUTH reply is not checked. If authentication fails, INFO does not return a string, so the
  // server is not counted as ours.
  timeval tv{1, 0};
  redisContext* c = redisConnectWithTimeout("127.0.0.1", port_, tv);
  if (c == nullptr) return false;
  bool ours = false;
  if (c->err == 0 && options_.password) {
    auto* a = static_cast<redisReply*>(redisCommand(c, "AUTH %s", options_.password->c_str()));
    if (a != nullptr) freeReplyObject(a);
  }
  if (c->err == 0) {
    auto* r = static_cast<redisReply*>(redisCommand(c, "INFO server"));
    if (r != nullptr && r->type == REDIS_REPLY_STRING) {
      std::string info(r->str, r->len);
      // Matching the whole line, including its CRLF, keeps pid 12 from matching process_id:123.
      ours = info.find("process_id:" + std::to_string(pid_) + "\r\n") != std::string::npos;
    }
    if (r != nullptr) freeReplyObject(r);
  }
  redisFree(c);
  return ours;
}

std::string RedisServer::url(std::string_view path) const {
  const std::string auth = options_.password ? ":" + *options_.password + "@" : "";
  return "redis://" + auth + "127.0.0.1:" + std::to_string(port_) + std::string(path);
}

rp::RedisResult<rp::RedisConnection> RedisServer::connect() const {
  auto url = rp::RedisUrl::parse(this->url());
  if (!url.ok()) return rift_foundation::err(url.error());
  return rp::RedisConnection::open(*url);
}

// Restarts on the same port so that URLs and connections built earlier still point at it. Returns
// false when the server never started (port_ 0) or when the port was taken in the meantime.
bool RedisServer::restart() {
  if (running()) return true;
  return port_ != 0 && start_on(port_);
}

// SIGKILL is followed by a blocking waitpid, retried on EINTR, so the child is reaped before pid_
// is cleared.
void RedisServer::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

// Joins the arguments with single spaces and no quoting, so {"SET","k","a b"} renders as "SET k a
// b".
std::string render(const Command& command) {
  std::string s;
  for (const auto& a : command) {
    if (!s.empty()) s += ' ';
    s += a;
  }
  return s;
}

// ctx_ stays null if connecting or MONITOR fails, and take then returns nothing. The five-second
// timeout also bounds each read in take.
RedisMonitor::RedisMonitor(uint16_t port) {
  timeval tv{5, 0};
  ctx_ = redisConnectWithTimeout("127.0.0.1", port, tv);
  if (ctx_ == nullptr) return;
  if (ctx_->err != 0) {
    redisFree(ctx_);
    ctx_ = nullptr;
    return;
  }
  redisSetTimeout(ctx_, tv);
  auto* r = static_cast<redisReply*>(redisCommand(ctx_, "MONITOR"));
  bool ok = r != nullptr && r->type == REDIS_REPLY_STATUS;
  if (r != nullptr) freeReplyObject(r);
  if (!ok) {
    redisFree(ctx_);
    ctx_ = nullptr;
  }
}

RedisMonitor::~RedisMonitor() {
  if (ctx_ != nullptr) redisFree(ctx_);
}

// MONITOR lists commands in the order the server runs them, so reading up to this call's PING
// returns everything run since the previous call. A fresh counter value keeps an older marker from
// ending the read. A read error or time-out ends the list early.
std::vector<Command> RedisMonitor::take(rp::RedisConnection& writer) {
  std::vector<Command> out;
  if (ctx_ == nullptr) return out;
  std::string marker = "rift-monitor-mark-" + std::to_string(++marks_);
  if (!writer.command({"PING", marker}).ok()) return out;
  for (;;) {
    void* raw = nullptr;
    if (redisGetReply(ctx_, &raw) != REDIS_OK || raw == nullptr) break;
    auto* r = static_cast<redisReply*>(raw);
    Command c;
    // A reply that is not a status line becomes an empty Command, which is still appended.
    if (r->type == REDIS_REPLY_STATUS) c = parse_monitor_line(std::string_view(r->str, r->len));
    freeReplyObject(r);
    if (c == Command{"PING", marker}) break;
    out.push_back(std::move(c));
  }
  return out;
}

std::vector<std::string> RedisMonitor::take_rendered(rp::RedisConnection& writer) {
  std::vector<std::string> out;
  for (const auto& c : take(writer)) out.push_back(render(c));
  return out;
}

// Parsing starts after the first "] " and takes each double-quoted string as one argument, undoing
// backslash escapes. For example, ] "SET" "k" "a\x01" gives SET, k and the two bytes 'a', 0x01.
Command parse_monitor_line(std::string_view line) {
  Command out;
  auto start = line.find("] ");
  if (start == std::string_view::npos) return out;
  std::size_t i = start + 2;
  auto hex = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
  };
  while (i < line.size()) {
    if (line[i] != '"') {
      ++i;
      continue;
    }
    ++i;
    std::string arg;
    while (i < line.size() && line[i] != '"') {
      char c = line[i++];
      // A backslash at the very end of the line is kept as a literal character.
      if (c != '\\' || i >= line.size()) {
        arg += c;
        continue;
      }
      char e = line[i++];
      switch (e) {
        case 'n': arg += '\n'; break;
        case 'r': arg += '\r'; break;
        case 't': arg += '\t'; break;
        case 'a': arg += '\a'; break;
        case 'b': arg += '\b'; break;
        case 'x':
          // \x needs two more characters; otherwise the escape is dropped.
          if (i + 1 < line.size()) {
            arg += static_cast<char>(hex(line[i]) * 16 + hex(line[i + 1]));
            i += 2;
          }
          break;
        default: arg += e; break;
      }
    }
    // Steps past the closing quote.
    ++i;
    out.push_back(std::move(arg));
  }
  return out;
}

RedisSubscriber::RedisSubscriber(uint16_t port, const std::string& channel, std::chrono::milliseconds patience) {
  // Splits patience into seconds and microseconds, so 1500 ms becomes {1, 500000}. The value
  // serves as both the connect and the read timeout, so next waits at most this long.
  const timeval tv{static_cast<time_t>(patience.count() / 1000), static_cast<suseconds_t>(patience.count() % 1000 * 1000)};
  ctx_ = redisConnectWithTimeout("127.0.0.1", port, tv);
  if (ctx_ == nullptr || ctx_->err != 0) return;
  redisSetTimeout(ctx_, tv);
  auto* r = static_cast<redisReply*>(redisCommand(ctx_, "SUBSCRIBE %b", channel.data(), channel.size()));
  // SUBSCRIBE confirms with an array reply. Any other outcome leaves ok_ false, and next then
  // always returns nothing.
  ok_ = r != nullptr && r->type == REDIS_REPLY_ARRAY;
  if (r != nullptr) freeReplyObject(r);
}

RedisSubscriber::~RedisSubscriber() {
  if (ctx_ != nullptr) redisFree(ctx_);
}

std::optional<RedisSubscriber::Publication> RedisSubscriber::next() {
  if (!ok_) return std::nullopt;
  void* raw = nullptr;
  // Clearing err after a read time-out lets later calls read again; any other error makes the
  // subscriber unusable.
  if (redisGetReply(ctx_, &raw) != REDIS_OK || raw == nullptr) {
    // A read time-out only means nothing was published in time.
    if (ctx_->err == REDIS_ERR_IO && (errno == EAGAIN || errno == EWOULDBLOCK)) ctx_->err = 0;
    else ok_ = false;
    return std::nullopt;
  }
  auto* r = static_cast<redisReply*>(raw);
  std::optional<Publication> out;
  // A message arrives as a three-element array of kind, channel and payload, and Publication keeps
  // the last two. Any other reply gives nullopt while ok_ stays true.
  if (r->type == REDIS_REPLY_ARRAY && r->elements == 3) {
    out = Publication{std::string(r->element[1]->str, r->element[1]->len),
                      std::string(r->element[2]->str, r->element[2]->len)};
  }
  freeReplyObject(r);
  return out;
}

}  // namespace rift_test

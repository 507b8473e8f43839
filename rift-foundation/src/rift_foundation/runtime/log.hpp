// Structured logger: one line per record, written by a single writer thread
// (the drain) so lines never interleave, and flushed at exit. A record is a
// level, a message and the key-value pairs of its logger; child loggers add
// pairs. The level check and the filter run before the message is formatted.
//
// Full layout:    "Dec 12 14:08:43.123 INFO message, nodeid: n1, subsystem: lsdb"
// Compact layout: the pairs as a header line whenever they change, then
//                 " Dec 12 14:08:43.123 INFO message" per record.
// Pairs print in the order they were added, the root's first; a child that
// sets a key its parent has replaces the value in place.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace rift_foundation::runtime {

enum class Level : uint8_t { Critical, Error, Warning, Info, Debug, Trace };

// "CRIT", "ERRO", "WARN", "INFO", "DEBG", "TRCE".
std::string_view level_name(Level level);

struct KeyValue {
  std::string key;
  std::string value;
  friend bool operator==(const KeyValue&, const KeyValue&) = default;
};
using KeyValues = std::vector<KeyValue>;

enum class Layout : uint8_t { Full, Compact };

// Decides, after the level check and before any formatting, whether a record
// of a logger with these pairs is written.
using Filter = std::function<bool(Level, const KeyValues&)>;

struct Record {
  std::chrono::system_clock::time_point time;
  Level level;
  std::string message;
  std::shared_ptr<const KeyValues> pairs;
};

// Local time stamp "%b %d %H:%M:%S%.3f".
std::string format_time(std::chrono::system_clock::time_point t);
// One record as its line(s), without the final newline of the layout.
std::string format_full(const Record& record);

class Drain {
 public:
  using Sink = std::function<void(std::string_view text)>;
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  struct Options {
    Level level = Level::Error;
    Layout layout = Layout::Full;
    Sink sink;    // none: standard error
    Clock clock;  // none: the system clock
    // The level name in its terminal colour (for a sink that is a terminal).
    bool colour = false;
  };

  explicit Drain(Options options);
  Drain(const Drain&) = delete;
  Drain& operator=(const Drain&) = delete;
  // Writes what is queued, then stops the writer.
  ~Drain();

  void set_level(Level level) { level_.store(static_cast<uint8_t>(level), std::memory_order_relaxed); }
  Level level() const { return static_cast<Level>(level_.load(std::memory_order_relaxed)); }
  void set_filter(Filter filter);
  bool accepts(Level level, const KeyValues& pairs) const;
  std::chrono::system_clock::time_point now() const;

  void push(Record record);
  // Returns once every record pushed before the call has been written.
  void flush();

 private:
  void write_loop();
  std::string render(const Record& record);

  std::atomic<uint8_t> level_;
  const Layout layout_;
  const bool colour_;
  const Sink sink_;
  const Clock clock_;
  mutable std::mutex filter_mutex_;
  std::shared_ptr<const Filter> filter_;

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable written_cv_;
  std::deque<Record> queue_;
  uint64_t pushed_ = 0;
  uint64_t written_ = 0;
  bool stopping_ = false;
  std::shared_ptr<const KeyValues> last_pairs_;
  std::thread writer_;
};

// The process's drain on standard error, made on first use and flushed at exit.
std::shared_ptr<Drain> default_drain();
// Makes `drain` the process's drain: loggers made without one write to it,
// and the exit handler and a fatal stop flush it.
void set_default_drain(std::shared_ptr<Drain> drain);
// Flushes the default drain if it exists.
void flush_default_drain();

class Logger {
 public:
  // A root logger on the default drain.
  Logger();
  explicit Logger(std::shared_ptr<Drain> drain);
  // A logger that writes nothing and starts no writer thread.
  static Logger discard() { return Logger(nullptr); }

  template <class V>
  Logger child(std::string key, const V& value) const {
    return with_pair(std::move(key), fmt::format("{}", value));
  }
  Logger child(std::initializer_list<std::pair<std::string_view, std::string_view>> pairs) const;

  // True when a record of this level would be written.
  bool enabled(Level level) const {
    return drain_ && level <= drain_->level() && drain_->accepts(level, *pairs_);
  }

  template <class... A>
  void log(Level level, fmt::format_string<A...> format, A&&... args) const {
    if (!enabled(level)) return;
    drain_->push(Record{drain_->now(), level, fmt::format(format, std::forward<A>(args)...), pairs_});
  }
  template <class... A>
  void crit(fmt::format_string<A...> f, A&&... a) const { log(Level::Critical, f, std::forward<A>(a)...); }
  template <class... A>
  void error(fmt::format_string<A...> f, A&&... a) const { log(Level::Error, f, std::forward<A>(a)...); }
  template <class... A>
  void warn(fmt::format_string<A...> f, A&&... a) const { log(Level::Warning, f, std::forward<A>(a)...); }
  template <class... A>
  void info(fmt::format_string<A...> f, A&&... a) const { log(Level::Info, f, std::forward<A>(a)...); }
  template <class... A>
  void debug(fmt::format_string<A...> f, A&&... a) const { log(Level::Debug, f, std::forward<A>(a)...); }
  template <class... A>
  void trace(fmt::format_string<A...> f, A&&... a) const { log(Level::Trace, f, std::forward<A>(a)...); }

  const KeyValues& pairs() const { return *pairs_; }
  const std::shared_ptr<Drain>& drain() const { return drain_; }

 private:
  Logger with_pair(std::string key, std::string value) const;
  std::shared_ptr<Drain> drain_;
  std::shared_ptr<const KeyValues> pairs_;
};

}  // namespace rift_foundation::runtime

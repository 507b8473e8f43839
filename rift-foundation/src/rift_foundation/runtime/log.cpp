/*
 * Formats log records and runs the drain. A logger checks the level and the filter, then pushes a
 * record onto the drain's queue under its mutex. One writer thread, started in the constructor,
 * takes the whole queue at once and renders each record in the full or compact layout. It hands
 * the batch to the sink in one call, then advances the written counter that flush() waits on. The
 * default drain is made lazily behind its own mutex and kept in a heap pointer that is never
 * freed; an atexit handler, registered on first install, flushes it.
 */
#include "rift_foundation/runtime/log.hpp"

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace rift_foundation::runtime {

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Critical: return "CRIT";
    case Level::Error: return "ERRO";
    case Level::Warning: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBG";
    case Level::Trace: return "TRCE";
  }
  return "????";
}

// Splitting with floor keeps the millisecond remainder non-negative even before the epoch: -1.5 s
// becomes -2 s plus 500 ms.
std::string format_time(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto since = t.time_since_epoch();
  auto secs = floor<seconds>(since);
  const auto millis = duration_cast<milliseconds>(since - secs).count();
  const std::time_t tt = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[32];
  const std::size_t n = std::strftime(buf, sizeof buf, "%b %d %H:%M:%S", &tm);
  return fmt::format("{}.{:03}", std::string_view(buf, n), millis);
}

// ANSI colour of each level's name on a terminal.
static std::string_view level_colour(Level level) {
  switch (level) {
    case Level::Critical: return "\x1b[1;35m";
    case Level::Error: return "\x1b[1;31m";
    case Level::Warning: return "\x1b[1;33m";
    case Level::Info: return "\x1b[1;32m";
    case Level::Debug: return "\x1b[1;36m";
    case Level::Trace: return "\x1b[1;34m";
  }
  return "";
}

static void append_head(std::string& out, const Record& r, bool colour = false) {
  out += format_time(r.time);
  out += ' ';
  if (colour) out += level_colour(r.level);
  out += level_name(r.level);
  if (colour) out += "\x1b[0m";
  out += ' ';
  out += r.message;
}

// With leading_comma true, pairs a:1, b:2 give ", a: 1, b: 2"; with false, "a: 1, b: 2".
static void append_pairs(std::string& out, const KeyValues& pairs, bool leading_comma) {
  for (const auto& kv : pairs) {
    if (leading_comma) out += ", ";
    leading_comma = true;
    out += kv.key;
    out += ": ";
    out += kv.value;
  }
}

static std::string format_full(const Record& record, bool colour) {
  std::string out;
  append_head(out, record, colour);
  if (record.pairs) append_pairs(out, *record.pairs, true);
  return out;
}

std::string format_full(const Record& record) { return format_full(record, false); }

// writer_ is declared last, so the thread starts only after the sink, clock, mutex and queue it
// uses are built.
Drain::Drain(Options options)
    : level_(static_cast<uint8_t>(options.level)),
      layout_(options.layout),
      colour_(options.colour),
      sink_(options.sink ? std::move(options.sink)
                         : Sink([](std::string_view text) {
                             std::fwrite(text.data(), 1, text.size(), stderr);
                             std::fflush(stderr);
                           })),
      clock_(options.clock ? std::move(options.clock) : Clock([] { return std::chrono::system_clock::now(); })),
      writer_([this] { write_loop(); }) {}

// write_loop returns only once the queue is empty, so every record pushed before stopping_ is
// written before join returns.
Drain::~Drain() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  writer_.join();
}

// Holding the filter by shared_ptr lets accepts copy it under a short lock and call it unlocked; a
// replacement made during that call leaves the old filter alive until the call ends.
void Drain::set_filter(Filter filter) {
  auto shared = filter ? std::make_shared<const Filter>(std::move(filter)) : nullptr;
  std::lock_guard lock(filter_mutex_);
  filter_ = std::move(shared);
}

bool Drain::accepts(Level level, const KeyValues& pairs) const {
  std::shared_ptr<const Filter> filter;
  {
    std::lock_guard lock(filter_mutex_);
    filter = filter_;
  }
  return !filter || (*filter)(level, pairs);
}

std::chrono::system_clock::time_point Drain::now() const { return clock_(); }

void Drain::push(Record record) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(record));
    ++pushed_;
  }
  wake_.notify_one();
}

// Waiting on a snapshot of pushed_ means records pushed after the call never delay it; batches
// leave the queue in push order, so written_ reaching target covers every earlier record.
void Drain::flush() {
  std::unique_lock lock(mutex_);
  const uint64_t target = pushed_;
  written_cv_.wait(lock, [&] { return written_ >= target; });
}

std::string Drain::render(const Record& r) {
  std::string out;
  if (layout_ == Layout::Full) {
    out = format_full(r, colour_);
    out += '\n';
    return out;
  }
  // The header prints only when the pairs differ from the previous record's, by pointer for the
  // same logger or by value across loggers. A record with no pairs still becomes last_pairs_, so
  // the next record that has pairs prints its header again.
  const bool same = last_pairs_ && r.pairs && (last_pairs_ == r.pairs || *last_pairs_ == *r.pairs);
  if (!same && r.pairs && !r.pairs->empty()) {
    append_pairs(out, *r.pairs, false);
    out += '\n';
  }
  last_pairs_ = r.pairs;
  out += ' ';
  append_head(out, r, colour_);
  out += '\n';
  return out;
}

void Drain::write_loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    // The queue is empty here only when stopping_ is set, so the thread ends after its last batch.
    if (queue_.empty()) return;
    std::deque<Record> batch;
    batch.swap(queue_);
    // Rendering and the sink run unlocked, so push never waits on output.
    lock.unlock();
    std::string text;
    for (const auto& r : batch) text += render(r);
    sink_(text);
    lock.lock();
    // notify_all, since several flush callers may wait for different targets.
    written_ += batch.size();
    written_cv_.notify_all();
  }
}

namespace {

std::mutex default_mutex;
std::shared_ptr<Drain>* default_holder = nullptr;

}  // namespace

// Never destroyed: threads that outlive main may still log; the exit handler
// writes out what is queued. Called with default_mutex held.
static void install_default(std::shared_ptr<Drain> drain) {
  // atexit is registered only on the first install; later installs replace the held drain in
  // place.
  if (!default_holder) {
    default_holder = new std::shared_ptr<Drain>(std::move(drain));
    std::atexit(flush_default_drain);
  } else {
    *default_holder = std::move(drain);
  }
}

std::shared_ptr<Drain> default_drain() {
  std::lock_guard lock(default_mutex);
  if (!default_holder) install_default(std::make_shared<Drain>(Drain::Options{}));
  return *default_holder;
}

void set_default_drain(std::shared_ptr<Drain> drain) {
  std::shared_ptr<Drain> previous;  // flushed and released outside the lock
  {
    std::lock_guard lock(default_mutex);
    if (default_holder) previous = *default_holder;
    install_default(std::move(drain));
  }
  // flush waits for the writer; doing it under default_mutex would stall every default_drain call
  // until then.
  if (previous) previous->flush();
}

void flush_default_drain() {
  std::shared_ptr<Drain> drain;
  {
    std::lock_guard lock(default_mutex);
    if (default_holder) drain = *default_holder;
  }
  if (drain) drain->flush();
}

Logger::Logger() : Logger(default_drain()) {}

Logger::Logger(std::shared_ptr<Drain> drain)
    : drain_(std::move(drain)), pairs_(std::make_shared<const KeyValues>()) {}

// The list is copied, so loggers and queued records sharing the old list are unchanged. An
// existing key keeps its place: [a:1, b:2] with a=3 gives [a:3, b:2].
Logger Logger::with_pair(std::string key, std::string value) const {
  auto pairs = std::make_shared<KeyValues>(*pairs_);
  bool replaced = false;
  for (auto& kv : *pairs) {
    if (kv.key == key) {
      kv.value = std::move(value);
      replaced = true;
      break;
    }
  }
  if (!replaced) pairs->push_back(KeyValue{std::move(key), std::move(value)});
  Logger out = *this;
  out.pairs_ = std::move(pairs);
  return out;
}

// Pairs apply left to right, so a key repeated in the list ends with its last value.
Logger Logger::child(std::initializer_list<std::pair<std::string_view, std::string_view>> pairs) const {
  Logger out = *this;
  for (const auto& [k, v] : pairs) out = out.with_pair(std::string(k), std::string(v));
  return out;
}

}  // namespace rift_foundation::runtime

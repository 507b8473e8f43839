#include "rift_foundation/models/redispublisher/shared_connection.hpp"

#include <system_error>

namespace rift_foundation::models::redispublisher {

Result<SharedRedisConnection, int> share_connection(RedisConnection connection) {
  SharedRedisConnection shared(new SharedConnection(std::move(connection)));
  try {
    shared->writer_ = std::thread([writer = shared.get()] { writer->run(); });
  } catch (const std::system_error& e) {
    return err(e.code().value());
  }
  return shared;
}

SharedConnection::SharedConnection(RedisConnection connection)
    : connection_(std::move(connection)), generation_(connection_.generation()) {}

SharedConnection::~SharedConnection() {
  {
    std::lock_guard lock(queue_mutex_);
    stopping_ = true;
  }
  queue_changed_.notify_all();
  if (writer_.joinable()) writer_.join();
}

void SharedConnection::post(std::string key, Write write) {
  auto shared = std::make_shared<const Write>(std::move(write));
  {
    std::lock_guard lock(queue_mutex_);
    ++handed_over_;
    last_.insert_or_assign(key, shared);
    enqueue(std::move(key), std::move(shared));
  }
  queue_changed_.notify_all();
}

void SharedConnection::flush() {
  std::unique_lock lock(queue_mutex_);
  const uint64_t target = queued_;
  queue_changed_.wait(lock, [&] { return finished_ >= target; });
}

uint64_t SharedConnection::handed_over() const {
  std::lock_guard lock(queue_mutex_);
  return handed_over_;
}

void SharedConnection::enqueue(std::string key, Shared write) {
  ++queued_;
  auto [at, inserted] = waiting_.try_emplace(key, write);
  if (!inserted) {
    at->second = std::move(write);
    ++finished_;
  } else {
    order_.push_back(std::move(key));
  }
}

void SharedConnection::queue_again_if_reopened(uint64_t generation) {
  if (generation == generation_) return;
  generation_ = generation;
  // At the end only what waits is still written.
  if (stopping_) return;
  for (const auto& [key, write] : last_) {
    if (!waiting_.contains(key)) enqueue(key, write);
  }
}

void SharedConnection::run() {
  std::unique_lock lock(queue_mutex_);
  while (true) {
    const auto ready = [&] { return stopping_ || !order_.empty(); };
    if (broken_) {
      queue_changed_.wait_for(lock, BROKEN_CHECK, ready);
    } else {
      queue_changed_.wait(lock, ready);
    }
    if (order_.empty()) {
      if (stopping_) return;  // nothing left to write
      // Broken, and nothing posted since: a connection opened again now
      // gets every key's last write, even if nothing changes for a while.
      lock.unlock();
      const auto [usable, generation] =
          with([](RedisConnection& connection) { return std::pair{connection.usable(), connection.generation()}; });
      lock.lock();
      broken_ = !usable;
      queue_again_if_reopened(generation);
      continue;
    }
    auto node = waiting_.extract(order_.front());
    order_.pop_front();
    const bool ending = stopping_;
    lock.unlock();
    bool broken = false;
    uint64_t generation = 0;
    with([&](RedisConnection& connection) {
      // At the end a server already found gone is not waited for again.
      if (!(ending && connection.broken())) (*node.mapped())(connection);
      broken = connection.broken();
      generation = connection.generation();
    });
    node.mapped().reset();  // what the write held goes before the lock is taken again
    lock.lock();
    ++finished_;
    broken_ = broken;
    queue_again_if_reopened(generation);
    queue_changed_.notify_all();
  }
}

}  // namespace rift_foundation::models::redispublisher

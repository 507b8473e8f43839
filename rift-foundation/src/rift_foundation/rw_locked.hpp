// A value behind its own read-write lock, shared between a writer thread and
// many reader threads by reference count. Readers copy what they need and
// let go; a reader that must not stall behind a writer uses the try forms.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

namespace rift_foundation {

template <class T>
class RwLocked {
 public:
  // Holds the lock of its kind until dropped; for callers that work on the
  // value in more than one step.
  class ReadGuard {
   public:
    const T& operator*() const { return *value_; }
    const T* operator->() const { return value_; }

   private:
    friend class RwLocked;
    ReadGuard(std::shared_lock<std::shared_mutex> lock, const T& value) : lock_(std::move(lock)), value_(&value) {}
    std::shared_lock<std::shared_mutex> lock_;
    const T* value_;
  };
  class WriteGuard {
   public:
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    friend class RwLocked;
    WriteGuard(std::unique_lock<std::shared_mutex> lock, T& value) : lock_(std::move(lock)), value_(&value) {}
    std::unique_lock<std::shared_mutex> lock_;
    T* value_;
  };

  template <class... A>
  explicit RwLocked(A&&... args) : value_(std::forward<A>(args)...) {}
  RwLocked(const RwLocked&) = delete;
  RwLocked& operator=(const RwLocked&) = delete;

  // A copy, taken after any writer has let go.
  T read() const {
    std::shared_lock lock(mutex_);
    return value_;
  }
  // A copy, or none when a writer holds the lock at this instant.
  std::optional<T> try_read() const {
    std::shared_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;
    return value_;
  }
  ReadGuard lock_read() const { return ReadGuard(std::shared_lock(mutex_), value_); }
  std::optional<ReadGuard> try_lock_read() const {
    std::shared_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;
    return ReadGuard(std::move(lock), value_);
  }

  // Runs `f` on the value under the write lock, waiting for it.
  template <class F>
  decltype(auto) write(F&& f) {
    std::unique_lock lock(mutex_);
    return std::forward<F>(f)(value_);
  }
  // Runs `f` only when nobody holds the lock at this instant.
  template <class F>
  bool try_write(F&& f) {
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return false;
    std::forward<F>(f)(value_);
    return true;
  }
  WriteGuard lock_write() { return WriteGuard(std::unique_lock(mutex_), value_); }

 private:
  mutable std::shared_mutex mutex_;
  T value_;
};

template <class T>
using SharedRwLocked = std::shared_ptr<RwLocked<T>>;

template <class T, class... A>
SharedRwLocked<T> make_shared_rw_locked(A&&... args) {
  return std::make_shared<RwLocked<T>>(std::forward<A>(args)...);
}

}  // namespace rift_foundation

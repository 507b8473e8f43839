// A vector of trivially copyable values that keeps its first N in place.
// Sets of link pairs, link IDs and system IDs mostly hold one or two
// elements; in place they cost no allocation when a TIE is decoded.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace rift_foundation {

// InlineVector stores up to N elements in inline_ and moves to a heap block once a push needs more
// room. A non-null heap_ is what marks heap storage. Once the data is on the heap it stays there,
// even after clear(). Elements are copied and shifted with memcpy and memmove, which is why T must
// be trivially copyable.
template <class T, std::size_t N>
class InlineVector {
  static_assert(std::is_trivially_copyable_v<T>, "elements are moved with memcpy");

 public:
  using value_type = T;
  using iterator = T*;
  using const_iterator = const T*;
  using size_type = std::size_t;

  InlineVector() noexcept = default;
  InlineVector(std::initializer_list<T> init) { assign(init.begin(), init.end()); }
  template <class It>
  InlineVector(It first, It last) {
    assign(first, last);
  }
  InlineVector(const InlineVector& o) { assign(o.begin(), o.end()); }
  // A heap block is taken over outright, while inline elements are copied. Either way, o is left
  // empty.
  InlineVector(InlineVector&& o) noexcept { take(o); }
  InlineVector& operator=(const InlineVector& o) {
    if (this != &o) {
      clear();
      assign(o.begin(), o.end());
    }
    return *this;
  }
  InlineVector& operator=(InlineVector&& o) noexcept {
    if (this != &o) {
      // Frees our own heap block before taking o's, so that block is not leaked.
      release();
      take(o);
    }
    return *this;
  }
  ~InlineVector() { release(); }

  T* data() noexcept { return heap_ ? heap_ : local(); }
  const T* data() const noexcept { return heap_ ? heap_ : local(); }
  iterator begin() noexcept { return data(); }
  iterator end() noexcept { return data() + size_; }
  const_iterator begin() const noexcept { return data(); }
  const_iterator end() const noexcept { return data() + size_; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  // The capacity is N while the elements are inline, and cap_ once they are on the heap.
  std::size_t capacity() const noexcept { return heap_ ? cap_ : N; }
  T& operator[](std::size_t i) { return data()[i]; }
  const T& operator[](std::size_t i) const { return data()[i]; }
  T& front() { return data()[0]; }
  const T& front() const { return data()[0]; }
  T& back() { return data()[size_ - 1]; }
  const T& back() const { return data()[size_ - 1]; }

  void clear() noexcept { size_ = 0; }
  // cap_ is 32 bits wide, so a request above UINT32_MAX throws length_error instead of being
  // truncated.
  void reserve(std::size_t n) {
    if (n > UINT32_MAX) throw std::length_error("InlineVector");
    if (n > capacity()) grow_to(n);
  }
  void push_back(const T& v) {
    // Grows to twice the capacity, but to at least 8; a full N=2 vector goes to 8 and then to 16.
    if (size_ == capacity()) grow_to(std::max<std::size_t>(2 * capacity(), 8));
    data()[size_++] = v;
  }
  template <class... A>
  T& emplace_back(A&&... args) {
    push_back(T{std::forward<A>(args)...});
    return back();
  }
  iterator insert(const_iterator pos, const T& v) {
    const std::size_t at = static_cast<std::size_t>(pos - begin());
    // v is copied first because it may refer to an element of this vector, which grow_to can free
    // and memmove can shift.
    const T copy = v;
    if (size_ == capacity()) grow_to(std::max<std::size_t>(2 * capacity(), 8));
    T* d = data();
    // Shifts the tail one place to the right to open slot at. When at equals size_, nothing moves
    // and the element is appended.
    std::memmove(d + at + 1, d + at, (size_ - at) * sizeof(T));
    d[at] = copy;
    ++size_;
    return d + at;
  }
  template <class It>
  void insert(const_iterator pos, It first, It last) {
    const std::size_t at = static_cast<std::size_t>(pos - begin());
    // Inserts one element at a time at consecutive positions, which keeps the range's order. Each
    // step shifts the tail again.
    for (std::size_t i = at; first != last; ++first, ++i) insert(begin() + i, *first);
  }
  iterator erase(const_iterator pos) { return erase(pos, pos + 1); }
  iterator erase(const_iterator first, const_iterator last) {
    T* d = data();
    const std::size_t a = static_cast<std::size_t>(first - d);
    const std::size_t b = static_cast<std::size_t>(last - d);
    // Moves the tail left over the gap and shrinks the size by the number of erased elements. The
    // returned pointer points at the element that followed the erased range.
    std::memmove(d + a, d + b, (size_ - b) * sizeof(T));
    size_ -= b - a;
    return d + a;
  }

  friend bool operator==(const InlineVector& a, const InlineVector& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  // std::launder gives a usable T pointer to elements stored in the raw byte buffer.
  T* local() noexcept { return std::launder(reinterpret_cast<T*>(inline_)); }
  const T* local() const noexcept { return std::launder(reinterpret_cast<const T*>(inline_)); }

  template <class It>
  void assign(It first, It last) {
    for (; first != last; ++first) push_back(*first);
  }
  void grow_to(std::size_t n) {
    // Allocates with T's alignment and copies the current elements from whichever storage holds
    // them. It then frees any old heap block; release() zeroes cap_, which is set again right
    // after.
    T* fresh = static_cast<T*>(::operator new(n * sizeof(T), std::align_val_t{alignof(T)}));
    if (size_) std::memcpy(static_cast<void*>(fresh), data(), size_ * sizeof(T));
    release();
    heap_ = fresh;
    cap_ = static_cast<uint32_t>(n);
  }
  void release() noexcept {
    if (heap_) ::operator delete(heap_, std::align_val_t{alignof(T)});
    heap_ = nullptr;
    cap_ = 0;
  }
  void take(InlineVector& o) noexcept {
    size_ = o.size_;
    if (o.heap_) {
      heap_ = o.heap_;
      cap_ = o.cap_;
      o.heap_ = nullptr;
      o.cap_ = 0;
    } else if (size_) {
      std::memcpy(static_cast<void*>(local()), o.local(), size_ * sizeof(T));
    }
    o.size_ = 0;
  }

  T* heap_ = nullptr;
  uint32_t size_ = 0;
  uint32_t cap_ = 0;
  // Left uninitialized; while heap_ is null, only the first size_ elements are ever read.
  alignas(T) unsigned char inline_[N * sizeof(T)];
};

}  // namespace rift_foundation

// The in-memory byte store through which a packet is encoded or decoded.
// `position` is shared by reading and writing; clear() empties it keeping
// room for `capacity` bytes, so a reused buffer grows only for larger packets.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace rift_foundation::thrift {

// Leaves bytes uninitialised when a vector grows: the writer overwrites them
// at once, and zero-filling a reused 64 KB buffer per packet is measurable.
template <class T>
struct DefaultInitAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = DefaultInitAllocator<U>;
  };
  DefaultInitAllocator() = default;
  template <class U>
  DefaultInitAllocator(const DefaultInitAllocator<U>&) noexcept {}  // NOLINT: allocator rebinding
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

using ByteVector = std::vector<uint8_t, DefaultInitAllocator<uint8_t>>;

class PacketBuffer {
 public:
  static PacketBuffer with_capacity(std::size_t n) {
    PacketBuffer b;
    b.bytes_.reserve(n);
    b.capacity_ = n;
    return b;
  }
  // Takes the bytes over without copying them.
  static PacketBuffer from_vec(ByteVector v) {
    PacketBuffer b;
    b.bytes_ = std::move(v);
    b.capacity_ = 256;
    return b;
  }

  void reset_read() { position_ = 0; }
  // Rewinds; the bytes stay. Returns how many bytes the buffer holds.
  std::size_t take_written() {
    position_ = 0;
    return bytes_.size();
  }
  // Appends everything from `position` on to `out`; position moves to the end.
  std::size_t read_into(std::vector<uint8_t>& out) {
    if (position_ >= bytes_.size()) return 0;
    std::size_t n = bytes_.size() - position_;
    out.insert(out.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(position_), bytes_.end());
    position_ = bytes_.size();
    return n;
  }
  // Empties the buffer with room for at least `capacity` bytes. The storage
  // is kept: a peer encodes every packet into the same buffer, and a datagram
  // never exceeds 65000 bytes.
  void clear() {
    bytes_.clear();
    bytes_.reserve(capacity_);
    position_ = 0;
  }
  std::size_t read(std::span<uint8_t> dest) {
    if (position_ >= bytes_.size()) return 0;
    std::size_t n = std::min(dest.size(), bytes_.size() - position_);
    std::memcpy(dest.data(), bytes_.data() + position_, n);
    position_ += n;
    return n;
  }
  std::size_t write(std::span<const uint8_t> src) {
    write_raw(src.data(), src.size());
    return src.size();
  }
  void flush() {}

  void write_raw(const uint8_t* p, std::size_t n) {
    if (position_ == bytes_.size()) {
      bytes_.insert(bytes_.end(), p, p + n);
    } else {
      if (position_ > bytes_.size()) bytes_.resize(position_, uint8_t{0});
      std::size_t overlap = std::min(n, bytes_.size() - position_);
      std::memcpy(bytes_.data() + position_, p, overlap);
      bytes_.insert(bytes_.end(), p + overlap, p + n);
    }
    position_ += n;
  }


  std::span<const uint8_t> bytes() const { return bytes_; }
  uint64_t position() const { return position_; }
  void set_position(uint64_t p) { position_ = p; }
  std::size_t capacity() const { return capacity_; }

 private:
  friend class OutputProtocol;
  ByteVector bytes_;
  uint64_t position_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace rift_foundation::thrift

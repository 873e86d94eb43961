#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <span>

#include "clients/byte_stream.h"

namespace streamrec {

// The bytes of a segment that were read and not yet uploaded, in arrival
// order. Reads land straight in its free tail, at most kReadBlockBytes (one read) at a
// time, and parts are uploaded straight from its front, so stream bytes are
// never copied on their way to the store. It never holds more than one part
// plus one read block.
class PartBuffer {
 public:
  explicit PartBuffer(std::size_t partSize)
      : capacity_(partSize + kReadBlockBytes),
        // Not zero-filled: pages cost memory only once bytes arrive.
        data_(std::make_unique_for_overwrite<char[]>(capacity_)) {}

  // Where the next read goes.
  std::span<char> readWindow() {
    const std::size_t room = capacity_ - size_;
    return {data_.get() + size_, room < kReadBlockBytes ? room : kReadBlockBytes};
  }
  void commit(std::size_t bytes) { size_ += bytes; }

  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  void clear() { size_ = 0; }
  std::span<const char> bytes() const { return {data_.get(), size_}; }

  // Gives its storage away with the first `count` bytes in it (a part held
  // for later) and goes on in `fresh`, storage of the same capacity, which
  // gets the bytes after them (less than one read).
  std::unique_ptr<char[]> exchange(std::size_t count, std::unique_ptr<char[]> fresh) {
    std::memcpy(fresh.get(), data_.get() + count, size_ - count);
    size_ -= count;
    std::swap(data_, fresh);
    return fresh;
  }

  // Removes the first `count` bytes; the ones after them begin the next part.
  void dropFront(std::size_t count) {
    std::memmove(data_.get(), data_.get() + count, size_ - count);
    size_ -= count;
  }

 private:
  std::size_t capacity_;
  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0;
};

}  // namespace streamrec

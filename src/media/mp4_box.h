#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace streamrec::mp4 {

// The walk over MP4 boxes held whole in memory that playback's splitter
// and rewriting and the init segments' comparison share.

inline std::uint64_t bigEndian(const char* p, std::size_t n) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < n; ++i) value = (value << 8) | static_cast<unsigned char>(p[i]);
  return value;
}

inline void putBigEndian(char* at, std::uint64_t value, std::size_t bytes) {
  for (std::size_t i = bytes; i-- > 0;) {
    at[i] = static_cast<char>(value & 0xff);
    value >>= 8;
  }
}

// The size and header length of the box at the start of `data`; size 0
// when it cannot be read there.
struct BoxHead {
  std::uint64_t size = 0;
  std::size_t header = 8;
};

inline BoxHead boxHead(std::span<const char> data) {
  if (data.size() < 8) return {};
  BoxHead head{bigEndian(data.data(), 4), 8};
  if (head.size == 1) {
    if (data.size() < 16) return {};
    head = {bigEndian(data.data() + 8, 8), 16};
  }
  if (head.size < head.header) return {};
  return head;
}

inline bool isType(std::span<const char> type, const char* name) {
  return type.size() >= 4 && std::memcmp(type.data(), name, 4) == 0;
}

// Calls visit(type, body, bodyStart) for each whole box of `data`, in order;
// `bodyStart` is the body's offset plus `base`. Stops at the first box that
// does not fit.
template <typename Data, typename Visit>
void eachBox(std::span<Data> data, std::size_t base, Visit visit) {
  std::size_t at = 0;
  while (at + 8 <= data.size()) {
    const BoxHead head = boxHead(std::span<const char>(data.data() + at, data.size() - at));
    if (head.size == 0 || head.size > data.size() - at) return;
    visit(std::span<const char>(data.data() + at + 4, 4),
          data.subspan(at + head.header, static_cast<std::size_t>(head.size) - head.header),
          base + at + head.header);
    at += static_cast<std::size_t>(head.size);
  }
}

}  // namespace streamrec::mp4

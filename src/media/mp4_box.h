#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace streamrec::mp4 {

// The walk over MP4 boxes held whole in memory: the one place that knows
// a box's layout, shared by the fragmented-MP4 reader, playback's
// splitting and rewriting, and the init segments' comparison.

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

// Calls visit(type, body, bodyStart) for each box of `data`, in order,
// while it returns true; `bodyStart` is the body's offset plus `base`. A
// box of size 0 runs to the end of `data`. False when a box does not fit
// (a truncated or absurd size): what lies from there is not read.
template <typename Data, typename Visit>
bool walk(std::span<Data> data, std::size_t base, Visit visit) {
  std::size_t at = 0;
  while (at < data.size()) {
    const std::span<const char> rest(data.data() + at, data.size() - at);
    if (rest.size() >= 8 && bigEndian(rest.data(), 4) == 0) {
      // To the end of its parent.
      visit(rest.subspan(4, 4), data.subspan(at + 8), base + at + 8);
      return true;
    }
    const BoxHead head = boxHead(rest);
    if (head.size == 0 || head.size > rest.size()) return false;
    if (!visit(rest.subspan(4, 4),
               data.subspan(at + head.header, static_cast<std::size_t>(head.size) - head.header),
               base + at + head.header)) {
      return true;
    }
    at += static_cast<std::size_t>(head.size);
  }
  return true;
}

// Calls visit(type, body, bodyStart) for each whole box of `data`, in order;
// `bodyStart` is the body's offset plus `base`. Stops at the first box that
// does not fit.
template <typename Data, typename Visit>
void eachBox(std::span<Data> data, std::size_t base, Visit visit) {
  walk(data, base, [&](std::span<const char> type, std::span<Data> body, std::size_t at) {
    visit(type, body, at);
    return true;
  });
}

}  // namespace streamrec::mp4

#include "media/init_segment.h"

#include <string>

#include "media/mp4_box.h"

namespace streamrec {

namespace {

// Zeroes the times of every mvhd, tkhd and mdhd under the boxes of `data`.
void zeroTimes(std::span<char> data) {
  mp4::eachBox(data, 0, [&](std::span<const char> type, std::span<char> body, std::size_t) {
    if (mp4::isType(type, "moov") || mp4::isType(type, "trak") || mp4::isType(type, "mdia")) {
      zeroTimes(body);
    } else if (mp4::isType(type, "mvhd") || mp4::isType(type, "tkhd") ||
               mp4::isType(type, "mdhd")) {
      // Version and flags, then the creation and modification times: 32
      // bits each in version 0, 64 in version 1.
      if (body.empty()) return;
      const std::size_t times = body[0] == 1 ? 16 : 8;
      if (body.size() >= 4 + times) std::fill_n(body.data() + 4, times, '\0');
    }
  });
}

}  // namespace

bool sameTracks(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a == b) return true;
  std::string x(a);
  std::string y(b);
  zeroTimes(x);
  zeroTimes(y);
  return x == y;
}

}  // namespace streamrec

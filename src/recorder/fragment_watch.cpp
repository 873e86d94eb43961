#include "recorder/fragment_watch.h"

#include <algorithm>
#include <cstring>

namespace streamrec {

namespace {

constexpr std::size_t kHeaderBytes = 8;        // 32-bit size, then the type
constexpr std::size_t kLargeHeaderBytes = 16;  // size 1: a 64-bit size follows the type

std::uint64_t bigEndian(const unsigned char* p, std::size_t n) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < n; ++i) value = (value << 8) | p[i];
  return value;
}

}  // namespace

void FragmentWatch::observe(std::span<const char> bytes) {
  while (!sawVideo_ && !bytes.empty()) {
    if (bodyLeft_ > 0) {
      const std::size_t skip =
          static_cast<std::size_t>(std::min<std::uint64_t>(bodyLeft_, bytes.size()));
      bodyLeft_ -= skip;
      bytes = bytes.subspan(skip);
      // Media data of a fragment: frames a player can decode, even when the
      // body is cut inside it.
      if (inMdat_) sawVideo_ = true;
      continue;
    }
    headerByte(static_cast<unsigned char>(bytes.front()));
    bytes = bytes.subspan(1);
  }
}

void FragmentWatch::headerByte(unsigned char byte) {
  header_[headerHave_++] = byte;
  if (headerHave_ < kHeaderBytes) return;
  const std::uint64_t size32 = bigEndian(header_.data(), 4);
  const std::size_t headerSize = size32 == 1 ? kLargeHeaderBytes : kHeaderBytes;
  if (headerHave_ < headerSize) return;
  headerHave_ = 0;
  if (!judged_) {
    // The first box: judged only when it is the file type box.
    judged_ = std::memcmp(header_.data() + 4, "ftyp", 4) == 0;
    if (!judged_) {
      sawVideo_ = true;  // not a body this watch knows
      return;
    }
  }
  const std::uint64_t size = size32 == 1 ? bigEndian(header_.data() + 8, 8) : size32;
  // Size 0 runs to the end of the file, which a live body never reaches;
  // a size below its own header is no box. Neither is understood.
  if (size < headerSize) {
    sawVideo_ = true;
    return;
  }
  const bool isMoof = std::memcmp(header_.data() + 4, "moof", 4) == 0;
  const bool isMdat = std::memcmp(header_.data() + 4, "mdat", 4) == 0;
  inMdat_ = isMdat && sawMoof_;
  sawMoof_ = sawMoof_ || isMoof;
  bodyLeft_ = size - headerSize;
}

}  // namespace streamrec

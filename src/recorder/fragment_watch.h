#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace streamrec {

// Follows the top-level boxes of a fragmented MP4 body as its bytes pass,
// to tell whether it holds video: media data of a movie fragment (bytes of
// an `mdat` that follows a `moof`). A body of the file header alone (`ftyp`,
// `moov`), or one cut before its first fragment's media data, holds no frame
// a player could show.
//
// Only a body that begins as the media server's does, with an `ftyp` box,
// is judged; anything else (bytes that do not read as boxes, a body shorter
// than one box header) counts as video, so that a body this watch does not
// understand is never taken for empty. Once decided, observe() costs
// nothing. Used by one thread.
class FragmentWatch {
 public:
  // The next bytes of the body, in order.
  void observe(std::span<const char> bytes);
  bool sawVideo() const { return sawVideo_ || !judged_; }

 private:
  // Takes one byte of a box header; starts the box's body once whole.
  void headerByte(unsigned char byte);

  std::array<unsigned char, 16> header_{};  // the box header being read
  std::size_t headerHave_ = 0;
  std::uint64_t bodyLeft_ = 0;  // bytes left of the box being skipped
  bool inMdat_ = false;         // that box is an mdat after a moof
  bool judged_ = false;         // the body began with an ftyp box
  bool sawMoof_ = false;
  bool sawVideo_ = false;
};

}  // namespace streamrec

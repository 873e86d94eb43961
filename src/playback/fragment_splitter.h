#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace streamrec {

// Cuts the fragments of a fragmented MP4 out of its bytes as they pass,
// split anywhere: each group is every box from the end of the media data
// before it to the end of its own (`styp`, `sidx`, `moof`, `mdat`), handed
// over whole once its `mdat` is. Boxes before the first fragment (an init
// segment) belong to the first group. Memory: one group, reused.
class FragmentSplitter {
 public:
  // `fragment` gets each whole group (its own to change in place); returning false stops the
  // splitting (feed() then returns false too). `largest` bounds a group: a larger one, or bytes
  // that do not read as boxes, stop it with why().
  FragmentSplitter(std::function<bool(std::span<char>)> fragment, std::size_t largest);

  // The next bytes; false once stopped.
  bool feed(std::span<const char> bytes);
  const std::string& why() const { return why_; }

 private:
  bool fail(std::string why);

  std::function<bool(std::span<char>)> fragment_;
  const std::size_t largest_;
  std::vector<char> group_;
  std::size_t boxStart_ = 0;  // where the box being gathered begins in group_
  std::string why_;
  bool stopped_ = false;
};

// Where a movie fragment's decode times lie in its group: per track
// fragment, its track and the offset of its `tfdt` value (32 or 64 bits).
struct DecodeTimeField {
  std::uint32_t trackId = 0;
  std::size_t offset = 0;
  bool wide = false;
};
std::vector<DecodeTimeField> decodeTimeFields(std::span<const char> group);

// The group with every 32-bit `tfdt` made 64-bit (version 1), for a decode
// time past 2^32: the boxes around each grow by 4 bytes and the runs' data
// offsets move with them. None for a track fragment whose data offset does
// not count from its moof.
std::optional<std::string> widenDecodeTimes(std::span<const char> group);

// How many of a track fragment's first samples a group loses, and the
// bytes of media data they hold.
struct SampleCut {
  std::uint32_t samples = 0;
  std::uint64_t bytes = 0;
};

// The group with the first `cuts[i].samples` samples of its i-th track
// fragment left out: their entries in its run, their bytes in the media
// data, and the track fragment whole when none is left; the runs' data
// offsets moved to where their data now lies. A run that loses its first
// sample loses its first-sample flags too (the samples after it carry
// their own, or the defaults). The decode times stay as they were: the
// caller writes them. None for a group it cannot rewrite so (more than one
// moof or mdat, a track fragment of more than one run or with an absolute
// base offset, a cut past the run's data).
std::optional<std::string> dropLeadingSamples(std::span<const char> group,
                                              std::span<const SampleCut> cuts);

// The group with its `sidx` boxes left out (they index the object it came
// from, not the answer it goes into), appended to `out`.
void appendWithoutIndexes(std::span<const char> group, std::string& out);

}  // namespace streamrec

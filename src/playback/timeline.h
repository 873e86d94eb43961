#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>

#include "media/segment_media.h"

namespace streamrec {

// The range of a 32-bit decode time (the media server's `tfdt`).
inline constexpr std::uint64_t kDecodeTimeWrap = std::uint64_t{1} << 32;

// `track`'s decode time `stored`, read from anywhere in its object, as the
// recorder's reader carried it from the object's start: a time less than
// the track's first that a 32-bit wrap inside the object made so is
// carried on past 2^32.
std::uint64_t asRecorded(const MediaFacts::Track& track, std::uint64_t stored);

// Where the samples of one stored object lie on a playlist's timeline, the
// one time line a player sees across all of the playlist's objects: the
// object's own decode times (a 32-bit wrap inside it carried, as its facts
// were recorded) moved by one `shift` for every track (in the dating
// track's timescale, put in each track's). Where a track's second fragment
// began inside its first (a media server just restarted sends its first
// two samples at one time), its first fragment goes out that much earlier
// (firstOverlap), so that no two share a time. (Moving the samples after
// it later instead left Chromium waiting forever at the end of the first
// segment of a span that began there.) Its media time runs
// on through a camera's absence, as it was recorded. The playlist decides
// each object's shift (buildPlaylist); the media route writes the times.
class ObjectTimeline {
 public:
  ObjectTimeline(const MediaFacts& media, std::int64_t shift);

  // Where track `trackId`'s sample at `decode` (carried) goes out, in the
  // track's timescale: one after its first fragment, or (`first`) in it.
  // A track the object does not hold keeps its times.
  std::int64_t at(std::uint32_t trackId, std::uint64_t decode, bool first = false) const;
  // Where the dating track's keyframe `k` goes out.
  std::int64_t keyframeAt(std::size_t k) const;

  std::int64_t shift() const { return shift_; }
  const MediaFacts& media() const { return media_; }

 private:
  const MediaFacts& media_;
  std::int64_t shift_;
};

// Where a read of `media`'s object that retimes bytes from `first` on
// starts: the last place a box begins at or before it that the facts name
// (the object's start, its first fragment or a keyframe's).
std::uint64_t retimeFrom(const MediaFacts& media, std::uint64_t first);

// Writes bytes [first, last] of a stored object with every movie
// fragment's decode times put on a playlist's timeline (ObjectTimeline),
// each field keeping its width, so that the playlist's byte ranges of the
// object, and any other range a player asks, are byte ranges of what it
// writes: a 32-bit field is written modulo 2^32 (the playlist starts a new
// timeline before a time would not fit one). Fed the object's bytes from
// `from`, where a box begins at or before `first` (the object's start, its
// first fragment or a keyframe's: MediaFacts), in pieces split anywhere.
// Media data passes as it comes; only one `moof` at a time is held.
class RangeRetimer {
 public:
  RangeRetimer(const ObjectTimeline& timeline, std::uint64_t from, std::uint64_t first,
               std::uint64_t last, std::function<bool(std::span<const char>)> write);

  // The next bytes; false once it stopped: the range is written (done()),
  // `write` refused, or the bytes are not boxes (why()).
  bool feed(std::span<const char> bytes);
  bool done() const { return done_; }
  const std::string& why() const { return why_; }

  // The largest `moof` it holds: thousands of samples' entries.
  static constexpr std::size_t kLargestMoof = 4u << 20;

 private:
  // Writes what of [at, at + bytes.size()) lies in the range.
  bool emit(std::uint64_t at, std::span<const char> bytes);
  void retime(std::span<char> moof);
  bool fail(std::string why);

  const ObjectTimeline& timeline_;
  const std::uint64_t first_;
  const std::uint64_t last_;
  std::function<bool(std::span<const char>)> write_;
  std::uint64_t pos_;                       // the object's offset of the next byte fed
  std::uint64_t boxStart_ = 0;              // where the box being read begins
  std::uint64_t boxEnd_ = 0;                // where it ends; pos_ past it: a new box
  bool inBox_ = false;                      // its head was read
  bool holding_ = false;                    // it is a moof, gathered in box_
  std::string box_;                         // its head, or the whole moof
  std::map<std::uint32_t, bool> firstMet_;  // per track: its first fragment was met
  bool done_ = false;
  bool stopped_ = false;
  std::string why_;
};

}  // namespace streamrec

/*
 * Moves the decode times of one stored object onto a playlist's timeline while a byte range of it
 * is streamed. ObjectTimeline turns an object's decode time into the time it goes out at;
 * retimeFrom picks where reading has to start so that RangeRetimer meets whole boxes. Bytes then
 * go to feed in order, in pieces of any size: moof boxes are gathered, patched by retime and
 * passed to emit, while other boxes go straight to emit, which cuts them to the requested range.
 * Times are overwritten in place at their own width, so offsets and lengths taken from the
 * catalogue still hold.
 */
#include "playback/timeline.h"

#include <algorithm>
#include <cmath>

#include "media/mp4_box.h"
#include "playback/fragment_splitter.h"

namespace streamrec {

namespace {

const MediaFacts::Track* trackOf(const MediaFacts& media, std::uint32_t id) {
  const auto found = std::find_if(media.tracks.begin(), media.tracks.end(),
                                  [&](const MediaFacts::Track& t) { return t.id == id; });
  return found == media.tracks.end() ? nullptr : &*found;
}

}  // namespace

// Undoes a 32-bit wrap by adding whole wraps, as long as the result stays within the track's end.
// With firstDecode 4294966296 and end 4294972296, a stored 200 becomes 4294967496. A time that
// would land past the end is returned as it was stored.
std::uint64_t asRecorded(const MediaFacts::Track& track, std::uint64_t stored) {
  while (stored < track.firstDecode && stored + kDecodeTimeWrap <= track.end) {
    stored += kDecodeTimeWrap;
  }
  return stored;
}

ObjectTimeline::ObjectTimeline(const MediaFacts& media, std::int64_t shift)
    : media_(media), shift_(shift) {}

std::int64_t ObjectTimeline::at(std::uint32_t trackId, std::uint64_t decode, bool first) const {
  const MediaFacts::Track* dating = media_.dating();
  const MediaFacts::Track* track = trackOf(media_, trackId);
  const auto out = static_cast<std::int64_t>(decode);
  if (dating == nullptr || track == nullptr || track->timescale == 0) return out;
  // The shift is in the dating track's ticks, so other tracks get it scaled: 900000 at 90000 per
  // second is 480000 at 48000. It is scaled whole for each time rather than step by step, so
  // rounding stays within half a tick and does not add up.
  const std::int64_t shift =
      track->id == dating->id
          ? shift_
          : std::llround(static_cast<double>(shift_) * track->timescale / dating->timescale);
  return out + shift - (first ? std::int64_t{track->firstOverlap} : 0);
}

std::int64_t ObjectTimeline::keyframeAt(std::size_t k) const {
  const MediaFacts::Track* dating = media_.dating();
  const MediaFacts::Keyframe& keyframe = media_.keyframes.at(k);
  // The first keyframe at the track's first time is its first fragment.
  return at(dating->id, keyframe.decodeTime, k == 0 && keyframe.decodeTime == dating->firstDecode);
}

// With initBytes 1000 and keyframes at 1000, 50000 and 90000, a range that begins at 60000 is read
// from 50000. One that begins inside the init segment is read from 0.
std::uint64_t retimeFrom(const MediaFacts& media, std::uint64_t first) {
  std::uint64_t from = first >= media.initBytes ? media.initBytes : 0;
  for (const MediaFacts::Keyframe& k : media.keyframes) {
    if (k.offset <= first) from = std::max(from, k.offset);
  }
  return from;
}

RangeRetimer::RangeRetimer(const ObjectTimeline& timeline, std::uint64_t from, std::uint64_t first,
                           std::uint64_t last, std::function<bool(std::span<const char>)> write)
    : timeline_(timeline), first_(first), last_(last), write_(std::move(write)), pos_(from) {}

bool RangeRetimer::fail(std::string why) {
  why_ = std::move(why);
  stopped_ = true;
  return false;
}

// `last_` is inclusive: for the range 100 to 199, 100 bytes at 150 are cut to 50 and end the work.
// False therefore means either finished or refused by the writer, and `done_` tells which.
bool RangeRetimer::emit(std::uint64_t at, std::span<const char> bytes) {
  const std::uint64_t end = at + bytes.size();  // one past
  if (end > first_ && at <= last_) {
    const std::uint64_t from = std::max(at, first_);
    const std::uint64_t to = std::min(end, last_ + 1);
    if (!write_(bytes.subspan(static_cast<std::size_t>(from - at),
                              static_cast<std::size_t>(to - from)))) {
      stopped_ = true;
      return false;
    }
  }
  if (end > last_) {
    done_ = true;
    stopped_ = true;
    return false;
  }
  return true;
}

void RangeRetimer::retime(std::span<char> moof) {
  const MediaFacts& media = timeline_.media();
  for (const DecodeTimeField& field : decodeTimeFields(moof)) {
    const MediaFacts::Track* track = trackOf(media, field.trackId);
    if (track == nullptr) continue;
    char* value = moof.data() + field.offset;
    const std::uint64_t stored = mp4::bigEndian(value, field.wide ? 8 : 4);
    const std::uint64_t decode = field.wide ? stored : asRecorded(*track, stored);
    // The track's first fragment is the first one at its first time that
    // the read meets: a read starts at the object's first fragment or at a
    // keyframe's, and a second fragment at that time follows the first.
    const bool first = decode == track->firstDecode && !firstMet_[track->id];
    if (first) firstMet_[track->id] = true;
    const std::int64_t out = timeline_.at(track->id, decode, first);
    // The field is unsigned, so a time that would fall before 0 is written as 0.
    mp4::putBigEndian(value, static_cast<std::uint64_t>(std::max<std::int64_t>(out, 0)),
                      field.wide ? 8 : 4);
  }
}

bool RangeRetimer::feed(std::span<const char> bytes) {
  if (stopped_) return false;
  while (!bytes.empty()) {
    if (inBox_ && pos_ < boxEnd_) {
      const auto n =
          static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), boxEnd_ - pos_));
      const std::span<const char> piece = bytes.first(n);
      bytes = bytes.subspan(n);
      const std::uint64_t at = pos_;
      // The position moves on before anything is emitted, so `at` keeps where this piece began.
      pos_ += n;
      if (!holding_) {
        if (!emit(at, piece)) return false;
        continue;
      }
      box_.append(piece.data(), piece.size());
      if (pos_ == boxEnd_) {
        retime(std::span<char>(box_.data(), box_.size()));
        if (!emit(boxStart_, box_)) return false;
      }
      continue;
    }
    if (inBox_) {  // the box before ended: a new one begins
      inBox_ = false;
      holding_ = false;
      box_.clear();
    }
    // A box's head: its size and type, 8 bytes or 16 for a 64-bit size.
    if (box_.empty()) boxStart_ = pos_;
    // A head may be split between calls, so it gathers in `box_`; once the first 8 bytes give the
    // size as 1, 8 more are wanted.
    const std::size_t want = box_.size() >= 8 && mp4::bigEndian(box_.data(), 4) == 1 ? 16 : 8;
    const std::size_t n = std::min(bytes.size(), want - std::min(want, box_.size()));
    box_.append(bytes.data(), n);
    bytes = bytes.subspan(n);
    pos_ += n;
    if (box_.size() < want) continue;
    if (want == 8 && mp4::bigEndian(box_.data(), 4) == 1) continue;  // its 64-bit size follows
    std::uint64_t size = mp4::bigEndian(box_.data(), 4);
    if (size == 1) size = mp4::bigEndian(box_.data() + 8, 8);
    // Subtracting the start keeps `boxEnd_` from overflowing. A moof of this kind then exceeds
    // kLargestMoof and is turned down.
    if (size == 0) size = UINT64_MAX - boxStart_;  // to the end of the object
    if (size < box_.size()) return fail("a box's size is smaller than its head");
    inBox_ = true;
    boxEnd_ = boxStart_ + size;
    holding_ = mp4::isType(std::span<const char>(box_).subspan(4, 4), "moof");
    if (holding_ && size > kLargestMoof) return fail("a moof larger than 4 MiB");
    if (!holding_) {
      const std::string head = std::move(box_);
      box_.clear();
      // A moof that is nothing but its head has no body bytes to trigger the branch above, so it
      // is finished here.
      if (!emit(boxStart_, head)) return false;
    } else if (pos_ == boxEnd_) {
      retime(std::span<char>(box_.data(), box_.size()));
      if (!emit(boxStart_, box_)) return false;
    }
  }
  return true;
}

}  // namespace streamrec

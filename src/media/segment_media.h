#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "media/fmp4_reader.h"
#include "util/time_format.h"

namespace streamrec {

// `ticks` of a track whose clock runs at `timescale` a second, as time (a
// 64-bit decode time times a million may not fit 64 bits: computed wider).
inline std::chrono::microseconds mediaTime(std::uint64_t ticks, std::uint32_t timescale) {
  return std::chrono::microseconds(
      static_cast<std::int64_t>(static_cast<long double>(ticks) * 1'000'000.0L / timescale));
}

// What one segment object really holds (see SegmentMedia), as a value the
// catalogue keeps: "unknown" (`unknownWhy` says why) for a body the reader
// did not understand.
struct MediaFacts {
  struct Track {
    std::uint32_t id = 0;
    Fmp4Track::Kind kind = Fmp4Track::Kind::kOther;
    std::array<char, 4> codec{};  // the sample entry's type
    std::uint32_t timescale = 0;
    bool any = false;                // a fragment of it was read
    std::uint64_t firstDecode = 0;   // in its timescale
    std::uint64_t lastDecode = 0;    // of its last sample
    std::uint64_t end = 0;           // where its last sample ends
    std::uint32_t lastDuration = 0;  // of its last sample: a frame's length
    // How far its second fragment began inside its first (a media server
    // just restarted sends its first two samples at one time): its first
    // fragment belongs that much earlier. 0 for none.
    std::uint32_t firstOverlap = 0;
    std::string_view codecName() const { return {codec.data(), codec.size()}; }
  };
  struct Keyframe {
    std::uint64_t decodeTime = 0;  // in the video track's timescale
    std::uint64_t offset = 0;      // bytes from the object's start
  };
  struct Jump {
    std::uint64_t from = 0;  // where the samples before it ended
    std::uint64_t to = 0;    // where the next began
  };
  // The camera away while its media time ran on: the frames from `at` (a
  // decode time of the dating track) on arrived `wallMs` later than the
  // media time says.
  struct Absence {
    std::uint64_t at = 0;
    std::int64_t wallMs = 0;
  };

  std::string unknownWhy;  // empty when the body was understood
  // Bytes before the first fragment: the init segment a player needs first.
  std::uint64_t initBytes = 0;
  // Its digest (Fmp4Reader::initDigest); empty in entries written before
  // it was kept.
  std::string initDigest;
  std::optional<WallTime> firstFrameAt;
  std::vector<Track> tracks;
  std::vector<Keyframe> keyframes;
  std::vector<Jump> jumps;
  std::vector<Absence> absences;  // of the dating track, in order

  bool known() const { return unknownWhy.empty() && firstFrameAt.has_value(); }
  // The track the times are told by: the video track when one was read,
  // else the first track read.
  const Track* dating() const;
  // From the dating track's first decode time to the end of its last sample.
  std::optional<std::int64_t> mediaDurationMs() const;
  // The wall-clock instant of the dating track's decode time `decode`: the
  // first frame's instant, the media time since, and the absences before
  // it (one at `decode` itself counts: its frame came after it).
  std::optional<WallTime> wallAt(std::uint64_t decode) const;
  // Its inverse: the dating track's decode time at the wall-clock instant
  // `at` (the first decode time before the first frame; inside an absence,
  // where the frames resumed). 0 when the media is unknown.
  std::uint64_t decodeAt(WallTime at) const;
};

// What one segment object really holds, gathered from its reader as the
// bytes pass: per track the first and last decode time and the end of the
// last sample; the video track's keyframes, each with its decode time and
// the offset in the object where its fragment begins (where a ranged read
// that decodes from it starts; for a first keyframe with only sound before
// it, as a new pull's burst sends its instant's sound first, the object's
// first fragment); the video track's decode-time jumps of more
// than two frames (the camera away inside the segment); and the wall-clock
// instant of the first frame.
//
// That instant is mapped from the live edge: a new pull's burst of the
// cached group of pictures arrives late relative to its media time, so the
// clock's offset is the smallest (arrival instant - media time) over the
// segment's fragments. Frames the segment before it on the same stream read
// live (a new pull's cached group of pictures repeats them) are dated as
// that segment dated them (carryFrom): a pull opened while the camera is
// away gets those frames at once, seconds after they were made.
//
// The camera can also be away while the media server keeps its stream and
// its media time runs on: the frames stop arriving, and those after arrive
// late by the time it was away. Where the dating track's offset, the
// smallest one from each frame on, steps up by more than kAbsenceMs, that
// is an absence (MediaFacts::absences). arrived() dates the bytes fed next.
// Used by one thread.
class SegmentMedia : public Fmp4Reader::Listener {
 public:
  using Track = MediaFacts::Track;
  using Keyframe = MediaFacts::Keyframe;
  using Jump = MediaFacts::Jump;
  using Absence = MediaFacts::Absence;

  // Frames this much later than the media time says (against the frames
  // before them) mark an absence.
  static constexpr std::int64_t kAbsenceMs = 1000;
  // How far back from the segment before's end its frames are looked for:
  // more than a group of pictures.
  static constexpr std::uint32_t kCarriedSeconds = 10;

  // How a segment dated its stream's clock, for the next one: one clock
  // (arrival - media time, in microseconds) per stretch between absences,
  // each from the decode time of its first frame. The last stretches only:
  // those within kCarriedSeconds of its end.
  struct Clock {
    std::uint64_t from = 0;
    std::int64_t offsetMicros = 0;
  };
  struct Carry {
    std::uint32_t trackId = 0;
    std::uint32_t timescale = 0;
    std::uint64_t end = 0;      // where its dating track's last sample ended
    std::vector<Clock> clocks;  // by `from`, never empty
    // Its last keyframe's decode time (of a video dating track): a new
    // pull repeats the frames from there on, never earlier ones (a source
    // whose clock starts again at every pull repeats earlier times, not
    // frames).
    std::uint64_t lastKeyframe = 0;
  };
  // Dates the frames the segment before read live (those of the same
  // track that end by `carry.end`, a group of pictures or so before it) as
  // it did, by the clock of the stretch each lies in: a pull opened just
  // after an absence repeats frames from before it too. Before any byte.
  void carryFrom(const Carry& carry) { carry_ = carry; }
  // This segment's, once its dating track had a frame.
  std::optional<Carry> carry() const;

  // The bytes fed from now on arrived at `at`.
  void arrived(WallTime at) { arrival_ = at; }

  void tracksRead(std::span<const Fmp4Track> tracks) override;
  void fragmentRead(const Fmp4Fragment& fragment) override;

  // Everything above as one value, with what `reader` (the one that fed
  // this) says of the body, of the fragments that are whole within its
  // first `storedBytes` (all it was fed, by default): what an object that
  // ends there holds. A fragment cut by the end is not counted.
  MediaFacts facts(const Fmp4Reader& reader,
                   std::uint64_t storedBytes = std::numeric_limits<std::uint64_t>::max()) const;

  // The object will hold at least its first `bytes` (its parts the store
  // accepted, and its stored checkpoint): facts() is never asked of fewer,
  // so what it kept to tell them is let go.
  void storedAtLeast(std::uint64_t bytes);

  const std::vector<Track>& tracks() const { return tracks_; }
  const std::vector<Keyframe>& keyframes() const { return keyframes_; }
  const std::vector<Jump>& jumps() const { return jumps_; }
  // The first frame's instant: of the video track when there is one, else
  // of the first track read; none before a fragment was read.
  std::optional<WallTime> firstFrameAt() const;

 private:
  // What the facts were where a fragment began: of every fragment before
  // it, all of which end there. One per fragment from the first that
  // facts() may still be asked to end in; the keyframes and jumps by count.
  struct Mark {
    std::uint64_t offset = 0;
    std::size_t keyframes = 0;
    std::size_t jumps = 0;
    std::optional<std::int64_t> offsetMicros;
    std::size_t tracksAt = 0;  // its tracks' first in markTracks_
  };
  // A track's facts that a fragment changes.
  struct MarkTrack {
    std::uint64_t firstDecode = 0;
    std::uint64_t end = 0;
    std::uint32_t lastDuration = 0;
    std::uint32_t firstOverlap = 0;
    bool any = false;
  };
  void mark(std::uint64_t offset);
  // The dating track's frame at `decodeTime` arrived `offset` (microseconds)
  // after its media time: the smallest offsets from each frame on, as
  // steps (more than kMergeMicros apart: a clock's drift is no step).
  void clockStep(std::uint64_t decodeTime, std::int64_t offset);
  struct Level {
    std::uint64_t from = 0;  // the decode time of its first frame
    std::int64_t offset = 0;
  };
  static constexpr std::int64_t kMergeMicros = 100'000;
  std::vector<Absence> absencesOf(std::uint64_t end) const;

  WallTime arrival_{};
  std::vector<Track> tracks_;
  std::vector<std::uint32_t> fragmentsRead_;  // per track of tracks_
  std::vector<Keyframe> keyframes_;
  std::vector<Jump> jumps_;
  std::optional<std::uint64_t> firstFragment_;  // where the first fragment began
  std::uint64_t lastFragment_ = 0;              // where the last fragment read began
  // The smallest (arrival - media time) seen, in microseconds since the
  // epoch; none before a fragment was read.
  std::optional<std::int64_t> offsetMicros_;
  // Vectors, not deques: their storage is kept from one part to the next,
  // so that a fragment costs no allocation.
  std::vector<Mark> marks_;            // in the order of their offsets
  std::vector<MarkTrack> markTracks_;  // tracks_.size() a mark
  std::uint32_t datingId_ = 0;         // the first video track, else the first track
  bool videoBefore_ = false;           // a video fragment was read
  std::optional<Carry> carry_;
  std::vector<Level> levels_;  // of the dating track, offsets rising
};

}  // namespace streamrec

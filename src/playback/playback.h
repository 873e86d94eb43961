#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "catalogue/catalogue.h"
#include "clients/object_store.h"
#include "http/router.h"
#include "media/fmp4_reader.h"
#include "metrics/metrics.h"
#include "playback/fragment_splitter.h"
#include "playback/timeline.h"

namespace streamrec {

// One playback answer: one fragmented MP4 of a stream's span, streamed from
// its segment objects as they are read.
//
// The first object's init segment goes first; then, object after object,
// its fragments from the keyframe at or before the span's start (in the
// first object) to the first video fragment past its end, read with ranged
// GETs from the catalogue's offsets, one fragment in memory at a time. Each
// media instant goes out once: at a seam, a track's samples that begin
// inside what was written of it are left out, sample by sample (a new pull
// repeats its cached group of pictures); within one object every sample
// goes out: where one's time equals the one before it (a media server just
// restarted sends two at 0), it and the track's samples after it go out a
// sample later. Decode times go out strictly increasing:
// where the source's clock went back or jumped between objects (a media
// server restart) the later ones are moved on past the last one written,
// by the wall-clock time between them, every track by one offset; where
// the media time follows on (an object's first frame is one the object
// before held) it is trusted whatever the wall dating says. Where the
// camera was away while its media time ran on (an absence the catalogue
// recorded), the samples after it go out later by the time it was away, as
// they happened. `sidx` boxes are left out (they index the object, not the
// answer).
//
// Where the init segment changes inside the span (another codec or
// picture size), the answer ends before the first object of the new one
// with the trailer "X-Playback-End: init-changed". An object of the span
// that cannot be played (its media unknown, its entry unreadable: see
// holdsIn) is passed over, and the answer that reaches the span's end then
// says "X-Playback-End: unreadable", as one that stops at an object it
// cannot read further does; only an answer that played every object of the
// span to its end says "X-Playback-End: complete". A store that fails
// mid-answer cuts it without its last chunk. Used by one thread.
class Playback {
 public:
  static constexpr const char* kEndTrailer = "X-Playback-End";

  // `keys`: the stream's catalogue entries that may hold the span, in
  // order; `first` the first of them whose video overlaps it (read
  // already), with its init segment `firstInit` (readInit), `next` the
  // index of the key after it. `skipped`: an object before `first` in the
  // span was unreadable.
  Playback(ObjectStore& store, Catalogue& catalogue, Metrics& metrics, std::string stream,
           WallTime from, WallTime to, std::vector<std::string> keys, std::size_t next,
           CatalogueEntry first, std::string firstInit, bool skipped = false);

  // `entry`'s init segment, read before any of an answer is sent, so that a
  // store that fails is answered as such (503), not with a 200 that ends
  // with nothing, and an object that is gone is passed over. A failure is
  // logged here.
  static Result<std::string> readInit(ObjectStore& store, const std::string& stream,
                                      const CatalogueEntry& entry);
  // Writes the answer's body; true when it is whole (see ChunkSink).
  bool run(ChunkSink& sink);

  // The largest fragment it holds: a part's worth is far above a frame.
  static constexpr std::size_t kLargestFragment = 64u << 20;
  // Bytes gathered before they are written as one chunk.
  static constexpr std::size_t kChunkBytes = 256u << 10;
  // An object whose first decode time lies this far from where the wall
  // clock puts it on the timeline written so far comes from a source clock
  // that went back or jumped (a media server restart): it is moved to where
  // the wall clock puts it. A new pull's repeated group of pictures lies
  // where the wall clock puts it, within the first frame's dating.
  static constexpr std::int64_t kClockSlackSeconds = 3;
  // How far back the frames written are remembered, to tell a new pull's
  // repeats: more than a group of pictures.
  static constexpr std::int64_t kRecentSeconds = 10;
  // The range of a 32-bit decode time, signed for the carries' arithmetic.
  static constexpr auto kWrap = static_cast<std::int64_t>(kDecodeTimeWrap);

  // One track's run of samples in one fragment, in its object's decode time.
  struct Run {
    std::uint32_t trackId;
    std::uint64_t decodeTime;
    std::uint64_t duration;
    std::vector<Fmp4Sample> samples;
  };

 private:
  enum class Object { kGoOn, kEnd, kFailed };
  Object play(const CatalogueEntry& entry, bool first, ChunkSink& sink);
  // Decides and writes one fragment group of `entry`; false once the span's
  // end was written.
  bool fragment(const CatalogueEntry& entry, std::span<char> group, std::vector<Run> runs,
                ChunkSink& sink);
  // How many of `run`'s first samples, going out from `out`, the answer
  // holds already: at a seam, those that begin before the track's written
  // end (a new pull's repeats); none once the track went on in this object.
  SampleCut repeatedSamples(const Run& run, std::int64_t out) const;
  bool flush(ChunkSink& sink);
  // Moves `entry`'s decode times when its source clock went back or jumped
  // (`restarted`: it started again, whatever the wall clock says).
  void rebase(const CatalogueEntry& entry, bool restarted = false);
  // `runs` as read from anywhere in an object of `media`: in the decode
  // times its facts were recorded in (a 32-bit wrap carried).
  static void carryAsRecorded(const MediaFacts& media, std::vector<Run>& runs);
  // Whether the dating track's sample of `run`, whose media data is
  // `group`'s, is one the answer holds: the same time and the same data.
  bool heldAlready(const Run& run, std::span<const char> group) const;
  // Takes `entry`'s absences into the clock written now.
  void keepAbsences(const CatalogueEntry& entry);
  // Where a track's sample at `decodeTime` of the current clock goes out.
  std::int64_t outTime(std::uint32_t trackId, std::uint64_t decodeTime) const;

  ObjectStore& store_;
  Catalogue& catalogue_;
  Metrics& metrics_;
  const std::string stream_;
  const WallTime from_;
  const WallTime to_;
  const std::vector<std::string> keys_;
  std::size_t next_;
  const CatalogueEntry first_;

  std::string init_;      // the first object's init segment
  std::string lastInit_;  // the last object's, registration times and all
  std::string out_;       // bytes gathered for the next chunk
  std::string endWhy_;    // the end trailer's value, once known
  bool skipped_;          // an object of the span was passed over: not complete
  bool clientGone_ = false;
  bool pastEnd_ = false;
  std::int64_t bytes_ = 0;
  // Per track: where its last sample written begins, where it ends, and
  // what is added to an object's decode times (all in the track's
  // timescale), and the wall-clock instant the dating track's last written
  // sample ends.
  struct TrackState {
    bool written = false;
    std::int64_t lastWritten = 0;
    std::int64_t end = 0;
    std::int64_t shift = 0;
    std::uint32_t timescale = 0;
    std::int64_t lastRaw = 0;  // the last one written, in its object's own decode time
    bool inObject = false;     // the object being played wrote a sample of it
  };
  std::map<std::uint32_t, TrackState> tracks_;
  // The camera's absences hidden in the media time of the clock written
  // now: the dating track's decode time the frames resumed at (in its
  // timescale) and how long it was away. Every track's samples from then
  // on go out that much later, as they happened.
  struct Away {
    std::uint64_t at = 0;
    std::uint32_t timescale = 0;
    std::int64_t ms = 0;
  };
  std::vector<Away> away_;
  // The dating track's samples written in the last kCarriedSeconds or so:
  // their time out and a digest of their media data. A later object whose
  // first frame is one of them follows on in media time.
  struct Written {
    std::int64_t out = 0;
    std::size_t digest = 0;
  };
  std::deque<Written> recent_;
  // The current object's clock is still to be decided, at its first frame
  // of the dating track; the fragment groups of other tracks before it wait
  // here.
  bool clockOpen_ = false;
  struct Held {
    std::string group;
    std::vector<Run> runs;
  };
  std::vector<Held> held_;
  bool haveEnd_ = false;
  WallTime endWall_{};
  // The span's end in the current object's own decode times, of its
  // dating track; none past its media.
  std::uint64_t endDecode_ = 0;
  std::uint32_t datingTrack_ = 0;
};

}  // namespace streamrec

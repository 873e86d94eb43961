#pragma once

#include "recorder/segment_outcome.h"

namespace streamrec {

class Spool;

// How long a recording lives and what it does when its stream or the store
// fails: chosen once for the process (KEEP_RECORDING, turned into a policy by
// the service) and asked by the recorder, its segments and the registry,
// which decide nothing of it themselves.
//
// Ending with its stream: a recording ends with the stream's end, a failure
// or a stop. Kept until stopped: it ends only on a stop or a drain, waits
// for its stream before it opens anything, holds what the store fails to
// take, shows its waits, and is written down so that the next process
// resumes it.
class RecordingPolicy {
 public:
  static constexpr RecordingPolicy endsWithItsStream() { return RecordingPolicy(false); }
  static constexpr RecordingPolicy keptUntilStopped() { return RecordingPolicy(true); }

  // Whether its recordings are kept as standing orders, resumed after a
  // restart.
  constexpr bool keepsStandingOrders() const { return kept_; }

  // Whether the next segment opens its upload only once a pull answered
  // with video: from the recording's start, and after a segment that stored
  // nothing, so that a stream that stays away costs no upload.
  constexpr bool awaitsVideoBeforeUpload(bool lastSegmentStoredVideo) const {
    return kept_ && !lastSegmentStoredVideo;
  }

  // Whether a pull the media server leaves unanswered for a whole segment
  // means the stream is away (a failure the recording waits out), rather
  // than a segment that ends on time with nothing in it.
  constexpr bool unansweredSegmentIsAFailure() const { return kept_; }

  // Whether bytes the store fails to take past its retry window are held and
  // tried again, rather than given up with the segment.
  constexpr bool holdsForStore() const { return kept_; }

  // Whether what the store cannot take is held in `spool` while the
  // recording reads on (a kept recording, with a spool of some budget),
  // rather than held by the recording, which then waits.
  bool spoolsIn(const Spool* spool) const;

  // Whether the status shows the recording's state and its last error, with
  // store calls being retried counted as waits.
  constexpr bool showsWaits() const { return kept_; }

  // What follows a segment that ended with `outcome`.
  enum class Next { kGoOn, kBackOff, kEnd };
  constexpr Next after(SegmentOutcome outcome, bool storedVideo, bool canNeverWork) const {
    if (outcome == SegmentOutcome::kSegmentDone) return Next::kGoOn;
    if (!kept_ || outcome == SegmentOutcome::kStopped || canNeverWork) return Next::kEnd;
    // After an end that stored video the media server holds the next pull
    // until the stream is back: it goes out at once. A failure, or an end
    // that brought nothing: not again at once.
    if (outcome == SegmentOutcome::kEof && storedVideo) return Next::kGoOn;
    return Next::kBackOff;
  }

 private:
  explicit constexpr RecordingPolicy(bool kept) : kept_(kept) {}
  bool kept_;
};

}  // namespace streamrec

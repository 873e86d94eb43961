#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "clients/cancel_context.h"
#include "clients/retry_policy.h"
#include "layout/recording.h"
#include "recorder/recorder_config.h"
#include "recorder/recorder_services.h"
#include "recorder/segment.h"
#include "util/backoff.h"
#include "util/defaults.h"
#include "util/mutex.h"
#include "util/time_format.h"

namespace streamrec {

// The recording of one stream: one segment after another, each pulled from
// the media server into one multipart upload, until stopped, the stream ends
// or a segment fails; kept until stopped (RecordingPolicy), until stopped
// only: a stream that ended is pulled again at once, and after a failure the
// next segment waits a backoff (a stop ends the wait at once).
//
// Threads: the recording thread (started by the registry) runs record() and
// is the only writer of every field below. Control threads call stop() and
// snapshot() at any time. Shared by the registry, the recording thread and
// any route holding it; lives until the last of them lets go. `config` and
// the services must outlive every recorder.
class StreamRecorder : private RetryListener, private SegmentOwner {
 public:
  // Running from the start: a stop that finds the recorder, however early,
  // is never undone.
  StreamRecorder(Recording recording, RecorderServices services, const RecorderConfig& config);

  // Asks the recorder to finish: clears Running and cancels the pull under
  // way. Returns at once; the segment under way is still completed.
  void stop() EXCLUDES(stateMu);

  bool running() const { return Running.load(); }
  // Whether stop() was called (by a route or a drain), as opposed to the
  // recording ending by itself.
  bool stopRequested() const { return StopRequested.load(); }

  struct Snapshot {
    std::optional<WallTime> StartedAt;  // none before the first segment
    std::int64_t TotalBytes = 0;
    std::int64_t SegmentCount = 0;
    // Not storing video: waiting for the stream's answer, for the store
    // (retrying or holding bytes) or before trying again.
    bool Waiting = false;
    std::string LastError;  // what the wait is for; empty once video flows
    // The first frame of the last segment read whole, when its media is known.
    std::optional<WallTime> LastFirstFrameAt{};
  };
  // StartedAt, TotalBytes and SegmentCount read together, from any thread.
  Snapshot snapshot() const EXCLUDES(stateMu);

  // Fixed at creation: who the recording is, and its fields by name.
  const Recording Identity;
  const std::string& Stream = Identity.stream;
  const std::string& CameraID = Identity.cameraId;
  const std::string& DeviceID = Identity.deviceId;
  const std::string& ChannelID = Identity.channelId;

  // The recording thread's body: segments one after another until one ends
  // otherwise than on its time or the recorder is stopped. Returns how the
  // last segment ended, with Running cleared; the caller (the registry's
  // thread) then removes the recorder.
  SegmentOutcome record() EXCLUDES(stateMu);

  // One segment, on the calling thread: what record() runs in a loop; tests
  // drive segments through it one at a time. `carried` is the pull the
  // previous segment sent for this one, if any. When this segment ends on its
  // time limit, `next` is the following segment's pull, sent before this
  // segment took its pull's last bytes, so that the seam loses no video.
  struct SegmentResult {
    SegmentOutcome outcome;
    std::unique_ptr<Pull> next;
    std::string why{};          // what failed, when it did
    bool storedVideo = false;   // the store took bytes of this segment
    bool canNeverWork = false;  // the pull's address cannot be sent at all
  };
  SegmentResult recordOneSegment(std::unique_ptr<Pull> carried = nullptr) EXCLUDES(stateMu);

 private:
  // The one decision after a segment: go on at once, wait before the next
  // one, or end.
  struct Next {
    enum class Step { kGoOn, kWait, kEnd } step;
    std::chrono::milliseconds wait{};
  };
  Next decide(const SegmentResult& segment);

  // The steps of recordOneSegment(), each ending the segment early with its
  // result when it must. The pull: its address checked once, sent (unless
  // carried over the seam already), and, for a kept recording waiting for
  // its stream, answered with video.
  std::optional<SegmentResult> preparePull(std::unique_ptr<Pull>& pull) EXCLUDES(stateMu);
  // The upload, opened under the segment's key once the pull is fresh
  // enough to describe it (a stop before the opening opens only for video
  // the pull holds).
  std::optional<SegmentResult> openUpload(std::unique_ptr<Pull>& pull,
                                          std::optional<Segment>& segment) EXCLUDES(stateMu);
  // Reads the pull into the upload until the segment ends, sends the next
  // pull at the seam, takes what the old one holds and finishes the object.
  SegmentResult captureAcrossTheSeam(std::unique_ptr<Pull> pull, Segment& segment)
      EXCLUDES(stateMu);
  // Waits `wait`, or less when stopped; on the recording thread.
  void waitUnlessStopped(std::chrono::milliseconds wait) EXCLUDES(stateMu);
  Backoff restartBackoff_{defaults::kRestartBackoff};  // the recording thread's alone
  // A kept recording awaits the media server's answer before it opens an
  // upload: from its start, and after a segment that stored nothing; the
  // recording thread's alone.
  bool awaitStreamFirst_;
  // Waits for `pull`'s answer, at most one segment's length: nothing when it
  // answered with video, else how the attempt ended.
  std::optional<SegmentResult> awaitStream(Pull& pull);
  // What its segments tell the recording (SegmentOwner): video flows, a
  // part was stored; bytes held for the store make it wait, as after a
  // failure, with the store's failure as its last error.
  void videoAnswered() override EXCLUDES(stateMu);
  void partStored(std::int64_t bytes) override EXCLUDES(stateMu);
  bool waitForStore(std::chrono::milliseconds wait, const std::string& why) override
      EXCLUDES(stateMu);
  // Marks the recording waiting for the store from a held call's first wait
  // until the store takes a part or the segment ends; counted as waiting.
  void holdingStore(bool holding) EXCLUDES(stateMu);
  // Whether video flows into an open upload: from a pull's answer with video
  // until a segment fails or the stream ends; flowing clears LastError.
  void videoFlows(bool flowing) EXCLUDES(stateMu);
  // The store calls of the recording thread: a call being retried is a wait
  // for the store, with its failure as the last error.
  void retrying(std::string_view what, const Error& failure) override EXCLUDES(stateMu);
  void settled() override EXCLUDES(stateMu);

  // Counts a completed segment (its record is with the sender already).
  void finishedSegment(const CompletedSegment& done) EXCLUDES(stateMu);

  // A pull for the segment starting now, its cancel handle published for
  // stop(); not yet sent.
  std::unique_ptr<Pull> newPull() EXCLUDES(stateMu);

  // ZLM_BASE, "/rtp/", the stream name as one encoded path segment, ".live.mp4".
  std::string pullAddress() const;

  std::int64_t segmentCount() const EXCLUDES(stateMu);

  // Whether `pull` was sent and has not been read for longer than the media
  // server keeps a slow reader's video whole.
  bool waitedTooLong(const Pull& pull) const;
  // Closes `pull` unread when it waited too long, and sends a fresh one.
  void replaceIfStale(std::unique_ptr<Pull>& pull) EXCLUDES(stateMu);

  bool pullAddressChecked_ = false;  // the recording thread's alone
  // How the last segment dated the stream's clock; the recording thread's.
  std::optional<SegmentMedia::Carry> clockCarry_;
  std::optional<PartBuffer> partBuffer_;  // the recording thread's alone; made at the first segment

  RecorderServices services_;
  const RecorderConfig& config_;

  // The fields control threads read.
  mutable Mutex stateMu;
  std::optional<WallTime> StartedAt GUARDED_BY(stateMu);
  std::int64_t TotalBytes GUARDED_BY(stateMu) = 0;  // of the segment under way
  std::int64_t SegmentCount GUARDED_BY(stateMu) = 0;
  // The cancel handle of the segment's pull; a spent one cancels nothing.
  std::shared_ptr<CancelContext> streamCancel GUARDED_BY(stateMu);
  bool Waiting GUARDED_BY(stateMu) = false;        // in a wait before trying again
  bool HoldingStore GUARDED_BY(stateMu) = false;   // holding bytes the store failed to take
  bool StoreRetrying GUARDED_BY(stateMu) = false;  // a store call is being retried
  bool VideoFlowing GUARDED_BY(stateMu) = false;
  std::string LastError GUARDED_BY(stateMu);
  std::optional<WallTime> LastFirstFrameAt GUARDED_BY(stateMu);
  CondVar stopped_;  // told by stop(), under stateMu
  std::atomic<bool> Running{true};
  std::atomic<bool> StopRequested{false};
};

}  // namespace streamrec

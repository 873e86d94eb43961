#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "clients/object_store.h"
#include "layout/recording.h"
#include "media/fmp4_reader.h"
#include "media/segment_media.h"
#include "recorder/checkpoint.h"
#include "recorder/part_buffer.h"
#include "recorder/pull.h"
#include "recorder/recorder_config.h"
#include "recorder/recorder_services.h"
#include "recorder/segment_outcome.h"
#include "recorder/segment_upload.h"
#include "recorder/spool.h"
#include "util/error.h"

namespace streamrec {

// How a segment's capture ended: why, and what its upload keeps.
struct SegmentEnd {
  enum class Keep {
    kEverythingRead,  // upload what is left as the last part, then complete
    kAcceptedParts,   // a part failed: complete from the parts accepted so far
    kNothing,         // the pull never answered with video: abort
  };
  SegmentOutcome outcome;
  Keep keep;
  std::string why{};  // what failed, in the log line's words; empty on time or a stop
  // The pull was left unread while the store was waited for past its retry
  // window: what it still holds may have been cut by the media server, so
  // nothing more is taken from it.
  bool pullStale = false;
};

// What a segment tells the recording it belongs to, on the recording thread.
class SegmentOwner {
 public:
  virtual ~SegmentOwner() = default;
  // The pull answered with video: the segment reads it into its upload.
  virtual void videoAnswered() = 0;
  // The store accepted a part of `bytes`.
  virtual void partStored(std::int64_t bytes) = 0;
  // With bytes held: the store failed with `why`; waits `wait` before they
  // are tried again. False when the recording was stopped meanwhile (one
  // more attempt is then made, and what it cannot store is given up).
  virtual bool waitForStore(std::chrono::milliseconds wait, const std::string& why) = 0;
};

// How a pull's answer turned out, waited for until `deadline` at the most:
// video (a 2xx answer, whose body may be read), cancelled, no answer, or an
// answer that is not video (an error page). Counts the pull as opened (it
// answered) or failed (it did not). The one reading of a pull's answer, for
// a segment's capture and for a recording waiting for its stream.
struct PullAnswer {
  enum class Kind { kVideo, kCancelled, kNoAnswer, kNotVideo } kind;
  std::string why{};  // the failure's words ("拉流失败: ..."); empty for video or a cancel
};
PullAnswer awaitPullAnswer(Pull& pull, std::chrono::steady_clock::time_point deadline,
                           const Clock& clock, Metrics& metrics);

// A segment whose object the store completed: what its clip record says.
struct CompletedSegment {
  std::string key;
  std::int64_t bytes = 0;
  std::int64_t durationSec = 0;
  bool held = false;                       // read whole and held by the spool, to be stored later
  std::optional<WallTime> firstFrameAt{};  // its media's first frame, when known
};

// One segment of one stream: one multipart upload, filled from one pull.
//
// Its life is a chain of values, on the recording thread alone: open()
// succeeds, capture() returns how it ended, takeHeld() may add what the pull
// still holds to that ending, and finish() turns the ending into an object
// (or an abort). From open() until it is destroyed, its key is among the
// live uploads. Every log line names `stream`, which must outlive the
// segment.
class Segment {
 public:
  // `buffer` is borrowed for the segment's life: it must be empty, and
  // finish() leaves it empty again (the recorder keeps one from segment to
  // segment, so that its pages are touched once). It must have room for a
  // part and one read. `owner` is told what the recording shows (see
  // SegmentOwner). `recording` (its stream names every log line, its camera
  // goes into the clip record) and `owner` must outlive the segment.
  Segment(RecorderServices services, const RecorderConfig& config, const Recording& recording,
          SegmentStart start, PartBuffer& buffer, SegmentOwner& owner);
  ~Segment();
  Segment(const Segment&) = delete;
  Segment& operator=(const Segment&) = delete;

  // Opens the multipart upload under a new object key, with `metadata`;
  // `number` is the one the start line announces. A failure is logged here.
  Status open(std::int64_t number, const ObjectMetadata& metadata);

  // Before the upload is opened, after a stop: takes what the pull already
  // holds (up to a part) and tells whether it is video worth an object. When
  // it is not, nothing was kept.
  bool holdsVideo(Pull& pull);

  // Sends the pull unless it was sent already, waits for its head and reads
  // it into parts until the segment's time is up, the stream ends, a read or
  // a part fails, or `running` turns false. Logs the line of the way it
  // ended.
  SegmentEnd capture(Pull& pull, const std::atomic<bool>& running);

  // After a segment that ended on its time or on a stop with everything
  // read kept: takes every byte the pull already holds, and what its sender
  // had already written behind it, as CatchUp says, so that nothing that
  // reached the service is closed away with the pull. Whole parts are
  // uploaded on the way, as capture() does. Another ending passes unchanged.
  SegmentEnd takeHeld(Pull& pull, SegmentEnd end);

  // As `end` says: completes the upload from every part the store accepted
  // (uploading the rest first), or aborts it when it holds no part or no
  // whole frame. The clip record is made durable before the completion is
  // sent and handed to the sender once it took. An upload whose record
  // cannot be kept, or whose completion fails, keeps its accepted parts: it
  // is left open, with a log line naming its key and upload ID, and is not
  // announced.
  std::optional<CompletedSegment> finish(const SegmentEnd& end);

  // How the segment before on the same stream dated its clock (before any
  // byte), and how this one did, for the next: the frames a new pull
  // repeats are dated as they were read live (SegmentMedia::carryFrom).
  void carryClock(const SegmentMedia::Carry& carry) { media_.carryFrom(carry); }
  std::optional<SegmentMedia::Carry> clockCarry() const { return media_.carry(); }

 private:
  std::chrono::steady_clock::time_point timeLimit() const;
  bool timeIsUp() const;
  SegmentEnd endOnTime();
  // Keeps `bytes` just read into the buffer's read window, and counts them.
  void took(std::size_t bytes);
  // Uploads the first part of the buffer once a whole one is there (or
  // holds it in the spool); the end of the segment when that fails, or when
  // the part had to be held and waited for.
  std::optional<SegmentEnd> uploadFullPart();
  // Stores a part under the next part number; held as waitForStore says.
  Status uploadPart(std::span<const char> bytes);
  // The first `bytes` of the buffer went (stored or held): what was hashed
  // past them begins the next tail's hash.
  void partGone();
  // Empties the buffer, and its hashes with it.
  void emptyBuffer();
  // After bytes arrived: the tail goes as a checkpoint when one is due
  // (not while the segment's video is held by the spool).
  void offerCheckpoint();
  // Waits for a checkpoint in flight: before a part of its number is
  // stored, and before the buffer's bytes change hands or are let go.
  void settleCheckpoint();
  // Runs a store call until it succeeds, and while it fails as a passing
  // fault past its retry window, waits and runs it again for as long as the
  // owner holds bytes for the store and there is no spool to hold them. Sets
  // heldSince_ when it waited. `what` names the call in the log lines; the
  // attempt may change it.
  template <typename Attempt>
  auto untilStored(const std::string_view& what, Attempt attempt) -> decltype(attempt());
  std::optional<CompletedSegment> finalizeSegment(std::span<const char> rest);
  // Whether the bytes read hold a frame a player can show
  // (Fmp4Reader::mayHoldFrames).
  // The bytes the object will hold at least: what its completion names so
  // far (not while held). Needs the upload.
  std::uint64_t storedBytes() const;
  // The tail up to the end of its last whole fragment: what a checkpoint
  // sends, so that an object completed from checkpoints (after a kill)
  // ends where a player can decode every frame it holds. The rest waits
  // for the next checkpoint, the whole part or the final tail.
  std::span<const char> wholeTail() const;
  bool sawVideo() const { return reader_.mayHoldFrames(); }
  // What the segment holds, for its completion; logs once why the media is
  // unknown when it is.
  SegmentContent content(std::int64_t durationSec) const;

  // Whether what the store does not take is held in the spool (a kept
  // recording, with a spool budget): the recording then reads on.
  bool spools() const;
  // Hands the upload over to the spool, for `why` (the store's failure);
  // the segment's later parts are held there.
  void handOver(const std::string& why);
  // Takes the upload back from the spool once the stream's held video is
  // stored up to this segment's bytes: the segment goes on as with a healthy
  // store.
  void takeBack();
  // Holds the buffer's first `bytes` in the spool: its storage is handed
  // over whole, the buffer goes on in a fresh one.
  void holdPart(std::size_t bytes);
  // Holds the last `rest` bytes of a held segment and hands it over whole.
  std::optional<CompletedSegment> holdTheRest(std::size_t rest, std::int64_t durationSec);

  RecorderServices services_;
  const RecorderConfig& config_;
  const Recording& recording_;
  const std::string& stream_ = recording_.stream;
  const SegmentStart start_;
  // What the bytes read hold, as they pass: whether a whole frame (see
  // sawVideo()), and the media facts the catalogue keeps.
  SegmentMedia media_;
  Fmp4Reader reader_{media_};
  SegmentOwner& owner_;
  // When the first store call that was then held began: nothing was read
  // from the pull after it.
  std::optional<std::chrono::steady_clock::time_point> heldSince_;
  PartBuffer& buffer_;  // borrowed; see the constructor

  std::unique_ptr<SegmentUpload> upload_;  // the store side, until handed over
  TailCheckpoint checkpoint_;              // the tail's, sent from buffer_
  // SHA-256 of the buffer's bytes as they are read, up to a part, and of
  // those past the part (the next tail's first), for signing its uploads.
  PayloadHash tailHash_;
  PayloadHash nextHash_;
  Spool::HeldSegment* held_ = nullptr;  // once handed over, until whole
  std::int64_t number_ = 0;
  ObjectMetadata metadata_;
  std::int64_t TotalBytes = 0;  // accepted by the store or held
};

}  // namespace streamrec

#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "clients/byte_stream.h"
#include "clients/object_store.h"
#include "metrics/metrics.h"
#include "recorder/clip_sender.h"
#include "recorder/clock.h"
#include "recorder/live_uploads.h"
#include "recorder/part_buffer.h"
#include "recorder/pull.h"
#include "recorder/recorder_config.h"
#include "util/error.h"

namespace streamrec {

// The outside services a recorder talks to, and its clock.
struct RecorderServices {
  ObjectStore& store;
  StreamOpener& puller;  // the media server's pull
  ClipSender& clips;     // the backend, behind its queue
  const Clock& clock = Clock::real();
  Metrics& metrics = Metrics::unused();
  LiveUploads& liveUploads = LiveUploads::unused();  // what the salvage sweep leaves alone
};

// How one segment's capture ended, which decides what the recorder does next.
enum class SegmentOutcome { kSegmentDone, kEof, kStopped, kError };
const char* outcomeName(SegmentOutcome outcome);  // "segment_done", "eof", ...

// A segment whose object the store completed: what its clip record says.
struct CompletedSegment {
  std::string key;
  std::int64_t bytes = 0;
  std::int64_t durationSec = 0;
};

// One segment of one stream: one multipart upload, filled from one pull.
//
// Used by the recording thread alone, in this order: open(), capture(),
// takeHeld(), finish(). From open() until it is destroyed, its key is among
// the live uploads. Every log line names `stream`, which must outlive the
// segment.
class Segment {
 public:
  // What finish() does with the upload.
  enum class Ending {
    kComplete,          // upload the rest as the last part, then complete
    kCompleteAccepted,  // a part failed: complete from the parts accepted so far
    kAbort,             // nothing to keep
  };
  // How capture() ended: the outcome for the recorder, and what becomes of
  // the upload.
  struct End {
    SegmentOutcome outcome;
    Ending ending;
  };

  // `buffer` (the recorder's, kept from segment to segment so that its pages
  // are touched once) holds the bytes read and not yet uploaded; it must
  // have room for a part and one read. `partAccepted` is told the size of
  // every part the store accepts.
  Segment(RecorderServices services, const RecorderConfig& config, const std::string& stream,
          SegmentStart start, PartBuffer& buffer, std::function<void(std::int64_t)> partAccepted);
  ~Segment();
  Segment(const Segment&) = delete;
  Segment& operator=(const Segment&) = delete;

  // Opens the multipart upload under a new object key, with `metadata`;
  // `number` is the one the start line announces. A failure is logged here.
  Status open(std::int64_t number, const ObjectMetadata& metadata);

  // Sends the pull unless it was sent already, waits for its head and reads
  // it into parts until the segment's time is up, the stream ends, a read or
  // a part fails, or `running` turns false. Logs the line of the way it
  // ended.
  End capture(Pull& pull, const std::atomic<bool>& running);

  // After a segment that ended on its time or on a stop: takes every byte
  // the pull already holds, and what its sender had already written behind
  // it, until the flow pauses for kHeldLull, so that nothing that reached
  // the service is closed away with the pull. Whole parts are uploaded on
  // the way, as capture() does. A source that never pauses is cut off after
  // kHeldLimit of reading in step with it (a backlog is always taken whole,
  // however busy the machine), and one faster than the service after
  // kHeldParts parts. Another ending passes unchanged.
  End takeHeld(Pull& pull, End end);
  static constexpr std::chrono::milliseconds kHeldLull{20};
  static constexpr std::chrono::milliseconds kHeldLimit{1'000};
  static constexpr int kHeldParts = 8;

  // As `end` says: completes the upload from every part the store accepted
  // (uploading the rest first), or aborts it when it holds no part. An
  // upload whose completion fails keeps its accepted parts: it is left open,
  // with a log line naming its key and upload ID, and is not announced.
  std::optional<CompletedSegment> finish(End end);

 private:
  // Whether S3Key already names an object in the store.
  bool keyTaken() const;
  static constexpr int kKeyTries = 100;
  bool timeIsUp() const;
  End endOnTime();
  // Uploads the first part of the buffer once a whole one is there; the end
  // of the segment when that fails.
  std::optional<End> uploadFullPart(PartBuffer& buffer);
  Status uploadPart(std::span<const char> bytes);
  std::optional<CompletedSegment> finalizeSegment(std::span<const char> rest);
  void abortMultipart();
  // Whether a completion that failed with `error` made the object after all.
  bool completedAfterAll(const Error& error) const;

  RecorderServices services_;
  const RecorderConfig& config_;
  const std::string& stream_;
  const SegmentStart start_;
  std::function<void(std::int64_t)> partAccepted_;

  std::string UploadID;
  std::string S3Key;
  std::vector<CompletedPart> Parts;
  std::int32_t PartNum = 0;
  std::int64_t TotalBytes = 0;
  PartBuffer& buffer_;    // the recorder's, emptied for this segment
  bool reading_ = false;  // the pull has answered: the buffer is this segment's
};

}  // namespace streamrec

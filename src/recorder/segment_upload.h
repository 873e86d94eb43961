#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "clients/object_store.h"
#include "delivery/clip_sender.h"
#include "layout/recording.h"
#include "layout/segment_object.h"
#include "media/segment_media.h"
#include "recorder/recorder_config.h"
#include "recorder/recorder_services.h"
#include "util/clock.h"
#include "util/error.h"

namespace streamrec {

// What a segment's reading found its bytes to hold: whether a whole frame
// (else the upload is aborted), how long it lasted on the recorder's clock
// (the clip record's figure) and what the media really is.
struct SegmentContent {
  bool sawVideo = false;
  std::int64_t durationSec = 0;
  MediaFacts media{};
};

// The store side of one segment: its object key, its multipart upload, the
// parts the store accepted and the completion with its clip record. Each
// step is one store call (with the calling thread's retries) that can be
// made again after a failure: a segment makes them as it reads, and the
// spool makes them later, once the store is back, for video it held.
//
// From the key's claim until it is destroyed, the key is among the live
// uploads. Every log line names the recording's stream.
class SegmentUpload {
 public:
  SegmentUpload(RecorderServices services, const RecorderConfig& config, const Recording& recording,
                SegmentStart start);
  ~SegmentUpload();
  SegmentUpload(const SegmentUpload&) = delete;
  SegmentUpload& operator=(const SegmentUpload&) = delete;

  // Claims the object key for the segment's start (once): the key is the
  // start's whatever the store does meanwhile. Live before it exists: a
  // sweep that lists it must already see it held.
  void claimKey();
  const std::string& key() const { return key_; }
  const std::string& uploadId() const { return uploadId_; }
  const std::string& bucket() const { return config_.bucket; }
  const std::string& stream() const { return stream_; }
  const SegmentStart& start() const { return start_; }
  bool opened() const { return !uploadId_.empty(); }

  // Opens the multipart upload with `metadata` under the claimed key, or a
  // later one when that already names an object (another instance's, or
  // this one's from before the wall clock was stepped back). `number` is
  // the one the start line announces. After a failed attempt, once open,
  // aborts the empty uploads that attempts whose answers were lost left
  // under the key.
  Status open(std::int64_t number, const ObjectMetadata& metadata);

  // Stores `bytes` as the next part; the number is taken only by a part the
  // store accepted, so a failed part is tried again under the same one. A
  // checkpoint of that number is replaced by it. `sha256`: the bytes' digest
  // when known (PayloadHash), so they are not hashed again to be signed.
  Status uploadPart(std::span<const char> bytes, std::string_view sha256 = {});
  std::int64_t acceptedBytes() const { return acceptedBytes_; }
  std::int32_t nextPartNumber() const { return static_cast<std::int32_t>(parts_.size()) + 1; }

  // The store holds `part`, a checkpoint of the segment's tail (its first
  // `bytes`), under the next part number: until a part of that number is
  // stored, the completion names it as the last part, since the store
  // refuses a completion that leaves a part it holds unnamed. A checkpoint
  // of any other number is stale and ignored.
  void keepCheckpoint(CompletedPart part, std::size_t bytes);
  // The tail's bytes the store holds as a checkpoint (0: none).
  std::size_t checkpointBytes() const { return checkpoint_ ? checkpoint_->bytes : 0; }

  // How completing went: done (announced), given up (nothing to announce:
  // aborted, or left open for salvage), or failed (`error` says how; the
  // caller may try complete() again).
  struct Completion {
    enum class Kind { kCompleted, kAborted, kLeftOpen, kFailed } kind;
    Error error{};
    std::int64_t bytes = 0;
    std::int64_t durationSec = 0;
  };
  // Ends the upload: aborted when no part was accepted or the bytes hold no
  // whole frame; else its clip record and its catalogue entry are made
  // durable first (once), then the upload is completed and the record handed
  // to the sender. A failure that cannot pass leaves the upload open (with one
  // line naming its key and upload ID) and is not announced.
  Completion complete(const SegmentContent& content);

  // Whether the clip record and the catalogue entry were made durable
  // (complete() got that far): what failed after is the completion.
  bool recordPrepared() const { return clip_.has_value() && catalogueDone(); }

  // Gives up after complete() failed and will not be tried again: the
  // record stays for the read-back when the completion may have taken,
  // and the upload is left open for salvage.
  void giveUp(const Error& failure);

  // Aborts the upload, if one was opened; a failure is logged here.
  void abort();
  // The same, once, unlogged: its failure for the caller to try again.
  Status tryAbort();
  // The store holds accepted parts that are not to be thrown away: the
  // upload stays open for salvage, with one line.
  void leaveOpen();

 private:
  bool keyTaken() const;
  // Writes the catalogue entry of the object about to be completed (once),
  // or removes it when the object will not exist.
  Status catalogue(const ClipRecord& record, const MediaFacts& media);
  void uncatalogue();
  bool catalogueDone() const;
  void abortLostOpenings();
  static constexpr int kKeyTries = 100;

  RecorderServices services_;
  const RecorderConfig& config_;
  const Recording recording_;  // its own: held video outlives its recorder
  const std::string& stream_ = recording_.stream;
  const SegmentStart start_;
  std::string key_;
  std::string uploadId_;
  bool openingFailed_ = false;  // an earlier open() failed
  std::vector<CompletedPart> parts_;
  std::int64_t acceptedBytes_ = 0;
  struct Checkpoint {
    CompletedPart part;
    std::size_t bytes = 0;
  };
  std::optional<Checkpoint> checkpoint_;  // the next part number's, as the store holds it
  std::optional<PendingClip> clip_;       // once durable
  bool catalogued_ = false;               // its catalogue entry was written
};

}  // namespace streamrec

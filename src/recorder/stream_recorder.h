#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "clients/backend_client.h"
#include "clients/byte_stream.h"
#include "clients/cancel_context.h"
#include "clients/object_store.h"
#include "error.h"
#include "time_format.h"

class Registry;

// The outside services a recorder talks to.
struct RecorderServices {
  ObjectStore& store;
  StreamOpener& puller;  // the media server's pull
  Backend& backend;
};

// How one segment ended, which decides what the recorder does next.
enum class SegmentOutcome { kSegmentDone, kEof, kStopped, kError };
const char* outcomeName(SegmentOutcome outcome);  // "segment_done", "eof", ...

// The instant a segment starts, read once from both clocks: the wall clock
// names the object and dates the clip, the monotonic clock measures it.
struct SegmentStart {
  WallTime wall;
  std::chrono::steady_clock::time_point mono;

  static SegmentStart now();
};

// The recording of one stream: one segment after another, each pulled from
// the media server into one multipart upload, until stopped, the stream ends
// or a segment fails.
//
// Threads: the recording thread (started by start(), never waited for) runs
// record() and is the only writer of every field below. Control threads call
// stop() and snapshot() at any time. Shared by the registry, the recording
// thread and any route holding it; lives until the last of them lets go.
class StreamRecorder : public std::enable_shared_from_this<StreamRecorder> {
 public:
  StreamRecorder(std::string stream, std::string cameraId, std::string deviceId,
                 std::string channelId, RecorderServices services, Registry& registry);

  // Launches the recording thread. The registry marks the recorder running
  // as it publishes it, so a stop that comes before this call still counts.
  void start();

  // Asks the recorder to finish: clears Running and cancels the pull under
  // way. Returns at once; the segment under way is still completed.
  void stop();

  bool running() const { return Running.load(); }

  struct Snapshot {
    std::optional<WallTime> StartedAt;  // none before the first segment
    std::int64_t TotalBytes = 0;
    std::int64_t SegmentCount = 0;
  };
  // StartedAt, TotalBytes and SegmentCount read together, from any thread.
  Snapshot snapshot() const;

  // Fixed at creation.
  const std::string Stream;
  const std::string CameraID;
  const std::string DeviceID;
  const std::string ChannelID;

  // The steps of the recording thread, public for tests that drive one
  // segment by hand. Call them from one thread only.
  void record();
  SegmentOutcome recordOneSegment();
  Status uploadPart(std::span<const char> bytes);
  void finalizeSegment(std::span<const char> rest, const SegmentStart& start);
  void abortMultipart();
  void createClipRecord(std::int64_t durationSec);

 private:
  friend class Registry;
  void markRunning() { Running.store(true); }

  // ZLM_BASE, "/rtp/", the stream name as one encoded path segment, ".live.mp4".
  std::string pullAddress() const;

  RecorderServices services_;
  Registry& registry_;

  // Written by the recording thread only. The ones control threads read
  // (StartedAt, TotalBytes, SegmentCount, streamCancel) are written under
  // stateMu; the recording thread reads its own writes without it.
  mutable std::mutex stateMu;
  std::optional<WallTime> StartedAt;  // guarded by stateMu
  std::string UploadID;
  std::string S3Key;
  std::vector<CompletedPart> Parts;
  std::int32_t PartNum = 0;
  std::int64_t TotalBytes = 0;  // guarded by stateMu
  std::atomic<bool> Running{false};
  std::int64_t SegmentCount = 0;  // guarded by stateMu
  std::shared_ptr<CancelContext> streamCtx;
  std::function<void()> streamCancel;  // guarded by stateMu
};

#include "recorder/stream_recorder.h"

#include <thread>

#include "log.h"
#include "recorder/registry.h"

const char* outcomeName(SegmentOutcome outcome) {
  switch (outcome) {
    case SegmentOutcome::kSegmentDone:
      return "segment_done";
    case SegmentOutcome::kEof:
      return "eof";
    case SegmentOutcome::kStopped:
      return "stopped";
    case SegmentOutcome::kError:
      return "error";
  }
  return "error";
}

SegmentStart SegmentStart::now() {
  return {std::chrono::system_clock::now(), std::chrono::steady_clock::now()};
}

StreamRecorder::StreamRecorder(std::string stream, std::string cameraId, std::string deviceId,
                               std::string channelId, RecorderServices services, Registry& registry)
    : Stream(std::move(stream)),
      CameraID(std::move(cameraId)),
      DeviceID(std::move(deviceId)),
      ChannelID(std::move(channelId)),
      services_(services),
      registry_(registry) {}

void StreamRecorder::start() {
  std::thread([self = shared_from_this()] { self->record(); }).detach();
}

void StreamRecorder::stop() {
  Running.store(false);
  std::lock_guard lock(stateMu);
  if (streamCancel) streamCancel();  // returns at once
}

StreamRecorder::Snapshot StreamRecorder::snapshot() const {
  std::lock_guard lock(stateMu);
  return {StartedAt, TotalBytes, SegmentCount};
}

void StreamRecorder::record() {
  while (Running.load()) {
    const SegmentOutcome outcome = recordOneSegment();
    if (outcome != SegmentOutcome::kSegmentDone || !Running.load()) break;
    logf("[{}] 立即开始下一段录制（已累计 {} 段）", Stream, SegmentCount);
  }

  // Exit clean-up: whatever ended the loop, the recorder leaves the registry.
  Running.store(false);
  registry_.remove(*this);
  logf("[{}] 录制线程退出（共完成 {} 段）", Stream, SegmentCount);
}

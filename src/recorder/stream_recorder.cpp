#include "recorder/stream_recorder.h"

#include "recorder/clip_sender.h"
#include "recorder/segment_object.h"
#include "util/log.h"
#include "util/uri.h"

namespace streamrec {

StreamRecorder::StreamRecorder(std::string stream, std::string cameraId, std::string deviceId,
                               std::string channelId, RecorderServices services,
                               const RecorderConfig& config)
    : Stream(std::move(stream)),
      CameraID(std::move(cameraId)),
      DeviceID(std::move(deviceId)),
      ChannelID(std::move(channelId)),
      services_(services),
      config_(config) {}

void StreamRecorder::stop() {
  Running.store(false);
  MutexLock lock(stateMu);
  if (streamCancel) streamCancel->cancel();  // returns at once
}

StreamRecorder::Snapshot StreamRecorder::snapshot() const {
  MutexLock lock(stateMu);
  return {StartedAt, TotalBytes, SegmentCount};
}

std::int64_t StreamRecorder::segmentCount() const {
  MutexLock lock(stateMu);
  return SegmentCount;
}

std::string StreamRecorder::pullAddress() const {
  // The stream name fills exactly one path segment.
  return config_.mediaBase + "/rtp/" + uriEncode(Stream) + ".live.mp4";
}

std::unique_ptr<Pull> StreamRecorder::newPull() {
  auto pull = std::make_unique<Pull>(services_.puller, pullAddress(), services_.clock.now());
  MutexLock lock(stateMu);
  streamCancel = pull->cancelHandle();
  return pull;
}

StreamRecorder::SegmentResult StreamRecorder::recordOneSegment(std::unique_ptr<Pull> carried) {
  if (!pullAddressChecked_) {
    // Once per recorder, before any upload is opened: an address that can
    // never be sent ends the recording with nothing left in the store.
    if (auto valid = services_.puller.checkAddress(pullAddress()); !valid) {
      logf("[{}] 创建请求失败: {}", Stream, valid.error().message);
      return {SegmentOutcome::kError, nullptr};
    }
    pullAddressChecked_ = true;
  }
  std::unique_ptr<Pull> pull = carried ? std::move(carried) : newPull();
  const SegmentStart start = pull->start();
  {
    MutexLock lock(stateMu);
    StartedAt = start.wall;
    TotalBytes = 0;
  }
  // A stop that came after the loop's check but before the cancel handle
  // was stored would cancel nothing; look again before opening anything.
  if (!Running.load()) return {SegmentOutcome::kStopped, nullptr};

  // Made once per recorder: a fresh buffer per segment would fault in its
  // pages again every time.
  if (!partBuffer_) partBuffer_.emplace(config_.partSize);
  Segment segment(services_, config_, Stream, start, *partBuffer_, [this](std::int64_t bytes) {
    MutexLock lock(stateMu);
    TotalBytes += bytes;
  });
  if (!segment.open(segmentCount() + 1,
                    segmentMetadata(Stream, CameraID, DeviceID, ChannelID, start.wall))) {
    return {SegmentOutcome::kError, nullptr};
  }
  SegmentEnd end = segment.capture(*pull, Running);

  std::unique_ptr<Pull> next;
  if (end.outcome == SegmentOutcome::kSegmentDone && Running.load()) {
    // The media server starts every new pull at its last keyframe. The next
    // pull's request goes out before this pull's last bytes are taken, so
    // the two overlap a little and the seam loses nothing; its answer is
    // awaited by the next segment, so a media server that holds it delays
    // nothing recorded here.
    next = newPull();
    if (Running.load()) next->send();
  }
  end = segment.takeHeld(*pull, end);
  pull.reset();
  if (const auto done = segment.finish(end)) finishedSegment(*done, start.wall);
  return {end.outcome, std::move(next)};
}

void StreamRecorder::finishedSegment(const CompletedSegment& done, WallTime startedAt) {
  services_.clips.send(Stream, segmentClipRecord(CameraID, config_.bucket, done.key, done.bytes,
                                                 done.durationSec, startedAt));
  std::int64_t count = 0;
  {
    MutexLock lock(stateMu);
    count = ++SegmentCount;
  }
  logf("[{}] 分段 #{} 完成 ✓ bytes={} dur={}s", Stream, count, done.bytes, done.durationSec);
}

bool StreamRecorder::goesOn(SegmentOutcome outcome) const {
  return outcome == SegmentOutcome::kSegmentDone && Running.load();
}

SegmentOutcome StreamRecorder::record() {
  SegmentResult segment{SegmentOutcome::kStopped, nullptr};
  while (Running.load()) {
    segment = recordOneSegment(std::move(segment.next));
    services_.metrics.segmentsFinished(outcomeName(segment.outcome)).Increment();
    if (!goesOn(segment.outcome)) break;
    logf("[{}] 立即开始下一段录制（已累计 {} 段）", Stream, segmentCount());
  }
  segment.next.reset();
  Running.store(false);
  return segment.outcome;
}

}  // namespace streamrec

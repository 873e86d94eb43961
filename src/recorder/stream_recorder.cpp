#include "recorder/stream_recorder.h"

#include "delivery/clip_sender.h"
#include "layout/segment_object.h"
#include "recorder/catch_up.h"
#include "recorder/spool.h"
#include "util/backoff.h"
#include "util/defaults.h"
#include "util/log.h"
#include "util/uri.h"

namespace streamrec {

StreamRecorder::StreamRecorder(Recording recording, RecorderServices services,
                               const RecorderConfig& config)
    : Identity(std::move(recording)),
      awaitStreamFirst_(config.policy.awaitsVideoBeforeUpload(false)),
      services_(services),
      config_(config) {}

void StreamRecorder::stop() {
  StopRequested.store(true);
  Running.store(false);
  MutexLock lock(stateMu);
  if (streamCancel) streamCancel->cancel();  // returns at once
  stopped_.notifyAll();
}

StreamRecorder::Snapshot StreamRecorder::snapshot() const {
  MutexLock lock(stateMu);
  return {StartedAt,    TotalBytes,
          SegmentCount, Waiting || HoldingStore || StoreRetrying || !VideoFlowing,
          LastError,    LastFirstFrameAt};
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
  std::unique_ptr<Pull> pull = std::move(carried);
  if (auto ended = preparePull(pull)) return std::move(*ended);
  std::optional<Segment> segment;
  if (auto ended = openUpload(pull, segment)) return std::move(*ended);
  // openUpload() ends the segment whenever it leaves no open upload.
  if (!segment) return {SegmentOutcome::kStopped, nullptr};
  return captureAcrossTheSeam(std::move(pull), *segment);
}

std::optional<StreamRecorder::SegmentResult> StreamRecorder::preparePull(
    std::unique_ptr<Pull>& pull) {
  if (!pullAddressChecked_) {
    // Once per recorder, before any upload is opened: an address that can
    // never be sent ends the recording with nothing left in the store.
    if (auto valid = services_.puller.checkAddress(pullAddress()); !valid) {
      logf("[{}] 创建请求失败: {}", Stream, valid.error().message);
      return SegmentResult{SegmentOutcome::kError, nullptr,
                           "创建请求失败: " + valid.error().message, false, true};
    }
    pullAddressChecked_ = true;
  }
  if (!pull) pull = newPull();
  // Out before the key check and the upload's opening, as at a seam, so
  // that a slow store does not cost the start of the stream. A stop that
  // came first leaves nothing to send and nothing to store.
  if (!pull->wasSent()) {
    if (!Running.load()) return SegmentResult{SegmentOutcome::kStopped, nullptr};
    pull->send();
  }

  if (awaitStreamFirst_) {
    // A recording waiting for its stream opens nothing in the store until
    // the media server answers: a stream that stays away costs no upload.
    replaceIfStale(pull);
    if (auto refused = awaitStream(*pull)) return refused;
    pull->restamp(services_.clock.now());
  }
  return std::nullopt;
}

std::optional<StreamRecorder::SegmentResult> StreamRecorder::openUpload(
    std::unique_ptr<Pull>& pull, std::optional<Segment>& segment) {
  // Made once per recorder: a fresh buffer per segment would fault in its
  // pages again every time.
  if (!partBuffer_) partBuffer_.emplace(config_.partSize);
  // A pull left unread too long (a slow store at the seam, or opening the
  // upload) holds video the media server may have damaged: it is closed
  // unread, and a fresh one describes the segment. At most once after the
  // upload is open: that one is aborted, and the next opening is kept.
  for (int opening = 0;; ++opening) {
    replaceIfStale(pull);
    const SegmentStart start = pull->start();
    {
      MutexLock lock(stateMu);
      StartedAt = start.wall;
      TotalBytes = 0;
    }
    segment.emplace(services_, config_, Identity, start, *partBuffer_,
                    static_cast<SegmentOwner&>(*this));
    if (clockCarry_) segment->carryClock(*clockCarry_);
    // A stop that came before the opening began: nothing is opened, unless
    // the pull already holds video, which is then stored as at any stop.
    // (A stop that came after the loop's check but before the cancel handle
    // was stored cancelled nothing; this look catches it too.)
    if (!Running.load() && !segment->holdsVideo(*pull)) {
      return SegmentResult{SegmentOutcome::kStopped, nullptr};
    }
    if (auto opened = segment->open(segmentCount() + 1, segmentMetadata(Identity, start.wall));
        !opened) {
      return SegmentResult{SegmentOutcome::kError, nullptr,
                           "CreateMultipartUpload 失败: " + opened.error().message};
    }
    if (opening > 0 || !waitedTooLong(*pull)) return std::nullopt;
    segment->finish({SegmentOutcome::kStopped, SegmentEnd::Keep::kNothing});  // aborts it
    segment.reset();
  }
}

StreamRecorder::SegmentResult StreamRecorder::captureAcrossTheSeam(std::unique_ptr<Pull> pull,
                                                                   Segment& segment) {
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
  const auto done = segment.finish(end);
  // The next pull goes on from this one's media time only across a seam:
  // after an end of the stream or a failure (a camera that left, a media
  // server restarted) its clock may start again.
  clockCarry_ = next ? segment.clockCarry() : std::nullopt;
  holdingStore(false);
  if (done) finishedSegment(*done);
  return {end.outcome, std::move(next), std::move(end.why), done.has_value()};
}

std::optional<StreamRecorder::SegmentResult> StreamRecorder::awaitStream(Pull& pull) {
  const auto deadline = CatchUp::answerLimit(services_.clock.monoNow(), config_.segmentLength);
  PullAnswer answer = awaitPullAnswer(pull, deadline, services_.clock, services_.metrics);
  switch (answer.kind) {
    case PullAnswer::Kind::kVideo:
      return std::nullopt;
    case PullAnswer::Kind::kCancelled:
      return SegmentResult{SegmentOutcome::kStopped, nullptr};
    case PullAnswer::Kind::kNoAnswer:
      if (services_.clock.monoNow() >= deadline) {
        if (auto away = CatchUp::unansweredAtLimit(config_.policy, config_.segmentLength)) {
          answer.why = std::move(*away);
        }
      }
      break;
    case PullAnswer::Kind::kNotVideo:
      break;
  }
  return SegmentResult{SegmentOutcome::kError, nullptr, std::move(answer.why)};
}

void StreamRecorder::replaceIfStale(std::unique_ptr<Pull>& pull) {
  if (!waitedTooLong(*pull)) return;
  logf("[{}] 拉流已 {}s 未读，关闭并重新拉流", Stream,
       std::chrono::duration_cast<std::chrono::seconds>(services_.clock.monoNow() -
                                                        pull->start().mono)
           .count());
  pull = newPull();
  if (Running.load()) pull->send();
}

bool StreamRecorder::waitedTooLong(const Pull& pull) const {
  return pull.wasSent() && !pull.answered() &&
         services_.clock.monoNow() - pull.start().mono > CatchUp::kUnreadPullLimit;
}

void StreamRecorder::finishedSegment(const CompletedSegment& done) {
  std::int64_t count = 0;
  {
    MutexLock lock(stateMu);
    count = ++SegmentCount;
    if (done.firstFrameAt) LastFirstFrameAt = done.firstFrameAt;
  }
  if (done.held) {
    logf("[{}] 分段 #{} 已读完，暂存待写入 bytes={} dur={}s", Stream, count, done.bytes,
         done.durationSec);
    return;
  }
  logf("[{}] 分段 #{} 完成 ✓ bytes={} dur={}s", Stream, count, done.bytes, done.durationSec);
}

StreamRecorder::Next StreamRecorder::decide(const SegmentResult& segment) {
  using Step = Next::Step;
  if (!Running.load()) return {Step::kEnd};
  awaitStreamFirst_ = config_.policy.awaitsVideoBeforeUpload(segment.storedVideo);
  // A segment that stored video: the stream was there, and the backoff
  // starts over.
  if (segment.storedVideo) restartBackoff_.reset();
  switch (config_.policy.after(segment.outcome, segment.storedVideo, segment.canNeverWork)) {
    case RecordingPolicy::Next::kGoOn:
      return {Step::kGoOn};
    case RecordingPolicy::Next::kEnd:
      return {Step::kEnd};
    case RecordingPolicy::Next::kBackOff:
      break;
  }
  return {Step::kWait, restartBackoff_.next()};
}

bool StreamRecorder::waitForStore(std::chrono::milliseconds wait, const std::string& why) {
  {
    MutexLock lock(stateMu);
    LastError = why;
  }
  holdingStore(true);
  waitUnlessStopped(wait);
  return Running.load();
}

void StreamRecorder::videoAnswered() {
  videoFlows(true);
}

void StreamRecorder::partStored(std::int64_t bytes) {
  holdingStore(false);  // the store took a part: it is back
  MutexLock lock(stateMu);
  TotalBytes += bytes;
}

void StreamRecorder::videoFlows(bool flowing) {
  MutexLock lock(stateMu);
  VideoFlowing = flowing;
  if (flowing && !StoreRetrying && !HoldingStore) LastError.clear();
}

void StreamRecorder::retrying(std::string_view what, const Error& failure) {
  MutexLock lock(stateMu);
  StoreRetrying = true;
  LastError = fmt::format("{}: {}", what, failure.message);
}

void StreamRecorder::settled() {
  MutexLock lock(stateMu);
  StoreRetrying = false;
  if (VideoFlowing && !HoldingStore) LastError.clear();
}

void StreamRecorder::holdingStore(bool holding) {
  MutexLock lock(stateMu);
  if (HoldingStore == holding) return;
  HoldingStore = holding;
  if (!holding && VideoFlowing && !StoreRetrying) LastError.clear();
}

void StreamRecorder::waitUnlessStopped(std::chrono::milliseconds wait) {
  MutexLock lock(stateMu);
  Waiting = true;
  services_.clock.waitFor(stateMu, stopped_, wait, [this] { return !Running.load(); });
  Waiting = false;
}

SegmentOutcome StreamRecorder::record() {
  using Step = Next::Step;
  // The status of a kept recording shows a store call being retried.
  std::optional<ListenToRetries> listening;
  if (config_.policy.showsWaits()) listening.emplace(static_cast<RetryListener&>(*this));
  // With a spool, what the store does not take at once is held there and
  // the recording reads on: its own calls are never retried.
  std::optional<OneAttemptHere> oneAttempt;
  if (config_.policy.spoolsIn(services_.spool)) {
    oneAttempt.emplace();
  }
  SegmentResult segment{SegmentOutcome::kStopped, nullptr};
  while (Running.load()) {
    segment = recordOneSegment(std::move(segment.next));
    services_.metrics.segmentsFinished(outcomeName(segment.outcome)).Increment();
    if (!segment.why.empty() && config_.policy.showsWaits()) {
      MutexLock lock(stateMu);
      LastError = segment.why;
    }
    const Next next = decide(segment);
    if (next.step == Step::kEnd) break;
    if (segment.outcome == SegmentOutcome::kSegmentDone) {
      logf("[{}] 立即开始下一段录制（已累计 {} 段）", Stream, segmentCount());
      continue;
    }
    services_.metrics.recordingRestarts(outcomeName(segment.outcome)).Increment();
    videoFlows(false);
    if (next.step == Step::kGoOn) {
      logf("[{}] 继续录制: {}，立即重新拉流", Stream, segment.why);
      continue;
    }
    logf("[{}] 继续录制: {}，{:.1f}s 后重新拉流", Stream, segment.why,
         std::chrono::duration<double>(next.wait).count());
    waitUnlessStopped(next.wait);
  }
  segment.next.reset();
  Running.store(false);
  return segment.outcome;
}

}  // namespace streamrec

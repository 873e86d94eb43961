#include "recorder/segment.h"

#include "delivery/clip_sender.h"
#include "layout/segment_object.h"
#include "recorder/catch_up.h"
#include "util/backoff.h"
#include "util/defaults.h"
#include "util/log.h"

namespace streamrec {

const char* outcomeName(SegmentOutcome outcome) {
  switch (outcome) {
    case SegmentOutcome::kSegmentDone:
      return "segment_done";
    case SegmentOutcome::kEof:
      return "eof";
    case SegmentOutcome::kStopped:
      return "stopped";
    case SegmentOutcome::kError:
      break;
  }
  return "error";
}

PullAnswer awaitPullAnswer(Pull& pull, std::chrono::steady_clock::time_point deadline,
                           Metrics& metrics) {
  using Kind = PullAnswer::Kind;
  if (const Status head = pull.awaitHead(deadline); !head) {
    // A stop keeps a pull that had answered: what it holds is stored.
    if (pull.cancelled() &&
        !pull.takeHeldHead(std::chrono::steady_clock::now() + CatchUp::kHeldLull)) {
      return {Kind::kCancelled};
    }
    if (!pull.cancelled()) {
      metrics.pullsFailed.Increment();
      return {Kind::kNoAnswer, "拉流失败: " + head.error().message};
    }
  }
  metrics.pullsOpened.Increment();
  // An error page is not video: the pull failed.
  if (const long status = pull.body().status(); status < 200 || status > 299) {
    return {Kind::kNotVideo, fmt::format("拉流失败: HTTP {}", status)};
  }
  return {Kind::kVideo};
}

Segment::Segment(RecorderServices services, const RecorderConfig& config,
                 const Recording& recording, SegmentStart start, PartBuffer& buffer,
                 SegmentOwner& owner)
    : services_(services),
      config_(config),
      recording_(recording),
      start_(start),
      owner_(owner),
      buffer_(buffer) {}

Segment::~Segment() {
  if (!S3Key.empty()) services_.liveUploads.remove(S3Key);
}

Status Segment::open(std::int64_t number, const ObjectMetadata& metadata) {
  S3Key = services_.keyClaims.claim(start_.wall, config_.lane);
  // A key that already names an object (another instance's, or this one's
  // from before the wall clock was stepped back) is never written again.
  for (int tries = 0; tries < kKeyTries && keyTaken(); ++tries) {
    S3Key = services_.keyClaims.claim(start_.wall, config_.lane);
  }
  // Live before it exists: a sweep that lists it must already see it held.
  services_.liveUploads.add(S3Key);
  auto uploadId =
      services_.store.createMultipartUpload(config_.bucket, S3Key, "video/mp4", metadata);
  if (!uploadId) {
    logf("[{}] CreateMultipartUpload 失败: {}", stream_, uploadId.error().message);
    return std::unexpected(uploadId.error());
  }
  UploadID = std::move(*uploadId);
  logf("[{}] 开始分段 #{} CreateMultipartUpload: s3://{}/{}", stream_, number, config_.bucket,
       S3Key);
  return {};
}

bool Segment::keyTaken() const {
  // A store that cannot tell now is asked nothing more: the opening that
  // follows meets the same fault.
  return services_.store.headObject(config_.bucket, S3Key).has_value();
}

std::chrono::steady_clock::time_point Segment::timeLimit() const {
  return start_.mono + config_.segmentLength;
}

bool Segment::timeIsUp() const {
  return services_.clock.monoNow() >= timeLimit();
}

SegmentEnd Segment::endOnTime() {
  logf("[{}] 达到分段时长 {}s，结束本段", stream_, config_.segmentLength.count());
  return {SegmentOutcome::kSegmentDone, SegmentEnd::Keep::kEverythingRead};
}

void Segment::took(std::size_t bytes) {
  buffer_.commit(bytes);
  frames_.observe(buffer_.bytes().last(bytes));
  services_.metrics.pullBytes.Increment(static_cast<double>(bytes));
}

bool Segment::holdsVideo(Pull& pull) {
  if (!pull.takeHeldHead(std::chrono::steady_clock::now() + CatchUp::kHeldLull)) return false;
  if (const long status = pull.body().status(); status < 200 || status > 299) return false;
  ByteStream& body = pull.body();
  while (buffer_.size() < config_.partSize) {
    const std::span<char> window = buffer_.readWindow();
    const ReadResult read =
        body.readHeld(window, std::chrono::steady_clock::now() + CatchUp::kHeldLull);
    took(read.bytes);
    if (read.bytes == 0 || read.end != ReadResult::End::kNone) break;
  }
  if (buffer_.size() > 0 && frames_.sawVideo()) return true;
  buffer_.clear();
  return false;
}

SegmentEnd Segment::capture(Pull& pull, const std::atomic<bool>& running) {
  using Keep = SegmentEnd::Keep;
  // Every wait on the media server carries the segment's end, so that a
  // server that holds the request or goes silent cannot stretch the segment.
  // The clock may be a test's: the wait is its time left, on the real one.
  const auto now = std::chrono::steady_clock::now();
  const auto deadline = now + (timeLimit() - services_.clock.monoNow());
  if (!pull.wasSent()) pull.send();
  PullAnswer answer = awaitPullAnswer(pull, deadline, services_.metrics);
  switch (answer.kind) {
    case PullAnswer::Kind::kVideo:
      break;
    case PullAnswer::Kind::kCancelled:
      return {SegmentOutcome::kStopped, Keep::kNothing};
    case PullAnswer::Kind::kNoAnswer:
      if (timeIsUp()) {
        auto away = CatchUp::unansweredAtLimit(config_.policy, config_.segmentLength);
        if (!away) return endOnTime();
        answer.why = std::move(*away);
      }
      [[fallthrough]];
    case PullAnswer::Kind::kNotVideo:
      logf("[{}] {}", stream_, answer.why);
      return {SegmentOutcome::kError, Keep::kNothing, std::move(answer.why)};
  }
  owner_.videoAnswered();
  ByteStream& body = pull.body();

  while (true) {
    if (!running.load()) return {SegmentOutcome::kStopped, Keep::kEverythingRead};
    if (timeIsUp()) return endOnTime();

    const ReadResult read = body.read(buffer_.readWindow(), deadline,
                                      CatchUp::paceAt(std::chrono::steady_clock::now(), deadline));
    took(read.bytes);
    if (read.end == ReadResult::End::kEof) {
      logf("[{}] 流结束（EOF）", stream_);
      return {SegmentOutcome::kEof, Keep::kEverythingRead, "流结束（EOF）"};
    }
    if (read.end == ReadResult::End::kError) {
      if (pull.cancelled()) return {SegmentOutcome::kStopped, Keep::kEverythingRead};
      logf("[{}] 读取流错误: {}", stream_, read.error.message);
      return {SegmentOutcome::kError, Keep::kEverythingRead, "读取流错误: " + read.error.message};
    }
    if (auto failed = uploadFullPart()) return *failed;
  }
}

SegmentEnd Segment::takeHeld(Pull& pull, SegmentEnd end) {
  const bool endedHere =
      end.outcome == SegmentOutcome::kSegmentDone || end.outcome == SegmentOutcome::kStopped;
  if (!endedHere || end.keep != SegmentEnd::Keep::kEverythingRead || !pull.answered() ||
      end.pullStale) {
    return end;
  }
  ByteStream& body = pull.body();
  // Only time spent in step with the sender counts: a part upload on the way
  // lets more arrive, and a backlog (a full read window) is taken however
  // long a busy machine takes to copy it. A sender that stays ahead is cut
  // off by the parts bound instead. Measured on the recorder's clock; the
  // stream's own wait is on the real one.
  std::chrono::steady_clock::duration inStep{};
  for (int parts = 0; inStep < CatchUp::kHeldLimit;) {
    if (buffer_.size() >= config_.partSize) {
      if (parts++ == CatchUp::kHeldParts) break;
      if (auto failed = uploadFullPart()) {
        if (failed->outcome == SegmentOutcome::kError) return *failed;
        end.pullStale = true;  // held: the pull's rest is not taken
        return end;
      }
    }
    const std::span<char> window = buffer_.readWindow();
    const auto began = services_.clock.monoNow();
    const ReadResult read =
        body.readHeld(window, std::chrono::steady_clock::now() + CatchUp::kHeldLull);
    if (read.bytes < window.size()) inStep += services_.clock.monoNow() - began;
    took(read.bytes);
    // Nothing within the lull: caught up. An end or an error: nothing more.
    if (read.bytes == 0 || read.end != ReadResult::End::kNone) break;
  }
  return end;
}

std::optional<SegmentEnd> Segment::uploadFullPart() {
  if (buffer_.size() < config_.partSize) return std::nullopt;
  if (auto uploaded = uploadPart(buffer_.bytes().first(config_.partSize)); !uploaded) {
    services_.metrics.partsFailed.Increment();
    logf("[{}] UploadPart 失败: {}", stream_, uploaded.error().message);
    // Keep what the store already accepted; the failed part and the unread
    // rest are lost.
    return SegmentEnd{SegmentOutcome::kError, SegmentEnd::Keep::kAcceptedParts,
                      "UploadPart 失败: " + uploaded.error().message};
  }
  buffer_.dropFront(config_.partSize);
  if (CatchUp::endsAfterHold(heldSince_)) {
    logf("[{}] 对象存储恢复后结束本段，重新拉流", stream_);
    return SegmentEnd{SegmentOutcome::kSegmentDone, SegmentEnd::Keep::kEverythingRead, {}, true};
  }
  return std::nullopt;
}

std::optional<CompletedSegment> Segment::finish(const SegmentEnd& end) {
  std::optional<CompletedSegment> done;
  switch (end.keep) {
    case SegmentEnd::Keep::kEverythingRead:
      done = finalizeSegment(buffer_.bytes());
      break;
    case SegmentEnd::Keep::kAcceptedParts:
      done = finalizeSegment({});
      break;
    case SegmentEnd::Keep::kNothing:
      abortMultipart();
      break;
  }
  buffer_.clear();  // handed back empty
  return done;
}

template <typename Attempt>
auto Segment::untilStored(std::string_view what, Attempt attempt) -> decltype(attempt()) {
  const auto began = services_.clock.monoNow();
  auto result = attempt();
  if (result || !owner_.holdsForStore() || !result.error().transient) return result;
  // Nothing was read from the pull from the first attempt on.
  if (!heldSince_) heldSince_ = began;
  Backoff backoff(defaults::kRestartBackoff);
  for (bool running = true; running && !result && result.error().transient;) {
    const auto wait = backoff.next();
    const std::string why = fmt::format("{} 失败: {}", what, result.error().message);
    logf("[{}] {}，保留已读取的 {} 字节，{:.1f}s 后重试", stream_, why, buffer_.size(),
         std::chrono::duration<double>(wait).count());
    running = owner_.waitForStore(wait, why);
    result = attempt();
  }
  if (result) logf("[{}] 对象存储已恢复，{} 成功", stream_, what);
  return result;
}

Status Segment::uploadPart(std::span<const char> bytes) {
  // The number is taken only by a part the store accepted: a held part is
  // tried again under the same one.
  const std::int32_t number = PartNum + 1;
  auto etag = untilStored("UploadPart", [&] {
    return services_.store.uploadPart(config_.bucket, S3Key, UploadID, number, bytes);
  });
  if (!etag) return std::unexpected(etag.error());

  PartNum = number;
  Parts.push_back({std::move(*etag), PartNum});
  TotalBytes += static_cast<std::int64_t>(bytes.size());
  owner_.partStored(static_cast<std::int64_t>(bytes.size()));
  services_.metrics.partsUploaded.Increment();
  services_.metrics.storeAcceptedBytes.Increment(static_cast<double>(bytes.size()));
  logf("[{}] UploadPart #{} size={}", stream_, PartNum, bytes.size());
  return {};
}

std::optional<CompletedSegment> Segment::finalizeSegment(std::span<const char> rest) {
  if (!rest.empty()) {
    if (auto uploaded = uploadPart(rest); !uploaded) {
      services_.metrics.partsFailed.Increment();
      logf("[{}] 最后一块上传失败: {}", stream_, uploaded.error().message);
    }
  }
  if (Parts.empty()) {
    logf("[{}] 本段无数据，AbortMultipartUpload", stream_);
    abortMultipart();
    return std::nullopt;
  }
  if (!frames_.sawVideo()) {
    // The file header alone, or a fragment cut before its media data: no
    // clip to announce.
    logf("[{}] 本段没有视频帧（{} 字节），AbortMultipartUpload", stream_, TotalBytes);
    abortMultipart();
    return std::nullopt;
  }

  // Whole seconds on the monotonic clock, the fraction dropped; a segment
  // whose store was held lasts until the reading stopped.
  const auto duration = std::chrono::duration_cast<std::chrono::seconds>(
      CatchUp::durationEnd(heldSince_, services_.clock.monoNow()) - start_.mono);
  // Durable before complete: a kill at any instant after the completion
  // finds the record in the store.
  auto clip = untilStored("暂存数据库记录", [&] {
    return services_.clips.prepare(
        stream_, segmentClipRecord(recording_.cameraId, config_.bucket, S3Key, TotalBytes,
                                   duration.count(), start_.wall));
  });
  if (!clip) {
    logf("[{}] 数据库记录无法暂存，不完成上传: {}", stream_, clip.error().message);
    leaveOpen();
    return std::nullopt;
  }

  if (auto completed = untilStored("CompleteMultipartUpload",
                                   [&] {
                                     return completeOrConfirm(services_.store, config_.bucket,
                                                              S3Key, UploadID, Parts, TotalBytes);
                                   });
      !completed) {
    const Error& error = completed.error();
    logf("[{}] CompleteMultipartUpload 失败: {}", stream_, error.message);
    // A refusal made no object: its record goes. Any other failure may have
    // completed it after all: the record stays for the read-back, which
    // posts it only if the object exists.
    services_.clips.unfinished(std::move(*clip),
                               error.transient || error.afterTransient || error.inProgress);
    leaveOpen();
    return std::nullopt;
  }
  logf("[{}] CompleteMultipartUpload parts={} bytes={}", stream_, Parts.size(), TotalBytes);
  services_.clips.send(std::move(*clip));
  return CompletedSegment{S3Key, TotalBytes, duration.count()};
}

void Segment::leaveOpen() {
  // The store holds accepted video: never throw it away. The upload stays
  // open, to be completed later from its parts.
  services_.metrics.uploadsLeftOpen.Increment();
  logf("[{}] 保留未完成的上传（已接受 {} 块，{} 字节）: s3://{}/{} uploadId={}", stream_,
       Parts.size(), TotalBytes, config_.bucket, S3Key, UploadID);
}

void Segment::abortMultipart() {
  if (UploadID.empty()) return;
  if (auto aborted = services_.store.abortMultipartUpload(config_.bucket, S3Key, UploadID);
      !aborted) {
    logf("[{}] AbortMultipartUpload 失败: {}", stream_, aborted.error().message);
  }
}

}  // namespace streamrec

#include "recorder/stream_recorder.h"

#include "clients/http_client.h"
#include "log.h"
#include "recorder/object_key.h"
#include "recorder/part_buffer.h"
#include "settings.h"
#include "uri_encode.h"

namespace {

// Runs on every way out of a segment: closes the answer's body, if one came,
// then calls the segment's cancel function.
class PullCloser {
 public:
  PullCloser(std::unique_ptr<ByteStream>& body, std::function<void()> cancel)
      : body_(body), cancel_(std::move(cancel)) {}
  ~PullCloser() {
    body_.reset();
    cancel_();
  }
  PullCloser(const PullCloser&) = delete;
  PullCloser& operator=(const PullCloser&) = delete;

 private:
  std::unique_ptr<ByteStream>& body_;
  std::function<void()> cancel_;
};

}  // namespace

std::string StreamRecorder::pullAddress() const {
  // The stream name fills exactly one path segment.
  return settings.zlmBase + "/rtp/" + uriEncode(Stream) + ".live.mp4";
}

SegmentOutcome StreamRecorder::recordOneSegment() {
  const SegmentStart start = SegmentStart::now();
  {
    std::lock_guard lock(stateMu);
    StartedAt = start.wall;
    TotalBytes = 0;
  }
  Parts.clear();
  PartNum = 0;
  UploadID.clear();
  S3Key.clear();

  streamCtx = std::make_shared<CancelContext>();
  const std::function<void()> cancel = [ctx = streamCtx] { ctx->cancel(); };
  {
    std::lock_guard lock(stateMu);
    streamCancel = cancel;
  }
  std::unique_ptr<ByteStream> body;
  const PullCloser closer(body, cancel);

  // A stop that came after the loop's check but before the cancel function
  // was stored would cancel nothing; look again before opening anything.
  if (!Running.load()) return SegmentOutcome::kStopped;

  S3Key = claimObjectKey(start.wall);
  auto uploadId = services_.store.createMultipartUpload(settings.s3Bucket, S3Key, "video/mp4");
  if (!uploadId) {
    logf("[{}] CreateMultipartUpload 失败: {}", Stream, uploadId.error().message);
    return SegmentOutcome::kError;  // E1
  }
  UploadID = std::move(*uploadId);
  logf("[{}] 开始分段 #{} CreateMultipartUpload: s3://{}/{}", Stream, SegmentCount + 1,
       settings.s3Bucket, S3Key);

  const std::string address = pullAddress();
  if (auto valid = HttpClient::checkUrl(address); !valid) {
    logf("[{}] 创建请求失败: {}", Stream, valid.error().message);
    abortMultipart();
    return SegmentOutcome::kError;  // E2
  }

  auto opened = services_.puller.openStream(address, *streamCtx);
  if (!opened) {
    const bool stopped = streamCtx->cancelled();
    if (!stopped) logf("[{}] 拉流失败: {}", Stream, opened.error().message);
    abortMultipart();
    return stopped ? SegmentOutcome::kStopped : SegmentOutcome::kError;  // E3, E4
  }
  body = std::move(*opened);

  // An error page is not video: the pull failed.
  if (const long status = body->status(); status < 200 || status > 299) {
    logf("[{}] 拉流失败: HTTP {}", Stream, status);
    abortMultipart();
    return SegmentOutcome::kError;  // E4
  }

  const auto chunkSize = static_cast<std::size_t>(settings.chunkSize);
  const auto segmentLength = std::chrono::seconds(settings.segmentDur);
  PartBuffer buffer(chunkSize);
  while (true) {
    if (!Running.load()) {
      finalizeSegment(buffer.bytes(), start);
      return SegmentOutcome::kStopped;  // E5
    }
    if (std::chrono::steady_clock::now() - start.mono >= segmentLength) {
      logf("[{}] 达到分段时长 {}s，结束本段", Stream, settings.segmentDur);
      finalizeSegment(buffer.bytes(), start);
      return SegmentOutcome::kSegmentDone;  // E6
    }

    const ReadResult read = body->read(buffer.readWindow());
    buffer.commit(read.bytes);
    if (read.end == ReadResult::End::kEof) {
      logf("[{}] 流结束（EOF）", Stream);
      finalizeSegment(buffer.bytes(), start);
      return SegmentOutcome::kEof;  // E7
    }
    if (read.end == ReadResult::End::kError) {
      if (streamCtx->cancelled()) {
        finalizeSegment(buffer.bytes(), start);
        return SegmentOutcome::kStopped;  // E8
      }
      logf("[{}] 读取流错误: {}", Stream, read.error.message);
      finalizeSegment(buffer.bytes(), start);
      return SegmentOutcome::kError;  // E9
    }

    if (buffer.size() >= chunkSize) {
      if (auto uploaded = uploadPart(buffer.bytes().first(chunkSize)); !uploaded) {
        logf("[{}] UploadPart 失败: {}", Stream, uploaded.error().message);
        // Keep what the store already accepted: complete the segment from
        // those parts. The failed part and the unread rest are lost.
        finalizeSegment({}, start);
        return SegmentOutcome::kError;  // E10
      }
      buffer.dropFront(chunkSize);
    }
  }
}

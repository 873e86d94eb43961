#include "recorder/stream_recorder.h"

#include "log.h"
#include "settings.h"

Status StreamRecorder::uploadPart(std::span<const char> bytes) {
  ++PartNum;
  auto etag = services_.store.uploadPart(settings.s3Bucket, S3Key, UploadID, PartNum, bytes);
  if (!etag) return std::unexpected(etag.error());

  Parts.push_back({std::move(*etag), PartNum});
  {
    std::lock_guard lock(stateMu);
    TotalBytes += static_cast<std::int64_t>(bytes.size());
  }
  logf("[{}] UploadPart #{} size={}", Stream, PartNum, bytes.size());
  return {};
}

void StreamRecorder::finalizeSegment(std::span<const char> rest, const SegmentStart& start) {
  if (!rest.empty()) {
    if (auto uploaded = uploadPart(rest); !uploaded) {
      logf("[{}] 最后一块上传失败: {}", Stream, uploaded.error().message);
    }
  }
  if (Parts.empty()) {
    logf("[{}] 本段无数据，AbortMultipartUpload", Stream);
    abortMultipart();
    return;
  }

  if (auto completed =
          services_.store.completeMultipartUpload(settings.s3Bucket, S3Key, UploadID, Parts);
      !completed) {
    logf("[{}] CompleteMultipartUpload 失败: {}", Stream, completed.error().message);
    abortMultipart();
    return;
  }
  logf("[{}] CompleteMultipartUpload parts={} bytes={}", Stream, Parts.size(), TotalBytes);

  // Whole seconds on the monotonic clock, the fraction dropped.
  const auto duration = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::steady_clock::now() - start.mono)
                            .count();
  createClipRecord(duration);
  {
    // Counted only after the announcement was attempted.
    std::lock_guard lock(stateMu);
    ++SegmentCount;
  }
  logf("[{}] 分段 #{} 完成 ✓ bytes={} dur={}s", Stream, SegmentCount, TotalBytes, duration);
}

void StreamRecorder::abortMultipart() {
  if (UploadID.empty()) return;
  if (auto aborted = services_.store.abortMultipartUpload(settings.s3Bucket, S3Key, UploadID);
      !aborted) {
    logf("[{}] AbortMultipartUpload 失败: {}", Stream, aborted.error().message);
  }
}

void StreamRecorder::createClipRecord(std::int64_t durationSec) {
  ClipRecord record;
  record.cameraId = CameraID;
  record.durationSec = durationSec;
  record.s3Bucket = settings.s3Bucket;
  record.s3Key = S3Key;
  record.sizeBytes = TotalBytes;
  record.startAt = StartedAt.value_or(WallTime{});

  auto address = services_.backend.postClipRecord(record);
  if (!address) {
    logf("[{}] 创建数据库记录失败: {}", Stream, address.error().message);
    return;
  }
  logf("[{}] 创建数据库记录: {}", Stream, *address);
}

#include "recorder/segment_upload.h"

#include "catalogue/catalogue.h"
#include "util/log.h"

namespace streamrec {

SegmentUpload::SegmentUpload(RecorderServices services, const RecorderConfig& config,
                             const Recording& recording, SegmentStart start)
    : services_(services), config_(config), recording_(recording), start_(start) {}

SegmentUpload::~SegmentUpload() {
  if (!key_.empty()) services_.liveUploads.remove(key_);
}

void SegmentUpload::claimKey() {
  if (!key_.empty()) return;
  key_ = services_.keyClaims.claim(start_.wall, config_.lane);
  services_.liveUploads.add(key_);
}

bool SegmentUpload::keyTaken() const {
  // A store that cannot tell now is asked nothing more: the opening that
  // follows meets the same fault.
  return services_.store.headObject(config_.bucket, key_).has_value();
}

Status SegmentUpload::open(std::int64_t number, const ObjectMetadata& metadata) {
  claimKey();
  for (int tries = 0; tries < kKeyTries && keyTaken(); ++tries) {
    const std::string taken = key_;
    key_ = services_.keyClaims.claim(start_.wall, config_.lane);
    services_.liveUploads.add(key_);
    services_.liveUploads.remove(taken);
  }
  auto created = services_.store.createMultipartUpload(config_.bucket, key_, "video/mp4", metadata);
  if (!created) {
    openingFailed_ = true;
    return std::unexpected(created.error());
  }
  uploadId_ = std::move(created->uploadId);
  logf("[{}] 开始分段 #{} CreateMultipartUpload: s3://{}/{}", stream_, number, config_.bucket,
       key_);
  if (openingFailed_ || created->afterFailure) abortLostOpenings();
  return {};
}

void SegmentUpload::abortLostOpenings() {
  // An opening the store carried out but whose answer was lost holds no
  // part and would stay open until salvage found it. The key is this
  // segment's alone, so any other upload of it is one of those.
  auto aborted = abortOtherEmptyUploads(services_.store, config_.bucket, key_, uploadId_);
  if (!aborted) {
    logf("[{}] 未能清理应答丢失的 CreateMultipartUpload（留给补救扫描）: s3://{}/{} ({})", stream_,
         config_.bucket, key_, aborted.error().message);
    return;
  }
  for (const std::string& uploadId : *aborted) {
    logf("[{}] 已中止应答丢失的 CreateMultipartUpload 所建的上传: s3://{}/{} uploadId={}", stream_,
         config_.bucket, key_, uploadId);
  }
}

Status SegmentUpload::uploadPart(std::span<const char> bytes, std::string_view sha256) {
  const auto number = static_cast<std::int32_t>(parts_.size()) + 1;
  auto etag =
      services_.store.uploadPartHashed(config_.bucket, key_, uploadId_, number, bytes, sha256);
  if (!etag) return std::unexpected(etag.error());
  parts_.push_back({std::move(*etag), number});
  checkpoint_.reset();  // replaced by this part
  acceptedBytes_ += static_cast<std::int64_t>(bytes.size());
  services_.metrics.partsUploaded.Increment();
  services_.metrics.storeAcceptedBytes.Increment(static_cast<double>(bytes.size()));
  logf("[{}] UploadPart #{} size={}", stream_, number, bytes.size());
  return {};
}

void SegmentUpload::keepCheckpoint(CompletedPart part, std::size_t bytes) {
  if (part.PartNumber != nextPartNumber()) return;
  checkpoint_ = Checkpoint{std::move(part), bytes};
}

SegmentUpload::Completion SegmentUpload::complete(const SegmentContent& content) {
  const std::int64_t durationSec = content.durationSec;
  using Kind = Completion::Kind;
  // A checkpoint no part replaced is the upload's last part: the tail as it
  // was when nothing more could be stored (or nothing more arrived).
  if (checkpoint_) {
    logf("[{}] 最后一块即检查点 #{} size={}", stream_, checkpoint_->part.PartNumber,
         checkpoint_->bytes);
    parts_.push_back(std::move(checkpoint_->part));
    acceptedBytes_ += static_cast<std::int64_t>(checkpoint_->bytes);
    services_.metrics.partsUploaded.Increment();
    services_.metrics.storeAcceptedBytes.Increment(static_cast<double>(checkpoint_->bytes));
    checkpoint_.reset();
  }
  if (parts_.empty()) {
    logf("[{}] 本段无数据，AbortMultipartUpload", stream_);
    abort();
    return {Kind::kAborted};
  }
  if (!content.sawVideo) {
    // The file header alone, or a fragment cut before its media data: no
    // clip to announce.
    logf("[{}] 本段没有视频帧（{} 字节），AbortMultipartUpload", stream_, acceptedBytes_);
    abort();
    return {Kind::kAborted};
  }
  // Durable before complete: a kill at any instant after the completion
  // finds the record in the store.
  if (!clip_) {
    ClipRecord record = segmentClipRecord(recording_.cameraId, config_.bucket, key_, acceptedBytes_,
                                          durationSec, start_.wall);
    if (config_.clipRecordMedia && content.media.known()) {
      record.firstFrameAt = content.media.firstFrameAt;
      record.mediaDurationMs = content.media.mediaDurationMs();
    }
    auto clip = services_.clips.prepare(stream_, std::move(record));
    if (!clip) return {Kind::kFailed, clip.error()};
    clip_ = std::move(*clip);
  }
  // The catalogue's entry with it: a kill after the completion finds both.
  if (auto catalogued = catalogue(clip_->record, content.media); !catalogued) {
    return {Kind::kFailed, catalogued.error()};
  }
  if (auto completed = completeOrConfirm(services_.store, config_.bucket, key_, uploadId_, parts_,
                                         acceptedBytes_);
      !completed) {
    return {Kind::kFailed, completed.error()};
  }
  logf("[{}] CompleteMultipartUpload parts={} bytes={}", stream_, parts_.size(), acceptedBytes_);
  services_.clips.send(std::move(*clip_));
  clip_.reset();
  return {Kind::kCompleted, {}, acceptedBytes_, durationSec};
}

void SegmentUpload::giveUp(const Error& failure) {
  if (!clip_) {
    logf("[{}] 数据库记录无法暂存，不完成上传: {}", stream_, failure.message);
    leaveOpen();
    return;
  }
  if (!catalogueDone()) {
    // The completion was never sent: the record goes.
    logf("[{}] 目录条目无法写入，不完成上传: {}", stream_, failure.message);
    services_.clips.unfinished(std::move(*clip_), false);
    clip_.reset();
    leaveOpen();
    return;
  }
  logf("[{}] CompleteMultipartUpload 失败: {}", stream_, failure.message);
  // A refusal made no object: its record and its catalogue entry go. Any
  // other failure may have completed it after all: the record stays for the
  // read-back, which posts it only if the object exists, and the entry for
  // salvage, which writes it again from what it completes.
  const bool mayHaveTaken = failure.transient || failure.afterTransient || failure.inProgress;
  if (!mayHaveTaken) uncatalogue();
  services_.clips.unfinished(std::move(*clip_), mayHaveTaken);
  clip_.reset();
  leaveOpen();
}

void SegmentUpload::leaveOpen() {
  services_.metrics.uploadsLeftOpen.Increment();
  logf("[{}] 保留未完成的上传（已接受 {} 块，{} 字节）: s3://{}/{} uploadId={}", stream_,
       parts_.size(), acceptedBytes_, config_.bucket, key_, uploadId_);
}

void SegmentUpload::abort() {
  if (auto aborted = tryAbort(); !aborted) {
    logf("[{}] AbortMultipartUpload 失败: {}", stream_, aborted.error().message);
  }
}

Status SegmentUpload::tryAbort() {
  if (uploadId_.empty()) return {};
  auto aborted = services_.store.abortMultipartUpload(config_.bucket, key_, uploadId_);
  if (aborted) uncatalogue();
  return aborted;
}

Status SegmentUpload::catalogue(const ClipRecord& record, const MediaFacts& media) {
  if (catalogued_ || services_.catalogue == nullptr || !services_.catalogue->enabled()) return {};
  auto written = services_.catalogue->write(CatalogueEntry{stream_, record, media});
  if (!written) return written;
  catalogued_ = true;
  return {};
}

bool SegmentUpload::catalogueDone() const {
  return catalogued_ || services_.catalogue == nullptr || !services_.catalogue->enabled();
}

void SegmentUpload::uncatalogue() {
  if (!catalogued_) return;
  if (auto removed = services_.catalogue->remove(stream_, key_); !removed) {
    logf("[{}] 删除目录条目失败: {} ({})", stream_, key_, removed.error().message);
    return;
  }
  catalogued_ = false;
}

}  // namespace streamrec

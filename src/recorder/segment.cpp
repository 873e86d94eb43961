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
                           const Clock& clock, Metrics& metrics) {
  using Kind = PullAnswer::Kind;
  if (const Status head = pull.awaitHead(deadline); !head) {
    // A stop keeps a pull that had answered: what it holds is stored.
    if (pull.cancelled() && !pull.takeHeldHead(clock.monoNow() + CatchUp::kHeldLull)) {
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
      buffer_(buffer),
      upload_(std::make_unique<SegmentUpload>(services, config, recording, start)),
      checkpoint_(services.checkpoints, config.checkpointInterval, config.partSize,
                  start.mono + config.segmentLength, services.store, services.metrics) {
  checkpoint_.restart(start.mono);
}

Segment::~Segment() {
  settleCheckpoint();
}

void Segment::offerCheckpoint() {
  if (upload_ && !held_) {
    checkpoint_.offer(*upload_, wholeTail(), tailHash_, services_.clock.monoNow());
    media_.storedAtLeast(storedBytes());
  }
}

std::span<const char> Segment::wholeTail() const {
  const std::span<const char> tail = buffer_.bytes();
  // Bytes the reader cannot tell apart (not fragmented MP4, or not
  // recognised yet) are sent as they are.
  if (!reader_.understood() || !reader_.sawFileType()) return tail;
  const std::uint64_t start = reader_.bytesFed() - tail.size();
  const std::uint64_t end = reader_.mediaDataEnd();
  return tail.first(end > start ? std::min<std::size_t>(end - start, tail.size()) : 0);
}

std::uint64_t Segment::storedBytes() const {
  // What the completion will name at least: the parts the store accepted
  // and the checkpoint it holds after them.
  return static_cast<std::uint64_t>(upload_->acceptedBytes()) + upload_->checkpointBytes();
}

void Segment::partGone() {
  std::swap(tailHash_, nextHash_);
  nextHash_.reset();
  // What the buffer holds now is what tailHash_ covers, or it is not used.
}

void Segment::emptyBuffer() {
  buffer_.clear();
  tailHash_.reset();
  nextHash_.reset();
}

void Segment::settleCheckpoint() {
  if (upload_) checkpoint_.settle(*upload_);
}

bool Segment::spools() const {
  return config_.policy.spoolsIn(services_.spool);
}

Status Segment::open(std::int64_t number, const ObjectMetadata& metadata) {
  number_ = number;
  metadata_ = metadata;
  // While the stream has video held, its later segments are held too, so
  // that its objects and records keep their order.
  if (spools() && services_.spool->holds(stream_)) {
    upload_->claimKey();
    handOver({});
    return {};
  }
  const Status opened = upload_->open(number, metadata);
  if (!opened && spools() && opened.error().transient) {
    handOver(opened.error().message);
    return {};
  }
  if (!opened) logf("[{}] CreateMultipartUpload 失败: {}", stream_, opened.error().message);
  return opened;
}

void Segment::handOver(const std::string& why) {
  settleCheckpoint();
  held_ = services_.spool->adopt(stream_, std::move(upload_), metadata_, number_, why);
}

void Segment::takeBack() {
  if (auto upload = services_.spool->takeBack(held_)) {
    upload_ = std::move(upload);
    held_ = nullptr;
    checkpoint_.restart(services_.clock.monoNow());
  }
}

void Segment::holdPart(std::size_t bytes) {
  const std::size_t capacity = buffer_.capacity();
  std::unique_ptr<char[]> storage = buffer_.exchange(bytes, services_.spool->storage(capacity));
  partGone();
  TotalBytes += static_cast<std::int64_t>(bytes);
  services_.spool->hold(held_, HeldPart{std::move(storage), capacity, bytes});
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
  const std::size_t before = buffer_.size();
  buffer_.commit(bytes);
  const std::span<const char> read = buffer_.bytes().last(bytes);
  media_.arrived(services_.clock.wallNow());
  const std::uint64_t fedBefore = reader_.bytesFed();
  reader_.feed(read);
  // Where the last whole fragment ends, when that is in this read: the
  // hash is marked there, so that a checkpoint that ends there (where
  // checkpoints end) is signed with the digest so far.
  std::optional<std::size_t> whole;
  if (const std::uint64_t end = reader_.mediaDataEnd(); end > fedBefore) {
    whole = before + static_cast<std::size_t>(end - fedBefore);
  }
  const auto hash = [&](PayloadHash& into, std::span<const char> piece, std::size_t at) {
    if (whole && *whole > at && *whole <= at + piece.size()) {
      into.update(piece.first(*whole - at));
      into.mark();
      into.update(piece.subspan(*whole - at));
    } else {
      into.update(piece);
    }
  };
  const std::size_t inPart = before < config_.partSize ? config_.partSize - before : 0;
  hash(tailHash_, read.first(std::min(inPart, bytes)), before);
  if (bytes > inPart) hash(nextHash_, read.subspan(inPart), before + inPart);
  services_.metrics.pullBytes.Increment(static_cast<double>(bytes));
}

bool Segment::holdsVideo(Pull& pull) {
  if (!pull.takeHeldHead(services_.clock.monoNow() + CatchUp::kHeldLull)) return false;
  if (const long status = pull.body().status(); status < 200 || status > 299) return false;
  ByteStream& body = pull.body();
  while (buffer_.size() < config_.partSize) {
    const std::span<char> window = buffer_.readWindow();
    const ReadResult read = body.readHeld(window, services_.clock.monoNow() + CatchUp::kHeldLull);
    took(read.bytes);
    if (read.bytes == 0 || read.end != ReadResult::End::kNone) break;
  }
  if (buffer_.size() > 0 && sawVideo()) return true;
  emptyBuffer();
  return false;
}

SegmentEnd Segment::capture(Pull& pull, const std::atomic<bool>& running) {
  using Keep = SegmentEnd::Keep;
  // Every wait on the media server carries the segment's end, so that a
  // server that holds the request or goes silent cannot stretch the segment.
  const auto deadline = timeLimit();
  if (!pull.wasSent()) pull.send();
  PullAnswer answer = awaitPullAnswer(pull, deadline, services_.clock, services_.metrics);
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
                                      CatchUp::paceAt(services_.clock.monoNow(), deadline));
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
    offerCheckpoint();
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
  // lets more arrive, and a backlog (a full read window there at once) is
  // taken however long a busy machine takes to copy it. A sender that stays
  // ahead is cut off by the parts bound instead. Measured on the recorder's
  // clock, as are the stream's waits.
  std::chrono::steady_clock::duration inStep{};
  const bool stopped = end.outcome == SegmentOutcome::kStopped;
  std::chrono::milliseconds lull = CatchUp::kHeldLull;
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
    const ReadResult read = body.readHeld(window, services_.clock.monoNow() + lull);
    const bool backlog = CatchUp::tookBacklog(read, window.size());
    if (!backlog) inStep += services_.clock.monoNow() - began;
    lull = CatchUp::lullAfter(backlog, stopped);
    took(read.bytes);
    // Nothing within the lull: caught up. An end or an error: nothing more.
    if (read.bytes == 0 || read.end != ReadResult::End::kNone) break;
  }
  return end;
}

std::optional<SegmentEnd> Segment::uploadFullPart() {
  if (buffer_.size() < config_.partSize) return std::nullopt;
  if (held_) takeBack();
  if (held_) {
    holdPart(config_.partSize);  // reading goes on
    return std::nullopt;
  }
  settleCheckpoint();  // the part replaces it: the store must not keep the older bytes
  if (auto uploaded = uploadPart(buffer_.bytes().first(config_.partSize)); !uploaded) {
    if (spools() && uploaded.error().transient) {
      handOver(uploaded.error().message);
      holdPart(config_.partSize);
      return std::nullopt;
    }
    services_.metrics.partsFailed.Increment();
    logf("[{}] UploadPart 失败: {}", stream_, uploaded.error().message);
    // Keep what the store already accepted; the failed part and the unread
    // rest are lost.
    return SegmentEnd{SegmentOutcome::kError, SegmentEnd::Keep::kAcceptedParts,
                      "UploadPart 失败: " + uploaded.error().message};
  }
  buffer_.dropFront(config_.partSize);
  partGone();
  checkpoint_.restart(services_.clock.monoNow());
  media_.storedAtLeast(storedBytes());
  if (CatchUp::endsAfterHold(heldSince_)) {
    logf("[{}] 对象存储恢复后结束本段，重新拉流", stream_);
    return SegmentEnd{SegmentOutcome::kSegmentDone, SegmentEnd::Keep::kEverythingRead, {}, true};
  }
  return std::nullopt;
}

std::optional<CompletedSegment> Segment::finish(const SegmentEnd& end) {
  // Nothing lands after the final part, and the buffer is let go after.
  settleCheckpoint();
  std::optional<CompletedSegment> done;
  switch (end.keep) {
    case SegmentEnd::Keep::kEverythingRead:
      done = finalizeSegment(buffer_.bytes());
      break;
    case SegmentEnd::Keep::kAcceptedParts:
      done = finalizeSegment({});
      break;
    case SegmentEnd::Keep::kNothing:
      if (held_) {
        // Nothing to announce: aborted there.
        services_.spool->whole(std::exchange(held_, nullptr), SegmentContent{});
      } else {
        upload_->abort();
      }
      break;
  }
  emptyBuffer();  // handed back empty
  return done;
}

template <typename Attempt>
auto Segment::untilStored(const std::string_view& what, Attempt attempt) -> decltype(attempt()) {
  const auto began = services_.clock.monoNow();
  auto result = attempt();
  // With a spool, the spool holds what the store does not take.
  if (result || spools() || !config_.policy.holdsForStore() || !result.error().transient)
    return result;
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
  static constexpr std::string_view kWhat = "UploadPart";
  // The bytes are the buffer's first: signed with the running hash when it
  // covers exactly them.
  const std::string sha256 = tailHash_.hexOf(bytes.size());
  if (auto stored = untilStored(kWhat, [&] { return upload_->uploadPart(bytes, sha256); });
      !stored) {
    return stored;
  }
  TotalBytes += static_cast<std::int64_t>(bytes.size());
  owner_.partStored(static_cast<std::int64_t>(bytes.size()));
  return {};
}

std::optional<CompletedSegment> Segment::finalizeSegment(std::span<const char> rest) {
  // Whole seconds on the monotonic clock, the fraction dropped; a segment
  // whose store was held lasts until the reading stopped.
  const auto duration = std::chrono::duration_cast<std::chrono::seconds>(
      CatchUp::durationEnd(heldSince_, services_.clock.monoNow()) - start_.mono);
  if (held_) takeBack();
  if (!rest.empty() && !held_ && upload_->checkpointBytes() == rest.size()) {
    // Nothing arrived since the last checkpoint: it is the last part.
    TotalBytes += static_cast<std::int64_t>(rest.size());
    owner_.partStored(static_cast<std::int64_t>(rest.size()));
  } else if (!rest.empty() && !held_) {
    if (auto uploaded = uploadPart(rest); !uploaded) {
      if (spools() && uploaded.error().transient) {
        handOver(uploaded.error().message);
      } else {
        services_.metrics.partsFailed.Increment();
        logf("[{}] 最后一块上传失败: {}", stream_, uploaded.error().message);
      }
    }
  }
  if (held_) return holdTheRest(rest.empty() ? 0 : buffer_.size(), duration.count());

  using Kind = SegmentUpload::Completion::Kind;
  const SegmentContent content = this->content(duration.count());
  std::string_view what = "暂存数据库记录";
  SegmentUpload::Completion completion{Kind::kFailed};
  const Status completed = untilStored(what, [&]() -> Status {
    completion = upload_->complete(content);
    if (completion.kind != Kind::kFailed) return {};
    // Prepared already: what failed is the completion.
    what = upload_->recordPrepared() ? "CompleteMultipartUpload" : "暂存数据库记录";
    return std::unexpected(completion.error);
  });
  if (!completed) {
    if (spools() && completed.error().mayPassLater()) {
      handOver(completed.error().message);
      return holdTheRest(0, duration.count());
    }
    upload_->giveUp(completed.error());
    return std::nullopt;
  }
  if (completion.kind != Kind::kCompleted) return std::nullopt;
  return CompletedSegment{upload_->key(), completion.bytes, completion.durationSec, false,
                          content.media.firstFrameAt};
}

SegmentContent Segment::content(std::int64_t durationSec) const {
  // The media the object holds: everything read when its video is held
  // for the store (stored whole or given up whole), else what its
  // completion names (a part refused for good, or a final tail that failed,
  // ends it earlier).
  const std::uint64_t stored =
      held_ || !upload_ ? std::numeric_limits<std::uint64_t>::max() : storedBytes();
  SegmentContent content{sawVideo(), durationSec, media_.facts(reader_, stored)};
  if (!reader_.understood()) {
    logf("[{}] 分段媒体信息未知: {}", stream_, content.media.unknownWhy);
  }
  return content;
}

std::optional<CompletedSegment> Segment::holdTheRest(std::size_t rest, std::int64_t durationSec) {
  if (rest > 0) holdPart(rest);
  // The spool's from here on: once whole, it may be stored and gone at once.
  std::string key = held_->upload->key();
  SegmentContent held = content(durationSec);
  const std::optional<WallTime> firstFrameAt = held.media.firstFrameAt;
  services_.spool->whole(std::exchange(held_, nullptr), std::move(held));
  return CompletedSegment{std::move(key), TotalBytes, durationSec, true, firstFrameAt};
}

}  // namespace streamrec

// The uploader of one stream's held video: Spool::upload, in three steps a
// turn (pick the next store call under the lock, perform it without, settle
// its result under the lock), and the one place that logs what a turn did.

#include "recorder/spool.h"
#include "util/log.h"

namespace streamrec {

void Spool::upload(const std::string& name) {
  Backoff backoff(defaults::kRestartBackoff);
  while (true) {
    Turn turn = pick(name);
    if (!turn.caughtUp.empty()) logLine(turn.caughtUp);
    if (turn.ended) return;
    if (turn.segment == nullptr) continue;
    const Status result = perform(turn);
    Settled settled = settle(name, turn, result, backoff);
    logTurn(name, turn, result, settled);
  }
}

Spool::Turn Spool::pick(const std::string& name) {
  Turn turn;
  MutexLock lock(mu_);
  Stream& stream = *streams_.at(name);
  while (true) {
    if (stopping_) {
      stream.uploading = false;
      turn.ended = true;
      return turn;
    }
    // A set-aside completion due again goes first: it is one call.
    const auto now = clock_.monoNow();
    std::optional<std::chrono::steady_clock::time_point> nextRetry;
    for (const auto& held : stream.locked) {
      if (held->busy) continue;
      if (held->retryAt <= now) {
        held->busy = true;
        turn.segment = held.get();
        turn.step = Step::kComplete;
        return turn;
      }
      if (!nextRetry || held->retryAt < *nextRetry) nextRetry = held->retryAt;
    }
    if (stream.segments.empty()) {
      if (!stream.caughtUpTold) {
        turn.caughtUp =
            fmt::format("[{}] 暂存的视频已全部写入对象存储（{} 段，{} 字节，用时 {:.1f}s）", name,
                        stream.storedSegments, stream.storedBytes,
                        std::chrono::duration<double>(now - stream.since).count());
        stream.caughtUpTold = true;
        stream.why.clear();
        publish();
        changed_.notifyAll();
      }
      if (stream.locked.empty()) {
        stream.uploading = false;
        turn.ended = true;
        return turn;
      }
      if (!turn.caughtUp.empty()) return turn;  // logged before the wait
    }
    HeldSegment* segment = stream.segments.empty() ? nullptr : stream.segments.front().get();
    if (segment != nullptr) {
      if (segment->dropped) {
        // Given up: ended once its recording has let go of it.
        turn.step = Step::kAbort;
        if (!segment->whole) segment = nullptr;
      } else if (!segment->upload->opened()) {
        turn.step = Step::kOpen;
      } else if (!segment->parts.empty()) {
        turn.step = Step::kPart;
      } else if (segment->whole) {
        turn.step = Step::kComplete;
      } else {
        segment = nullptr;  // stored up to what was read: the recording reads on
      }
    }
    if (segment == nullptr) {
      if (nextRetry) {
        clock_.waitUntil(mu_, changed_, *nextRetry);
      } else {
        clock_.wait(mu_, changed_);
      }
      continue;
    }
    segment->busy = true;
    if (turn.step == Step::kPart) {
      segment->sending = true;
      turn.part = {segment->parts.front().storage.get(), segment->parts.front().size};
    }
    turn.segment = segment;
    return turn;
  }
}

Status Spool::perform(const Turn& turn) {
  // The part being sent stays where it is: the budget may give the segment
  // up meanwhile (its other parts go at once, this one when the send
  // returns, and its upload is aborted next), the recording never touches
  // it.
  HeldSegment& segment = *turn.segment;
  Status result;
  uploadsAtOnce_.acquire();
  switch (turn.step) {
    case Step::kOpen:
      result = segment.upload->open(segment.number, segment.metadata);
      break;
    case Step::kPart:
      result = segment.upload->uploadPart(turn.part);
      break;
    case Step::kComplete:
      if (auto completion = segment.upload->complete(segment.content);
          completion.kind == SegmentUpload::Completion::Kind::kFailed) {
        result = std::unexpected(completion.error);
      }
      break;
    case Step::kAbort:
      // Given up for the budget: its upload goes, once the store takes the
      // abort (a passing failure is tried again like any other step).
      if (!segment.keepOpen) result = segment.upload->tryAbort();
      break;
  }
  uploadsAtOnce_.release();
  return result;
}

Spool::Settled Spool::settle(const std::string& name, const Turn& turn, const Status& result,
                             Backoff& backoff) {
  HeldSegment* segment = turn.segment;
  // An opening may have taken another key (the first one named an object).
  std::string key = turn.step == Step::kOpen && result ? segment->upload->key() : std::string();
  MutexLock lock(mu_);
  Stream& stream = *streams_.at(name);
  segment->busy = false;
  segment->sending = false;
  if (segment->locked) {
    Settled settled = settleLocked(stream, segment, result);
    publish();
    changed_.notifyAll();
    return settled;
  }
  Settled settled;
  std::chrono::milliseconds wait{};  // zero: none
  if (result) {
    backoff.reset();
    stream.why.clear();
    if (turn.step == Step::kPart) {
      HeldPart part = std::move(segment->parts.front());
      segment->parts.pop_front();
      segment->heldBytes -= part.counted;
      stream.storedBytes += static_cast<std::int64_t>(part.size);
      segment->storedBytes += part.size;
      recycle(std::move(part));
    }
    if (turn.step == Step::kComplete) ++stream.storedSegments;
    if (turn.step == Step::kOpen) segment->key = std::move(key);
  } else if (turn.step == Step::kComplete && result.error().inProgress) {
    // The store keeps this completion locked: the next segments go first.
    const auto now = clock_.monoNow();
    segment->locked = true;
    segment->lockedSince = now;
    segment->retryAt = now + defaults::kLockedCompletionRetry;
    stream.locked.push_back(std::move(stream.segments.front()));
    stream.segments.pop_front();
    settled.setAside = true;
  } else if (result.error().mayPassLater()) {
    settled.failing = stream.why.empty();
    stream.why = result.error().message;
    wait = backoff.next();
  } else {
    settled.givenUp = true;
  }
  if (settled.givenUp) {
    segment->dropped = true;
    segment->keepOpen = true;  // what the store accepted stays for salvage
  }
  // Given up by this step or, while the step ran, for the budget.
  if (segment->dropped) release(*segment);
  if ((result && (turn.step == Step::kComplete || turn.step == Step::kAbort)) ||
      (settled.givenUp && segment->whole)) {
    settled.done = std::move(stream.segments.front());
    stream.segments.pop_front();
  }
  publish();
  changed_.notifyAll();
  if (wait > std::chrono::milliseconds::zero()) {
    clock_.waitFor(mu_, changed_, wait, [this]() REQUIRES(mu_) { return stopping_; });
  }
  return settled;
}

Spool::Settled Spool::settleLocked(Stream& stream, HeldSegment* segment, const Status& result) {
  Settled settled;
  const auto now = clock_.monoNow();
  if (!result) {
    // Still locked, or the store away again: tried again later, until the
    // store's lock must have ended; a refusal for good ends it at once.
    const bool again = result.error().mayPassLater() &&
                       now - segment->lockedSince < defaults::kCompletionInProgressLimit;
    if (again) {
      segment->retryAt = now + defaults::kLockedCompletionRetry;
      return settled;
    }
    settled.givenUp = true;
  } else {
    ++stream.storedSegments;
  }
  const auto it = std::ranges::find(stream.locked, segment, &std::unique_ptr<HeldSegment>::get);
  settled.done = std::move(*it);
  stream.locked.erase(it);
  return settled;
}

void Spool::logTurn(const std::string& name, const Turn& turn, const Status& result,
                    const Settled& settled) {
  if (settled.setAside) {
    logf(
        "[{}] CompleteMultipartUpload 被对象存储锁定（之前的完成仍在进行），先写入后面的分段，"
        "每 {}s 重试: key={} ({})",
        name, defaults::kLockedCompletionRetry.count(), turn.segment->upload->key(),
        result.error().message);
  }
  if (settled.failing) {
    logf("[{}] 暂存的视频暂时无法写入对象存储，稍后重试: {}", name, result.error().message);
  }
  if (!settled.givenUp) return;
  // A step that cannot succeed: what the store accepted stays there for
  // salvage; the later segments go on.
  SegmentUpload& upload = *turn.segment->upload;
  switch (turn.step) {
    case Step::kOpen:
      logf("[{}] 暂存的分段无法创建上传，放弃: key={} ({})", name, upload.key(),
           result.error().message);
      break;
    case Step::kPart:
      logf("[{}] 暂存的分块无法上传，放弃本段余下的视频: key={} ({})", name, upload.key(),
           result.error().message);
      upload.leaveOpen();
      break;
    case Step::kComplete:
      upload.giveUp(result.error());
      break;
    case Step::kAbort:
      logf("[{}] AbortMultipartUpload 失败: {}", name, result.error().message);
      break;
  }
}

}  // namespace streamrec

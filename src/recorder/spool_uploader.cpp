// The uploader of one stream's held video: Spool::upload.

#include "recorder/spool.h"
#include "util/backoff.h"
#include "util/log.h"

namespace streamrec {

namespace {

enum class Step { kOpen, kPart, kComplete, kAbort };

}  // namespace

void Spool::upload(const std::string& name) {
  Backoff backoff(defaults::kRestartBackoff);
  // When the completion of the segment at the front first met one already
  // in progress (the store holds its lock for minutes after a crash).
  // (Zero: not met.)
  std::chrono::steady_clock::time_point inProgressSince{};
  while (true) {
    HeldSegment* segment = nullptr;
    Step step{};
    std::span<const char> part;  // the part to upload, read while the lock is held
    std::string caughtUp;        // the line, once nothing is held
    {
      MutexLock lock(mu_);
      Stream& stream = *streams_.at(name);
      while (true) {
        if (stopping_) {
          stream.uploading = false;
          return;
        }
        if (stream.segments.empty()) {
          stream.uploading = false;
          caughtUp =
              fmt::format("[{}] 暂存的视频已全部写入对象存储（{} 段，{} 字节，用时 {:.1f}s）", name,
                          stream.storedSegments, stream.storedBytes,
                          std::chrono::duration<double>(clock_.monoNow() - stream.since).count());
          stream.why.clear();
          publish();
          changed_.notifyAll();
          break;
        }
        segment = stream.segments.front().get();
        if (segment->dropped) {
          // Given up: ended once its recording has let go of it.
          step = Step::kAbort;
          if (!segment->whole) segment = nullptr;
        } else if (!segment->upload->opened()) {
          step = Step::kOpen;
        } else if (!segment->parts.empty()) {
          step = Step::kPart;
        } else if (segment->whole) {
          step = Step::kComplete;
        } else {
          segment = nullptr;  // stored up to what was read: the recording reads on
        }
        if (segment == nullptr) {
          clock_.wait(mu_, changed_);
          continue;
        }
        segment->busy = true;
        if (step == Step::kPart) {
          segment->sending = true;
          part = {segment->parts.front().storage.get(), segment->parts.front().size};
        }
        break;
      }
    }
    if (!caughtUp.empty()) {
      logLine(caughtUp);
      return;
    }

    // The part being sent stays where it is: the budget may give the
    // segment up meanwhile (its other parts go at once, this one when the
    // send returns, and its upload is aborted next), the recording never
    // touches it.
    Status result;
    uploadsAtOnce_.acquire();
    switch (step) {
      case Step::kOpen:
        result = segment->upload->open(segment->number, segment->metadata);
        break;
      case Step::kPart:
        result = segment->upload->uploadPart(part);
        break;
      case Step::kComplete:
        if (auto completion = segment->upload->complete(segment->sawVideo, segment->durationSec);
            completion.kind == SegmentUpload::Completion::Kind::kFailed) {
          result = std::unexpected(completion.error);
        }
        break;
      case Step::kAbort:
        // Given up for the budget: its upload goes, once the store takes the
        // abort (a passing failure is tried again like any other step).
        if (!segment->keepOpen) result = segment->upload->tryAbort();
        break;
    }
    uploadsAtOnce_.release();
    // An opening may have taken another key (the first one named an object).
    std::string key = step == Step::kOpen && result ? segment->upload->key() : std::string();

    std::unique_ptr<HeldSegment> done;  // destroyed with the lock let go
    bool givenUp = false;
    bool failing = false;  // the first failure of a run: one line
    {
      MutexLock lock(mu_);
      Stream& stream = *streams_.at(name);
      segment->busy = false;
      segment->sending = false;
      std::chrono::milliseconds wait{};  // zero: none
      if (result) {
        backoff.reset();
        inProgressSince = {};
        stream.why.clear();
        if (step == Step::kPart) {
          HeldPart part = std::move(segment->parts.front());
          segment->parts.pop_front();
          segment->heldBytes -= part.counted;
          stream.storedBytes += static_cast<std::int64_t>(part.size);
          segment->storedBytes += part.size;
          recycle(std::move(part));
        }
        if (step == Step::kComplete) ++stream.storedSegments;
        if (step == Step::kOpen) segment->key = std::move(key);
      } else if (result.error().mayPassLater()) {
        const auto now = clock_.monoNow();
        const bool met = inProgressSince != std::chrono::steady_clock::time_point{};
        if (result.error().inProgress && !met) inProgressSince = now;
        if ((met || result.error().inProgress) &&
            now - inProgressSince >= defaults::kCompletionInProgressLimit) {
          givenUp = true;
        } else {
          failing = stream.why.empty();
          stream.why = result.error().message;
          wait = backoff.next();
        }
      } else {
        givenUp = true;
      }
      if (givenUp) {
        inProgressSince = {};
        segment->dropped = true;
        segment->keepOpen = true;  // what the store accepted stays for salvage
      }
      // Given up by this step or, while the step ran, for the budget.
      if (segment->dropped) release(*segment);
      if ((result && (step == Step::kComplete || step == Step::kAbort)) ||
          (givenUp && segment->whole)) {
        done = std::move(stream.segments.front());
        stream.segments.pop_front();
      }
      publish();
      changed_.notifyAll();
      if (wait > std::chrono::milliseconds::zero()) {
        clock_.waitFor(mu_, changed_, wait, [this]() REQUIRES(mu_) { return stopping_; });
      }
    }
    if (failing) {
      logf("[{}] 暂存的视频暂时无法写入对象存储，稍后重试: {}", name, result.error().message);
    }
    if (givenUp) {
      // A step that cannot succeed: what the store accepted stays there
      // for salvage; the later segments go on.
      const std::string& key = segment->upload->key();
      switch (step) {
        case Step::kOpen:
          logf("[{}] 暂存的分段无法创建上传，放弃: key={} ({})", name, key, result.error().message);
          break;
        case Step::kPart:
          logf("[{}] 暂存的分块无法上传，放弃本段余下的视频: key={} ({})", name, key,
               result.error().message);
          segment->upload->leaveOpen();
          break;
        case Step::kComplete:
          segment->upload->giveUp(result.error());
          break;
        case Step::kAbort:
          logf("[{}] AbortMultipartUpload 失败: {}", name, result.error().message);
          break;
      }
    }
  }
}

}  // namespace streamrec

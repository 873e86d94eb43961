#include "recorder/checkpoint.h"

#include <algorithm>

#include "clients/retry_policy.h"
#include "recorder/segment_upload.h"
#include "util/log.h"

namespace streamrec {

CheckpointSenders::CheckpointSenders(int mostThreads)
    : mostThreads_(static_cast<std::size_t>(std::max(mostThreads, 0))) {}

CheckpointSenders::~CheckpointSenders() {
  stop();
}

void CheckpointSenders::post(Job job) {
  {
    MutexLock lock(mu_);
    if (!stopping_) {
      if (idle_ == 0 && threads_.size() < mostThreads_) {
        try {
          threads_.emplace_back([this] { serve(); });
        } catch (const std::system_error&) {
          // The task limit: the threads there are take it, or none does.
        }
      }
      if (!threads_.empty()) {
        jobs_.push_back(std::move(job));
        wake_.notifyAll();
        return;
      }
    }
  }
  job(false);
}

void CheckpointSenders::waitIdle() {
  MutexLock lock(mu_);
  while (!jobs_.empty() || running_ > 0) wake_.wait(mu_);
}

void CheckpointSenders::stop() {
  std::deque<Job> cancelled;
  std::vector<std::thread> threads;
  {
    MutexLock lock(mu_);
    stopping_ = true;
    cancelled.swap(jobs_);
    threads.swap(threads_);
    wake_.notifyAll();
  }
  for (Job& job : cancelled) job(false);
  for (std::thread& thread : threads) {
    if (thread.joinable()) thread.join();
  }
}

void CheckpointSenders::serve() {
  // A checkpoint that fails waits for its next interval: one attempt each.
  const OneAttemptHere oneAttempt;
  while (true) {
    Job job;
    {
      MutexLock lock(mu_);
      ++idle_;
      while (!stopping_ && jobs_.empty()) wake_.wait(mu_);
      --idle_;
      if (jobs_.empty()) return;  // stopping, nothing left
      job = std::move(jobs_.front());
      jobs_.pop_front();
      ++running_;
    }
    job(true);
    MutexLock lock(mu_);
    --running_;
    wake_.notifyAll();
  }
}

TailCheckpoint::TailCheckpoint(CheckpointSenders* senders, std::chrono::seconds interval,
                               std::size_t partSize,
                               std::chrono::steady_clock::time_point segmentEnd, ObjectStore& store,
                               Metrics& metrics)
    : senders_(interval.count() > 0 ? senders : nullptr),
      interval_(interval),
      partSize_(partSize),
      segmentEnd_(segmentEnd),
      store_(store),
      metrics_(metrics) {}

TailCheckpoint::~TailCheckpoint() {
  // The bytes a checkpoint sends belong to the segment's buffer: one not
  // begun is cancelled, one begun waited for.
  Flight& flight = *flight_;
  MutexLock lock(flight.mu);
  if (!flight.begun) flight.cancelled = true;
  if (flight.cancelled) flight.inFlight = false;
  while (flight.inFlight) flight.returned.wait(flight.mu);
}

void TailCheckpoint::restart(std::chrono::steady_clock::time_point now) {
  tailStart_ = now;
  last_ = now;
  tailCheckpointed_ = false;
  sentBytes_ = 0;
  storedBytes_ = 0;
}

void TailCheckpoint::offer(SegmentUpload& upload, std::span<const char> tail,
                           const PayloadHash& hash, std::chrono::steady_clock::time_point now) {
  if (senders_ == nullptr || !upload.opened()) return;
  if (!collect(upload, false)) return;  // the newer tail goes once it returned
  if (tail.size() <= sentBytes_ || now < dueAt(tail.size(), now)) return;
  last_ = now;
  tailCheckpointed_ = true;
  sentBytes_ = tail.size();
  sentNumber_ = upload.nextPartNumber();
  // A flight of its own: a cancelled job still queued must never take the
  // next checkpoint's place.
  flight_ = std::make_shared<Flight>();
  {
    MutexLock lock(flight_->mu);
    flight_->inFlight = true;
  }
  senders_->post([flight = flight_, &store = store_, bucket = upload.bucket(), key = upload.key(),
                  uploadId = upload.uploadId(), number = sentNumber_, tail,
                  sha256 = hash.hexOf(tail.size())](bool run) {
    {
      MutexLock lock(flight->mu);
      if (flight->cancelled) return;  // its segment went on without it: `tail` may be gone
      flight->begun = true;
    }
    Result<std::optional<std::string>> answer =
        run ? store.uploadPartHashed(bucket, key, uploadId, number, tail, sha256)
            : fail("not sent: the service is stopping, or no thread could be started");
    MutexLock lock(flight->mu);
    flight->answer = std::move(answer);
    flight->inFlight = false;
    flight->returned.notifyAll();
  });
}

std::chrono::steady_clock::time_point TailCheckpoint::dueAt(
    std::size_t size, std::chrono::steady_clock::time_point now) const {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = last_ + interval_;
  // After the tail's first checkpoint, one an interval: the fewest, and
  // steady whatever the rate's estimate does.
  if (tailCheckpointed_) return deadline;
  // Where the tail ends: its whole part at the rate it grew so far (once it
  // has grown for a second), or the segment's end.
  Clock::time_point end = segmentEnd_;
  const Clock::duration grown = now - tailStart_;
  if (size > 0 && grown >= std::chrono::seconds(1)) {
    const double toWhole = static_cast<double>(partSize_) / static_cast<double>(size);
    end = std::min(end, tailStart_ + std::chrono::duration_cast<Clock::duration>(grown * toWhole));
  }
  // The checkpoints needed between the tail's start and that end, one
  // interval apart and as late as the bound allows each: the first of them,
  // a tenth of an interval later still, so that a whole part a little late
  // against the estimate does not cost one more checkpoint of nearly a part.
  const auto left = end - last_;
  if (left <= interval_) return deadline;
  const auto needed = (left + interval_ - Clock::duration(1)) / interval_ - 1;
  const Clock::duration slack = std::chrono::duration_cast<Clock::duration>(interval_) / 10;
  return std::min(deadline, end - needed * interval_ + slack);
}

void TailCheckpoint::settle(SegmentUpload& upload) {
  if (senders_ != nullptr) collect(upload, true);
}

bool TailCheckpoint::collect(SegmentUpload& upload, bool settling) {
  std::optional<Result<std::optional<std::string>>> answer;
  bool cancelled = false;
  {
    Flight& flight = *flight_;
    MutexLock lock(flight.mu);
    if (settling && flight.inFlight && !flight.begun) {
      // Still queued behind other recordings' checkpoints: what settles the
      // segment (its whole part, its final tail, its hand-over) replaces it.
      flight.cancelled = true;
      flight.inFlight = false;
      cancelled = true;
    }
    while (settling && flight.inFlight) flight.returned.wait(flight.mu);
    if (flight.inFlight) return false;
    answer = std::exchange(flight.answer, std::nullopt);
  }
  if (cancelled) {
    metrics_.checkpointsCancelled.Increment();
    sentBytes_ = storedBytes_;
    return true;
  }
  if (!answer) return true;  // nothing was sent since the last one was taken
  if (*answer) {
    metrics_.checkpointsStored.Increment();
    metrics_.checkpointBytes.Increment(static_cast<double>(sentBytes_));
    storedBytes_ = sentBytes_;
    upload.keepCheckpoint(CompletedPart{std::move(**answer), sentNumber_}, sentBytes_);
    return true;
  }
  metrics_.checkpointsFailed.Increment();
  // Sent again at the next interval, whatever arrived meanwhile.
  sentBytes_ = storedBytes_;
  if (!failureLogged_) {
    failureLogged_ = true;
    logf("[{}] 检查点上传失败（下个间隔重试，不影响本段）: {}", upload.stream(),
         answer->error().message);
  }
  return true;
}

}  // namespace streamrec

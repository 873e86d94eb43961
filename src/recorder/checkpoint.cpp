#include "recorder/checkpoint.h"

#include "clients/retry_policy.h"
#include "recorder/segment_upload.h"
#include "util/log.h"

namespace streamrec {

CheckpointSenders::CheckpointSenders(int threads) {
  try {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { serve(); });
  } catch (const std::system_error& e) {
    started_ = fail(e.what());
  }
}

CheckpointSenders::~CheckpointSenders() {
  stop();
}

void CheckpointSenders::post(Job job) {
  {
    MutexLock lock(mu_);
    if (!stopping_ && !threads_.empty()) {
      jobs_.push_back(std::move(job));
      wake_.notifyAll();
      return;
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
  {
    MutexLock lock(mu_);
    stopping_ = true;
    cancelled.swap(jobs_);
    wake_.notifyAll();
  }
  for (Job& job : cancelled) job(false);
  for (std::thread& thread : threads_) {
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
      while (!stopping_ && jobs_.empty()) wake_.wait(mu_);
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
                               ObjectStore& store, Metrics& metrics)
    : senders_(interval.count() > 0 ? senders : nullptr),
      interval_(interval),
      store_(store),
      metrics_(metrics) {}

TailCheckpoint::~TailCheckpoint() {
  // The bytes a checkpoint in flight sends belong to the segment's buffer.
  Flight& flight = *flight_;
  MutexLock lock(flight.mu);
  while (flight.inFlight) flight.returned.wait(flight.mu);
}

void TailCheckpoint::restart(std::chrono::steady_clock::time_point now) {
  due_ = now + interval_;
  sentBytes_ = 0;
  storedBytes_ = 0;
}

void TailCheckpoint::offer(SegmentUpload& upload, std::span<const char> tail,
                           std::chrono::steady_clock::time_point now) {
  if (senders_ == nullptr || !upload.opened()) return;
  if (!collect(upload, false)) return;  // the newer tail goes once it returned
  if (now < due_ || tail.size() <= sentBytes_) return;
  due_ = now + interval_;
  sentBytes_ = tail.size();
  sentNumber_ = upload.nextPartNumber();
  {
    MutexLock lock(flight_->mu);
    flight_->inFlight = true;
    flight_->answer.reset();
  }
  senders_->post([flight = flight_, &store = store_, bucket = upload.bucket(), key = upload.key(),
                  uploadId = upload.uploadId(), number = sentNumber_, tail](bool run) {
    Result<std::optional<std::string>> answer =
        run ? store.uploadPart(bucket, key, uploadId, number, tail)
            : fail("cancelled: the service is stopping");
    MutexLock lock(flight->mu);
    flight->answer = std::move(answer);
    flight->inFlight = false;
    flight->returned.notifyAll();
  });
}

void TailCheckpoint::settle(SegmentUpload& upload) {
  if (senders_ != nullptr) collect(upload, true);
}

bool TailCheckpoint::collect(SegmentUpload& upload, bool wait) {
  std::optional<Result<std::optional<std::string>>> answer;
  {
    Flight& flight = *flight_;
    MutexLock lock(flight.mu);
    while (wait && flight.inFlight) flight.returned.wait(flight.mu);
    if (flight.inFlight) return false;
    answer = std::exchange(flight.answer, std::nullopt);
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

#include "recorder/registry.h"

#include <algorithm>

#include <system_error>

#include "recorder/segment_outcome.h"
#include "recorder/spool.h"
#include "recorder/stream_recorder.h"
#include "util/log.h"
#include "util/scheduling.h"

namespace streamrec {

Registry::Registry(RecorderServices services, const RecorderConfig& config)
    : services_(services), config_(config) {
  // Every outcome's series exists from the start, at 0: one that first
  // appears at 1 shows no increase, and an alert on the first error would
  // never fire. A recording goes on after a stream's end or a failure.
  for (const SegmentOutcome outcome : kSegmentOutcomes) {
    services_.metrics.segmentsFinished(outcomeName(outcome));
  }
  for (const SegmentOutcome outcome : {SegmentOutcome::kEof, SegmentOutcome::kError}) {
    services_.metrics.recordingRestarts(outcomeName(outcome));
  }
}

KeptRecordings* Registry::keeper() const {
  return config_.policy.keepsStandingOrders() ? services_.kept : nullptr;
}

Registry::~Registry() {
  if (resumer_.joinable()) resumer_.join();  // it ends once the registry is closed
  std::vector<std::thread> all;
  {
    MutexLock lock(idleMu_);
    for (auto& [recorder, thread] : threads_) all.push_back(std::move(thread));
    threads_.clear();
  }
  ended_.joinAll();
  for (std::thread& thread : all) thread.join();
}

std::shared_ptr<StreamRecorder> Registry::make(Recording recording) {
  return std::make_shared<StreamRecorder>(std::move(recording), services_, config_);
}

Registry::Insert Registry::start(Recording recording) {
  auto recorder = make(std::move(recording));
  if (const Insert added = insert(recorder); added != Insert::kAdded) return added;
  const Insert launched = launch(recorder);
  // Kept from now on; the keeper writes the order, off this thread.
  if (KeptRecordings* kept = keeper(); launched == Insert::kAdded && kept != nullptr) {
    kept->keep(recorder->Identity);
  }
  return launched;
}

std::shared_ptr<StreamRecorder> Registry::stop(const std::string& stream) {
  auto recorder = lookUp(stream);
  if (!recorder) return nullptr;
  recorder->stop();
  if (KeptRecordings* kept = keeper()) kept->drop(stream);
  return recorder;
}

void Registry::resume() {
  KeptRecordings* kept = keeper();
  if (kept == nullptr) return;
  try {
    resumer_ = std::thread([this, kept] {
      kept->resume(
          [this](Recording order) {
            const std::string stream = order.stream;
            if (resumeOne(std::move(order)) == Insert::kAdded) logf("[{}] 恢复录制任务", stream);
          },
          [this] { return closed(); });
    });
  } catch (const std::system_error& e) {
    logf("无法启动恢复录制任务的线程: {}", e.code().message());
  }
}

Registry::Insert Registry::resumeOne(Recording order) {
  // Its order is in the store already: only the recording starts.
  auto recorder = make(std::move(order));
  if (const Insert added = insert(recorder); added != Insert::kAdded) return added;
  return launch(recorder);
}

Registry::Insert Registry::launch(const std::shared_ptr<StreamRecorder>& recorder) {
  ended_.joinAll();
  std::string why;
  try {
    MutexLock lock(idleMu_);
    // Stored before the thread can end: its recorderEnded() waits for this lock.
    threads_.emplace(recorder.get(), std::thread([this, recorder] { runRecording(recorder); }));
    return Insert::kAdded;
  } catch (const std::system_error& e) {
    why = e.code().message();
  }
  // No thread to be had (the task limit, memory): undo the insert, so that
  // the name is free and nothing waits for a thread that never ran.
  recorder->stop();
  remove(*recorder);
  {
    MutexLock lock(idleMu_);
    --running_;
    idle_.notifyAll();
  }
  logf("[{}] 无法启动录制线程: {}", recorder->Stream, why);
  return Insert::kNoThread;
}

void Registry::runRecording(const std::shared_ptr<StreamRecorder>& recorder) {
  asBatchWork();
  services_.metrics.recordingsActive.Increment();
  recorder->record();
  // A kept recording that ended by itself (its address can never be sent)
  // is over for good: its order goes. A stop has dropped it already, and a
  // drain keeps it.
  if (KeptRecordings* kept = keeper(); kept != nullptr && !recorder->stopRequested()) {
    kept->drop(recorder->Stream);
  }
  // Whatever ended the loop, the recorder leaves the registry, and only once
  // its last line is written does a drain see it gone.
  remove(*recorder);
  logf("[{}] 录制线程退出（共完成 {} 段）", recorder->Stream, recorder->snapshot().SegmentCount);
  services_.metrics.recordingsActive.Decrement();
  recorderEnded(*recorder);
}

Registry::Insert Registry::insert(const std::shared_ptr<StreamRecorder>& recorder) {
  {
    WriterLock lock(recMu);
    if (closed_) return Insert::kClosed;
    if (recordings.contains(recorder->Stream)) return Insert::kDuplicate;
    recordings.emplace(recorder->Stream, recorder);
  }
  MutexLock lock(idleMu_);
  ++running_;
  return Insert::kAdded;
}

std::shared_ptr<StreamRecorder> Registry::lookUp(const std::string& stream) const {
  ReaderLock lock(recMu);
  const auto it = recordings.find(stream);
  return it == recordings.end() ? nullptr : it->second;
}

StatusItem Registry::statusOf(const StreamRecorder& recorder) const {
  StreamRecorder::Snapshot s = recorder.snapshot();  // takes stateMu
  StatusItem item{recorder.Stream, recorder.CameraID, s.StartedAt, s.TotalBytes, s.SegmentCount};
  if (config_.policy.showsWaits()) {
    item.State = s.Waiting ? "waiting" : "recording";
    item.LastError = std::move(s.LastError);
    item.LastFirstFrameAt = s.LastFirstFrameAt;
  }
  if (config_.policy.spoolsIn(services_.spool)) {
    Spool::Held held = services_.spool->held(recorder.Stream);
    item.SpooledBytes = held.bytes;
    item.SpooledFrom = held.oldest;
    if (held.waiting()) {
      item.State = "waiting";
      if (item.LastError.empty()) item.LastError = std::move(held.why);
    }
  }
  return item;
}

std::vector<StatusItem> Registry::list() const {
  ReaderLock lock(recMu);
  std::vector<StatusItem> items;
  items.reserve(recordings.size());
  for (const auto& [stream, recorder] : recordings) items.push_back(statusOf(*recorder));
  return items;
}

std::int64_t Registry::waitingCount() const {
  ReaderLock lock(recMu);
  return std::ranges::count_if(
      recordings, [this](const auto& entry) { return statusOf(*entry.second).State == "waiting"; });
}

std::vector<std::shared_ptr<StreamRecorder>> Registry::close() {
  WriterLock lock(recMu);
  closed_ = true;
  std::vector<std::shared_ptr<StreamRecorder>> out;
  out.reserve(recordings.size());
  for (const auto& [stream, recorder] : recordings) out.push_back(recorder);
  return out;
}

bool Registry::closed() const {
  ReaderLock lock(recMu);
  return closed_;
}

void Registry::remove(const StreamRecorder& recorder) {
  WriterLock lock(recMu);
  const auto it = recordings.find(recorder.Stream);
  if (it != recordings.end() && it->second.get() == &recorder) recordings.erase(it);
}

void Registry::recorderEnded(const StreamRecorder& recorder) {
  MutexLock lock(idleMu_);
  if (auto node = threads_.extract(&recorder)) ended_.add(std::move(node.mapped()));
  --running_;
  idle_.notifyAll();
}

bool Registry::waitUntilIdle(std::chrono::steady_clock::time_point deadline) {
  MutexLock lock(idleMu_);
  while (running_ > 0) {
    if (!services_.clock.waitUntil(idleMu_, idle_, deadline)) return running_ == 0;
  }
  return true;
}

}  // namespace streamrec

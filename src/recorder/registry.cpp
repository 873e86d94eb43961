#include "recorder/registry.h"

#include "recorder/stream_recorder.h"

namespace streamrec {

Registry::Insert Registry::insert(const std::shared_ptr<StreamRecorder>& recorder) {
  {
    WriterLock lock(recMu);
    if (closed_) return Insert::kClosed;
    if (recordings.contains(recorder->Stream)) return Insert::kDuplicate;
    // Running before visible: a stop that finds the recorder is never undone.
    recorder->markRunning();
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

std::vector<StatusItem> Registry::list() const {
  ReaderLock lock(recMu);
  std::vector<StatusItem> items;
  items.reserve(recordings.size());
  for (const auto& [stream, recorder] : recordings) {
    const StreamRecorder::Snapshot s = recorder->snapshot();  // takes stateMu
    items.push_back(
        {recorder->Stream, recorder->CameraID, s.StartedAt, s.TotalBytes, s.SegmentCount});
  }
  return items;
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

void Registry::recorderEnded() {
  MutexLock lock(idleMu_);
  --running_;
  idle_.notifyAll();
}

bool Registry::waitUntilIdle(std::chrono::steady_clock::time_point deadline) {
  MutexLock lock(idleMu_);
  while (running_ > 0) {
    if (!idle_.waitUntil(idleMu_, deadline)) return running_ == 0;
  }
  return true;
}

}  // namespace streamrec

#include "recorder/registry.h"

#include "recorder/stream_recorder.h"

bool Registry::insertIfAbsent(const std::shared_ptr<StreamRecorder>& recorder) {
  std::unique_lock lock(recMu);
  if (recordings.contains(recorder->Stream)) return false;
  // Running before visible: a stop that finds the recorder is never undone.
  recorder->markRunning();
  recordings.emplace(recorder->Stream, recorder);
  return true;
}

std::shared_ptr<StreamRecorder> Registry::lookUp(const std::string& stream) const {
  std::shared_lock lock(recMu);
  const auto it = recordings.find(stream);
  return it == recordings.end() ? nullptr : it->second;
}

std::vector<StatusItem> Registry::list() const {
  std::shared_lock lock(recMu);
  std::vector<StatusItem> items;
  items.reserve(recordings.size());
  for (const auto& [stream, recorder] : recordings) {
    const StreamRecorder::Snapshot s = recorder->snapshot();  // takes stateMu
    items.push_back(
        {recorder->Stream, recorder->CameraID, s.StartedAt, s.TotalBytes, s.SegmentCount});
  }
  return items;
}

std::vector<std::shared_ptr<StreamRecorder>> Registry::all() const {
  std::shared_lock lock(recMu);
  std::vector<std::shared_ptr<StreamRecorder>> out;
  out.reserve(recordings.size());
  for (const auto& [stream, recorder] : recordings) out.push_back(recorder);
  return out;
}

void Registry::remove(const StreamRecorder& recorder) {
  std::unique_lock lock(recMu);
  const auto it = recordings.find(recorder.Stream);
  if (it != recordings.end() && it->second.get() == &recorder) recordings.erase(it);
  // Under the lock, so that a waiter cannot see the registry empty and move
  // on before this call is done with it.
  removed_.notify_all();
}

bool Registry::waitUntilEmpty(std::chrono::steady_clock::time_point deadline) const {
  std::shared_lock lock(recMu);
  return removed_.wait_until(lock, deadline, [this] { return recordings.empty(); });
}

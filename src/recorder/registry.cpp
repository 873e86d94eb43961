#include "recorder/registry.h"

#include <atomic>
#include <system_error>

#include "recorder/restart_backoff.h"
#include "recorder/standing_orders.h"
#include "recorder/stream_recorder.h"
#include "util/log.h"
#include "util/scheduling.h"

namespace streamrec {

Registry::Registry(RecorderServices services, const RecorderConfig& config)
    : services_(services), config_(config) {}

Registry::~Registry() {
  if (resumer_.joinable()) resumer_.join();  // it ends once the registry is closed
  std::vector<std::thread> all;
  {
    MutexLock lock(idleMu_);
    all = std::move(ended_);
    for (auto& [recorder, thread] : threads_) all.push_back(std::move(thread));
    threads_.clear();
  }
  for (std::thread& thread : all) thread.join();
}

std::shared_ptr<StreamRecorder> Registry::make(std::string stream, std::string cameraId,
                                               std::string deviceId, std::string channelId) {
  return std::make_shared<StreamRecorder>(std::move(stream), std::move(cameraId),
                                          std::move(deviceId), std::move(channelId), services_,
                                          config_);
}

Registry::Insert Registry::start(std::string stream, std::string cameraId, std::string deviceId,
                                 std::string channelId) {
  auto recorder =
      make(std::move(stream), std::move(cameraId), std::move(deviceId), std::move(channelId));
  if (const Insert added = insert(recorder); added != Insert::kAdded) return added;
  StandingOrders* orders = services_.orders;
  if (orders != nullptr) {
    // Kept before the start is answered; a store that cannot take it does
    // not refuse the start: the recording thread writes it later.
    if (auto kept = orders->keep(
            {recorder->Stream, recorder->CameraID, recorder->DeviceID, recorder->ChannelID});
        !kept) {
      recorder->OrderUnwritten.store(true);
      logf("[{}] 录制任务无法写入对象存储，稍后重试: {}", recorder->Stream, kept.error().message);
    }
  }
  const Insert launched = launch(recorder);
  if (launched == Insert::kNoThread && orders != nullptr) (void)orders->drop(recorder->Stream);
  return launched;
}

std::shared_ptr<StreamRecorder> Registry::stop(const std::string& stream) {
  auto recorder = lookUp(stream);
  if (!recorder) return nullptr;
  recorder->stop();
  if (services_.orders != nullptr) {
    if (auto dropped = services_.orders->drop(stream); !dropped) {
      logf("[{}] 录制任务无法从对象存储删除: {}", stream, dropped.error().message);
    }
  }
  return recorder;
}

void Registry::resume() {
  if (services_.orders == nullptr) return;
  try {
    resumer_ = std::thread([this] { resumeAll(); });
  } catch (const std::system_error& e) {
    logf("无法启动恢复录制任务的线程: {}", e.code().message());
  }
}

void Registry::resumeAll() {
  // Waits `wait`, or less once the registry is closed (a drain).
  const auto pause = [this](std::chrono::milliseconds wait) {
    const auto until = std::chrono::steady_clock::now() + wait;
    while (!closed() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
          kResumePoll, until - std::chrono::steady_clock::now()));
    }
  };
  std::vector<std::string> keys;
  for (RestartBackoff backoff; !closed();) {
    auto listed = services_.orders->keys();
    if (listed) {
      keys = std::move(*listed);
      break;
    }
    logf("无法列出录制任务，稍后重试: {}", listed.error().message);
    pause(backoff.next());
  }
  // A few readers side by side: each order is one GET, and a recording
  // starts as soon as its order is read, so that hundreds of recordings are
  // back within a fraction of a second, not one store call after another.
  std::atomic<std::size_t> next{0};
  const auto reader = [&] {
    for (std::size_t i = next++; i < keys.size() && !closed(); i = next++) {
      for (RestartBackoff backoff; !closed();) {
        auto order = services_.orders->read(keys[i]);
        if (order && *order) {
          const std::string stream = (*order)->stream;
          if (resumeOne(std::move(**order)) == Insert::kAdded) logf("[{}] 恢复录制任务", stream);
        }
        if (order) break;
        logf("无法读取录制任务 {}，稍后重试: {}", keys[i], order.error().message);
        pause(backoff.next());
      }
    }
  };
  std::vector<std::thread> readers;
  for (std::size_t n = 1; n < std::min(keys.size(), kResumeReaders); ++n) {
    try {
      readers.emplace_back(reader);
    } catch (const std::system_error&) {
      break;  // fewer readers: this thread reads too
    }
  }
  reader();
  for (std::thread& thread : readers) thread.join();
}

Registry::Insert Registry::resumeOne(StandingOrder order) {
  // Its order is in the store already: only the recording starts.
  auto recorder = make(std::move(order.stream), std::move(order.cameraId),
                       std::move(order.deviceId), std::move(order.channelId));
  if (const Insert added = insert(recorder); added != Insert::kAdded) return added;
  return launch(recorder);
}

Registry::Insert Registry::launch(const std::shared_ptr<StreamRecorder>& recorder) {
  reapEnded();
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
  // Whatever ended the loop, the recorder leaves the registry, and only once
  // its last line is written does a drain see it gone.
  remove(*recorder);
  logf("[{}] 录制线程退出（共完成 {} 段）", recorder->Stream, recorder->snapshot().SegmentCount);
  services_.metrics.recordingsActive.Decrement();
  recorderEnded(*recorder);
}

void Registry::reapEnded() {
  std::vector<std::thread> ended;
  {
    MutexLock lock(idleMu_);
    ended.swap(ended_);
  }
  for (std::thread& thread : ended) thread.join();  // each is at its very end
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

std::vector<StatusItem> Registry::list() const {
  ReaderLock lock(recMu);
  std::vector<StatusItem> items;
  items.reserve(recordings.size());
  for (const auto& [stream, recorder] : recordings) {
    StreamRecorder::Snapshot s = recorder->snapshot();  // takes stateMu
    StatusItem item{recorder->Stream, recorder->CameraID, s.StartedAt, s.TotalBytes,
                    s.SegmentCount};
    if (config_.keepRecording) {
      item.State = s.Waiting ? "waiting" : "recording";
      item.LastError = std::move(s.LastError);
    }
    items.push_back(std::move(item));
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

void Registry::recorderEnded(const StreamRecorder& recorder) {
  MutexLock lock(idleMu_);
  if (auto node = threads_.extract(&recorder)) ended_.push_back(std::move(node.mapped()));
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

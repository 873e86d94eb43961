#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/mutex.h"
#include "util/time_format.h"

namespace streamrec {

class StreamRecorder;

// One entry of the status list: a consistent snapshot of one recorder.
struct StatusItem {
  std::string Stream;
  std::string CameraID;
  std::optional<WallTime> StartedAt;
  std::int64_t TotalBytes = 0;
  std::int64_t SegmentCount = 0;
};

// The recorders by stream name (compared byte for byte), at most one each,
// and the count of recording threads still running.
//
// Lock order: recMu before a recorder's stateMu, never the reverse. recMu is
// held only to read or change the map: never across a request to another
// service, never while writing a log line. Safe to call from any thread.
class Registry {
 public:
  enum class Insert { kAdded, kDuplicate, kClosed };

  // Publishes `recorder` under its stream name, marked running, unless the
  // name is present or the registry was closed.
  Insert insert(const std::shared_ptr<StreamRecorder>& recorder) EXCLUDES(recMu);

  std::shared_ptr<StreamRecorder> lookUp(const std::string& stream) const EXCLUDES(recMu);

  // A snapshot of every recorder, in no particular order.
  std::vector<StatusItem> list() const EXCLUDES(recMu);

  // Refuses every later insert and returns the recorders present, both in
  // one step, so that no recorder can slip in unseen after it.
  std::vector<std::shared_ptr<StreamRecorder>> close() EXCLUDES(recMu);
  bool closed() const EXCLUDES(recMu);

  // Removes `recorder`'s own entry, which frees its name; called by its exit
  // clean-up only, which calls recorderEnded() once its last line is written.
  void remove(const StreamRecorder& recorder) EXCLUDES(recMu);
  void recorderEnded() EXCLUDES(idleMu_);

  // Waits until every recorder ever added has ended or the deadline passes;
  // true when all have.
  bool waitUntilIdle(std::chrono::steady_clock::time_point deadline) EXCLUDES(idleMu_);

 private:
  mutable SharedMutex recMu;
  std::map<std::string, std::shared_ptr<StreamRecorder>> recordings GUARDED_BY(recMu);
  bool closed_ GUARDED_BY(recMu) = false;

  Mutex idleMu_;
  CondVar idle_;
  std::int64_t running_ GUARDED_BY(idleMu_) = 0;  // added and not yet ended
};

}  // namespace streamrec

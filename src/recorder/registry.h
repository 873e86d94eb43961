#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "time_format.h"

class StreamRecorder;

// One entry of the status list: a consistent snapshot of one recorder.
struct StatusItem {
  std::string Stream;
  std::string CameraID;
  std::optional<WallTime> StartedAt;
  std::int64_t TotalBytes = 0;
  std::int64_t SegmentCount = 0;
};

// The recorders by stream name (compared byte for byte), at most one each.
//
// Lock order: recMu before a recorder's stateMu, never the reverse. recMu is
// held only to read or change the map: never across a request to another
// service, never while writing a log line.
class Registry {
 public:
  // Publishes `recorder` under its stream name, marked running, unless the
  // name is present. Returns whether it was published.
  bool insertIfAbsent(const std::shared_ptr<StreamRecorder>& recorder);

  std::shared_ptr<StreamRecorder> lookUp(const std::string& stream) const;

  // A snapshot of every recorder, in no particular order.
  std::vector<StatusItem> list() const;

  // Every recorder present now.
  std::vector<std::shared_ptr<StreamRecorder>> all() const;

  // Removes `recorder`'s own entry; called by its exit clean-up only.
  void remove(const StreamRecorder& recorder);

  // Waits until no recorder is left or the deadline passes; true when empty.
  bool waitUntilEmpty(std::chrono::steady_clock::time_point deadline) const;

 private:
  mutable std::shared_mutex recMu;
  std::map<std::string, std::shared_ptr<StreamRecorder>> recordings;  // guarded by recMu
  mutable std::condition_variable_any removed_;
};

#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "keeping/kept_recordings.h"
#include "recorder/recorder_config.h"
#include "recorder/recorder_services.h"
#include "util/ended_threads.h"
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
  // Only for recordings that keep recording: "recording" or "waiting", and
  // the last failure's words.
  std::optional<std::string> State{};
  std::string LastError{};
  // Only for kept recordings too: the first frame of the last segment read
  // whole (none before one was).
  std::optional<WallTime> LastFirstFrameAt{};
  // With a spool: the video of its stream held in memory for the store, and
  // the start of the oldest of it.
  std::optional<std::int64_t> SpooledBytes{};
  std::optional<WallTime> SpooledFrom{};
};

// The recorders by stream name (compared byte for byte), at most one each,
// and their recording threads: started here, and joined here once they have
// ended. A recording thread runs its recorder's loop; once the loop returns,
// the thread (not the recorder) removes the recorder, which frees its name,
// writes its exit line, and only then counts it as ended.
//
// Lock order: recMu before a recorder's stateMu, never the reverse; idleMu_
// is taken alone (the ended threads' leaf lock aside). Neither is held across a request to another
// service or while writing a log line. Safe to call from any thread. The services and `config` must
// outlive the registry; destroying it waits for every recording thread it started.
class Registry {
 public:
  Registry(RecorderServices services, const RecorderConfig& config);
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  enum class Insert { kAdded, kDuplicate, kClosed, kNoThread };

  // Creates the recorder of `stream`, publishes it and starts its recording
  // thread, in one step: unless the name is present, the registry was
  // closed, or no thread could be made; then nothing is left behind (the
  // last case is logged here, with the system's reason).
  Insert start(Recording recording) EXCLUDES(recMu, idleMu_);

  // The two halves of start(), for tests that drive a recorder's segments on
  // their own thread: insert() publishes `recorder` under its stream name,
  // unless the name is present or the registry was closed;
  // launch() starts the recording thread of a published recorder; a
  // recorder that gets no thread is stopped and removed.
  Insert insert(const std::shared_ptr<StreamRecorder>& recorder) EXCLUDES(recMu, idleMu_);
  Insert launch(const std::shared_ptr<StreamRecorder>& recorder) EXCLUDES(recMu, idleMu_);
  // A recorder with these fields, not yet published.
  std::shared_ptr<StreamRecorder> make(Recording recording);

  std::shared_ptr<StreamRecorder> lookUp(const std::string& stream) const EXCLUDES(recMu);

  // Stops the recorder of `stream` as "/record/stop" does, and has its
  // standing order deleted; the recorder, or none when the name is not
  // recording. Never waits on the store.
  std::shared_ptr<StreamRecorder> stop(const std::string& stream) EXCLUDES(recMu);

  // Starts the recording of every standing order of this instance's lane,
  // one line each, on a thread of its own (joined by the destructor); see
  // KeptRecordings::resume. Nothing without standing orders.
  void resume() EXCLUDES(recMu, idleMu_);

  // A snapshot of every recorder, in no particular order.
  std::vector<StatusItem> list() const EXCLUDES(recMu);
  // How many recordings list() says are "waiting", by the same rule:
  // recorder_recordings_waiting.
  std::int64_t waitingCount() const EXCLUDES(recMu);

  // Refuses every later insert and returns the recorders present, both in
  // one step, so that no recorder can slip in unseen after it.
  std::vector<std::shared_ptr<StreamRecorder>> close() EXCLUDES(recMu);
  bool closed() const EXCLUDES(recMu);

  // Waits until every recorder ever added has ended or the deadline passes;
  // true when all have.
  bool waitUntilIdle(std::chrono::steady_clock::time_point deadline) EXCLUDES(idleMu_);

 private:
  mutable SharedMutex recMu;
  std::map<std::string, std::shared_ptr<StreamRecorder>> recordings GUARDED_BY(recMu);
  bool closed_ GUARDED_BY(recMu) = false;

  // One recorder's entry of list(): the one place that says whether a
  // recording waits.
  StatusItem statusOf(const StreamRecorder& recorder) const;

  // Where standing orders are kept, when the policy keeps them (a test of
  // kept recordings may leave the keeper out).
  KeptRecordings* keeper() const;
  // A recording thread's body: the recorder's loop, then its exit.
  void runRecording(const std::shared_ptr<StreamRecorder>& recorder) EXCLUDES(recMu, idleMu_);
  // Removes `recorder`'s own entry, which frees its name.
  void remove(const StreamRecorder& recorder) EXCLUDES(recMu);
  // Counts `recorder` as ended and hands its thread over to be joined.
  void recorderEnded(const StreamRecorder& recorder) EXCLUDES(idleMu_);

  RecorderServices services_;
  const RecorderConfig& config_;

  Mutex idleMu_;
  CondVar idle_;
  std::int64_t running_ GUARDED_BY(idleMu_) = 0;  // added and not yet ended
  std::map<const StreamRecorder*, std::thread> threads_ GUARDED_BY(idleMu_);
  EndedThreads ended_;  // its lock is taken under idleMu_
  std::thread resumer_;
  Insert resumeOne(Recording order) EXCLUDES(recMu, idleMu_);
};

}  // namespace streamrec

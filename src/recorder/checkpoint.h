#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "clients/object_store.h"
#include "clients/payload_hash.h"
#include "metrics/metrics.h"
#include "util/error.h"
#include "util/mutex.h"

namespace streamrec {

class SegmentUpload;

// The threads that send segment tails as checkpoints, shared by every
// recording: a recording's reading never waits for one. Each store call is
// a single attempt (a checkpoint that fails is tried again at its next
// interval, never within the part's retry window). Threads are started as
// jobs wait for one, up to the most given; a process that cannot start one
// (its task limit) records on, its checkpoints cancelled. Safe to call from
// any thread.
class CheckpointSenders {
 public:
  // A job is run with true on a sender's thread, or with false when the
  // senders stop before it began: either way it runs exactly once.
  using Job = std::function<void(bool run)>;

  explicit CheckpointSenders(int mostThreads);
  ~CheckpointSenders();
  CheckpointSenders(const CheckpointSenders&) = delete;
  CheckpointSenders& operator=(const CheckpointSenders&) = delete;

  void post(Job job) EXCLUDES(mu_);
  // Waits until every job posted so far has run.
  void waitIdle() EXCLUDES(mu_);
  // Ends the threads once their jobs in hand return; jobs not begun are
  // cancelled. Later posts are cancelled at once.
  void stop() EXCLUDES(mu_);

 private:
  void serve() EXCLUDES(mu_);

  const std::size_t mostThreads_;
  Mutex mu_;
  CondVar wake_;  // a job posted, a job done, or the end
  std::deque<Job> jobs_ GUARDED_BY(mu_);
  int running_ GUARDED_BY(mu_) = 0;
  int idle_ GUARDED_BY(mu_) = 0;  // threads waiting for a job
  bool stopping_ GUARDED_BY(mu_) = false;
  std::vector<std::thread> threads_ GUARDED_BY(mu_);
};

// The checkpoints of one segment's tail: the bytes read since its last whole
// part, stored as the upload's next part number, each replacing the one
// before, never more than `interval` after the last (or the tail's start),
// so that a process killed without a drain loses at most about one interval
// of video (salvage completes the upload from its parts). Used on the
// recording's thread alone; the store call runs on a sender's.
//
// Each checkpoint rewrites the whole tail, so the cheapest ones are the
// earliest: a tail's first is placed counting back from where the tail will
// end (its whole part, at the rate it grew so far, or the segment's end) by
// as many intervals as it needs, and the others follow one interval apart;
// a tail that needs one checkpoint gets it as early as the bound allows. A
// rate estimate that is wrong costs a checkpoint, never the bound.
//
// The tail is sent from the segment's part buffer as it lies: the bytes
// sent must stay put until the checkpoint returned, which settle() waits
// for. A segment settles before it uploads the whole part of that number,
// before its final part, before its buffer changes hands and before it is
// done with the buffer.
class TailCheckpoint {
 public:
  // No `senders`, or an interval of zero: no checkpoint is ever sent. A
  // tail ends at `partSize` bytes or at `segmentEnd`, whichever comes first.
  TailCheckpoint(CheckpointSenders* senders, std::chrono::seconds interval, std::size_t partSize,
                 std::chrono::steady_clock::time_point segmentEnd, ObjectStore& store,
                 Metrics& metrics);
  ~TailCheckpoint();
  TailCheckpoint(const TailCheckpoint&) = delete;
  TailCheckpoint& operator=(const TailCheckpoint&) = delete;

  // A new tail began at `now` (the segment's first byte, or a whole part
  // stored): its first checkpoint is due one interval later.
  void restart(std::chrono::steady_clock::time_point now);

  // After bytes arrived: sends `tail` (the buffer's bytes since the last
  // whole part) as `upload`'s next part when a checkpoint is due, none is in
  // flight and bytes arrived since the last one. A checkpoint that returned
  // meanwhile is taken first: stored, `upload` names it from then on
  // (SegmentUpload::keepCheckpoint); refused, it is logged (once per
  // segment) and tried again at the next interval.
  // `hash` is the tail's as read so far (signed with, when it covers it).
  void offer(SegmentUpload& upload, std::span<const char> tail, const PayloadHash& hash,
             std::chrono::steady_clock::time_point now);

  // Makes sure no checkpoint is in flight and takes what it returned, as
  // offer() does: one still queued behind other recordings' checkpoints is
  // cancelled (what replaces it makes it moot), one a sender has begun is
  // waited for, bounded by the store's time limits for one attempt.
  void settle(SegmentUpload& upload);

 private:
  // One checkpoint between its post and its answer, shared with the job
  // that sends it. A job not begun when the segment settles is cancelled:
  // it then sends nothing and its bytes are not read.
  struct Flight {
    Mutex mu;
    CondVar returned;
    bool inFlight GUARDED_BY(mu) = false;
    bool begun GUARDED_BY(mu) = false;      // a sender is sending it
    bool cancelled GUARDED_BY(mu) = false;  // settled before a sender took it
    std::optional<Result<std::optional<std::string>>> answer GUARDED_BY(mu);
  };
  // Takes a returned answer; when `settling`, cancels a checkpoint not
  // begun and waits for one begun. False while one is still in flight.
  bool collect(SegmentUpload& upload, bool settling);
  // When the next checkpoint is due, the tail being `size` bytes at `now`.
  std::chrono::steady_clock::time_point dueAt(std::size_t size,
                                              std::chrono::steady_clock::time_point now) const;

  CheckpointSenders* senders_;
  std::chrono::seconds interval_;
  std::size_t partSize_;
  std::chrono::steady_clock::time_point segmentEnd_;
  ObjectStore& store_;
  Metrics& metrics_;
  std::shared_ptr<Flight> flight_ = std::make_shared<Flight>();  // the last one posted
  std::chrono::steady_clock::time_point tailStart_{};
  std::chrono::steady_clock::time_point last_{};  // the tail's start or the last checkpoint sent
  bool tailCheckpointed_ = false;                 // a checkpoint of this tail was sent
  std::size_t sentBytes_ = 0;                     // the tail's size in the checkpoint sent last
  std::size_t storedBytes_ = 0;                   // ... and in the one the store holds
  std::int32_t sentNumber_ = 0;
  bool failureLogged_ = false;
};

}  // namespace streamrec

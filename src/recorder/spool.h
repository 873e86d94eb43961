#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <semaphore>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "layout/segment_object.h"
#include "metrics/metrics.h"
#include "recorder/segment_upload.h"
#include "util/backoff.h"
#include "util/clock.h"
#include "util/defaults.h"
#include "util/mutex.h"
#include "util/time_format.h"

namespace streamrec {

// A part's bytes held for the store: the storage the segment read them
// into, handed over whole (never copied).
struct HeldPart {
  std::unique_ptr<char[]> storage;
  std::size_t capacity = 0;  // the storage's size
  std::size_t size = 0;      // the part's bytes, from the storage's start
  // What it costs in memory, counted in the budget: its bytes' pages (the
  // storage's pages past them are given back while it is held).
  std::size_t counted = 0;
};

// Video of kept recordings that the store cannot take yet, in memory, and
// the uploaders that store it once the store is back.
//
// A recording whose store call fails as a passing fault hands the segment
// under way over (its upload, opened or not, with the parts the store
// accepted) and from then on holds its parts here instead of uploading
// them, and goes on reading; so do its later segments while any of its
// stream's video is held, so that each stream's objects and records keep
// their order. One uploader thread per stream with video held stores it,
// oldest first, at most kUploadsAtOnce store calls of all uploaders at a
// time (live segments of other recordings do not wait for them): it opens
// the upload (under the key claimed at the segment's start), uploads each
// part, completes the object and hands over its clip record, trying again
// after a backoff whatever passing fault the store shows. Held video
// outlives its recording: a stopped stream's video is still stored, in
// order before the video of the stream's next recording.
//
// A completion the store keeps locked (answered "already in progress": its
// gateway died while carrying out an earlier one) holds nothing up: the
// segment is set aside at once and its completion tried again every
// defaults::kLockedCompletionRetry (which also asks the object whether the
// interrupted one took) while the stream's later segments are stored; their
// records may then come before its. Still locked after
// defaults::kCompletionInProgressLimit, it is left to salvage with its
// record kept for the read-back.
//
// One budget for the process: when the parts held would pass it, the
// stream holding the most gives up its oldest whole segment not being
// stored at that moment (one line, a counter, its upload aborted if it was
// opened); the newest video is kept. A stream's segment under way is never
// given up, so memory stays within the budget plus the segments under way.
//
// Safe to call from any thread.
class Spool {
 public:
  // At most this many store calls of all uploaders at a time.
  static constexpr std::ptrdiff_t kUploadsAtOnce = defaults::kSpoolUploadsAtOnce;

  Spool(std::size_t budget, const Clock& clock, Metrics& metrics);
  ~Spool();
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

  // A spool of budget 0 holds nothing: recordings hold and wait instead.
  bool enabled() const { return budget_ > 0; }
  std::size_t budget() const { return budget_; }

  // One segment handed over to the spool; its recording's thread adds its
  // parts and then says it is whole.
  class HeldSegment;

  // Whether `stream` has video held: its next segment is held too.
  bool holds(const std::string& stream) const EXCLUDES(mu_);

  // Takes over the store side of a segment of `stream` under way, with the
  // opening's `metadata` and the number its start line shows. `why` is the
  // store's failure that made it (empty when the stream had video held
  // already).
  HeldSegment* adopt(const std::string& stream, std::unique_ptr<SegmentUpload> upload,
                     ObjectMetadata metadata, std::int64_t number, const std::string& why)
      EXCLUDES(mu_);
  // Holds the next part of `segment`.
  void hold(HeldSegment* segment, HeldPart part) EXCLUDES(mu_);
  // Reading `segment` ended: every part is held; what its record says.
  void whole(HeldSegment* segment, SegmentContent content) EXCLUDES(mu_);

  // The segment's upload back, when everything its stream held before it is
  // stored and so is everything of it read so far: its recording then
  // uploads the rest itself, as with a healthy store. Else nothing, and the
  // segment stays held.
  std::unique_ptr<SegmentUpload> takeBack(HeldSegment* segment) EXCLUDES(mu_);

  // Storage of `capacity` bytes for a part buffer: one a stored part left
  // when there is one (its pages touched already), else a new one.
  std::unique_ptr<char[]> storage(std::size_t capacity) EXCLUDES(mu_);

  // What a stream holds: bytes, segments not stored yet, the start of the
  // oldest video held in memory, the store's failure it waits out; and its
  // completions set aside (their video is in the store).
  struct Held {
    std::int64_t bytes = 0;
    std::int64_t segments = 0;
    std::int64_t setAside = 0;
    std::optional<WallTime> oldest;
    std::string why;
    // The recording waits for the store: video held in memory, or the store
    // failing now. A segment under way whose held parts are all stored
    // waits for nothing (its recording takes it back at its next part).
    bool waiting() const { return bytes > 0 || !why.empty(); }
  };
  Held held(const std::string& stream) const EXCLUDES(mu_);

  // Waits until every held segment is stored, or the deadline passes; what
  // each stream then still holds. Completions set aside are not waited for:
  // their video is in the store, and salvage completes what a process
  // that ends leaves of them.
  std::map<std::string, Held> waitUntilStored(std::chrono::steady_clock::time_point deadline)
      EXCLUDES(mu_);

 private:
  // One stream's held segments and their uploader.
  struct Stream {
    std::deque<std::unique_ptr<HeldSegment>> segments;  // oldest first
    // Whole segments whose completion the store keeps locked, set aside.
    std::vector<std::unique_ptr<HeldSegment>> locked;
    std::thread uploader;
    bool uploading = false;  // its uploader runs
    std::string why;         // the store's failure it waits out; empty while it takes calls
    std::chrono::steady_clock::time_point since{};  // when it began holding
    std::int64_t storedSegments = 0;                // since then
    bool caughtUpTold = false;                      // its line for this run is logged
    std::int64_t storedBytes = 0;
  };
  // The uploader thread's body: a turn per store call until nothing is held
  // or the spool stops.
  void upload(const std::string& name) EXCLUDES(mu_);
  enum class Step { kOpen, kPart, kComplete, kAbort };
  // One store call of an uploader: a set-aside completion due to be tried
  // again, else for the oldest held segment the step it needs next. No
  // segment: the stream is caught up (with the line to log), and the
  // uploader ends unless completions are still set aside.
  struct Turn {
    HeldSegment* segment = nullptr;
    Step step{};
    std::span<const char> part;  // the part to upload, read while the lock is held
    std::string caughtUp;
    bool ended = false;  // nothing left: the uploader ends
  };
  // How a turn ended, for its lines.
  struct Settled {
    std::unique_ptr<HeldSegment> done;  // stored or given up: destroyed with the lock let go
    bool givenUp = false;               // the step cannot succeed
    bool failing = false;               // the first failure of a run: one line
    bool setAside = false;              // its completion is locked: the next segments go first
  };
  // Waits for the next store call of `name`'s uploader and marks it taken.
  Turn pick(const std::string& name) EXCLUDES(mu_);
  // Makes the store call, at most kUploadsAtOnce of all uploaders at once.
  Status perform(const Turn& turn) EXCLUDES(mu_);
  // Books the result: a stored part's storage recycled, a stored or given-up
  // segment taken out, a passing failure waited out (a stop ends the wait).
  Settled settle(const std::string& name, const Turn& turn, const Status& result, Backoff& backoff)
      EXCLUDES(mu_);
  // Books a try of a set-aside completion.
  Settled settleLocked(Stream& stream, HeldSegment* segment, const Status& result) REQUIRES(mu_);
  // The lines of a turn, once the lock is let go.
  static void logTurn(const std::string& name, const Turn& turn, const Status& result,
                      const Settled& settled);
  // Gives up whole segments until `incoming` more bytes fit the budget; the
  // lines to log, once the lock is let go.
  std::vector<std::string> makeRoom(std::size_t incoming) REQUIRES(mu_);
  // Lets go of every part `segment` holds but the one its uploader is
  // sending (let go of when the send returns).
  void release(HeldSegment& segment) REQUIRES(mu_);
  // Takes back the storage of a part no longer held.
  void recycle(HeldPart part) REQUIRES(mu_);
  void publish() REQUIRES(mu_);
  Held heldOf(const Stream& stream) const REQUIRES(mu_);

  const std::size_t budget_;
  const Clock& clock_;
  Metrics& metrics_;
  std::counting_semaphore<kUploadsAtOnce> uploadsAtOnce_{kUploadsAtOnce};

  mutable Mutex mu_;
  CondVar changed_;
  std::map<std::string, std::unique_ptr<Stream>> streams_ GUARDED_BY(mu_);
  std::size_t heldBytes_ GUARDED_BY(mu_) = 0;
  std::vector<HeldPart> free_ GUARDED_BY(mu_);  // storages of stored parts (no bytes)
  bool stopping_ GUARDED_BY(mu_) = false;
};

class Spool::HeldSegment {
 public:
  std::string stream;
  std::unique_ptr<SegmentUpload> upload;
  ObjectMetadata metadata;
  std::int64_t number = 0;
  std::deque<HeldPart> parts;  // not yet stored, in order
  std::size_t heldBytes = 0;   // their capacities
  // Its key and the bytes of its parts the store accepted, as its uploader
  // last saw them (the upload is the uploader's alone while it works).
  std::string key;
  std::size_t storedBytes = 0;
  bool whole = false;  // reading ended: every part is in `parts`
  SegmentContent content;
  bool busy = false;      // its uploader is at it
  bool sending = false;   // ... with its first part: that part's storage is read
  bool dropped = false;   // given up: ended without a completion
  bool keepOpen = false;  // given up on a store failure: its accepted parts stay for salvage
  // Set aside: its completion is locked by the store since `lockedSince`;
  // tried again at `retryAt`.
  bool locked = false;
  std::chrono::steady_clock::time_point lockedSince{};
  std::chrono::steady_clock::time_point retryAt{};
};

}  // namespace streamrec

#pragma once

// Doubles for the recorder's outside services, for faults that the real
// services will not show at an exact moment: a store that fails part N, a
// pull that errors after a given byte, a read that blocks until cancelled.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "clients/backend_client.h"
#include "clients/byte_stream.h"
#include "clients/http_client.h"
#include "clients/object_store.h"
#include "clients/retry_policy.h"
#include "util/clock.h"
#include "util/log.h"

namespace streamrec {

class FakeStore : public ObjectStore {
 public:
  struct Call {
    std::string op{};  // "create", "part", "complete", "abort"
    std::string key{};
    std::string uploadId{};
    std::int32_t partNumber = 0;
    std::string body{};
    std::vector<CompletedPart> parts{};
    ObjectMetadata metadata{};
    bool refused = false;  // a part the store did not take
  };

  bool failCreate = false;
  std::atomic<int> failDeletes{0};  // the next this many deletes fail as a store away
  int failPartNumber = 0;           // this part number fails (0: none)...
  std::size_t failPartAtLeast = 0;  // ...when it is at least this many bytes
  bool failComplete = false;
  bool completeFailsTransiently = false;  // as a completion whose answer was lost
  bool completeInProgress = false;        // as a completion locked by one under way
  // The same for the keys it says (asked with the store's lock held).
  std::function<bool(const std::string& key)> completionLocked;
  std::optional<std::int64_t> objectSize;  // what a HEAD finds; none: no object
  bool failAbort = false;
  // The next this many parts and completions fail as a store that is away
  // past its retry window.
  int awayCalls = 0;
  std::function<void()> onComplete;  // runs as a completion arrives, before it is answered
  std::function<void()> onCreate;    // runs as an opening arrives, before it is answered
  // Runs as a part arrives, before its bytes are read and it is answered.
  std::function<void()> onPart;
  // Every multipart call and HEAD fails as a store that is away does.
  std::atomic<bool> multipartDown{false};

  // The next this many openings are made but their answers lost, as by a
  // gateway killed before it answered.
  int lostCreateAnswers = 0;

  Result<NewUpload> createMultipartUpload(const std::string&, const std::string& key,
                                          const std::string&,
                                          const ObjectMetadata& metadata) override {
    if (onCreate) onCreate();
    if (multipartDown) return noAnswerYet();
    std::lock_guard lock(mu);
    calls.push_back({"create", key});
    calls.back().metadata = metadata;
    if (failCreate) return fail("InvalidAccessKeyId (HTTP 403)");
    std::string uploadId = fmt::format("upload-{}", ++uploads);
    open[uploadId] = key;
    if (lostCreateAnswers > 0 && lostCreateAnswers-- > 0) return noAnswerYet();
    return NewUpload{std::move(uploadId)};
  }
  Result<std::optional<std::string>> uploadPart(const std::string&, const std::string& key,
                                                const std::string& uploadId, std::int32_t n,
                                                std::span<const char> body) override {
    if (onPart) onPart();
    if (multipartDown) return noAnswerYet();
    std::lock_guard lock(mu);
    calls.push_back({"part", key, uploadId, n, std::string(body.data(), body.size())});
    if (awayCalls > 0 && awayCalls-- > 0) {
      calls.back().refused = true;
      return noAnswerYet();
    }
    if (n == failPartNumber && body.size() >= failPartAtLeast) {
      calls.back().refused = true;
      return fail("InternalError (HTTP 500)");
    }
    return std::optional<std::string>(fmt::format("\"etag-{}\"", n));
  }
  Status completeMultipartUpload(const std::string&, const std::string& key,
                                 const std::string& uploadId,
                                 const std::vector<CompletedPart>& parts) override {
    if (onComplete) onComplete();
    if (multipartDown) return noAnswerYet();
    std::lock_guard lock(mu);
    calls.push_back({"complete", key, uploadId, 0, {}, parts});
    if (awayCalls > 0 && awayCalls-- > 0) return noAnswerYet();
    if (completeInProgress || (completionLocked && completionLocked(key))) {
      return std::unexpected(
          Error{"InternalError: This multipart completion is already in progress (HTTP 500)", false,
                false, 500, true});
    }
    if (failComplete && completeFailsTransiently) {
      return failTransient("InternalError (HTTP 500)");
    }
    if (failComplete) return fail("EntityTooSmall (HTTP 400)");
    open.erase(uploadId);
    return {};
  }
  Status abortMultipartUpload(const std::string&, const std::string& key,
                              const std::string& uploadId) override {
    std::lock_guard lock(mu);
    calls.push_back({"abort", key, uploadId});
    if (failAbort) return fail("InternalError (HTTP 500)");
    open.erase(uploadId);
    return {};
  }

  static std::unexpected<Error> noAnswerYet() {
    return std::unexpected(noAnswer("Couldn't connect to server"));
  }

  // Uploads neither completed nor aborted, in one page; the parts each was
  // sent, whatever they were answered.
  Result<UploadListing> listMultipartUploads(const std::string&, const std::string& prefix,
                                             const std::string&, const std::string&, int) override {
    if (multipartDown) return noAnswerYet();
    std::lock_guard lock(mu);
    UploadListing listing;
    for (const auto& [uploadId, key] : open) {
      if (key.starts_with(prefix)) listing.uploads.push_back({key, uploadId, {}});
    }
    return listing;
  }
  Result<PartListing> listParts(const std::string&, const std::string&, const std::string& uploadId,
                                std::int32_t) override {
    if (multipartDown) return noAnswerYet();
    std::lock_guard lock(mu);
    PartListing listing;
    for (const Call& c : calls) {
      if (c.op == "part" && c.uploadId == uploadId)
        listing.parts.push_back({c.partNumber, {}, 0, {}});
    }
    return listing;
  }
  std::vector<std::string> openUploads() {
    std::lock_guard lock(mu);
    std::vector<std::string> ids;
    for (const auto& entry : open) ids.push_back(entry.first);
    return ids;
  }
  // A HEAD finds an object once a completion of its key arrived (whatever
  // it was answered), of `objectSize` bytes; none before, nor without one;
  // or one a test put there with addObject().
  Result<ObjectHead> headObject(const std::string&, const std::string& key) override {
    if (multipartDown) return noAnswerYet();
    std::lock_guard lock(mu);
    calls.push_back({"head", key});
    if (headFails) return failTransient("ServiceUnavailable (HTTP 503)");
    if (const auto it = segments.find(key); it != segments.end()) return it->second;
    const bool completed = std::any_of(calls.begin(), calls.end(), [&](const Call& c) {
      return c.op == "complete" && c.key == key;
    });
    if (!objectSize || !completed) return std::unexpected(Error{"HTTP 404", false, false, 404});
    return ObjectHead{*objectSize, {}};
  }

  std::atomic<bool> headFails{false};  // every HEAD fails as a passing fault

  // Whole objects, in memory.
  std::atomic<bool> storeDown{
      false};  // small objects can be neither written, read, deleted nor listed

  std::function<void()> onSmallCall;  // runs as a small object's call arrives

  Status putObject(const std::string&, const std::string& key, std::string_view body,
                   const std::string&) override {
    if (onSmallCall) onSmallCall();
    if (storeDown) return failTransient("connection refused");
    std::lock_guard lock(mu);
    objects[key] = std::string(body);
    return {};
  }
  Result<std::string> putObjectTagged(const std::string& bucket, const std::string& key,
                                      std::string_view body,
                                      const std::string& contentType) override {
    auto put = putObject(bucket, key, body, contentType);
    if (!put) return std::unexpected(put.error());
    return etagOf(body);
  }
  // A small object's ETag: it changes with its body, as a store's does.
  static std::string etagOf(std::string_view body) {
    return fmt::format("\"{:x}\"", std::hash<std::string_view>{}(body));
  }
  Result<std::string> getObject(const std::string&, const std::string& key) override {
    if (onSmallCall) onSmallCall();
    if (storeDown) return failTransient("connection refused");
    std::lock_guard lock(mu);
    const auto it = objects.find(key);
    if (it == objects.end()) return std::unexpected(Error{"HTTP 404", false, false, 404});
    return it->second;
  }
  Status deleteObject(const std::string&, const std::string& key) override {
    if (onSmallCall) onSmallCall();
    if (storeDown) return failTransient("connection refused");
    if (failDeletes > 0 && failDeletes-- > 0) return failTransient("connection refused");
    std::lock_guard lock(mu);
    objects.erase(key);
    return {};
  }
  Result<ObjectListing> listObjects(const std::string&, const std::string& prefix,
                                    const std::string&) override {
    if (onSmallCall) onSmallCall();
    if (storeDown) return failTransient("connection refused");
    std::lock_guard lock(mu);
    ObjectListing listing;
    for (const auto& [key, body] : objects) {
      if (!key.starts_with(prefix)) continue;
      listing.keys.push_back(key);
      listing.etags.push_back(etagOf(body));
    }
    return listing;
  }
  // A small object put there whether the store is down or not.
  void putObjectDirect(const std::string& key, std::string_view body) {
    std::lock_guard lock(mu);
    objects[key] = std::string(body);
  }
  // A segment object of `size` bytes that a HEAD finds, with `metadata`.
  void addObject(const std::string& key, std::int64_t size, ObjectMetadata metadata = {}) {
    std::lock_guard lock(mu);
    segments[key] = ObjectHead{size, std::move(metadata)};
  }
  std::map<std::string, std::string> objectsNow() {
    std::lock_guard lock(mu);
    return objects;
  }

  std::vector<std::string> ops() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const Call& c : calls)
      out.push_back(c.op == "part" ? fmt::format("part{}", c.partNumber) : c.op);
    return out;
  }
  // Every call but the HEADs, which only ops() lists.
  std::vector<Call> snapshot() {
    std::lock_guard lock(mu);
    std::vector<Call> out;
    for (const Call& c : calls) {
      if (c.op != "head") out.push_back(c);
    }
    return out;
  }
  void clearCalls() {
    std::lock_guard lock(mu);
    calls.clear();
  }

 private:
  std::mutex mu;
  std::vector<Call> calls;
  std::map<std::string, std::string> objects;
  std::map<std::string, ObjectHead> segments;
  int uploads = 0;
  std::map<std::string, std::string> open;  // upload ID → key, until completed or aborted
};

// A frozen clock: it reads the instant it was made at plus what a test moved
// it by (advance) and what the waits on it passed (each moves it on by its
// length at once, so that backoffs are exact and cost a test nothing). Real
// time never moves it, so a test asserts exact times.
//
// A deadline wait (waitUntil) on it ends when it is told, when the clock
// reaches the deadline (advance tells it), or at the latest after the time
// left, or kRealLimit, in real time: a test's wait for another thread's work
// stays bounded, and one that would hang fails.
class FakeClock : public Clock {
 public:
  static constexpr std::chrono::seconds kRealLimit{60};
  WallTime wallNow() const override { return wallBase_ + offset(); }
  std::chrono::steady_clock::time_point monoNow() const override { return monoBase_ + offset(); }
  void advance(std::chrono::nanoseconds by) const {
    offset_ += by.count();
    std::lock_guard lock(watchMu_);
    for (CondVar* cv : watched_) cv->notifyAll();
  }
  // Moves the clock on to `when`, if it is not there yet.
  void advanceTo(std::chrono::steady_clock::time_point when) const {
    if (const auto left = when - monoNow(); left > left.zero()) advance(left);
  }
  // Runs as each wait begins, with the waiter's lock let go, as a thread
  // that acts during the wait would.
  std::function<void()> onWait;

  void waitFor(Mutex& mu, CondVar&, std::chrono::milliseconds wait,
               const std::function<bool()>& done) const override {
    runOnWait(mu);
    if (!done()) advance(wait);
  }
  void waitOrTold(Mutex& mu, CondVar&, std::chrono::milliseconds wait) const override {
    runOnWait(mu);
    advance(wait);
  }
  void sleepFor(std::chrono::milliseconds wait) const override {
    if (onWait) onWait();
    advance(wait);
  }
  bool waitUntil(Mutex& mu, CondVar& cv,
                 std::chrono::steady_clock::time_point deadline) const override {
    const auto left = deadline - monoNow();
    if (left <= left.zero()) return false;
    {
      std::lock_guard lock(watchMu_);
      watched_.insert(&cv);
    }
    const bool told =
        cv.waitUntil(mu, std::chrono::steady_clock::now() +
                             std::min<std::chrono::steady_clock::duration>(left, kRealLimit));
    {
      std::lock_guard lock(watchMu_);
      watched_.erase(watched_.find(&cv));
    }
    return told && monoNow() < deadline;
  }

 private:
  void runOnWait(Mutex& mu) const {
    if (!onWait) return;
    mu.native().unlock();
    onWait();
    mu.native().lock();
  }
  std::chrono::nanoseconds offset() const { return std::chrono::nanoseconds(offset_.load()); }
  const WallTime wallBase_ =
      std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
  const std::chrono::steady_clock::time_point monoBase_ = std::chrono::steady_clock::now();
  mutable std::atomic<std::int64_t> offset_{0};
  mutable std::mutex watchMu_;
  mutable std::multiset<CondVar*> watched_;  // deadline waits under way
};

// One step of a scripted pull body.
struct Bytes {
  std::string data;
};
struct EndOfStream {};
struct ReadFailure {};
struct BlockUntilCancelled {
  std::function<void()> onBlocked{};  // runs once the read is about to block
};
struct Silence {};  // sends nothing more: the read waits for its deadline or a cancel
// Nothing arrives for `length`, then the script goes on; a held read that
// gives up sooner sees nothing.
struct Gap {
  std::chrono::milliseconds length;
};
struct Do {
  std::function<void()> action;  // runs inside the read, then the script goes on
};
using Step = std::variant<Bytes, EndOfStream, ReadFailure, BlockUntilCancelled, Silence, Gap, Do>;

// How a fake pull's answer head comes.
struct Head {
  long status = 200;
  bool fail = false;                          // no answer: the connection was refused
  bool blockUntilCancelled = false;           // never comes; only a cancel ends the wait
  bool holdUntilDeadline = false;             // comes only once its deadline has passed
  std::function<void()> onBlocked{};          // runs once the wait is about to block
  std::chrono::milliseconds heldReadCost{0};  // each held read takes this long: a busy machine
  std::atomic<int>* awaited = nullptr;        // counts the waits for this head
};

// Its deadlines are on `clock`, the recorder's. On a FakeClock, time that
// passes in the script (a silence until the deadline, a gap, a held read's
// cost) moves that clock on at once; on the real one it is waited out.
class FakeStream : public ByteStream {
 public:
  FakeStream(std::deque<Step> steps, CancelContext& context, Head head, const FakeClock* clock)
      : steps_(std::move(steps)), context_(context), head_(std::move(head)), fake_(clock) {}

  Status awaitHead(std::chrono::steady_clock::time_point deadline) override {
    if (head_.awaited) ++*head_.awaited;
    if (context_.cancelled()) return fail("context canceled");
    if (head_.fail) return fail("dial tcp 127.0.0.1:8081: connection refused");
    if (head_.blockUntilCancelled || head_.holdUntilDeadline) {
      if (head_.onBlocked) head_.onBlocked();
      if (head_.blockUntilCancelled) {
        waitForCancel();
      } else {
        waitUntil(deadline);
      }
      if (context_.cancelled()) return fail("context canceled");
      return failTransient("timed out waiting for the answer's head");
    }
    return {};
  }

  // A head that never comes, or comes only after its deadline, has not
  // arrived; any other has.
  Status awaitHeldHead(std::chrono::steady_clock::time_point) override {
    if (head_.fail) return fail("dial tcp 127.0.0.1:8081: connection refused");
    if (head_.blockUntilCancelled || head_.holdUntilDeadline) {
      return failTransient("timed out waiting for the answer's head");
    }
    return {};
  }

  ReadResult read(std::span<char> block, std::chrono::steady_clock::time_point deadline,
                  ReadPace) override {
    return next(block, deadline, false);
  }
  // Only the bytes up to the next step that is not Bytes have arrived.
  ReadResult readHeld(std::span<char> block, std::chrono::steady_clock::time_point until) override {
    pass(head_.heldReadCost);
    return next(block, until, true);
  }
  long status() const override { return head_.status; }

 private:
  ReadResult next(std::span<char> block, std::chrono::steady_clock::time_point deadline,
                  bool held) {
    bool waited = false;
    while (true) {
      if (steps_.empty()) return {0, ReadResult::End::kEof, {}};
      Step step = std::move(steps_.front());
      steps_.pop_front();
      if (auto* bytes = std::get_if<Bytes>(&step)) {
        const std::size_t n = std::min(block.size(), bytes->data.size());
        std::copy_n(bytes->data.data(), n, block.data());
        if (n < bytes->data.size()) steps_.push_front(Bytes{bytes->data.substr(n)});
        return {n, ReadResult::End::kNone, {}, waited};
      }
      if (auto* gap = std::get_if<Gap>(&step)) {
        if (held && now() + gap->length > deadline) {
          steps_.push_front(std::move(step));
          return {};
        }
        pass(gap->length);
        waited = true;
        continue;
      }
      if (std::holds_alternative<EndOfStream>(step)) return {0, ReadResult::End::kEof, {}};
      if (std::holds_alternative<ReadFailure>(step)) {
        return {0, ReadResult::End::kError, Error{"connection reset by peer"}};
      }
      // Whatever waits, or comes after time passes, has not arrived yet.
      if (held && !std::holds_alternative<Bytes>(step)) {
        steps_.push_front(std::move(step));
        return {};
      }
      if (std::holds_alternative<Silence>(step)) {
        steps_.push_front(Silence{});
        waitUntil(deadline);
        if (context_.cancelled()) return {0, ReadResult::End::kError, Error{"context canceled"}};
        return {0, ReadResult::End::kNone, {}};
      }
      if (auto* block = std::get_if<BlockUntilCancelled>(&step)) {
        if (block->onBlocked) block->onBlocked();
        waitForCancel();
        // Blocked no more: what follows is what arrived meanwhile.
        return {0, ReadResult::End::kError, Error{"context canceled"}};
      }
      std::get<Do>(step).action();
    }
  }

  std::chrono::steady_clock::time_point now() const {
    return fake_ != nullptr ? fake_->monoNow() : std::chrono::steady_clock::now();
  }
  // `length` passes: on a FakeClock at once.
  void pass(std::chrono::milliseconds length) const {
    if (fake_ != nullptr) {
      fake_->advance(length);
    } else {
      std::this_thread::sleep_for(length);
    }
  }
  // Nothing comes before `deadline` but a cancel: on a FakeClock the clock
  // is moved on to the deadline unless the cancel came already.
  void waitUntil(std::chrono::steady_clock::time_point deadline) const {
    if (fake_ != nullptr) {
      if (!context_.cancelled()) fake_->advanceTo(deadline);
      return;
    }
    waitForCancel(deadline);
  }
  // Waits for another thread's cancel, woken by it as a real request is,
  // or until `deadline` in real time.
  void waitForCancel(std::chrono::steady_clock::time_point deadline =
                         std::chrono::steady_clock::time_point::max()) const {
    struct Woken {
      std::mutex mu;
      std::condition_variable cv;
      bool woken = false;
    };
    auto woken = std::make_shared<Woken>();
    const bool registered = context_.setWaker([woken] {
      std::lock_guard lock(woken->mu);
      woken->woken = true;
      woken->cv.notify_all();
    });
    if (!registered) return;  // cancelled already
    {
      std::unique_lock lock(woken->mu);
      const auto done = [&] { return woken->woken; };
      if (deadline == std::chrono::steady_clock::time_point::max()) {
        woken->cv.wait(lock, done);
      } else {
        woken->cv.wait_until(lock, deadline, done);
      }
    }
    context_.clearWaker();
  }

  std::deque<Step> steps_;
  CancelContext& context_;
  Head head_;
  const FakeClock* fake_;
};

class FakePuller : public StreamOpener {
 public:
  FakePuller() = default;
  explicit FakePuller(const FakeClock& recorderClock) : clock(&recorderClock) {}
  std::deque<Step> steps;                    // the body of every pull...
  std::deque<std::deque<Step>> stepsByPull;  // ...unless the next pull has its own here
  Head head;                                 // the head of every pull...
  std::deque<Head> headsByPull;              // ...unless the next pull has its own here
  std::vector<std::string> urls;
  std::atomic<int> headsAwaited{0};  // of every pull

  std::size_t opened() {
    std::lock_guard lock(mu);
    return urls.size();
  }

  std::function<void()> onStart;     // runs as each pull is sent
  const FakeClock* clock = nullptr;  // the recorder's, when a test's: its pulls' time passes there

  Result<std::unique_ptr<ByteStream>> startStream(const std::string& url,
                                                  CancelContext& context) override {
    if (onStart) onStart();
    std::lock_guard lock(mu);
    urls.push_back(url);
    std::deque<Step> body = steps;
    if (!stepsByPull.empty()) {
      body = std::move(stepsByPull.front());
      stepsByPull.pop_front();
    }
    Head thisHead = head;
    if (!headsByPull.empty()) {
      thisHead = std::move(headsByPull.front());
      headsByPull.pop_front();
    }
    thisHead.awaited = &headsAwaited;
    return std::make_unique<FakeStream>(std::move(body), context, std::move(thisHead), clock);
  }
  Status checkAddress(const std::string& url) const override { return HttpClient::checkUrl(url); }

 private:
  std::mutex mu;  // recorders of several threads may pull at once
};

class FakeBackend : public Backend {
 public:
  std::atomic<bool> fail{false};             // every post fails for good, no answer
  std::atomic<long> refuseWith{0};           // every post is refused with this status
  int transientFailures = 0;                 // this many posts fail as a busy backend does, first
  std::atomic<bool> down{false};             // every post fails as an absent backend does
  std::chrono::milliseconds answerAfter{0};  // each post takes this long
  // Each post is answered only once this many are under way at once (or
  // after 5 s): a sender that posts one at a time shows as never reaching it.
  int answerWhenInFlight = 0;
  std::atomic<int> mostInFlight{0};  // posts under way at once, at the most

  Result<std::string> postClipRecord(const ClipRecord& record) override {
    const int inFlight = ++inFlight_;
    for (int most = mostInFlight.load(); inFlight > most;) {
      if (mostInFlight.compare_exchange_weak(most, inFlight)) break;
    }
    if (answerWhenInFlight > 0) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (mostInFlight.load() < answerWhenInFlight && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    if (answerAfter.count() > 0) std::this_thread::sleep_for(answerAfter);
    struct Leave {
      std::atomic<int>& n;
      ~Leave() { --n; }
    } leave{inFlight_};
    std::lock_guard lock(mu);
    records.push_back(record);
    if (down) return streamrec::failTransient("connection refused");
    if (transientFailures > 0) {
      --transientFailures;
      return streamrec::failTransient("HTTP 503");
    }
    if (fail) return streamrec::fail("connection refused");
    if (const long status = refuseWith; status != 0) {
      return std::unexpected(
          Error{fmt::format("HTTP {}: no such camera", status), false, false, status});
    }
    accepted.push_back(record);
    return std::string("http://backend.test/api/v1/video/clips/internal");
  }
  std::vector<ClipRecord> snapshot() {
    std::lock_guard lock(mu);
    return records;
  }
  // The posts that were answered as delivered, in the order they came.
  std::vector<ClipRecord> delivered() {
    std::lock_guard lock(mu);
    return accepted;
  }

 private:
  std::mutex mu;
  std::vector<ClipRecord> records;
  std::vector<ClipRecord> accepted;
  std::atomic<int> inFlight_{0};
};

// Collects log messages (without their date and time) while alive.
class LogCapture {
 public:
  LogCapture() {
    setLogSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      std::string message(line.substr(20));  // "YYYY/MM/DD HH:MM:SS "
      if (!message.empty() && message.back() == '\n') message.pop_back();
      lines_.push_back(std::move(message));
    });
  }
  ~LogCapture() { setLogSink({}); }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Waits until `line` has been logged; false after `timeout`.
  // Waits for a line that begins with `prefix`.
  bool waitForPrefix(const std::string& prefix,
                     std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      for (const std::string& line : lines()) {
        if (line.starts_with(prefix)) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  // How many lines so far begin with `prefix`.
  int count(const std::string& prefix) {
    const auto all = lines();
    return static_cast<int>(std::count_if(all.begin(), all.end(),
                                          [&](const auto& l) { return l.starts_with(prefix); }));
  }
  bool waitFor(const std::string& line,
               std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      const auto all = lines();
      if (std::find(all.begin(), all.end(), line) != all.end()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace streamrec

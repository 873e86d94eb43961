#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "keeping/standing_orders.h"
#include "util/backoff.h"
#include "util/clock.h"
#include "util/defaults.h"
#include "util/mutex.h"

namespace streamrec {

// The recordings that keep recording (KEEP_RECORDING=1), kept in the bucket
// as standing orders so that a restart resumes them: the one owner of an
// order's life.
//
// A start's order is written, and a stop's deleted, by a keeper thread of
// its own, never on the caller's: the control routes answer at once,
// whatever the store does. A change the store does not take is tried again
// (defaults::kRestartBackoff) until it lands; the latest change of a stream wins, so a
// stop is never undone by a start's write that lands late, and a resume
// never brings back a stream whose stop this process answered. A drain
// keeps the orders: it stops recorders, and asks only that the changes
// already made land (waitUntilSettled).
//
// Safe to call from any thread. `orders` and `clock` (which times the
// backoffs) must outlive it; destroying it ends the keeper (what it had not
// written stays unwritten).
class KeptRecordings {
 public:
  KeptRecordings(StandingOrders& orders, const Clock& clock);
  ~KeptRecordings();
  KeptRecordings(const KeptRecordings&) = delete;
  KeptRecordings& operator=(const KeptRecordings&) = delete;

  // Whether the keeper thread could be made; nothing is written without it.
  Status started() const { return started_; }

  // A kept recording started: its order is to be written.
  void keep(Recording order) EXCLUDES(mu_);
  // A kept recording ended for good (stopped, or it can never work): its
  // order is to be deleted.
  void drop(const std::string& stream) EXCLUDES(mu_);

  // Starts the recording of every order of this lane through `start`, while
  // `closed` says no: lists the orders (again while the store fails), then
  // reads them with a few readers side by side and starts each as it is
  // read. A stream dropped in this process is not started. On the calling
  // thread.
  void resume(const std::function<void(Recording)>& start, const std::function<bool()>& closed)
      EXCLUDES(mu_);

  // Waits until every change made so far has landed, or the deadline
  // passes; the streams whose change is still unwritten.
  std::vector<std::string> waitUntilSettled(std::chrono::steady_clock::time_point deadline)
      EXCLUDES(mu_);

 private:
  // What is to become of one stream's order: written (`order`) or deleted.
  struct Change {
    std::optional<Recording> order;
    std::uint64_t generation = 0;  // a newer change of the stream replaces it
    bool applying = false;         // the keeper is at it
    int failures = 0;              // attempts the store did not take
    std::chrono::steady_clock::time_point notBefore{};
    Backoff backoff{defaults::kRestartBackoff};
  };

  void change(const std::string& stream, std::optional<Recording> order) EXCLUDES(mu_);
  void run() EXCLUDES(mu_);
  bool droppedHere(const std::string& stream) const EXCLUDES(mu_);
  // Waits `wait` on the clock, or less once `closed` says so.
  void pause(std::chrono::milliseconds wait, const std::function<bool()>& closed) const;

  StandingOrders& orders_;
  const Clock& clock_;
  mutable Mutex mu_;
  CondVar changed_;
  std::map<std::string, Change> changes_ GUARDED_BY(mu_);  // not landed yet
  std::set<std::string> dropped_ GUARDED_BY(mu_);          // stopped here, and not started again
  std::uint64_t generations_ GUARDED_BY(mu_) = 0;
  bool stopping_ GUARDED_BY(mu_) = false;
  Status started_;
  std::thread keeper_;  // last: started once everything above is ready
};

}  // namespace streamrec

#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <thread>

#include "clients/backend_client.h"
#include "metrics/metrics.h"
#include "util/mutex.h"

namespace streamrec {

// How patiently a clip record is delivered.
struct ClipDelivery {
  std::chrono::milliseconds patience{10 * 60 * 1000};  // since the first attempt
  std::chrono::milliseconds backoffBase{1'000};
  std::chrono::milliseconds backoffCap{30'000};
};

// The process's one sender of clip records, on a thread of its own, so that
// a slow or absent backend never holds a recording back. Records are posted
// in the order they came; a transient failure (no answer, 429, 502, 503,
// 504) is tried again with backoff, and later records wait behind it, until
// `patience` has passed. Each record ends in one of the two clip record log
// lines of its stream. Records live in memory only.
//
// send() and the waits are safe from any thread. The backend must outlive
// the sender; destroying it abandons what is still queued.
class ClipSender {
 public:
  explicit ClipSender(Backend& backend, ClipDelivery delivery = {},
                      Metrics& metrics = Metrics::unused());
  ~ClipSender();
  ClipSender(const ClipSender&) = delete;
  ClipSender& operator=(const ClipSender&) = delete;

  // Queues the record of `stream`'s completed segment and returns at once.
  void send(std::string stream, ClipRecord record) EXCLUDES(mu_);

  // Waits until every record sent so far has been answered or given up, or
  // the deadline passes; true when none is left.
  bool waitUntilDrained(std::chrono::steady_clock::time_point deadline) EXCLUDES(mu_);

  // Records queued or being posted.
  std::size_t pending() const EXCLUDES(mu_);
  // Records given up (refused for good, or out of patience) so far.
  std::size_t givenUp() const EXCLUDES(mu_);

 private:
  struct Item {
    std::string stream;
    ClipRecord record;
  };

  void run() EXCLUDES(mu_);
  void deliver(const Item& item) EXCLUDES(mu_);
  // Sleeps for `wait` unless the sender is being destroyed; false then.
  bool pause(std::chrono::milliseconds wait) EXCLUDES(mu_);

  Backend& backend_;
  const ClipDelivery delivery_;
  Metrics& metrics_;

  mutable Mutex mu_;
  CondVar changed_;
  std::deque<Item> queue_ GUARDED_BY(mu_);  // the front one is being posted
  bool stopping_ GUARDED_BY(mu_) = false;
  std::size_t givenUp_ GUARDED_BY(mu_) = 0;
  std::thread thread_;  // last: starts once everything above is ready
};

}  // namespace streamrec

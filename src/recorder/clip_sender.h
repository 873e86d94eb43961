#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "clients/backend_client.h"
#include "clients/object_store.h"
#include "clients/retry_policy.h"
#include "metrics/metrics.h"
#include "recorder/segment_object.h"
#include "util/defaults.h"
#include "util/mutex.h"

namespace streamrec {

// How clip records are delivered.
struct ClipDelivery {
  int senders = defaults::kClipRecordSenders;  // records posted at once
  // Records held in memory; more wait in the store only.
  std::size_t memoryBound = defaults::kClipRecordQueue;
  std::chrono::milliseconds backoffBase = defaults::kClipBackoffBase;
  std::chrono::milliseconds backoffCap = defaults::kClipBackoffCap;
};

// Where records wait until they are delivered, so that a restart or a long
// backend outage loses none: one small JSON object per record under
// "<prefix><lane index>/<start ms, 13 digits>/<segment key>.json" in the
// segments' bucket. No store: records live in memory only.
struct PendingRecords {
  ObjectStore* store = nullptr;
  std::string bucket;
  std::string prefix{defaults::kPendingRecordsPrefix};
  Lane lane;
};

// The process's senders of clip records, on threads of their own, so that a
// slow or absent backend never holds a recording back. Up to
// `delivery.senders` records are posted at once; the records of one stream
// go out one at a time, in the order they came. A transient failure (as
// isTransientAnswer() says) is tried again with the backoff of a
// `RetryPolicy` for as long as it takes, while the other streams' records go
// on; a refusal is final. Each
// record ends in one of the two clip record log lines of its stream.
//
// With a store, every record is written there before its first post and
// removed once the backend has it (so a restart between the two posts it
// again, under the same key), and loadPending() takes up what an earlier run
// or the memory bound left there.
//
// send() and the waits are safe from any thread. The backend and the store
// must outlive the sender; destroying it abandons what is still queued.
class ClipSender {
 public:
  explicit ClipSender(Backend& backend, ClipDelivery delivery = {}, PendingRecords pending = {},
                      Metrics& metrics = Metrics::unused());
  ~ClipSender();
  ClipSender(const ClipSender&) = delete;
  ClipSender& operator=(const ClipSender&) = delete;

  // Queues the record of `stream`'s completed segment and returns at once,
  // unless memory holds its bound: then it waits in the store only.
  void send(std::string stream, ClipRecord record) EXCLUDES(mu_);

  // Queues, in the order of their segments' start, the records of this
  // lane waiting in the store that memory does not hold yet, as far as the
  // memory bound allows. On the calling thread (the salvage sweep's).
  void loadPending() EXCLUDES(mu_);

  // Waits until every record sent so far has been answered or given up, or
  // the deadline passes; true when none is left.
  bool waitUntilDrained(std::chrono::steady_clock::time_point deadline) EXCLUDES(mu_);

  // Records queued or being posted.
  std::size_t pending() const EXCLUDES(mu_);
  // Records refused for good (or lost to a store that took none) so far.
  std::size_t givenUp() const EXCLUDES(mu_);

  // The JSON a waiting record is kept as, and back.
  static std::string encodePending(const std::string& stream, const ClipRecord& record);
  static std::optional<std::pair<std::string, ClipRecord>> decodePending(std::string_view body);

 private:
  struct Item {
    std::string stream;
    ClipRecord record;
    std::string storedAs;  // its key in the store, once written there
    int attempts = 0;
  };
  // The records of one stream: the front one is the next to post.
  struct Queue {
    std::deque<Item> items;
    bool posting = false;  // a sender has the front one
    std::chrono::steady_clock::time_point notBefore{};
  };

  void run() EXCLUDES(mu_);
  // Posts `item` once; true when it is done with (delivered or refused).
  bool attempt(Item& item) EXCLUDES(mu_);
  // Writes `item` to the store; false when the store took nothing.
  bool store(Item& item);
  void forget(const Item& item);
  std::string pendingKey(const ClipRecord& record) const;
  std::string lanePrefix() const;
  // A stream whose front record may be posted now, if any; else when one may.
  std::map<std::string, Queue>::iterator nextReady(std::chrono::steady_clock::time_point& wake)
      REQUIRES(mu_);

  Backend& backend_;
  const ClipDelivery delivery_;
  const RetryPolicy retry_;
  const PendingRecords pendingStore_;
  Metrics& metrics_;

  mutable Mutex mu_;
  CondVar changed_;
  std::map<std::string, Queue> queues_ GUARDED_BY(mu_);
  std::size_t queued_ GUARDED_BY(mu_) = 0;      // items in memory
  std::set<std::string> held_ GUARDED_BY(mu_);  // store keys of the items in memory
  bool stopping_ GUARDED_BY(mu_) = false;
  std::size_t givenUp_ GUARDED_BY(mu_) = 0;
  std::vector<std::thread> threads_;  // last: started once everything above is ready
};

}  // namespace streamrec

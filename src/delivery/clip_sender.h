#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "clients/backend_client.h"
#include "clients/object_store.h"
#include "clients/retry_policy.h"
#include "delivery/pending_record_store.h"
#include "metrics/metrics.h"
#include "util/backoff.h"
#include "util/clock.h"
#include "util/defaults.h"
#include "util/mutex.h"

namespace streamrec {

// How clip records are delivered.
struct ClipDelivery {
  int senders = defaults::kClipRecordSenders;  // records posted at once
  // Records held in memory; more wait in the store only.
  std::size_t memoryBound = defaults::kClipRecordQueue;
  BackoffSchedule backoff = defaults::kClipBackoff;
  // How often a record the backend refused is offered again.
  std::chrono::milliseconds refusedRetry = defaults::kRefusedRecordRetry;
  // How often the store is looked at for records nobody holds in memory
  // (besides at start and whenever records spilled there find room).
  std::chrono::milliseconds readBackInterval = defaults::kPendingRecordsInterval;
  const Clock* clock = &Clock::real();  // times the backoffs and the read-back's looks
};

// A clip record made durable before its object's completion, to be handed
// to send() once the completion took, or to unfinished() when it did not.
struct PendingClip {
  std::string stream;
  ClipRecord record;
  std::string storedAs{};  // its key in the store, once written there
};

// The process's senders of clip records, on threads of their own, so that a
// slow or absent backend never holds a recording back.
//
// Durable before complete: a segment's record is written to the store by
// prepare() before the object's completion is sent, so that a kill at any
// instant loses no record of a completed object. A record read back from
// the store whose completion this process did not see is posted only once
// a HEAD found its object (its size taken from there); a record whose object
// the store does not have is deleted (the upload, if open, is salvage's,
// which announces it itself; salvage writes its own record with
// prepareSalvaged() before its completion). A record handed over without
// prepare() that the store cannot take now is held in memory and written by
// the sender that next offers it.
//
// Never dropped: up to `delivery.senders` records are posted at once; the
// records of one stream go out one at a time, in the order of their
// segments. A transient failure (as isTransientAnswer() says) is tried again
// with the records' backoff (defaults::kClipBackoff) for as long as it takes, while the
// other streams' records go on. Any other answer is a refusal: logged once
// per record with what the backend said, counted by status, and the record
// is kept (in the store, and in memory apart from its stream, which goes on)
// and offered again every `delivery.refusedRetry`. Removed from the store
// only once the backend took it.
//
// Read back as the backlog allows: records beyond the memory bound wait in
// the store only, and so do the later records of the same run until memory
// has taken up the earlier ones, which keeps each stream in order. A
// reader thread takes them up (listing the lane's records in start order,
// their bodies fetched many at a time by fetchers it starts for the purpose)
// as soon as memory has room, at start (what an earlier run left) and every
// `delivery.readBackInterval`. stopReadingBack() ends that at once.
//
// send() and the waits are safe from any thread. The backend and the store
// must outlive the sender; destroying it abandons what is still queued (it
// stays in the store).
class ClipSender {
 public:
  explicit ClipSender(Backend& backend, ClipDelivery delivery = {}, PendingRecords pending = {},
                      Metrics& metrics = Metrics::unused());
  ~ClipSender();
  ClipSender(const ClipSender&) = delete;
  ClipSender& operator=(const ClipSender&) = delete;

  // Whether every thread could be made; the error says why not. Nothing is
  // sent when one could not.
  Status started() const { return started_; }

  // Writes the record of a segment about to be completed to the store
  // (nothing to write without one). The store's error when it could not be
  // written: the caller then does not complete the object.
  Result<PendingClip> prepare(std::string stream, ClipRecord record) EXCLUDES(mu_);
  // The same for salvage, before it completes an upload, with what the
  // upload's listing tells (salvagedClipRecord()): a read-back takes the
  // stream and the camera from the object. Refused while a read-back holds
  // the same record (an earlier salvage's): the read-back posts it. The
  // record of another lane's object goes into this lane's folder, which
  // this instance reads back, and the record that lane's gone instance may
  // have left of it is removed first.
  Result<PendingClip> prepareSalvaged(ClipRecord record) EXCLUDES(mu_);
  // Queues a prepared record for the backend: its object was completed.
  void send(PendingClip clip) EXCLUDES(mu_);
  // A prepared record whose completion failed. When the completion cannot
  // have taken (a refusal), the record is deleted; otherwise (no answer, a
  // completion already in progress) it stays in the store for the read-back,
  // which posts it only if the object exists.
  void unfinished(PendingClip clip, bool mayHaveTaken) EXCLUDES(mu_);
  // Keeps the record of an object that exists already, not prepared: in
  // the store before it returns (a store away: in memory), and queued.
  void send(std::string stream, ClipRecord record) EXCLUDES(mu_);

  // Queues, in the order of their segments' start, the records of this
  // lane waiting in the store that memory does not hold yet, as far as the
  // memory bound allows; on the calling thread, their bodies fetched by the
  // fetchers. The reader thread does this by itself; tests call it to know
  // when it happened.
  void loadPending() EXCLUDES(mu_);

  // Lets the reader begin (once the service serves: a service that cannot
  // serve ends before it touches the store); until then records spill to the
  // store. From any thread.
  void startReadingBack() EXCLUDES(mu_);
  // Ends reading back: a read-back under way stops before its next fetch,
  // and none begins. The rest stays in the store. From any thread.
  void stopReadingBack() EXCLUDES(mu_);

  // Waits until every record sent or read back so far has been delivered or
  // refused, or the deadline passes; true when none is left to post.
  bool waitUntilDrained(std::chrono::steady_clock::time_point deadline) EXCLUDES(mu_);

  // Records in memory waiting to be delivered, refused ones left out.
  std::size_t pending() const EXCLUDES(mu_);
  // Records the backend refused that it has not taken since: what a drain
  // leaves unannounced. A refused record delivered on a later offer no
  // longer counts (the metric of refusals still does).
  std::size_t refused() const EXCLUDES(mu_);

 private:
  struct Item {
    std::string stream;
    ClipRecord record;
    std::string storedAs{};  // its key in the store, once written there
    int attempts = 0;
    bool refused = false;  // the backend refused it at least once
  };
  // A line of records posted one at a time: a stream's records, or one
  // refused record set apart so that its stream goes on.
  struct Queue {
    std::deque<Item> items;
    bool posting = false;  // a sender has the front one
    std::chrono::steady_clock::time_point notBefore{};
  };
  // A stream's queue {false, stream}, or a refused record's {true, its key}.
  using QueueKey = std::pair<bool, std::string>;
  // A stored record for the read-back, fetched (and its object checked) by
  // a fetcher.
  struct Fetch {
    std::string key;
    bool check = false;  // its completion was not seen: the object is looked at first
    PendingRecordStore::Loaded loaded{};
    bool done = false;
  };

  void run() EXCLUDES(mu_);
  void readBackLoop() EXCLUDES(mu_);
  // The read-back's fetchers (defaults::kClipRecordFetchers, started for a
  // read-back and joined after it) keep that many fetches under way.
  void fetchLoop() EXCLUDES(mu_);
  static constexpr std::size_t kFetchers = defaults::kClipRecordFetchers;
  static constexpr std::size_t kFetchWindow = 2 * kFetchers;
  bool readingBackStopped() const REQUIRES(mu_) { return stopping_ || readBackStopped_; }
  Result<PendingClip> keep(StoredRecord stored) EXCLUDES(mu_);
  // Posts `item` once; true when it is done with (delivered).
  enum class Posted { kDelivered, kRetry, kRefused };
  Posted attempt(Item& item);
  // Writes `item` to the store; false when the store took nothing.
  bool store(Item& item);
  // Queues a record whose object exists, in memory or behind the records
  // waiting in the store.
  void hand(Item item) EXCLUDES(mu_);
  // Deletes a delivered record's stored copy; false (logged) when the store
  // failed, the copy left for a later read-back to delete.
  bool forget(const Item& item);
  void enqueue(QueueKey queue, Item item) REQUIRES(mu_);
  // A queue whose front record may be posted now, if any; else when one may.
  std::map<QueueKey, Queue>::iterator nextReady(
      std::optional<std::chrono::steady_clock::time_point>& wake) REQUIRES(mu_);
  // Waits until `until` on the delivery's clock, or until told of new work;
  // with no `until`, until told.
  void waitForWork(const std::optional<std::chrono::steady_clock::time_point>& until) REQUIRES(mu_);
  // How far a read-back got: every listed record is in memory (or is one
  // that cannot be read, left in the store), memory filled up first, or the
  // store failed (or reading back was stopped) before the end.
  enum class Load { kAll, kNoRoom, kMissed };
  // Takes up the stored records in `keys` that memory has room for, fetched
  // kFetchWindow at a time.
  Load loadKeys(const std::vector<std::string>& keys) EXCLUDES(mu_);
  Load takeUp(const std::vector<std::string>& keys) EXCLUDES(mu_);
  // One look at the store: lists the lane's records and takes up what fits.
  Load readBack() EXCLUDES(mu_);

  Backend& backend_;
  const ClipDelivery delivery_;
  const BackoffSchedule postBackoff_;  // a record that failed as a passing fault
  PendingRecordStore pendingStore_;
  Metrics& metrics_;

  mutable Mutex mu_;
  CondVar changed_;
  std::map<QueueKey, Queue> queues_ GUARDED_BY(mu_);
  std::size_t queued_ GUARDED_BY(mu_) = 0;            // items in memory
  std::size_t parked_ GUARDED_BY(mu_) = 0;            // of them, refused ones set apart
  std::set<std::string> held_ GUARDED_BY(mu_);        // store keys of the items in memory
  std::set<std::string> unreadable_ GUARDED_BY(mu_);  // stored records that do not decode
  // Records of objects this process completed that went to the store only:
  // a read-back posts them without looking at the object.
  std::set<std::string> confirmed_ GUARDED_BY(mu_);
  // Records this process delivered whose stored copy is not deleted yet (the
  // store failed): never posted again by it; a read-back that lists one
  // deletes it instead.
  std::set<std::string> delivered_ GUARDED_BY(mu_);
  // Records went to the store only (memory full, or earlier ones of the run
  // still there): later ones follow them there until a read-back took all.
  bool spilled_ GUARDED_BY(mu_) = false;
  std::uint64_t spills_ GUARDED_BY(mu_) = 0;    // counts every such record
  std::deque<Fetch*> fetches_ GUARDED_BY(mu_);  // for the senders to fetch
  std::size_t loading_ GUARDED_BY(mu_) = 0;     // records being fetched, as if in memory
  int fetching_ GUARDED_BY(mu_) = 0;            // read-backs under way: fetchers stay
  bool stopping_ GUARDED_BY(mu_) = false;
  bool readBackStarted_ GUARDED_BY(mu_) = false;
  bool readBackStopped_ GUARDED_BY(mu_) = false;
  Status started_;
  std::vector<std::thread> threads_;  // last: started once everything above is ready
};

}  // namespace streamrec

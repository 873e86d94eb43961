#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

namespace streamrec {

// The service's Prometheus metrics, in one registry. Every label value comes
// from a fixed set (operations, outcomes, routes, status codes), never from a
// stream name, so the number of series stays bounded.
//
// Safe to update from any thread: each metric is atomic on its own. main owns
// the one instance that /metrics shows; components given none count into
// unused().
class Metrics {
  // First: every metric below is made in it.
  std::shared_ptr<prometheus::Registry> registry_;

 public:
  Metrics();
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // Where components count when no one reads their metrics (unit tests).
  static Metrics& unused();

  // The text exposition format, version 0.0.4; the figures computed when
  // read are set first.
  std::string serialize() const;
  // Sets the figures computed when read (from what the status shows, so
  // that the two agree), run at each serialize(). Set once, before
  // /metrics is served; what it reads must outlive every serialize().
  void computeOnRead(std::function<void()> compute) { computeOnRead_ = std::move(compute); }

  // Recordings.
  prometheus::Gauge& recordingsActive;
  // Recordings whose status says "waiting" (they keep recording and wait
  // for their stream or the store, or hold video the store has not taken):
  // set when read.
  prometheus::Gauge& recordingsWaiting;
  // Such recordings going on after a segment ended otherwise than on its
  // time, by how it ended ("eof", "error").
  prometheus::Counter& recordingRestarts(std::string_view reason);
  prometheus::Counter& pullBytes;
  prometheus::Counter& pullsOpened;
  prometheus::Counter& pullsFailed;
  prometheus::Counter& uploadsLeftOpen;
  // One of "segment_done", "eof", "stopped", "error".
  prometheus::Counter& segmentsFinished(std::string_view outcome);

  // The object store.
  prometheus::Counter& storeAcceptedBytes;
  prometheus::Counter& partsUploaded;
  prometheus::Counter& partsFailed;
  // A segment's tail stored as its upload's next part, replaced by the next
  // checkpoint or the whole part: what a kill loses is bounded by them.
  prometheus::Counter& checkpointsStored;
  prometheus::Counter& checkpointBytes;
  prometheus::Counter& checkpointsFailed;
  // Checkpoints not yet begun when what replaces them was due: the shared
  // senders are behind.
  prometheus::Counter& checkpointsCancelled;
  prometheus::Gauge& storeCallsRetrying;
  prometheus::Counter& storeRetries(std::string_view operation);
  prometheus::Histogram& storeRequestSeconds(std::string_view operation);

  // Clip records.
  prometheus::Counter& clipRecordsDelivered;
  prometheus::Counter& clipRecordsFailed;
  prometheus::Counter& clipRecordRetries;
  prometheus::Gauge& clipRecordsQueued;
  prometheus::Gauge& clipRecordsStored;
  // Records the backend refused (any answer but 2xx that is not a passing
  // fault), by its status ("0": no HTTP answer); each counted once.
  prometheus::Counter& clipRecordsRefused(long status);

  // The catalogue and playback.
  prometheus::Counter& catalogueEntriesWritten;
  prometheus::Counter& catalogueIndexesWritten;
  prometheus::Counter& catalogueListingsShared;
  prometheus::Counter& playbacksServed;
  prometheus::Counter& playbackBytes;
  prometheus::Counter& playbackFailures;
  prometheus::Counter& playbacksRefused;  // every worker busy: answered 503
  prometheus::Counter& playlistsServed;
  prometheus::Counter& mediaBytes;    // sent by /record/media
  prometheus::Counter& mediaRefused;  // every media worker busy: answered 503
  prometheus::Counter& linksRefused;  // an expired or altered signed link: answered 403

  // Salvage.
  prometheus::Counter& uploadsSalvaged;
  prometheus::Counter& uploadsSalvageAborted;
  prometheus::Counter& salvageFailures;
  prometheus::Counter& salvageSweeps;

  // Video held in memory while the store is away.
  prometheus::Gauge& spoolBytes;
  prometheus::Gauge& spoolSegments;
  prometheus::Gauge& spoolOldestStart;  // Unix time of the oldest video held; 0: none
  prometheus::Counter& spoolDroppedBytes;
  prometheus::Counter& spoolDroppedSegments;

  // The control API; `route` is one of the table's paths or "other".
  prometheus::Counter& controlRequests(std::string_view route, int status);

 private:
  prometheus::Family<prometheus::Counter>& segments_;
  prometheus::Family<prometheus::Counter>& storeRetries_;
  prometheus::Family<prometheus::Histogram>& storeSeconds_;
  prometheus::Family<prometheus::Counter>& control_;
  prometheus::Family<prometheus::Counter>& refused_;
  prometheus::Family<prometheus::Counter>& restarts_;
  std::function<void()> computeOnRead_;
};

}  // namespace streamrec

/*
 * Builds one Prometheus registry, gives every metric its name and help text, and turns the whole
 * registry into the text that a scrape reads. Metrics without labels are created in the
 * constructor and bound to public references, so callers update them directly. For metrics with
 * labels only the family is made up front; a small accessor finds or creates the series for the
 * label values at each call. Neither the references nor the accessors count anything themselves:
 * the caller increments, sets or observes what it gets. Reading runs an optional callback first,
 * then collects.
 */
#include "metrics/metrics.h"

#include <prometheus/text_serializer.h>

#include "util/version.h"

namespace streamrec {

namespace {

// Registers a family that holds a single series without labels and returns that series. The
// registry owns the family and the family owns the counter, so the reference stays good for as
// long as the registry lives. Registering a name that already belongs to another metric type
// throws, so each name must keep to one type.
prometheus::Counter& counter(prometheus::Registry& registry, const std::string& name,
                             const std::string& help) {
  // The empty label set creates the series at once, so it is exposed as 0 from the first read,
  // before anything has been counted.
  return prometheus::BuildCounter().Name(name).Help(help).Register(registry).Add({});
}

// The same as counter(), for values that can also go down or be set outright.
prometheus::Gauge& gauge(prometheus::Registry& registry, const std::string& name,
                         const std::string& help) {
  return prometheus::BuildGauge().Name(name).Help(help).Register(registry).Add({});
}

// Store requests take from milliseconds (a small part on loopback) to the
// 10 s stall limit and beyond.
const prometheus::Histogram::BucketBoundaries kStoreSeconds = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                                               0.5,   1,    2.5,   5,    10,  30};

}  // namespace

// The initialisers run in the order the members are declared in the class, not in the order
// written here, so registry_ must stay declared ahead of every metric: each initialiser
// dereferences it. A new reference member needs an entry here, since a reference cannot be left
// unbound. The families with labels at the end start without any series, so an outcome, operation
// or status appears in the output only after its accessor was first called with it.
Metrics::Metrics()
    : registry_(std::make_shared<prometheus::Registry>()),
      recordingsActive(gauge(*registry_, "recorder_recordings_active",
                             "Recordings whose recording thread is running.")),
      recordingsWaiting(gauge(*registry_, "recorder_recordings_waiting",
                              "Recordings whose status says waiting: for their stream or "
                              "the store, or holding video the store has not taken.")),
      pullBytes(
          counter(*registry_, "recorder_pull_bytes_total", "Bytes read from media server pulls.")),
      pullsOpened(counter(*registry_, "recorder_pulls_opened_total",
                          "Pulls whose answer came from the media server.")),
      pullsFailed(counter(*registry_, "recorder_pulls_failed_total",
                          "Pulls that got no usable answer (not counting stops).")),
      uploadsLeftOpen(counter(*registry_, "recorder_uploads_left_open_total",
                              "Uploads holding accepted parts left open after their "
                              "completion failed.")),
      storeAcceptedBytes(counter(*registry_, "recorder_store_accepted_bytes_total",
                                 "Bytes of parts the object store accepted.")),
      partsUploaded(
          counter(*registry_, "recorder_parts_uploaded_total", "Parts the object store accepted.")),
      partsFailed(counter(*registry_, "recorder_parts_failed_total",
                          "Parts that failed for good, after retries.")),
      checkpointsStored(counter(*registry_, "recorder_checkpoints_stored_total",
                                "Segment tails the store accepted as a checkpoint part.")),
      checkpointBytes(counter(*registry_, "recorder_checkpoint_bytes_total",
                              "Bytes of checkpoint parts the store accepted (rewritten as the "
                              "tail grows; not in recorder_store_accepted_bytes_total).")),
      checkpointsFailed(counter(*registry_, "recorder_checkpoints_failed_total",
                                "Checkpoints the store refused or did not answer (tried again "
                                "at the next interval).")),
      checkpointsCancelled(counter(*registry_, "recorder_checkpoints_cancelled_total",
                                   "Checkpoints still waiting for a sender when their part, "
                                   "final tail or hand-over replaced them (senders behind).")),
      storeCallsRetrying(gauge(*registry_, "recorder_store_calls_retrying",
                               "Object store calls failing now and being retried.")),
      clipRecordsDelivered(counter(*registry_, "recorder_clip_records_delivered_total",
                                   "Clip records the backend accepted.")),
      clipRecordsFailed(
          counter(*registry_, "recorder_clip_records_failed_total",
                  "Clip records the backend refused (each once; they are kept and tried again).")),
      clipRecordRetries(counter(*registry_, "recorder_clip_record_retries_total",
                                "Clip record posts tried again after a transient failure.")),
      clipRecordsQueued(gauge(*registry_, "recorder_clip_records_queued",
                              "Clip records waiting for the backend in memory.")),
      clipRecordsStored(gauge(*registry_, "recorder_clip_records_pending_in_store",
                              "Clip records of this instance kept in the bucket until delivered.")),
      catalogueEntriesWritten(counter(
          *registry_, "recorder_catalogue_entries_written_total",
          "Catalogue entries written (a segment object's media facts, before its completion).")),
      catalogueIndexesWritten(counter(*registry_, "recorder_catalogue_indexes_written_total",
                                      "Catalogue hour indexes written (a closed hour's entries "
                                      "in one object), new or repaired.")),
      catalogueListingsShared(
          counter(*registry_, "recorder_catalogue_listings_shared_total",
                  "Catalogue hour listings a request took from another's (within "
                  "CATALOGUE_LISTING_MS) instead of asking the store.")),
      playbacksServed(
          counter(*registry_, "recorder_playbacks_served_total", "Playback answers sent whole.")),
      playbackBytes(counter(*registry_, "recorder_playback_bytes_total",
                            "Bytes of video sent by playback answers.")),
      playbackFailures(
          counter(*registry_, "recorder_playback_failures_total",
                  "Playback answers cut short (the store failed, or the client stopped reading).")),
      playbacksRefused(counter(*registry_, "recorder_playbacks_refused_total",
                               "Playback requests answered 503: every playback worker was busy.")),
      playlistsServed(counter(*registry_, "recorder_playlists_served_total",
                              "HLS playlists of stored objects answered.")),
      mediaBytes(counter(*registry_, "recorder_media_bytes_total",
                         "Bytes of stored objects sent by /record/media.")),
      mediaRefused(counter(*registry_, "recorder_media_refused_total",
                           "Media requests answered 503: every media worker was busy.")),
      linksRefused(counter(*registry_, "recorder_playback_links_refused_total",
                           "Requests with an expired or altered signed link, answered 403.")),
      uploadsSalvaged(counter(*registry_, "recorder_salvage_uploads_completed_total",
                              "Uploads left open that a salvage sweep completed.")),
      uploadsSalvageAborted(counter(*registry_, "recorder_salvage_uploads_aborted_total",
                                    "Uploads a salvage sweep aborted (no part, or a day old).")),
      salvageFailures(counter(*registry_, "recorder_salvage_failures_total",
                              "Salvage steps that failed; retried at the next sweep.")),
      salvageSweeps(counter(*registry_, "recorder_salvage_sweeps_total",
                            "Salvage sweeps finished, whatever they found.")),
      spoolBytes(gauge(*registry_, "recorder_spool_bytes",
                       "Video bytes held in memory until the store takes them.")),
      spoolSegments(gauge(*registry_, "recorder_spool_segments",
                          "Segments with video held in memory until the store takes them.")),
      spoolOldestStart(gauge(*registry_, "recorder_spool_oldest_start_seconds",
                             "Unix time of the oldest video held in memory; 0 when none.")),
      spoolDroppedBytes(counter(*registry_, "recorder_spool_dropped_bytes_total",
                                "Held video bytes given up because the spool was full.")),
      spoolDroppedSegments(counter(*registry_, "recorder_spool_dropped_segments_total",
                                   "Held segments given up because the spool was full.")),
      segments_(prometheus::BuildCounter()
                    .Name("recorder_segments_finished_total")
                    .Help("Segments finished, by how they ended.")
                    .Register(*registry_)),
      storeRetries_(prometheus::BuildCounter()
                        .Name("recorder_store_retries_total")
                        .Help("Object store attempts made again after a transient failure.")
                        .Register(*registry_)),
      storeSeconds_(prometheus::BuildHistogram()
                        .Name("recorder_store_request_duration_seconds")
                        .Help("Duration of single object store attempts, by operation.")
                        .Register(*registry_)),
      control_(prometheus::BuildCounter()
                   .Name("recorder_control_requests_total")
                   .Help("Control API requests, by route and status code.")
                   .Register(*registry_)),
      refused_(prometheus::BuildCounter()
                   .Name("recorder_clip_records_refused_total")
                   .Help("Clip records the backend refused, by status; kept and tried again.")
                   .Register(*registry_)),
      restarts_(prometheus::BuildCounter()
                    .Name("recorder_recording_restarts_total")
                    .Help("Recordings that went on after their stream ended or a segment failed.")
                    .Register(*registry_)) {
  // The value carries no information; the version is in the label, as in
  // recorder_build_info{version="..."} 1. No member keeps the gauge because it is never changed
  // again, and the registry keeps it alive.
  prometheus::BuildGauge()
      .Name("recorder_build_info")
      .Help("The running build, by version; always 1.")
      .Register(*registry_)
      .Add({{"version", kVersion}})
      .Set(1);
}

// Built at the first call, which C++ makes happen once even when several threads arrive together,
// and shared by all later callers. It has a registry of its own, so what is counted here never
// shows in the output of another instance.
Metrics& Metrics::unused() {
  static Metrics metrics;
  return metrics;
}

// Const although the callback may set gauges: they are reached through references and live in the
// registry, so the object's own members do not change. The callback runs on the calling thread and
// no lock is taken here, so it must cope with overlapping calls if reads can overlap.
std::string Metrics::serialize() const {
  // This has to come before Collect(), which copies the current values: run afterwards, the output
  // would show the figures of the previous read. Calling an empty std::function throws, hence the
  // test for an instance that was given no callback.
  if (computeOnRead_) computeOnRead_();
  return prometheus::TextSerializer().Serialize(registry_->Collect());
}

// Add() returns the existing series when the labels are already known, so repeated calls with one
// outcome reach the same counter. The text is copied into the label, so the view need only last
// for the call.
prometheus::Counter& Metrics::segmentsFinished(std::string_view outcome) {
  return segments_.Add({{"outcome", std::string(outcome)}});
}

// Finds the counter only; storeCallsRetrying, the gauge of calls failing now, is a separate metric
// that the caller keeps up itself.
prometheus::Counter& Metrics::storeRetries(std::string_view operation) {
  return storeRetries_.Add({{"operation", std::string(operation)}});
}

// Every operation gets the same bucket limits, so their histograms can be added together. A limit
// includes its own value and buckets are exposed cumulatively: an attempt of 0.3 s counts in the
// 0.5 bucket and all larger ones, one of 45 s only in the implicit +Inf bucket. The limits matter
// only when a series is created; for a known operation the existing histogram is returned as it
// is.
prometheus::Histogram& Metrics::storeRequestSeconds(std::string_view operation) {
  return storeSeconds_.Add({{"operation", std::string(operation)}}, kStoreSeconds);
}

prometheus::Counter& Metrics::recordingRestarts(std::string_view reason) {
  return restarts_.Add({{"reason", std::string(reason)}});
}

// The status becomes text as it stands, so 0 gives the label code="0". This does not touch
// clipRecordsFailed, the total without labels, so a caller that wants the two to agree has to
// increment both.
prometheus::Counter& Metrics::clipRecordsRefused(long status) {
  return refused_.Add({{"code", std::to_string(status)}});
}

// Each distinct pair of route and code is a series of its own: "other" with 404 and "other" with
// 400 count apart. The series can therefore grow to the number of routes times the number of
// codes, which is why a raw request path must not be passed as the route.
prometheus::Counter& Metrics::controlRequests(std::string_view route, int status) {
  return control_.Add({{"route", std::string(route)}, {"code", std::to_string(status)}});
}

}  // namespace streamrec

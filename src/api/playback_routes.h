#pragma once

#include <atomic>
#include <chrono>

#include "api/catalogue_routes.h"
#include "api/worker_slots.h"
#include "catalogue/catalogue.h"
#include "clients/object_store.h"
#include "http/router.h"
#include "metrics/metrics.h"

namespace streamrec {

// "/record/playback": one fragmented MP4 of a stream's span, streamed from
// the bucket (see Playback). At most `workers` answers stream at once, each
// on its connection's thread, so a playback never holds up recordings or
// the other routes; more are answered 503 with Retry-After. Safe from any
// number of connection threads.
class PlaybackRoutes {
 public:
  PlaybackRoutes(ObjectStore& store, Catalogue& catalogue, Metrics& metrics, int workers,
                 std::chrono::seconds lookBack, std::chrono::seconds longest);

  // GET ?stream=<name>&start=<time>&end=<time> (or duration=<seconds>).
  void playback(const ControlRequest& request, ControlResponse& response);

 private:
  ObjectStore& store_;
  Catalogue& catalogue_;
  Metrics& metrics_;
  WorkerSlots workers_;
  const std::chrono::seconds lookBack_;
  const std::chrono::seconds longest_;
};

}  // namespace streamrec

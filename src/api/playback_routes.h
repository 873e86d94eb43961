#pragma once

#include <atomic>
#include <chrono>

#include "api/catalogue_routes.h"
#include "api/worker_slots.h"
#include "catalogue/catalogue.h"
#include "clients/object_store.h"
#include "http/link_signer.h"
#include "http/router.h"
#include "metrics/metrics.h"
#include "util/clock.h"

namespace streamrec {

// "/record/playback": one fragmented MP4 of a stream's span, streamed from
// the bucket (see Playback). At most `workers` answers stream at once, each
// on its connection's thread, so a playback never holds up recordings or
// the other routes; more are answered 503 with Retry-After. Safe from any
// number of connection threads.
class PlaybackRoutes {
 public:
  PlaybackRoutes(ObjectStore& store, Catalogue& catalogue, Metrics& metrics, int workers,
                 std::chrono::seconds lookBack, std::chrono::seconds longest,
                 const LinkSigner& signer, const Clock& clock = Clock::real());

  // GET ?stream=<name>&start=<time>&end=<time> (or duration=<seconds>);
  // with download=1, saved as a file named by the stream and the span. A
  // signed link (HlsRoutes::downloadLink) takes the place of the token.
  void playback(const ControlRequest& request, ControlResponse& response);

  // The file name a download of `stream` over [from, to) is saved as:
  // `<stream>_<start>_<end>.mp4`, times in UTC to the millisecond, any
  // byte of the stream outside [A-Za-z0-9._-] written as '_'.
  static std::string downloadName(const std::string& stream, WallTime from, WallTime to);

 private:
  ObjectStore& store_;
  Catalogue& catalogue_;
  Metrics& metrics_;
  WorkerSlots workers_;
  const std::chrono::seconds lookBack_;
  const std::chrono::seconds longest_;
  const LinkSigner& signer_;
  const Clock& clock_;
};

}  // namespace streamrec

#pragma once

#include "clients/byte_stream.h"
#include "clients/object_store.h"
#include "layout/live_uploads.h"
#include "layout/segment_object.h"
#include "metrics/metrics.h"
#include "util/clock.h"

namespace streamrec {

class Catalogue;
class CheckpointSenders;
class ClipSender;
class KeptRecordings;
class Spool;

// The outside services a recorder talks to, the process-wide state its
// segments share, and its clock. Every one must outlive the recorders.
struct RecorderServices {
  ObjectStore& store;
  StreamOpener& puller;  // the media server's pull
  ClipSender& clips;     // the backend, behind its queue
  // The uploads the salvage sweep must leave alone: the sweep's own set.
  LiveUploads& liveUploads;
  KeyClaims& keyClaims;  // the object keys this process's segments took
  const Clock& clock = Clock::real();
  Metrics& metrics = Metrics::unused();
  // Where the standing orders of kept recordings are kept across restarts,
  // and where kept recordings hold video the store cannot take yet. Whether
  // they are used is the recording policy's to say (keepsStandingOrders,
  // spoolsIn), never the pointers': a missing one only means there is none.
  KeptRecordings* kept = nullptr;
  Spool* spool = nullptr;
  // Where each object's catalogue entry is written before its completion;
  // none: no catalogue is kept.
  Catalogue* catalogue = nullptr;
  // Where segments' tail checkpoints are sent from; none: none are sent.
  CheckpointSenders* checkpoints = nullptr;
};

}  // namespace streamrec

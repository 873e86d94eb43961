#pragma once

#include <atomic>

#include "control_server.h"
#include "recorder/registry.h"
#include "recorder/stream_recorder.h"

// The routes that start, stop and list recordings. They only touch the
// registry and signal recorders; they never wait for recording work.
// Safe to call from any number of connection threads at once.
class RecordingRoutes {
 public:
  RecordingRoutes(Registry& registry, RecorderServices services);

  // "/record/start": POST {"stream","cameraId","deviceId","channelId"}.
  void start(const ControlRequest& request, ControlResponse& response);
  // "/record/stop": POST {"stream"}.
  void stop(const ControlRequest& request, ControlResponse& response);
  // "/record/status": any method.
  void status(const ControlRequest& request, ControlResponse& response);

  // From now on every start is answered 503: the service is shutting down.
  void refuseNewStarts() { refusingStarts_.store(true); }

 private:
  Registry& registry_;
  RecorderServices services_;
  std::atomic<bool> refusingStarts_{false};
};

#pragma once

#include "http/router.h"
#include "recorder/registry.h"
#include "recorder/stream_recorder.h"

namespace streamrec {

// The routes that start, stop and list recordings. They only touch the
// registry and signal recorders; they never wait for recording work.
// Safe to call from any number of connection threads at once. The registry
// must outlive the routes.
class RecordingRoutes {
 public:
  // `clock` dates a start's answer.
  explicit RecordingRoutes(Registry& registry, const Clock& clock = Clock::real());

  // "/record/start": POST {"stream","cameraId","deviceId","channelId"}.
  void start(const ControlRequest& request, ControlResponse& response);
  // "/record/stop": POST {"stream"}.
  void stop(const ControlRequest& request, ControlResponse& response);
  // "/record/status": any method.
  void status(const ControlRequest& request, ControlResponse& response);

 private:
  Registry& registry_;
  const Clock& clock_;
};

}  // namespace streamrec

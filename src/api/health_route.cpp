/*
 * Fills each response without consulting a request: health from a constant, metrics from a new
 * serialization on every call.
 */
#include "api/health_route.h"

namespace streamrec {

void handleHealth(const ControlRequest&, ControlResponse& response) {
  writeJsonAnswer(response, R"({"status":"ok"})");
}

void writeMetrics(const Metrics& metrics, ControlResponse& response) {
  response.status = 200;
  response.setHeader("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
  response.body = metrics.serialize();
}

}  // namespace streamrec

#pragma once

#include "http/router.h"
#include "metrics/metrics.h"

namespace streamrec {

// Answers 200 {"status":"ok"} to any method, query or body. It looks at
// nothing else, so it says only that the control listener answers.
void handleHealth(const ControlRequest& request, ControlResponse& response);

// Answers 200 with `metrics` in the Prometheus text exposition format, to any
// method.
void writeMetrics(const Metrics& metrics, ControlResponse& response);

}  // namespace streamrec

/*
 * Answers a health request with a fixed JSON body, checking nothing.
 */
#include "health_route.h"

void handleHealth(const ControlRequest&, ControlResponse& response) {
  writeJsonAnswer(response, R"({"status":"ok"})");
}

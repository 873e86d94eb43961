#include "api/health_route.h"

namespace streamrec {

void handleHealth(const ControlRequest&, ControlResponse& response) {
  writeJsonAnswer(response, R"({"status":"ok"})");
}

}  // namespace streamrec

#pragma once

#include "http/router.h"

namespace streamrec {

// Answers 200 {"status":"ok"} to any method, query or body. It looks at
// nothing else, so it says only that the control listener answers.
void handleHealth(const ControlRequest& request, ControlResponse& response);

}  // namespace streamrec

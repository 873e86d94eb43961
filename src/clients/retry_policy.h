#pragma once

#include <chrono>
#include <string_view>

namespace streamrec {

// When and how long to wait before trying a store request again, as the
// standard retry mode of the AWS SDKs does it: a few attempts, exponential
// backoff with full jitter, and retries only for failures that may pass.
struct RetryPolicy {
  int maxAttempts = 3;
  std::chrono::milliseconds backoffBase{100};
  std::chrono::milliseconds backoffCap{20'000};

  // The wait before attempt `attempt` + 1 (attempt counts from 1): a random
  // time between 0 and min(cap, base * 2^(attempt-1)).
  std::chrono::milliseconds backoff(int attempt) const;
};

// An answer worth retrying: 500, 502, 503, 504, or an error code that names
// throttling or a passing fault, whatever the status.
bool isRetryableAnswer(long status, std::string_view errorCode);

}  // namespace streamrec

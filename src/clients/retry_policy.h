#pragma once

#include <chrono>
#include <string_view>

#include "util/defaults.h"

namespace streamrec {

// How long and how often a store request is tried again: capped exponential
// backoff with full jitter, for as long as the retry window since the first
// attempt lasts. Only failures that may pass are retried.
struct RetryPolicy {
  std::chrono::milliseconds window = defaults::kStoreRetryWindow;  // 0: one attempt only
  std::chrono::milliseconds backoffBase = defaults::kStoreBackoffBase;
  std::chrono::milliseconds backoffCap = defaults::kStoreBackoffCap;

  // The wait before attempt `attempt` + 1 (attempt counts from 1): a random
  // time between 0 and min(cap, base * 2^(attempt-1)).
  std::chrono::milliseconds backoff(int attempt) const;
};

// An answer worth retrying: 408, 429, 500, 502, 503, 504, or an error code
// that names throttling or a passing fault, whatever the status.
bool isRetryableAnswer(long status, std::string_view errorCode);

}  // namespace streamrec

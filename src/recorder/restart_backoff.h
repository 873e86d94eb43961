#pragma once

#include <algorithm>
#include <chrono>

#include "clients/retry_policy.h"
#include "util/defaults.h"

namespace streamrec {

// How long a kept recording waits before it tries again what failed (the
// stream, or the store with bytes held): from kRestartFirstWait, doubling up
// to kRestartLongestWait, each wait drawn over the upper half of its step so
// that recordings failing together do not come back together. Starts over
// after reset(). One owner; not shared between threads.
class RestartBackoff {
 public:
  std::chrono::milliseconds next() {
    step_ = step_.count() == 0 ? defaults::kRestartFirstWait
                               : std::min(step_ * 2, defaults::kRestartLongestWait);
    const RetryPolicy jitter{std::chrono::milliseconds::max(), step_ / 2, step_ / 2};
    return step_ / 2 + jitter.backoff(1);
  }
  void reset() { step_ = {}; }

 private:
  std::chrono::milliseconds step_{};
};

}  // namespace streamrec

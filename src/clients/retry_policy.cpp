#include "clients/retry_policy.h"

#include <algorithm>
#include <array>
#include <random>

namespace streamrec {

std::chrono::milliseconds RetryPolicy::backoff(int attempt) const {
  thread_local std::mt19937_64 random{std::random_device{}()};
  const int doublings = std::clamp(attempt - 1, 0, 30);
  const std::chrono::milliseconds ceiling =
      std::min<std::chrono::milliseconds>(backoffCap, backoffBase * (1LL << doublings));
  std::uniform_int_distribution<long long> pick(0, ceiling.count());
  return std::chrono::milliseconds(pick(random));
}

bool isRetryableAnswer(long status, std::string_view errorCode) {
  static constexpr std::array<std::string_view, 13> kTransientCodes = {
      "Throttling",
      "ThrottlingException",
      "ThrottledException",
      "RequestThrottledException",
      "TooManyRequestsException",
      "ProvisionedThroughputExceededException",
      "TransactionInProgressException",
      "RequestLimitExceeded",
      "BandwidthLimitExceeded",
      "LimitExceededException",
      "RequestThrottled",
      "SlowDown",
      "RequestTimeout"};
  if (status == 408 || status == 429 || status == 500 || status == 502 || status == 503 ||
      status == 504) {
    return true;
  }
  return std::find(kTransientCodes.begin(), kTransientCodes.end(), errorCode) !=
         kTransientCodes.end();
}

}  // namespace streamrec

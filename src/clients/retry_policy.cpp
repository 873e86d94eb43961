/*
 * Repeats an operation while its failures are transient and time remains, waiting between attempts
 * as the schedule says. Two scoped guards change this for the calling thread alone: one names a
 * listener to be told of retries, the other limits run() to a single attempt. Both act through
 * thread-local state that run() reads as it starts.
 */
#include "clients/retry_policy.h"

#include <algorithm>
#include <array>

#include "util/log.h"

namespace streamrec {

namespace {

thread_local RetryListener* tThreadListener = nullptr;
thread_local bool tOneAttempt = false;

}  // namespace

// Guards nest by restoring what they found, so they must end in reverse order on the thread that
// made them.
ListenToRetries::ListenToRetries(RetryListener& listener) : previous_(tThreadListener) {
  tThreadListener = &listener;
}

ListenToRetries::~ListenToRetries() {
  tThreadListener = previous_;
}

OneAttemptHere::OneAttemptHere() : previous_(tOneAttempt) {
  tOneAttempt = true;
}

OneAttemptHere::~OneAttemptHere() {
  tOneAttempt = previous_;
}

std::chrono::milliseconds RetryPolicy::backoff(int attempt) const {
  return schedule.wait(attempt);
}

bool isTransientAnswer(long status, std::string_view errorCode) {
  static constexpr std::array<long, 6> kTransientStatuses = {408, 429, 500, 502, 503, 504};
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
  // Either match is enough: status 400 with "SlowDown" is transient. Codes are compared exactly,
  // including case.
  return std::ranges::find(kTransientStatuses, status) != kTransientStatuses.end() ||
         std::ranges::find(kTransientCodes, errorCode) != kTransientCodes.end();
}

Error noAnswer(std::string message) {
  return Error{std::move(message), true};
}

Status RetryPolicy::run(std::string_view what, const std::function<Status()>& attempt,
                        Counters counters) const {
  // A window of zero makes the first transient failure final, since even a wait of zero reaches
  // giveUpAt.
  const auto open = tOneAttempt ? std::chrono::milliseconds::zero() : window;
  const auto giveUpAt = clock->monoNow() + open;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(open).count();
  // Counted as retrying from its first failure to its last attempt.
  struct Retrying {
    prometheus::Gauge& gauge;
    RetryListener* listener = tThreadListener;
    bool on = false;
    void start(std::string_view what, const Error& failure) {
      if (listener != nullptr) listener->retrying(what, failure);
      if (!on) gauge.Increment();
      on = true;
    }
    // Runs on every way out of run(), so the gauge is lowered and the listener settled exactly
    // when start() was called.
    ~Retrying() {
      if (!on) return;
      gauge.Decrement();
      if (listener != nullptr) listener->settled();
    }
  } retrying{counters.retrying};
  for (int tries = 1;; ++tries) {
    Status result = attempt();
    if (result) {
      if (tries > 1) logf("对象存储恢复: {} 第 {} 次尝试成功", what, tries);
      return result;
    }
    Error& failure = result.error();
    if (!failure.transient) {
      // Tells callers that an earlier attempt may have taken effect although its answer failed;
      // completeOrConfirm() then checks the object itself.
      failure.afterTransient = tries > 1;
      return result;
    }
    const auto wait = backoff(tries);
    // Gives up before a sleep that would use up the window: with 10 s allowed and 8 s gone, a 2 s
    // wait ends it. The time attempts take counts too, but a running attempt is not cut short.
    if (clock->monoNow() + wait >= giveUpAt) {
      if (tries > 1) logf("对象存储重试 {}s 后放弃: {}: {}", seconds, what, failure.message);
      return result;
    }
    if (tries == 1) {
      logf("对象存储请求失败，{}s 内重试: {}: {}", seconds, what, failure.message);
      retrying.start(what, failure);
    }
    counters.retries.Increment();
    clock->sleepFor(wait);
  }
}

}  // namespace streamrec

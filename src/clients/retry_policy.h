#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "metrics/metrics.h"
#include "util/clock.h"
#include "util/defaults.h"
#include "util/error.h"

namespace streamrec {

// The one rule of which failures may pass by themselves and are worth trying
// again: no answer at all (a lost connection, a time limit), the answers 408,
// 429, 500, 502, 503 and 504, and an error code that names throttling or a
// passing fault, whatever the status. Used for the store and the backend.
bool isTransientAnswer(long status, std::string_view errorCode = {});

// A failure of the transport: no answer came, so it may pass.
Error noAnswer(std::string message);

// Told about the retries of the calls made on one thread (a recording's),
// so that its owner can show that it waits for the store: retrying() when a
// call fails and is to be tried again, settled() once that call succeeded
// or was given up. Called on that thread, from inside the call.
class RetryListener {
 public:
  virtual ~RetryListener() = default;
  virtual void retrying(std::string_view what, const Error& failure) = 0;
  virtual void settled() = 0;
};

// Makes `listener` the calling thread's while alive (one at a time).
class ListenToRetries {
 public:
  explicit ListenToRetries(RetryListener& listener);
  ~ListenToRetries();
  ListenToRetries(const ListenToRetries&) = delete;
  ListenToRetries& operator=(const ListenToRetries&) = delete;

 private:
  RetryListener* previous_;
};

// Makes every call of the calling thread a single attempt while alive: a
// thread that has somewhere else to keep what the store does not take yet
// (a kept recording's spool) does not wait out the retry window.
class OneAttemptHere {
 public:
  OneAttemptHere();
  ~OneAttemptHere();
  OneAttemptHere(const OneAttemptHere&) = delete;
  OneAttemptHere& operator=(const OneAttemptHere&) = delete;

 private:
  bool previous_;
};

// How long and how often a call is tried again: capped exponential backoff
// with full jitter, for as long as the retry window since the first attempt
// lasts. Only transient failures are retried.
struct RetryPolicy {
  std::chrono::milliseconds window = defaults::kStoreRetryWindow;  // 0: one attempt only
  BackoffSchedule schedule = defaults::kStoreBackoff;
  const Clock* clock = &Clock::real();  // measures the window, waits the backoffs

  // The wait before attempt `attempt` + 1 (attempt counts from 1): a random
  // time between 0 and min(cap, base * 2^(attempt-1)).
  std::chrono::milliseconds backoff(int attempt) const;

  // What run() counts: every retry, and calls between their first failure
  // and their last attempt.
  struct Counters {
    prometheus::Counter& retries;
    prometheus::Gauge& retrying;
  };

  // Runs `attempt` until it succeeds, fails for good, or the wait before the
  // next attempt would end past the window; then returns its last result. A
  // final failure after a transient one is marked `afterTransient`: the
  // earlier attempt may have taken effect although its answer never came.
  // Logs one line when a call starts failing, and one more when it then
  // succeeds or is given up, each naming `what`; the words are the
  // object store's, the only peer called this way.
  Status run(std::string_view what, const std::function<Status()>& attempt,
             Counters counters) const;
};

}  // namespace streamrec

#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <thread>

#include "util/mutex.h"
#include "util/time_format.h"

namespace streamrec {

// The instant a segment starts, read once from both clocks: the wall clock
// names the object and dates the clip, the monotonic clock measures it.
struct SegmentStart {
  WallTime wall;
  std::chrono::steady_clock::time_point mono;
};

// Where the service reads the time and waits out its backoffs. Tests put a
// clock here that they can move forward, so that segment lengths and
// backoffs pass without waiting. Safe to call from any thread.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual WallTime wallNow() const { return std::chrono::system_clock::now(); }
  virtual std::chrono::steady_clock::time_point monoNow() const {
    return std::chrono::steady_clock::now();
  }
  SegmentStart now() const { return {wallNow(), monoNow()}; }

  // Waits until `cv` is told or `deadline` on this clock has passed; false
  // once it has. Called with `mu` held, which the wait lets go of meanwhile,
  // as a condition variable does. Callers loop on their own condition.
  virtual bool waitUntil(Mutex& mu, CondVar& cv,
                         std::chrono::steady_clock::time_point deadline) const REQUIRES(mu) {
    return cv.waitUntil(mu, deadline);
  }

  // Waits until `cv` is told, with no deadline: a thread with nothing to do
  // until new work or its end comes. Called with `mu` held.
  virtual void wait(Mutex& mu, CondVar& cv) const REQUIRES(mu) { cv.wait(mu); }

  // Waits `wait` on this clock, or less: until `cv` is told and `done()`
  // says so (a stop). Called with `mu` held.
  virtual void waitFor(Mutex& mu, CondVar& cv, std::chrono::milliseconds wait,
                       const std::function<bool()>& done) const REQUIRES(mu) {
    const auto until = monoNow() + wait;
    while (!done() && waitUntil(mu, cv, until)) {
    }
  }

  // Waits `wait` on this clock, or less: until `cv` is told, whatever for
  // (the caller looks again at what it waits for). Called with `mu` held.
  virtual void waitOrTold(Mutex& mu, CondVar& cv, std::chrono::milliseconds wait) const
      REQUIRES(mu) {
    waitUntil(mu, cv, monoNow() + wait);
  }

  // Waits until `cv` is told or, when there is one, `due` passes: a thread
  // whose next work is due then, or has none due at all (no deadline).
  void waitUntilDue(Mutex& mu, CondVar& cv,
                    const std::optional<std::chrono::steady_clock::time_point>& due) const
      REQUIRES(mu) {
    if (!due) return wait(mu, cv);
    waitOrTold(mu, cv, std::chrono::ceil<std::chrono::milliseconds>(*due - monoNow()));
  }

  // Waits `wait` on this clock, whatever happens meanwhile.
  virtual void sleepFor(std::chrono::milliseconds wait) const { std::this_thread::sleep_for(wait); }

  // The process's clocks as they are.
  static const Clock& real();
};

inline const Clock& Clock::real() {
  static const Clock clock;
  return clock;
}

}  // namespace streamrec

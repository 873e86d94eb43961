#pragma once

#include <chrono>
#include <functional>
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

  // Waits `wait` on this clock, or less: until `cv` is told and `done()`
  // says so (a stop). Called with `mu` held, which the wait lets go of
  // meanwhile, as a condition variable does.
  virtual void waitFor(Mutex& mu, CondVar& cv, std::chrono::milliseconds wait,
                       const std::function<bool()>& done) const REQUIRES(mu) {
    const auto until = std::chrono::steady_clock::now() + wait;
    while (!done() && cv.waitUntil(mu, until)) {
    }
  }

  // Waits `wait` on this clock, or less: until `cv` is told, whatever for
  // (the caller looks again at what it waits for). Called with `mu` held,
  // which the wait lets go of meanwhile.
  virtual void waitOrTold(Mutex& mu, CondVar& cv, std::chrono::milliseconds wait) const
      REQUIRES(mu) {
    cv.waitUntil(mu, std::chrono::steady_clock::now() + wait);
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

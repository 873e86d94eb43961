#pragma once

#include <algorithm>
#include <chrono>
#include <random>

namespace streamrec {

// A retry schedule: the first wait, doubling up to the longest, each wait
// drawn at random over the top `spread` of its step (1: anywhere from 0 to
// the step, "full jitter"; 0.5: its upper half; 0: exactly the step), so
// that callers failing together do not come back together. Every schedule's
// numbers are in defaults.h.
struct BackoffSchedule {
  std::chrono::milliseconds first;
  std::chrono::milliseconds longest;
  double spread = 1.0;

  // The same steps with another spread.
  constexpr BackoffSchedule withSpread(double otherSpread) const {
    return {first, longest, otherSpread};
  }

  // The wait before attempt `attempt` + 1 (attempts count from 1).
  std::chrono::milliseconds wait(int attempt) const {
    thread_local std::mt19937_64 random{std::random_device{}()};
    const int doublings = std::clamp(attempt - 1, 0, 30);
    const std::chrono::milliseconds step =
        std::min<std::chrono::milliseconds>(longest, first * (1LL << doublings));
    const auto fixed = static_cast<long long>(static_cast<double>(step.count()) * (1.0 - spread));
    std::uniform_int_distribution<long long> pick(fixed, step.count());
    return std::chrono::milliseconds(pick(random));
  }
};

// The one backoff of every retry loop: next() is the wait before the next
// attempt, growing as the schedule says; reset() starts it over (after a
// success). One owner; not shared between threads.
class Backoff {
 public:
  explicit Backoff(BackoffSchedule schedule) : schedule_(schedule) {}
  std::chrono::milliseconds next() { return schedule_.wait(++attempts_); }
  void reset() { attempts_ = 0; }

 private:
  BackoffSchedule schedule_;
  int attempts_ = 0;
};

}  // namespace streamrec

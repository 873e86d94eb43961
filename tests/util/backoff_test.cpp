#include "util/backoff.h"

#include <gtest/gtest.h>

#include "util/defaults.h"

namespace streamrec {

namespace {

using std::chrono::milliseconds;

// Every schedule doubles from its first wait to its longest, each wait
// within the top `spread` of its step; reset() starts over.
TEST(BackoffTest, WaitsDoubleUpToTheLongestWithinTheirSpread) {
  const struct {
    const char* name;
    BackoffSchedule schedule;
    std::vector<milliseconds> steps;  // the ceiling of each attempt's wait
  } cases[] = {
      {"restart (upper half)",
       defaults::kRestartBackoff,
       {milliseconds(1'000), milliseconds(2'000), milliseconds(4'000), milliseconds(8'000),
        milliseconds(10'000), milliseconds(10'000)}},
      {"store (full jitter)",
       defaults::kStoreBackoff,
       {milliseconds(200), milliseconds(400), milliseconds(800), milliseconds(1'600),
        milliseconds(2'000)}},
      {"accept (exact)",
       defaults::kAcceptBackoff,
       {milliseconds(5), milliseconds(10), milliseconds(20), milliseconds(40)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int round = 0; round < 200; ++round) {
      Backoff backoff(c.schedule);
      for (const milliseconds step : c.steps) {
        const milliseconds wait = backoff.next();
        EXPECT_LE(wait, step);
        EXPECT_GE(wait.count(), static_cast<long long>(step.count() * (1.0 - c.schedule.spread)));
      }
      backoff.reset();
      EXPECT_LE(backoff.next(), c.steps.front());
    }
  }
}

}  // namespace

}  // namespace streamrec

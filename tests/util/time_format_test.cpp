/*
 * Pins down how wall times become RFC 3339 text in the process's local zone and how such text is
 * parsed back. The zone is process-wide state, so tests that format go through a fixture that
 * switches TZ and puts it back. The parsing table needs no zone set, since each text it accepts
 * carries its own.
 */
#include "util/time_format.h"

#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

namespace streamrec {

namespace {

using namespace std::chrono;

// Runs the body with TZ set, restoring it afterwards.
class TimeZoneTest : public testing::Test {
 protected:
  void useZone(const char* tz) {
    setenv("TZ", tz, 1);
    // setenv changes only the variable; tzset makes the C library reload its zone from it.
    tzset();
  }
  void TearDown() override {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      // An absent TZ is removed, not set to empty, because the two can select different zones.
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  // Read while the fixture is constructed, before the body can call useZone, and copied because
  // setenv may invalidate getenv's pointer.
  std::optional<std::string> old_ =
      std::getenv("TZ") ? std::optional<std::string>(std::getenv("TZ")) : std::nullopt;
};

// 2026-12-15T16:30:05.999Z
const WallTime kInstant = sys_days(2026y / 12 / 15) + 16h + 30min + 5s + 999ms;

TEST_F(TimeZoneTest, UtcUsesZAndDropsFraction) {
  useZone("UTC");
  EXPECT_EQ(formatTime(kInstant), "2026-12-15T16:30:05Z");
}

TEST_F(TimeZoneTest, PositiveOffset) {
  useZone("Asia/Shanghai");
  // 16:30:05 UTC plus 8 hours crosses midnight into the 16th.
  EXPECT_EQ(formatTime(kInstant), "2026-12-16T00:30:05+08:00");
  EXPECT_EQ(formatLocalDatePath(kInstant), "2026/12/16");  // local date, not the UTC one
}

TEST_F(TimeZoneTest, NegativeOffsetWithMinutes) {
  useZone("America/St_Johns");  // -03:30 in December
  EXPECT_EQ(formatTime(kInstant), "2026-12-15T13:00:05-03:30");
}

TEST_F(TimeZoneTest, ZeroTime) {
  useZone("Asia/Shanghai");
  // A missing time gives this fixed UTC text even with a +08:00 zone set.
  EXPECT_EQ(formatTime(std::nullopt), "0001-01-01T00:00:00Z");
}

TEST(ParseTimeTest, ReadsRfc3339WithAZoneAndNothingElse) {
  // 01:00:05 UTC, which is also 09:00:05 less 8 hours, and 21:30:05 the day before plus 3:30.
  const WallTime utc = WallTime(std::chrono::sys_days(std::chrono::year(2026) / 12 / 15)) +
                       std::chrono::hours(1) + std::chrono::seconds(5);
  const struct {
    const char* text;
    std::optional<WallTime> want;
  } cases[] = {
      {"2026-12-15T01:00:05Z", utc},
      {"2026-12-15T09:00:05+08:00", utc},
      {"2026-12-14T21:30:05-03:30", utc},
      {"2026-12-15 01:00:05z", utc},
      {"2026-12-15T01:00:05.25Z", utc + 250ms},
      {"2026-12-15T01:00:05.123456Z", utc + std::chrono::microseconds(123456)},
      {"2026-12-15T01:00:05", std::nullopt},  // no zone
      {"2026-12-15T01:00:05.Z", std::nullopt},
      {"2026-02-30T01:00:05Z", std::nullopt},
      {"2026-12-15T24:00:05Z", std::nullopt},
      {"2026-12-15T01:00:05+8:00", std::nullopt},
      {"2026-12-15T01:00:05Z ", std::nullopt},
      {"1797568658966", std::nullopt},
      {"", std::nullopt},
      // Years the clock cannot hold, which once wrapped to 1754 and 1816.
      {"0001-01-01T00:00:00Z", std::nullopt},
      {"9999-12-31T23:59:59Z", std::nullopt},
      {"1969-12-31T23:59:59Z", std::nullopt},
      {"2201-01-01T00:00:00Z", std::nullopt},
      {"1970-01-01T00:00:00Z", WallTime{}},
      {"2200-12-31T23:59:59Z", WallTime(std::chrono::sys_days(std::chrono::year(2200) / 12 / 31)) +
                                   std::chrono::hours(23) + std::chrono::minutes(59) +
                                   std::chrono::seconds(59)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseTime(c.text), c.want) << c.text;
  }
}

TEST_F(TimeZoneTest, WhatIsFormattedParsesBackToTheSecond) {
  for (const char* zone : {"UTC", "Asia/Shanghai", "America/St_Johns"}) {
    useZone(zone);
    // The 999 ms are lost in formatting, so the expected value is floored too.
    EXPECT_EQ(parseTime(formatTime(kInstant)), std::chrono::floor<std::chrono::seconds>(kInstant))
        << zone;
  }
}

TEST_F(TimeZoneTest, BeforeEpochFloorsTheSecond) {
  useZone("UTC");
  // -500 ms floors to second -1; truncating toward zero would give 1970-01-01T00:00:00Z.
  EXPECT_EQ(formatTime(WallTime{} - 500ms), "1969-12-31T23:59:59Z");
}

}  // namespace

}  // namespace streamrec

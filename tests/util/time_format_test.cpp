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
    tzset();
  }
  void TearDown() override {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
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
  EXPECT_EQ(formatTime(kInstant), "2026-12-16T00:30:05+08:00");
  EXPECT_EQ(formatLocalDatePath(kInstant), "2026/12/16");  // local date, not the UTC one
}

TEST_F(TimeZoneTest, NegativeOffsetWithMinutes) {
  useZone("America/St_Johns");  // -03:30 in December
  EXPECT_EQ(formatTime(kInstant), "2026-12-15T13:00:05-03:30");
}

TEST_F(TimeZoneTest, ZeroTime) {
  useZone("Asia/Shanghai");
  EXPECT_EQ(formatTime(std::nullopt), "0001-01-01T00:00:00Z");
}

TEST_F(TimeZoneTest, BeforeEpochFloorsTheSecond) {
  useZone("UTC");
  EXPECT_EQ(formatTime(WallTime{} - 500ms), "1969-12-31T23:59:59Z");
}

}  // namespace

}  // namespace streamrec

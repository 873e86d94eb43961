/*
 * Turns clock instants into text and text back into instants. The two local-time writers share one
 * helper that asks the C library for the calendar parts and the zone offset, while the UTC writer
 * and the parser do their calendar arithmetic with chrono and never consult the local zone. The
 * parser walks the text once with a shared position and checks ranges before it builds an instant.
 */
#include "util/time_format.h"

#include <cstdlib>
#include <ctime>

#include <fmt/format.h>

namespace streamrec {

namespace {

std::tm localParts(WallTime time) {
  // Floor, so that instants before the epoch do not round up a second.
  const std::time_t seconds =
      std::chrono::floor<std::chrono::seconds>(time.time_since_epoch()).count();
  std::tm local{};
  localtime_r(&seconds, &local);
  return local;
}

}  // namespace

std::string formatTime(std::optional<WallTime> time) {
  if (!time) return "0001-01-01T00:00:00Z";
  const std::tm t = localParts(*time);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", t.tm_year + 1900,
                                t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  // A zone behind UTC has a negative tm_gmtoff: -12600 seconds gives -210 minutes.
  const long offsetMinutes = t.tm_gmtoff / 60;
  if (offsetMinutes == 0) {
    out += 'Z';
  } else {
    // The sign is written apart from the digits, since dividing -210 directly would put a minus on
    // both parts; 210 gives 3 and 30, hence "-03:30".
    const long magnitude = std::labs(offsetMinutes);
    out +=
        fmt::format("{}{:02}:{:02}", offsetMinutes < 0 ? '-' : '+', magnitude / 60, magnitude % 60);
  }
  return out;
}

std::string formatTimeUtcMillis(WallTime time) {
  // Both steps floor, so the time of day is never negative: one millisecond before the epoch is
  // day -1 plus 86399999 ms, written 1969-12-31T23:59:59.999Z.
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(time.time_since_epoch());
  const auto days = std::chrono::floor<std::chrono::days>(ms);
  const std::chrono::year_month_day date{std::chrono::sys_days(days)};
  const std::chrono::hh_mm_ss<std::chrono::milliseconds> clock(ms - days);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     clock.hours().count(), clock.minutes().count(), clock.seconds().count(),
                     clock.subseconds().count());
}

std::optional<WallTime> parseTime(std::string_view text) {
  std::size_t pos = 0;
  // Reads exactly `digits` decimal digits. Like literal(), it moves `pos` only on success, so a
  // failed try leaves the next one at the same character.
  const auto number = [&](std::size_t digits, int& out) {
    if (pos + digits > text.size()) return false;
    out = 0;
    for (std::size_t i = 0; i < digits; ++i) {
      const char c = text[pos + i];
      if (c < '0' || c > '9') return false;
      out = out * 10 + (c - '0');
    }
    pos += digits;
    return true;
  };
  const auto literal = [&](std::string_view any) {
    if (pos >= text.size() || any.find(text[pos]) == std::string_view::npos) return false;
    ++pos;
    return true;
  };
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!number(4, year) || !literal("-") || !number(2, month) || !literal("-") || !number(2, day) ||
      !literal("Tt ") || !number(2, hour) || !literal(":") || !number(2, minute) || !literal(":") ||
      !number(2, second)) {
    return std::nullopt;
  }
  std::chrono::microseconds fraction{0};
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    // ".25" adds 200000 and then 50000 microseconds. From the seventh digit on the scale is 0, so
    // further digits are accepted but add nothing.
    std::int64_t scale = 100'000;
    const std::size_t first = pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      fraction += std::chrono::microseconds((text[pos] - '0') * scale);
      scale /= 10;
      ++pos;
    }
    if (pos == first) return std::nullopt;
  }
  int offsetMinutes = 0;
  if (literal("Zz")) {
    offsetMinutes = 0;
  } else {
    if (pos >= text.size() || (text[pos] != '+' && text[pos] != '-')) return std::nullopt;
    const int sign = text[pos++] == '-' ? -1 : 1;
    int oh = 0, om = 0;
    if (!number(2, oh) || !literal(":") || !number(2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    offsetMinutes = sign * (oh * 60 + om);
  }
  // Text left over after the zone is refused. Second 60, a leap second, passes here and is counted
  // as 59 below.
  if (pos != text.size() || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  // Years a recording can have. The clock's range ends about 292 years
  // either side of 1970 (nanoseconds): a year past it would wrap around.
  if (year < kEarliestYear || year > kLatestYear) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year(year),
                                         std::chrono::month(static_cast<unsigned>(month)),
                                         std::chrono::day(static_cast<unsigned>(day))};
  // Catches days the month lacks, such as 2026-02-30.
  if (!date.ok()) return std::nullopt;
  // Subtracting the offset gives UTC: for 09:30:05+08:00 the minutes are 30 - 480 = -450, which
  // takes 9 hours back to 01:30:05.
  return WallTime(std::chrono::sys_days(date)) + std::chrono::hours(hour) +
         std::chrono::minutes(minute - offsetMinutes) + std::chrono::seconds(std::min(second, 59)) +
         fraction;
}

std::string formatLocalDatePath(WallTime time) {
  const std::tm t = localParts(time);
  return fmt::format("{:04}/{:02}/{:02}", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
}

}  // namespace streamrec

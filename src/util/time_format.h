#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace streamrec {

using WallTime = std::chrono::system_clock::time_point;

// RFC 3339 to whole seconds in local time: "2026-12-15T09:30:05+08:00", or
// with "Z" when the local offset at that instant is zero. The fraction of the
// second is dropped. No value stands for the zero time, written
// "0001-01-01T00:00:00Z".
std::string formatTime(std::optional<WallTime> time);

// RFC 3339 in UTC to the millisecond: "2026-12-15T01:30:05.250Z".
std::string formatTimeUtcMillis(WallTime time);

// Milliseconds since the Unix epoch, the fraction dropped toward the past.
inline std::int64_t unixMilliseconds(WallTime time) {
  return std::chrono::floor<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

// Reads RFC 3339 with a zone: "2026-12-15T09:30:05+08:00", "...Z", with or
// without a fraction of the second ("T" or a blank between date and time,
// "t" and "z" taken too). None for any other text, a date or time out of
// range, a year outside kEarliestYear..kLatestYear, or no zone.
inline constexpr int kEarliestYear = 1970;
inline constexpr int kLatestYear = 2200;
std::optional<WallTime> parseTime(std::string_view text);

// The local calendar date of `time` as "YYYY/MM/DD".
std::string formatLocalDatePath(WallTime time);

}  // namespace streamrec

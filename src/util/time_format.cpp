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
  const long offsetMinutes = t.tm_gmtoff / 60;
  if (offsetMinutes == 0) {
    out += 'Z';
  } else {
    const long magnitude = std::labs(offsetMinutes);
    out +=
        fmt::format("{}{:02}:{:02}", offsetMinutes < 0 ? '-' : '+', magnitude / 60, magnitude % 60);
  }
  return out;
}

std::string formatLocalDatePath(WallTime time) {
  const std::tm t = localParts(time);
  return fmt::format("{:04}/{:02}/{:02}", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
}

}  // namespace streamrec

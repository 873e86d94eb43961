#include "layout/bucket_layout.h"

#include <fmt/format.h>

#include "util/uri.h"

namespace streamrec {

namespace {

// Milliseconds this far behind a claim cannot be asked for again unless the
// wall clock jumps back, so they are forgotten; a key from before such a
// jump is still found in the store before it is reused.
constexpr std::int64_t kRememberMs = 10LL * 60 * 1000;

// The key's form: the local date of the start as a path, the millisecond
// value, the suffix. The parser below reads exactly what the writer makes.
constexpr std::string_view kDatePathForm = "dddd/dd/dd/";  // formatLocalDatePath, then "/"
constexpr std::size_t kMillisecondDigits = 13;             // every start since 2001-09-09
constexpr std::string_view kKeySuffix = ".mp4";

}  // namespace

std::int64_t KeyClaims::claimMillisecond(std::int64_t ms, Lane lane) {
  // The first millisecond of the lane at or after `ms`.
  ms += ((lane.index - ms % lane.count) % lane.count + lane.count) % lane.count;
  MutexLock lock(mu_);
  while (!claimed_.insert(ms).second) ms += lane.count;
  // Forgotten relative to this claim, not to the newest one: after the
  // wall clock was stepped back, claims of the repeated minutes must still
  // meet each other.
  claimed_.erase(claimed_.begin(), claimed_.lower_bound(ms - kRememberMs));
  return ms;
}

std::string KeyClaims::claim(WallTime start, Lane lane) {
  const std::int64_t ms =
      std::chrono::floor<std::chrono::milliseconds>(start.time_since_epoch()).count();
  return fmt::format("{}/{}{}", formatLocalDatePath(start), claimMillisecond(ms, lane), kKeySuffix);
}

std::optional<std::int64_t> segmentKeyMillisecond(std::string_view key) {
  if (key.size() != kDatePathForm.size() + kMillisecondDigits + kKeySuffix.size() ||
      !key.ends_with(kKeySuffix)) {
    return std::nullopt;
  }
  const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  for (std::size_t i = 0; i < kDatePathForm.size(); ++i) {
    if (kDatePathForm[i] == 'd' ? !isDigit(key[i]) : key[i] != kDatePathForm[i]) {
      return std::nullopt;
    }
  }
  std::int64_t ms = 0;
  for (const char c : key.substr(kDatePathForm.size(), kMillisecondDigits)) {
    if (!isDigit(c)) return std::nullopt;
    ms = ms * 10 + (c - '0');
  }
  return ms;
}

std::string laneFolder(std::string_view prefix, Lane lane) {
  return fmt::format("{}{}/", prefix, lane.index);
}

Lane laneOfMillisecond(std::int64_t ms, std::int64_t count) {
  return Lane{ms % count, count};
}

std::optional<std::string> pendingRecordKey(std::string_view prefix, Lane lane,
                                            std::string_view segmentKey) {
  const auto ms = segmentKeyMillisecond(segmentKey);
  if (!ms) return std::nullopt;
  return fmt::format("{}{:013}/{}.json", laneFolder(prefix, lane), *ms, segmentKey);
}

std::string standingOrderKey(std::string_view prefix, Lane lane, std::string_view stream) {
  return laneFolder(prefix, lane) + uriEncode(stream) + ".json";
}

std::string catalogueFolder(std::string_view prefix, std::string_view stream) {
  return fmt::format("{}{}/", prefix, uriEncode(stream));
}

std::string catalogueKey(std::string_view prefix, std::string_view stream, std::int64_t startMs) {
  return fmt::format("{}{:013}.json", catalogueFolder(prefix, stream), startMs);
}

std::string catalogueHourKey(std::string_view prefix, std::string_view stream,
                             std::int64_t hourMs) {
  return fmt::format("{}hours/{:013}.json", catalogueFolder(prefix, stream), hourMs);
}

std::optional<std::int64_t> catalogueKeyMillisecond(std::string_view folder, std::string_view key) {
  static constexpr std::string_view kEntrySuffix = ".json";
  if (!key.starts_with(folder) ||
      key.size() != folder.size() + kMillisecondDigits + kEntrySuffix.size() ||
      !key.ends_with(kEntrySuffix)) {
    return std::nullopt;
  }
  std::int64_t ms = 0;
  for (const char c : key.substr(folder.size(), kMillisecondDigits)) {
    if (c < '0' || c > '9') return std::nullopt;
    ms = ms * 10 + (c - '0');
  }
  return ms;
}

std::vector<std::string> prefixProblems(std::string_view pendingRecordsPrefix,
                                        std::string_view recordingsPrefix,
                                        std::string_view cataloguePrefix) {
  const auto digitFirst = [](std::string_view p) {
    return !p.empty() && p.front() >= '0' && p.front() <= '9';
  };
  std::vector<std::string> problems;
  if (digitFirst(pendingRecordsPrefix)) {
    problems.push_back(
        fmt::format("PENDING_RECORDS_PREFIX 无效: {}（不能以数字开头）", pendingRecordsPrefix));
  }
  if (digitFirst(recordingsPrefix) || recordingsPrefix.starts_with(pendingRecordsPrefix) ||
      pendingRecordsPrefix.starts_with(recordingsPrefix)) {
    problems.push_back(fmt::format(
        "RECORDINGS_PREFIX 无效: {}（不能以数字开头，不能与 PENDING_RECORDS_PREFIX 互为前缀）",
        recordingsPrefix));
  }
  const auto nested = [](std::string_view a, std::string_view b) {
    return a.starts_with(b) || b.starts_with(a);
  };
  if (digitFirst(cataloguePrefix) || cataloguePrefix.empty() ||
      nested(cataloguePrefix, pendingRecordsPrefix) || nested(cataloguePrefix, recordingsPrefix)) {
    problems.push_back(fmt::format(
        "CATALOGUE_PREFIX 无效: {}（不能为空，不能以数字开头，不能与 PENDING_RECORDS_PREFIX 或 "
        "RECORDINGS_PREFIX 互为前缀）",
        cataloguePrefix));
  }
  return problems;
}

}  // namespace streamrec

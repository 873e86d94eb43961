#include "recorder/segment_object.h"

#include <algorithm>
#include <cstdlib>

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

// Printable ASCII stays; "%", blanks, controls and every byte of a
// multi-byte character are percent-encoded.
std::string metadataValue(std::string_view text) {
  return uriEncode(text, "!\"#$&'()*+,/:;<=>?@[\\]^`{|}");
}

std::string metadataText(const ObjectMetadata& metadata, std::string_view name) {
  for (const auto& [n, v] : metadata) {
    if (n == name) return percentDecode(v).value_or(v);
  }
  return {};
}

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

ObjectMetadata segmentMetadata(const std::string& stream, const std::string& cameraId,
                               const std::string& deviceId, const std::string& channelId,
                               WallTime start) {
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(start.time_since_epoch()).count();
  ObjectMetadata metadata;
  // An empty value is left out: libcurl signs a header with no value but
  // does not send it, which breaks the signature. Absent reads back as empty.
  for (const auto& [name, value] : {std::pair<const char*, const std::string&>{"stream", stream},
                                    {"camera-id", cameraId},
                                    {"device-id", deviceId},
                                    {"channel-id", channelId}}) {
    if (!value.empty()) metadata.emplace_back(name, metadataValue(value));
  }
  metadata.emplace_back("start-ms", fmt::format("{}", ms));
  return metadata;
}

ClipRecord segmentClipRecord(const std::string& cameraId, const std::string& bucket,
                             const std::string& key, std::int64_t bytes, std::int64_t durationSec,
                             WallTime start) {
  ClipRecord record;
  record.cameraId = cameraId;
  record.durationSec = durationSec;
  record.s3Bucket = bucket;
  record.s3Key = key;
  record.sizeBytes = bytes;
  record.startAt = start;
  return record;
}

SalvagedSegment salvagedClipRecord(const std::string& bucket, const std::string& key,
                                   const ObjectHead& head, WallTime lastPartStored) {
  WallTime start{};
  if (const std::string ms = metadataText(head.metadata, "start-ms"); !ms.empty()) {
    start = WallTime(std::chrono::milliseconds(std::strtoll(ms.c_str(), nullptr, 10)));
  } else if (const auto keyMs = segmentKeyMillisecond(key)) {
    start = WallTime(std::chrono::milliseconds(*keyMs));  // the key names the start too
  }
  const std::int64_t duration = std::max<std::int64_t>(
      0, std::chrono::floor<std::chrono::seconds>(lastPartStored - start).count());
  return {metadataText(head.metadata, "stream"),
          segmentClipRecord(metadataText(head.metadata, "camera-id"), bucket, key, head.size,
                            duration, start)};
}

}  // namespace streamrec

#include "recorder/segment_object.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "util/uri.h"

namespace streamrec {

namespace {

// Milliseconds this far behind a claim cannot be asked for again unless the
// wall clock jumps back, so they are forgotten; a key from before such a
// jump is still found in the store before it is reused.
constexpr std::int64_t kRememberMs = 10LL * 60 * 1000;

std::mutex claimedMu;
std::set<std::int64_t> claimed;  // guarded by claimedMu

std::int64_t claimMillisecond(std::int64_t ms, Lane lane) {
  // The first millisecond of the lane at or after `ms`.
  ms += ((lane.index - ms % lane.count) % lane.count + lane.count) % lane.count;
  std::lock_guard lock(claimedMu);
  while (!claimed.insert(ms).second) ms += lane.count;
  // Forgotten relative to this claim, not to the newest one: after the
  // wall clock was stepped back, claims of the repeated minutes must still
  // meet each other.
  claimed.erase(claimed.begin(), claimed.lower_bound(ms - kRememberMs));
  return ms;
}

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

std::string claimObjectKey(WallTime start, Lane lane) {
  const std::int64_t ms =
      std::chrono::floor<std::chrono::milliseconds>(start.time_since_epoch()).count();
  return fmt::format("{}/{}.mp4", formatLocalDatePath(start), claimMillisecond(ms, lane));
}

std::optional<std::int64_t> segmentKeyMillisecond(std::string_view key) {
  constexpr std::string_view kForm = "dddd/dd/dd/ddddddddddddd.mp4";
  if (key.size() != kForm.size()) return std::nullopt;
  std::int64_t ms = 0;
  for (std::size_t i = 0; i < kForm.size(); ++i) {
    const bool digit = key[i] >= '0' && key[i] <= '9';
    if (kForm[i] == 'd' ? !digit : key[i] != kForm[i]) return std::nullopt;
    if (i >= 11 && i < 24) ms = ms * 10 + (key[i] - '0');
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

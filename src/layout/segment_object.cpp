#include "layout/segment_object.h"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "util/uri.h"

namespace streamrec {

namespace {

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

ObjectMetadata segmentMetadata(const Recording& recording, WallTime start) {
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(start.time_since_epoch()).count();
  ObjectMetadata metadata;
  // An empty value is left out: libcurl signs a header with no value but
  // does not send it, which breaks the signature. Absent reads back as empty.
  for (const auto& [name, value] :
       {std::pair<const char*, const std::string&>{"stream", recording.stream},
        {"camera-id", recording.cameraId},
        {"device-id", recording.deviceId},
        {"channel-id", recording.channelId}}) {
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

ClipRecord salvagedClipRecord(const std::string& bucket, const std::string& key, std::int64_t bytes,
                              WallTime lastPartStored) {
  WallTime start{};
  if (const auto keyMs = segmentKeyMillisecond(key)) {
    start = WallTime(std::chrono::milliseconds(*keyMs));  // the key names the start
  }
  const std::int64_t duration = std::max<std::int64_t>(
      0, std::chrono::floor<std::chrono::seconds>(lastPartStored - start).count());
  return segmentClipRecord({}, bucket, key, bytes, duration, start);
}

std::string takeObjectFacts(ClipRecord& record, const ObjectHead& head) {
  record.cameraId = metadataText(head.metadata, "camera-id");
  record.sizeBytes = head.size;
  if (const std::string ms = metadataText(head.metadata, "start-ms"); !ms.empty()) {
    record.startAt = WallTime(std::chrono::milliseconds(std::strtoll(ms.c_str(), nullptr, 10)));
  }
  return metadataText(head.metadata, "stream");
}

}  // namespace streamrec

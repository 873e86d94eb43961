#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "clients/http_client.h"
#include "json/json_writer.h"
#include "util/error.h"
#include "util/time_format.h"

namespace streamrec {

// The announcement of one completed segment object.
struct ClipRecord {
  std::string cameraId;
  std::int64_t durationSec = 0;
  std::string s3Bucket;
  std::string s3Key;
  std::int64_t sizeBytes = 0;
  WallTime startAt;
  // What the object really holds, for a backend that asked for it
  // (CLIP_RECORD_MEDIA=1): "firstFrameAt" and "mediaDurationMs". Unset by
  // default, and then the body carries the record's nine members alone.
  std::optional<WallTime> firstFrameAt{};
  std::optional<std::int64_t> mediaDurationMs{};
};

// The record's JSON members as the backend takes them, "sizeBytes" as a
// decimal string; the one encoder of a record, for the body below and for
// the copy kept in the store while it waits.
JsonMap clipRecordMembers(const ClipRecord& record);

// The JSON body: members sorted by key, compact, no trailing line feed.
std::string encodeClipRecord(const ClipRecord& record);

// Where completed segments are announced.
class Backend {
 public:
  virtual ~Backend() = default;
  // Posts the record once. Returns the address it was posted to, or why it
  // was not delivered; a transient error is worth posting again.
  virtual Result<std::string> postClipRecord(const ClipRecord& record) = 0;
};

// The backend over HTTP: a POST to base + "/video/clips/internal" with the
// API key header, sent also when the key is empty. Any 2xx answer counts as
// delivered; the exchange may take at most defaults::kBackendExchangeLimit.
// A failure is transient as isTransientAnswer() says (no answer, 408, 429,
// 500, 502, 503, 504); any other answer is a final one.
class HttpBackend : public Backend {
 public:
  HttpBackend(HttpClient& http, std::string baseAddress, std::string apiKey);
  Result<std::string> postClipRecord(const ClipRecord& record) override;

 private:
  HttpClient& http_;
  std::string address_;
  std::string apiKey_;
};

}  // namespace streamrec

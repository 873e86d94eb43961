/*
 * Turns the record of a completed segment into a JSON body and posts it to the backend, handing
 * back the address or an error that says why delivery failed. clipRecordMembers() builds the
 * members, encodeClipRecord() serialises them, and postClipRecord() sends the text through the
 * borrowed HttpClient. Nothing here posts a second time; the error's transient mark leaves that
 * choice to the caller.
 */
#include "clients/backend_client.h"

#include <fmt/format.h>

#include "clients/retry_policy.h"
#include "json/json_writer.h"
#include "util/defaults.h"

namespace streamrec {

std::string encodeClipRecord(const ClipRecord& record) {
  return clipRecordMembers(record).encode();
}

JsonMap clipRecordMembers(const ClipRecord& record) {
  JsonMap map;
  map.set("cameraId", record.cameraId)
      .setInteger("durationSec", record.durationSec)
      .set("format", "mp4")
      .set("notes", "自动录制(不落地-Qent)")
      .set("s3Bucket", record.s3Bucket)
      .set("s3Key", record.s3Key)
      .set("sizeBytes", fmt::format("{}", record.sizeBytes))
      .set("startAt", formatTime(record.startAt))
      .set("trigger", "schedule");
  // Set last, yet encoded in key order: "firstFrameAt" lands between "durationSec" and "format".
  if (record.firstFrameAt) map.set("firstFrameAt", formatTime(*record.firstFrameAt));
  if (record.mediaDurationMs) map.setInteger("mediaDurationMs", *record.mediaDurationMs);
  return map;
}

// `http` is kept by reference and must outlive this object. The path is appended as is, so the
// base should not end in "/".
HttpBackend::HttpBackend(HttpClient& http, std::string baseAddress, std::string apiKey)
    : http_(http),
      address_(std::move(baseAddress) + "/video/clips/internal"),
      apiKey_(std::move(apiKey)) {}

Result<std::string> HttpBackend::postClipRecord(const ClipRecord& record) {
  if (auto valid = HttpClient::checkUrl(address_); !valid) return std::unexpected(valid.error());

  const std::string body = encodeClipRecord(record);
  HttpRequest request;
  request.method = "POST";
  request.url = address_;
  // libcurl drops a header written "Name:" with no value; "Name;" sends it empty.
  request.headers = {"Content-Type: application/json",
                     apiKey_.empty() ? "X-Api-Key;" : "X-Api-Key: " + apiKey_};
  // Only a view: the local `body` must live until perform() returns.
  request.body = body;
  request.hasBody = true;
  request.timeout = defaults::kBackendExchangeLimit;

  auto response = http_.perform(request);
  if (!response) return std::unexpected(response.error());
  const long status = response->status;
  if (status / 100 == 2) return address_;
  // The status and the first bytes of the body: what the backend said.
  constexpr std::size_t kBodyShown = 200;
  // A 503 answering "busy" gives "HTTP 503: busy", marked transient; a 404 is final.
  std::string message = fmt::format("HTTP {}", status);
  if (!response->body.empty()) {
    message += ": " + response->body.substr(0, kBodyShown);
    if (response->body.size() > kBodyShown) message += "…";
  }
  return std::unexpected(Error{std::move(message), isTransientAnswer(status), false, status});
}

}  // namespace streamrec

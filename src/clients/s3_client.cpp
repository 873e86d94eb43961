/*
 * Sends S3 operations over HTTP and turns the answers into typed results. An operation builds its
 * query, headers and body, hands them to send, and then reads the answer's headers or gives its
 * body to a parser from s3_xml. Signing, timing, retrying and judging the answer happen in send
 * alone, so an operation that gets an answer back knows it was 2xx and no Error document. Errors
 * are values, passed up unchanged. The configuration stays as the constructor left it, and each
 * call builds its own request.
 */
#include "clients/s3_client.h"

#include <openssl/evp.h>

#include <cstdlib>

#include <fmt/format.h>

#include "clients/payload_hash.h"
#include "clients/s3_xml.h"
#include "util/ascii.h"
#include "util/log.h"
#include "util/uri.h"

namespace streamrec {

namespace {

// Prefers the store's own words and ends with the status: code NoSuchKey, message "gone" and
// status 404 give "NoSuchKey: gone (HTTP 404)". A body that is no Error document, such as a
// gateway's HTML page or the empty body of a HEAD answer, gives just "HTTP 404".
std::string describeFailure(long status, std::string_view body) {
  if (const auto error = parseS3Error(body)) {
    std::string text = error->code;
    if (!error->message.empty()) text += ": " + error->message;
    return fmt::format("{} (HTTP {})", text, status);
  }
  return fmt::format("HTTP {}", status);
}

}  // namespace

S3Client::S3Client(S3Config config, HttpClient& http, Metrics& metrics)
    : config_(std::move(config)), http_(http), metrics_(metrics) {
  while (config_.endpoint.ends_with('/')) config_.endpoint.pop_back();
  // Each operation's retry series exists from the start, at 0: one that
  // first appears at 1 shows no increase, and an alert on the first retry
  // would never fire. (Every operation this client sends, below.)
  for (const char* operation :
       {"CreateMultipartUpload", "UploadPart", "CompleteMultipartUpload", "AbortMultipartUpload",
        "ListMultipartUploads", "ListParts", "HeadObject", "PutObject", "GetObject", "DeleteObject",
        "ListObjectsV2"}) {
    // send looks the series up by the operation name it is given, so a new operation needs its
    // name in this list, spelled the same.
    metrics_.storeRetries(operation);
  }
}

// Builds the request once and lets the retry policy run attempt on it, so each try sends the same
// request. The body is only viewed: its bytes must stay valid until the call returns.
Result<HttpResponse> S3Client::send(std::string_view operation, const std::string& method,
                                    const std::string& bucket, const std::string& key,
                                    const std::string& query, std::string_view body,
                                    std::vector<std::string> headers, bool* afterFailure,
                                    std::function<bool(std::span<const char>)> onBody,
                                    std::string_view payloadSha256) {
  // Checked before the retry policy is entered, so a missing key costs no attempt and no waiting.
  if (config_.accessKey.empty() || config_.secretKey.empty()) {
    return fail("no credentials: S3_ACCESS_KEY or S3_SECRET_KEY is empty; nothing was sent");
  }

  HttpRequest request;
  request.method = method;
  request.url = config_.endpoint + "/" + uriEncode(bucket);
  // An empty key leaves the URL at the bucket itself, which is what the listings address.
  if (!key.empty()) request.url += "/" + uriEncode(key, "/");
  // Appended as it is, because the caller has encoded it: a second encoding would turn "%2F" into
  // "%252F".
  if (!query.empty()) request.url += "?" + query;
  // libcurl signs the payload hash only when the request carries it.
  headers.push_back("x-amz-content-sha256: " +
                    (payloadSha256.empty() ? sha256Hex(body) : std::string(payloadSha256)));
  request.headers = std::move(headers);
  request.body = body;
  // Decided by the method, not by the length: the POST that creates an upload has an empty body
  // and still counts as a request with one.
  request.hasBody = method == "POST" || method == "PUT";
  // The provider, region and service form of libcurl's SigV4 option: region "us-east-1" gives
  // "aws:amz:us-east-1:s3".
  request.awsSigV4 = "aws:amz:" + config_.region + ":s3";
  request.accessKey = config_.accessKey;
  request.secretKey = config_.secretKey;
  request.onBody = std::move(onBody);

  request.connectTimeout = defaults::kStoreConnectLimit;
  request.stallTimeout = defaults::kStoreStallLimit;

  prometheus::Histogram& seconds = metrics_.storeRequestSeconds(operation);
  HttpResponse answer;
  int attempts = 0;
  // One try. A good answer is left in the captured answer variable and only a status is returned,
  // which is what the retry policy looks at.
  const auto attempt = [&]() -> Status {
    ++attempts;
    const auto sent = std::chrono::steady_clock::now();
    auto response = http_.perform(request);
    // Observed before the result is looked at, so tries without an answer are timed too; waits
    // between tries are not part of it.
    seconds.Observe(std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count());
    if (!response) return std::unexpected(std::move(response.error()));
    // Parsed whatever the status, since the store's code also helps decide about a retry. The
    // division below accepts the whole 2xx range: 204 and 206 both give 2.
    const auto error = parseS3Error(response->body);
    // S3 may answer 200 and still fail, with an <Error> document as body.
    if (response->status / 100 == 2 && !error) {
      answer = std::move(*response);
      return {};
    }
    // A gateway killed during a completion keeps the upload locked for
    // minutes: every completion of it is then answered 500 "already in
    // progress". Retrying does not tell whether the first one took; the
    // caller asks the object instead.
    const bool inProgress =
        error && error->message.find("already in progress") != std::string::npos;
    // An answer without an Error document is judged by its status alone, with an empty code. The
    // status and the in-progress flag go along so that a caller can tell the case without reading
    // the text.
    return std::unexpected(
        Error{describeFailure(response->status, response->body),
              !inProgress && isTransientAnswer(response->status, error ? error->code : ""), false,
              response->status, inProgress});
  };
  const Status done =
      config_.retry.run(fmt::format("{} s3://{}/{}", operation, bucket, key), attempt,
                        {metrics_.storeRetries(operation), metrics_.storeCallsRetrying});
  if (!done) return std::unexpected(done.error());
  // Success at the first try leaves attempts at 1 and gives false; one failure before it makes 2
  // and gives true. True means that an earlier try may have taken effect in the store although its
  // answer was lost. On failure the caller's value is not touched.
  if (afterFailure != nullptr) *afterFailure = attempts > 1;
  return answer;
}

// A retried creation may have opened an upload whose id never arrived; afterFailure in the result
// tells the caller so. An answer without an id is an error, because no later call could address
// the upload.
Result<NewUpload> S3Client::createMultipartUpload(const std::string& bucket, const std::string& key,
                                                  const std::string& contentType,
                                                  const ObjectMetadata& metadata) {
  std::vector<std::string> headers{"Content-Type: " + contentType};
  for (const auto& [name, value] : metadata) {
    // Name "stream" with value "cam1" becomes "x-amz-meta-stream: cam1"; headObject finds the pair
    // again by the same prefix.
    headers.push_back(fmt::format("x-amz-meta-{}: {}", name, value));
  }
  // "uploads=" with its "=": the query is signed exactly as written.
  NewUpload upload;
  auto answer = send("CreateMultipartUpload", "POST", bucket, key, "uploads=", {},
                     std::move(headers), &upload.afterFailure);
  if (!answer) return std::unexpected(answer.error());
  upload.uploadId = parseUploadId(answer->body);
  if (upload.uploadId.empty()) return fail("CreateMultipartUpload answer carries no UploadId");
  return upload;
}

// The empty hash makes send compute the SHA-256 of the part itself.
Result<std::optional<std::string>> S3Client::uploadPart(const std::string& bucket,
                                                        const std::string& key,
                                                        const std::string& uploadId,
                                                        std::int32_t partNumber,
                                                        std::span<const char> body) {
  return uploadPartHashed(bucket, key, uploadId, partNumber, body, {});
}

// The hash, when given, must be the hex SHA-256 of exactly these bytes: it goes into the signed
// header as it is, without being compared with the body here.
Result<std::optional<std::string>> S3Client::uploadPartHashed(
    const std::string& bucket, const std::string& key, const std::string& uploadId,
    std::int32_t partNumber, std::span<const char> body, std::string_view sha256) {
  const std::string query =
      fmt::format("partNumber={}&uploadId={}", partNumber, uriEncode(uploadId));
  auto answer =
      send("UploadPart", "PUT", bucket, key, query, std::string_view(body.data(), body.size()),
           {"Content-Type: application/octet-stream"}, nullptr, {}, sha256);
  if (!answer) return std::unexpected(answer.error());
  std::string etag = answer->header("ETag");
  // The part was accepted, so this is success with an empty value and not an error; the caller
  // decides what a missing ETag means.
  if (etag.empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(etag));
}

// The answer's body needs no look here: a 200 that carries an Error document has already become an
// error in send.
Status S3Client::completeMultipartUpload(const std::string& bucket, const std::string& key,
                                         const std::string& uploadId,
                                         const std::vector<CompletedPart>& parts) {
  const std::string body = buildCompleteBody(parts);
  auto answer = send("CompleteMultipartUpload", "POST", bucket, key,
                     "uploadId=" + uriEncode(uploadId), body, {"Content-Type: application/xml"});
  if (!answer) return std::unexpected(answer.error());
  return {};
}

// An error for an upload the store no longer knows comes back like any other; it is not turned
// into success here.
Status S3Client::abortMultipartUpload(const std::string& bucket, const std::string& key,
                                      const std::string& uploadId) {
  auto answer =
      send("AbortMultipartUpload", "DELETE", bucket, key, "uploadId=" + uriEncode(uploadId), {});
  if (!answer) return std::unexpected(answer.error());
  return {};
}

}  // namespace streamrec

namespace streamrec {

// Fetches one page. While the listing says it is truncated, the caller passes its two next markers
// back in; empty markers start from the beginning and are left out of the query. With prefix
// "cam", no markers and a maximum of 100 the query is "max-uploads=100&prefix=cam&uploads=".
Result<UploadListing> S3Client::listMultipartUploads(const std::string& bucket,
                                                     const std::string& prefix,
                                                     const std::string& keyMarker,
                                                     const std::string& uploadIdMarker,
                                                     int maxUploads) {
  // Parameters in sorted order, as they are signed.
  std::string query;
  if (!keyMarker.empty()) query += "key-marker=" + uriEncode(keyMarker) + "&";
  query += fmt::format("max-uploads={}&", maxUploads);
  if (!prefix.empty()) query += "prefix=" + uriEncode(prefix) + "&";
  if (!uploadIdMarker.empty()) query += "upload-id-marker=" + uriEncode(uploadIdMarker) + "&";
  // Sorts after "upload-id-marker": the names first differ at "-" and "s", and "-" is the lower
  // byte.
  query += "uploads=";
  auto answer = send("ListMultipartUploads", "GET", bucket, "", query, {});
  if (!answer) return std::unexpected(answer.error());
  auto listing = parseUploadListing(answer->body);
  // An error rather than an empty listing, which would read as if no uploads were open.
  if (!listing) return fail("ListMultipartUploads answer does not parse");
  return std::move(*listing);
}

Result<PartListing> S3Client::listParts(const std::string& bucket, const std::string& key,
                                        const std::string& uploadId,
                                        std::int32_t partNumberMarker) {
  std::string query;
  // Marker 0 means from the first part. Otherwise the page starts after that number: marker 1000
  // continues with part 1001 if there is one.
  if (partNumberMarker > 0) query += fmt::format("part-number-marker={}&", partNumberMarker);
  query += "uploadId=" + uriEncode(uploadId);
  auto answer = send("ListParts", "GET", bucket, key, query, {});
  if (!answer) return std::unexpected(answer.error());
  auto listing = parsePartListing(answer->body);
  if (!listing) return fail("ListParts answer does not parse");
  return std::move(*listing);
}

// A HEAD answer has no body, so size, ETag and metadata are all taken from its headers.
Result<ObjectHead> S3Client::headObject(const std::string& bucket, const std::string& key) {
  auto answer = send("HeadObject", "HEAD", bucket, key, "", {});
  if (!answer) return std::unexpected(answer.error());
  ObjectHead head;
  head.size = std::strtoll(answer->header("Content-Length").c_str(), nullptr, 10);
  head.etag = answer->header("ETag");
  constexpr std::string_view kMeta = "x-amz-meta-";
  for (const std::string& line : answer->headers) {
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    // Header names ignore case, so they are compared in lower case: "X-Amz-Meta-Stream: cam1"
    // yields the pair "stream" and "cam1". The value is then looked up by the lowered name, which
    // relies on the lookup ignoring case as well.
    const std::string name = toLowerAscii(std::string_view(line).substr(0, colon));
    if (!name.starts_with(kMeta)) continue;
    head.metadata.emplace_back(name.substr(kMeta.size()), answer->header(name));
  }
  return head;
}

// The same request as putObjectTagged, for callers that do not need the ETag.
Status S3Client::putObject(const std::string& bucket, const std::string& key, std::string_view body,
                           const std::string& contentType) {
  auto put = putObjectTagged(bucket, key, body, contentType);
  if (!put) return std::unexpected(put.error());
  return {};
}

Result<std::string> S3Client::putObjectTagged(const std::string& bucket, const std::string& key,
                                              std::string_view body,
                                              const std::string& contentType) {
  auto answer = send("PutObject", "PUT", bucket, key, "", body, {"Content-Type: " + contentType});
  if (!answer) return std::unexpected(answer.error());
  return answer->header("ETag");
}

// Returns the whole object in memory; readObject hands the bytes to a sink instead.
Result<std::string> S3Client::getObject(const std::string& bucket, const std::string& key) {
  auto answer = send("GetObject", "GET", bucket, key, "", {});
  if (!answer) return std::unexpected(answer.error());
  return std::move(answer->body);
}

// Both ends of the range are included: 0 and 99 ask for "bytes=0-99", 100 bytes. A negative last
// leaves the end open, so 500 and -1 ask for "bytes=500-".
Status S3Client::readObject(const std::string& bucket, const std::string& key, std::int64_t first,
                            std::int64_t last,
                            const std::function<bool(std::span<const char>)>& sink) {
  std::vector<std::string> headers;
  headers.push_back(last < 0 ? fmt::format("Range: bytes={}-", first)
                             : fmt::format("Range: bytes={}-{}", first, last));
  auto answer = send("GetObject", "GET", bucket, key, "", {}, std::move(headers), nullptr, sink);
  if (!answer) return std::unexpected(answer.error());
  return {};
}

Status S3Client::deleteObject(const std::string& bucket, const std::string& key) {
  auto answer = send("DeleteObject", "DELETE", bucket, key, "", {});
  if (!answer) return std::unexpected(answer.error());
  return {};
}

Result<ObjectListing> S3Client::listObjects(const std::string& bucket, const std::string& prefix,
                                            const std::string& continuationToken) {
  return listObjectsAfter(bucket, prefix, "", continuationToken);
}

// The delimiter "/" makes the store group deeper keys: with prefix "a/", the keys "a/b/1" and
// "a/b/2" come back as the one folder "a/b/", while "a/c" stays a key. Pass the listing's
// nextToken to get the next page.
Result<ObjectListing> S3Client::listFolders(const std::string& bucket, const std::string& prefix,
                                            const std::string& continuationToken) {
  // Parameters in sorted order, as they are signed.
  std::string query;
  if (!continuationToken.empty()) {
    query += "continuation-token=" + uriEncode(continuationToken) + "&";
  }
  query += "delimiter=%2F&list-type=2&prefix=" + uriEncode(prefix);
  auto answer = send("ListObjectsV2", "GET", bucket, "", query, {});
  if (!answer) return std::unexpected(answer.error());
  auto listing = parseObjectListing(answer->body);
  if (!listing) return fail("ListObjectsV2 answer does not parse");
  return std::move(*listing);
}

// The listing begins with the first key that sorts after startAfter, the key itself not included.
// Both startAfter and the token are left out of the query when empty.
Result<ObjectListing> S3Client::listObjectsAfter(const std::string& bucket,
                                                 const std::string& prefix,
                                                 const std::string& startAfter,
                                                 const std::string& continuationToken) {
  // Parameters in sorted order, as they are signed.
  std::string query;
  if (!continuationToken.empty()) {
    query += "continuation-token=" + uriEncode(continuationToken) + "&";
  }
  query += "list-type=2&prefix=" + uriEncode(prefix);
  // The "&" goes in front here because prefix is always written before it, even when empty.
  if (!startAfter.empty()) query += "&start-after=" + uriEncode(startAfter);
  auto answer = send("ListObjectsV2", "GET", bucket, "", query, {});
  if (!answer) return std::unexpected(answer.error());
  auto listing = parseObjectListing(answer->body);
  if (!listing) return fail("ListObjectsV2 answer does not parse");
  return std::move(*listing);
}

}  // namespace streamrec

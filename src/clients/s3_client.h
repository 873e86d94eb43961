#pragma once

#include <chrono>

#include <string>
#include <string_view>
#include <vector>

#include "clients/http_client.h"
#include "clients/object_store.h"
#include "clients/retry_policy.h"
#include "metrics/metrics.h"
#include "util/uri.h"

namespace streamrec {

struct S3Config {
  std::string endpoint;  // "http://host:port" or https; buckets go in the path
  std::string region;
  std::string accessKey;
  std::string secretKey;
  RetryPolicy retry;
};

// The object store client: path-style requests signed with AWS Signature
// Version 4 under a static key pair. Safe for any number of concurrent calls;
// each calling thread reuses its own connections.
//
// No request can hang: connecting and a stalled exchange are bounded
// (defaults::kStoreConnectLimit, kStoreStallLimit). Failures that may pass
// (isTransientAnswer: no answer, 408, 429, 500, 502, 503, 504, throttling
// codes) are tried again by `RetryPolicy::run`, resending the same bytes,
// until its window has passed; other failures come back at once. The error
// that comes back is the store's <Code> and <Message>, or the transport's
// own words.
class S3Client : public ObjectStore {
 public:
  S3Client(S3Config config, HttpClient& http, Metrics& metrics = Metrics::unused());

  Result<NewUpload> createMultipartUpload(const std::string& bucket, const std::string& key,
                                          const std::string& contentType,
                                          const ObjectMetadata& metadata = {}) override;
  Result<std::optional<std::string>> uploadPart(const std::string& bucket, const std::string& key,
                                                const std::string& uploadId,
                                                std::int32_t partNumber,
                                                std::span<const char> body) override;
  Result<std::optional<std::string>> uploadPartHashed(
      const std::string& bucket, const std::string& key, const std::string& uploadId,
      std::int32_t partNumber, std::span<const char> body, std::string_view sha256) override;
  Status completeMultipartUpload(const std::string& bucket, const std::string& key,
                                 const std::string& uploadId,
                                 const std::vector<CompletedPart>& parts) override;
  Status abortMultipartUpload(const std::string& bucket, const std::string& key,
                              const std::string& uploadId) override;
  Result<UploadListing> listMultipartUploads(const std::string& bucket, const std::string& prefix,
                                             const std::string& keyMarker,
                                             const std::string& uploadIdMarker,
                                             int maxUploads) override;
  Result<PartListing> listParts(const std::string& bucket, const std::string& key,
                                const std::string& uploadId,
                                std::int32_t partNumberMarker) override;
  Result<ObjectHead> headObject(const std::string& bucket, const std::string& key) override;
  Status putObject(const std::string& bucket, const std::string& key, std::string_view body,
                   const std::string& contentType) override;
  Result<std::string> putObjectTagged(const std::string& bucket, const std::string& key,
                                      std::string_view body,
                                      const std::string& contentType) override;
  Result<std::string> getObject(const std::string& bucket, const std::string& key) override;
  Status deleteObject(const std::string& bucket, const std::string& key) override;
  Result<ObjectListing> listObjects(const std::string& bucket, const std::string& prefix,
                                    const std::string& continuationToken) override;
  Status readObject(const std::string& bucket, const std::string& key, std::int64_t first,
                    std::int64_t last,
                    const std::function<bool(std::span<const char>)>& sink) override;
  Result<ObjectListing> listFolders(const std::string& bucket, const std::string& prefix,
                                    const std::string& continuationToken) override;
  Result<ObjectListing> listObjectsAfter(const std::string& bucket, const std::string& prefix,
                                         const std::string& startAfter,
                                         const std::string& continuationToken) override;

  // One signed request to `bucket` and `key` (key may be empty) with a query
  // already in canonical form ("a=1&b=2", sorted, encoded), retried as above;
  // `operation` names it in the log. A non-2xx answer, or a 2xx answer that
  // is an <Error> document, is an error. `afterFailure`, when given, is set
  // on success: whether an earlier attempt failed. `onBody`, when given,
  // takes a 2xx answer's body as it arrives (HttpRequest::onBody).
  Result<HttpResponse> send(std::string_view operation, const std::string& method,
                            const std::string& bucket, const std::string& key,
                            const std::string& query, std::string_view body,
                            std::vector<std::string> headers = {}, bool* afterFailure = nullptr,
                            std::function<bool(std::span<const char>)> onBody = {},
                            std::string_view payloadSha256 = {});

 private:
  S3Config config_;
  HttpClient& http_;
  Metrics& metrics_;
};

}  // namespace streamrec

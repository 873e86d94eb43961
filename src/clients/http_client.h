#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "clients/byte_stream.h"
#include "clients/proxy.h"
#include "util/error.h"

namespace streamrec {

struct HttpRequest {
  std::string method = "GET";
  std::string url{};
  std::vector<std::string> headers{};    // "Name: value"; "Name;" sends an empty value
  std::string_view body{};               // sent from the caller's memory, not copied
  bool hasBody = false;                  // send `body` (even when empty) with its length
  std::chrono::milliseconds timeout{0};  // whole exchange; 0 sets none
  // Gives up once no byte has moved either way for this long; 0 never.
  std::chrono::seconds stallTimeout{0};
  // Connecting (TCP and TLS) gives up after this; 0 keeps the client's 30 s.
  std::chrono::milliseconds connectTimeout{0};
  // When set, the request is signed with AWS Signature Version 4 for this
  // "aws:amz:REGION:SERVICE" under the key pair `accessKey`, `secretKey`.
  std::string awsSigV4{};
  std::string accessKey{};
  std::string secretKey{};
  // When set, the body of a 2xx answer is handed to it as it arrives instead
  // of being kept (other answers' bodies are kept, to read their error);
  // returning false ends the exchange there, which is no error
  // (HttpResponse::stopped).
  std::function<bool(std::span<const char>)> onBody{};
};

struct HttpResponse {
  long status = 0;
  std::string body;
  std::vector<std::string> headers;  // "Name: value" lines of the final answer
  std::int64_t handedOver = 0;       // body bytes given to HttpRequest::onBody
  bool stopped = false;              // onBody ended the exchange

  // The value of the first header called `name` (any letter case), or empty.
  std::string header(std::string_view name) const;
};

// Outbound HTTP for the whole process, on libcurl. Safe to use from many
// threads at once. No overall time limit unless a request sets one;
// connecting gives up after 30 s; redirects are followed, at most 10;
// proxies come from the environment (never for the local machine).
// Connections are kept per calling thread and reused by its next requests.
class HttpClient : public StreamOpener {
 public:
  explicit HttpClient(ProxyEnv proxies = ProxyEnv::fromEnvironment());

  // One whole exchange. An error means no answer came (name lookup,
  // connection, protocol, time limit) and is transient; any HTTP status is
  // an answer.
  Result<HttpResponse> perform(const HttpRequest& request);

  // A streamed GET (see StreamOpener): returns once the request is out.
  Result<std::unique_ptr<ByteStream>> startStream(const std::string& url,
                                                  CancelContext& context) override;

  // Checks that `url` can be sent at all; the error says why not.
  static Status checkUrl(const std::string& url);
  Status checkAddress(const std::string& url) const override { return checkUrl(url); }

 private:
  ProxyEnv proxies_;
};

// Runs libcurl's process-wide set-up; call before any other thread starts.
Status initCurl();

}  // namespace streamrec

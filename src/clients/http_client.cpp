#include "clients/http_client.h"

#include <fmt/format.h>

#include "clients/curl_handles.h"
#include "clients/http_stream.h"
#include "clients/retry_policy.h"
#include "util/ascii.h"

namespace streamrec {

namespace {

constexpr long kConnectTimeoutMs = 30'000;
constexpr long kMaxRedirects = 10;

size_t appendToString(char* data, size_t size, size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

// A body handed to the request's sink while the answer is a 2xx one.
struct BodySink {
  CURL* easy;
  const HttpRequest* request;
  HttpResponse* response;
};

size_t handBody(char* data, size_t size, size_t count, void* target) {
  auto& sink = *static_cast<BodySink*>(target);
  const size_t n = size * count;
  long status = 0;
  curl_easy_getinfo(sink.easy, CURLINFO_RESPONSE_CODE, &status);
  if (status / 100 != 2) {
    sink.response->body.append(data, n);
    return n;
  }
  if (!sink.request->onBody(std::span<const char>(data, n))) {
    sink.response->stopped = true;
    return 0;  // ends the transfer (CURLE_WRITE_ERROR)
  }
  sink.response->handedOver += static_cast<std::int64_t>(n);
  return n;
}

size_t discard(char*, size_t size, size_t count, void*) {
  return size * count;
}

// Keeps the head of the final answer only: a new status line starts over.
size_t collectHeader(char* data, size_t size, size_t count, void* target) {
  auto& headers = *static_cast<std::vector<std::string>*>(target);
  std::string_view line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    headers.clear();
  } else if (!line.empty()) {
    headers.emplace_back(line);
  }
  return size * count;
}

}  // namespace

CurlHeaders makeCurlHeaders(const std::vector<std::string>& lines) {
  curl_slist* list = nullptr;
  for (const std::string& line : lines) {
    curl_slist* longer = curl_slist_append(list, line.c_str());
    if (longer == nullptr) break;  // out of memory: send what fitted
    list = longer;
  }
  return CurlHeaders(list);
}

std::string curlErrorText(CURLcode code, const char* detail) {
  if (detail != nullptr && *detail != '\0') return detail;
  return curl_easy_strerror(code);
}

void applyCommonOptions(CURL* easy, const std::string& url, const ProxyEnv& proxies) {
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  // The path as built: libcurl would remove "/./" and "/../" from it, and
  // an object key that holds them (a stream named "." or "..") would name
  // another object.
  curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects);
  // Covers the TCP connection and the TLS handshake together.
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  // An explicit proxy, empty for none, so libcurl's own reading of the
  // environment (which skips upper-case HTTP_PROXY) never applies.
  const std::string proxy = proxyFor(url, proxies);
  curl_easy_setopt(easy, CURLOPT_PROXY, proxy.c_str());
}

std::string HttpResponse::header(std::string_view name) const {
  for (const std::string& line : headers) {
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos || !equalsIgnoreCase(line.substr(0, colon), name)) continue;
    const std::size_t start = line.find_first_not_of(" \t", colon + 1);
    return start == std::string::npos ? std::string() : line.substr(start);
  }
  return {};
}

Status initCurl() {
  static CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (code != CURLE_OK) return fail(curl_easy_strerror(code));
  return {};
}

HttpClient::HttpClient(ProxyEnv proxies) : proxies_(std::move(proxies)) {
  (void)initCurl();
}

Status HttpClient::checkUrl(const std::string& url) {
  CURLU* parsed = curl_url();
  if (parsed == nullptr) return fail("curl_url: out of memory");
  const CURLUcode code = curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0);
  curl_url_cleanup(parsed);
  if (code != CURLUE_OK) return fail(fmt::format("parse {:?}: {}", url, curl_url_strerror(code)));
  return {};
}

Result<HttpResponse> HttpClient::perform(const HttpRequest& request) {
  // Each thread keeps one handle, and with it its open connections, for all
  // its plain exchanges.
  thread_local CurlEasy handle(curl_easy_init());
  CURL* easy = handle.get();
  if (easy == nullptr) return fail("curl_easy_init failed");
  curl_easy_reset(easy);  // keeps the connection cache

  applyCommonOptions(easy, request.url, proxies_);
  const CurlHeaders headers = makeCurlHeaders(request.headers);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());
  if (request.hasBody) {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body.size()));
  }
  if (request.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);  // a HEAD answer has no body to wait for
  } else if (request.method != (request.hasBody ? "POST" : "GET")) {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.timeout.count() > 0) {
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  }
  if (request.stallTimeout.count() > 0) {
    // Under one byte a second for the whole period: nothing is moving.
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.stallTimeout.count()));
  }
  if (request.connectTimeout.count() > 0) {
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(request.connectTimeout.count()));
  }
  if (!request.awsSigV4.empty()) {
    curl_easy_setopt(easy, CURLOPT_AWS_SIGV4, request.awsSigV4.c_str());
    // Set apart, so that a ":" in either key cannot move the split.
    curl_easy_setopt(easy, CURLOPT_USERNAME, request.accessKey.c_str());
    curl_easy_setopt(easy, CURLOPT_PASSWORD, request.secretKey.c_str());
  }

  HttpResponse response;
  BodySink sink{easy, &request, &response};
  if (request.onBody) {
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, handBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &sink);
  } else {
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, appendToString);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &response.body);
  }
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, collectHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &response.headers);
  char detail[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, detail);

  const CURLcode code = curl_easy_perform(easy);
  // The buffers above live on this stack frame only.
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, discard);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, discard);
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &response.status);
  if (code == CURLE_WRITE_ERROR && response.stopped) return response;
  if (code != CURLE_OK) {
    Error error = noAnswer(curlErrorText(code, detail));
    // Bytes already handed over cannot be taken back: not to be sent again.
    if (response.handedOver > 0) error.transient = false;
    return std::unexpected(std::move(error));
  }
  return response;
}

Result<std::unique_ptr<ByteStream>> HttpClient::startStream(const std::string& url,
                                                            CancelContext& context) {
  return HttpStream::start(url, proxies_, context);
}

}  // namespace streamrec

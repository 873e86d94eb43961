#include "clients/http_client.h"

#include <curl/curl.h>

#include <strings.h>

#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "ascii.h"

namespace {

constexpr long kConnectTimeoutMs = 30'000;
constexpr long kMaxRedirects = 10;
constexpr long kReceiveBufferBytes = 64L * 1024;

std::string curlErrorText(CURLcode code, const char* detail) {
  if (detail != nullptr && *detail != '\0') return detail;
  return curl_easy_strerror(code);
}

// The headers of one request as libcurl wants them, freed on scope exit.
class HeaderList {
 public:
  explicit HeaderList(const std::vector<std::string>& headers) {
    for (const std::string& h : headers) list_ = curl_slist_append(list_, h.c_str());
  }
  ~HeaderList() { curl_slist_free_all(list_); }
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;
  curl_slist* get() const { return list_; }

 private:
  curl_slist* list_ = nullptr;
};

size_t appendToString(char* data, size_t size, size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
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

// Each thread keeps one handle, and with it its open connections, for all
// its plain exchanges.
struct ThreadHandle {
  CURL* easy = curl_easy_init();
  ~ThreadHandle() { curl_easy_cleanup(easy); }
};

}  // namespace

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
  const CURLUcode code = curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0);
  curl_url_cleanup(parsed);
  if (code != CURLUE_OK) return fail(fmt::format("parse {:?}: {}", url, curl_url_strerror(code)));
  return {};
}

void HttpClient::applyCommonOptions(CURL* easy, const std::string& url) const {
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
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
  const std::string proxy = proxyFor(url, proxies_);
  curl_easy_setopt(easy, CURLOPT_PROXY, proxy.c_str());
}

Result<HttpResponse> HttpClient::perform(const HttpRequest& request) {
  thread_local ThreadHandle handle;
  CURL* easy = handle.easy;
  if (easy == nullptr) return fail("curl_easy_init failed");
  curl_easy_reset(easy);  // keeps the connection cache

  applyCommonOptions(easy, request.url);
  HeaderList headers(request.headers);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());
  if (request.hasBody) {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body.size()));
  }
  if (request.method != (request.hasBody ? "POST" : "GET")) {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.timeout.count() > 0) {
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  }
  if (!request.awsSigV4.empty()) {
    curl_easy_setopt(easy, CURLOPT_AWS_SIGV4, request.awsSigV4.c_str());
    // Set apart, so that a ":" in either key cannot move the split.
    curl_easy_setopt(easy, CURLOPT_USERNAME, request.accessKey.c_str());
    curl_easy_setopt(easy, CURLOPT_PASSWORD, request.secretKey.c_str());
  }

  HttpResponse response;
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, appendToString);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &response.body);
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
  if (code != CURLE_OK) return fail(curlErrorText(code, detail));
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

// A streamed GET driven through its own multi handle, so that a cancel from
// another thread can wake the blocked poll with curl_multi_wakeup.
//
// Body bytes go straight from libcurl into the caller's read block. What does
// not fit waits in `overflow_` (at most one delivery); after that libcurl is
// paused, so a fast sender never makes this buffer grow.
class HttpStream : public ByteStream {
 public:
  HttpStream(HttpClient& client, const std::string& url, CancelContext& context)
      : context_(context), easy_(curl_easy_init()), multi_(curl_multi_init()) {
    client.applyCommonOptions(easy_, url);
    curl_easy_setopt(easy_, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, detail_);
    curl_multi_add_handle(multi_, easy_);
  }

  ~HttpStream() override {
    context_.detach();
    curl_multi_remove_handle(multi_, easy_);
    curl_easy_cleanup(easy_);
    curl_multi_cleanup(multi_);
  }

  HttpStream(const HttpStream&) = delete;
  HttpStream& operator=(const HttpStream&) = delete;

  Status waitForHead() {
    if (!context_.attach(multi_)) return fail("context canceled");
    while (!headDone_ && !done_) {
      if (auto ok = drive(); !ok) return ok;
    }
    if (done_ && result_ != CURLE_OK) return fail(curlErrorText(result_, detail_));
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status_);
    return {};
  }

  ReadResult read(std::span<char> block) override {
    ReadResult out;
    if (!overflow_.empty()) {
      out.bytes = std::min(block.size(), overflow_.size());
      std::memcpy(block.data(), overflow_.data(), out.bytes);
      overflow_.erase(0, out.bytes);
      return out;
    }
    block_ = block;
    filled_ = 0;
    if (paused_) {
      paused_ = false;
      curl_easy_pause(easy_, CURLPAUSE_CONT);  // may deliver at once, into block_
    }
    Status ok;
    while (filled_ == 0 && !done_ && ok) ok = drive();
    block_ = {};
    out.bytes = filled_;
    if (out.bytes > 0) return out;
    if (!ok) {
      out.end = ReadResult::End::kError;
      out.error = ok.error();
    } else if (result_ == CURLE_OK) {
      out.end = ReadResult::End::kEof;
    } else {
      out.end = ReadResult::End::kError;
      out.error = Error{curlErrorText(result_, detail_)};
    }
    return out;
  }

  long status() const override { return status_; }

 private:
  // One step of the transfer: lets libcurl work, then waits for the socket
  // or a wake-up. Fails only when the context was cancelled.
  Status drive() {
    if (context_.cancelled()) return fail("context canceled");
    int running = 0;
    curl_multi_perform(multi_, &running);
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        done_ = true;
        result_ = msg->data.result;
      }
    }
    if (done_ || filled_ > 0 || (headDone_ && block_.empty())) return {};
    curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    if (context_.cancelled()) return fail("context canceled");
    return {};
  }

  static size_t onBody(char* data, size_t size, size_t count, void* self) {
    auto& s = *static_cast<HttpStream*>(self);
    const size_t n = size * count;
    const size_t room = s.block_.size() - s.filled_;
    if (room == 0 || !s.overflow_.empty()) {
      s.paused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    const size_t direct = std::min(n, room);
    std::memcpy(s.block_.data() + s.filled_, data, direct);
    s.filled_ += direct;
    s.overflow_.append(data + direct, n - direct);
    return n;
  }

  static size_t onHeader(char* data, size_t size, size_t count, void* self) {
    auto& s = *static_cast<HttpStream*>(self);
    const size_t n = size * count;
    const std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
      s.sawLocation_ = false;
    } else if (line.size() > 9 && strncasecmp(data, "location:", 9) == 0) {
      s.sawLocation_ = true;
    } else if (line == "\r\n" || line == "\n") {
      // End of one answer's head: the last one, unless libcurl goes on past
      // an informational answer or follows a redirect.
      long code = 0;
      curl_easy_getinfo(s.easy_, CURLINFO_RESPONSE_CODE, &code);
      const bool interim = code / 100 == 1;
      const bool followed = code / 100 == 3 && s.sawLocation_;
      if (!interim && !followed) s.headDone_ = true;
    }
    return n;
  }

  CancelContext& context_;
  CURL* easy_;
  CURLM* multi_;
  char detail_[CURL_ERROR_SIZE] = {};
  bool headDone_ = false;
  bool sawLocation_ = false;
  bool done_ = false;
  bool paused_ = false;
  CURLcode result_ = CURLE_OK;
  long status_ = 0;
  std::span<char> block_;  // the caller's block during a read
  size_t filled_ = 0;
  std::string overflow_;
};

Result<std::unique_ptr<ByteStream>> HttpClient::openStream(const std::string& url,
                                                           CancelContext& context) {
  auto stream = std::make_unique<HttpStream>(*this, url, context);
  if (auto ok = stream->waitForHead(); !ok) return std::unexpected(ok.error());
  return stream;
}

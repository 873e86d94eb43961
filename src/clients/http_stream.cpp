#include "clients/http_stream.h"

#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "clients/retry_policy.h"

namespace streamrec {

namespace {

constexpr int kBatchBytes = static_cast<int>(kReadBlockBytes);
constexpr int kPollMs = 1000;

}  // namespace

Result<std::unique_ptr<ByteStream>> HttpStream::start(const std::string& url,
                                                      const ProxyEnv& proxies,
                                                      CancelContext& context) {
  CurlEasy easy(curl_easy_init());
  CurlMulti multi(curl_multi_init());
  if (!easy || !multi) return fail("curl: cannot make a transfer handle (out of memory)");
  applyCommonOptions(easy.get(), url, proxies);
  std::unique_ptr<HttpStream> stream(new HttpStream(std::move(easy), std::move(multi), context));
  if (!stream->added_) return fail("curl_multi_add_handle failed");
  CURLM* m = stream->multi_.get();
  if (!context.setWaker([m] { curl_multi_wakeup(m); })) return fail("context canceled");
  // Out on the wire before the caller goes on: the media server starts a
  // pull where the stream is when the request reaches it.
  const auto until = std::chrono::steady_clock::now() + kSendLimit;
  while (true) {
    stream->perform();
    if (stream->requestOut_ || stream->done_ || context.cancelled()) break;
    if (std::chrono::steady_clock::now() >= until) break;
    stream->wait(until);
  }
  return stream;
}

HttpStream::HttpStream(CurlEasy easy, CurlMulti multi, CancelContext& context)
    : context_(context), easy_(std::move(easy)), multi_(std::move(multi)) {
  CURL* e = easy_.get();
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, static_cast<long>(kReadBlockBytes));
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, onSocket);
  curl_easy_setopt(e, CURLOPT_SOCKOPTDATA, this);
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, onRequestReady);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, this);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, detail_);
  added_ = curl_multi_add_handle(multi_.get(), e) == CURLM_OK;
}

HttpStream::~HttpStream() {
  context_.clearWaker();
  if (added_) curl_multi_remove_handle(multi_.get(), easy_.get());
  // The owners clean up both handles after this.
}

Status HttpStream::awaitHead(std::chrono::steady_clock::time_point deadline) {
  return headBy(deadline, true);
}

Status HttpStream::awaitHeldHead(std::chrono::steady_clock::time_point until) {
  return headBy(until, false);
}

Status HttpStream::headBy(std::chrono::steady_clock::time_point deadline, bool heedCancel) {
  while (true) {
    if (heedCancel && context_.cancelled()) return fail("context canceled");
    // The time is taken before each pass, so that the last pass always
    // follows the deadline: what arrived by then is taken.
    const bool last = std::chrono::steady_clock::now() >= deadline;
    perform();
    if (headDone_ || done_) break;
    if (last) return std::unexpected(noAnswer("timed out waiting for the answer's head"));
    wait(deadline);
  }
  if (done_ && result_ != CURLE_OK)
    return std::unexpected(noAnswer(curlErrorText(result_, detail_)));
  curl_easy_getinfo(easy_.get(), CURLINFO_RESPONSE_CODE, &status_);
  return {};
}

void HttpStream::wakeFor(int bytes) {
  if (bytes == wakeBytes_ || socket_ == CURL_SOCKET_BAD) return;
  // Without it (an old kernel) every read simply wakes per write, as before.
  if (setsockopt(socket_, SOL_SOCKET, SO_RCVLOWAT, &bytes, sizeof bytes) == 0) wakeBytes_ = bytes;
}

int HttpStream::onSocket(void* self, curl_socket_t socket, curlsocktype) {
  // libcurl tells the socket of a transfer only once it is done; it is
  // taken here as it is made (the last one, after a redirect).
  auto& s = *static_cast<HttpStream*>(self);
  s.socket_ = socket;
  s.wakeBytes_ = 1;
  return CURL_SOCKOPT_OK;
}

ReadResult HttpStream::read(std::span<char> block, std::chrono::steady_clock::time_point deadline,
                            ReadPace pace) {
  ReadResult out;
  out.bytes = takeOverflow(block);
  if (out.bytes > 0) return out;
  resumeInto(block);
  // A batch: wait for kBatchBytes, then after kBatchWait take what there is.
  const auto batchEnd = std::chrono::steady_clock::now() + kBatchWait;
  wakeFor(pace == ReadPace::kBatch ? kBatchBytes : 1);
  while (filled_ == 0 && !done_) {
    if (context_.cancelled()) {
      block_ = {};
      return {0, ReadResult::End::kError, Error{"context canceled"}};
    }
    perform();
    const auto now = std::chrono::steady_clock::now();
    if (filled_ > 0 || done_ || now >= deadline) break;
    if (now >= batchEnd) wakeFor(1);
    wait(wakeBytes_ == 1 ? deadline : std::min(deadline, batchEnd));
  }
  block_ = {};
  out.bytes = filled_;
  return out.bytes > 0 ? out : endOrNothing();
}

ReadResult HttpStream::readHeld(std::span<char> block,
                                std::chrono::steady_clock::time_point until) {
  ReadResult out;
  out.bytes = takeOverflow(block);
  if (out.bytes > 0) return out;
  // Every byte there is, however few.
  wakeFor(1);
  resumeInto(block);
  // As read(), but deaf to a cancel. The time is taken before each pass, so
  // that the last pass always follows `until`: a thread that lost the CPU
  // for a while still sees what arrived meanwhile.
  bool waited = false;
  while (filled_ == 0 && !done_) {
    const bool last = std::chrono::steady_clock::now() >= until;
    perform();
    if (filled_ > 0 || done_ || last) break;
    wait(until);
    waited = true;
  }
  block_ = {};
  out.bytes = filled_;
  out.waited = waited;
  return out.bytes > 0 ? out : endOrNothing();
}

std::size_t HttpStream::takeOverflow(std::span<char> block) {
  if (overflow_.empty()) return 0;
  const std::size_t n = std::min(block.size(), overflow_.size());
  std::memcpy(block.data(), overflow_.data(), n);
  overflow_.erase(0, n);
  return n;
}

void HttpStream::resumeInto(std::span<char> block) {
  block_ = block;
  filled_ = 0;
  if (paused_) {
    paused_ = false;
    curl_easy_pause(easy_.get(), CURLPAUSE_CONT);  // may deliver at once, into block_
  }
}

ReadResult HttpStream::endOrNothing() const {
  if (!done_) return {};
  if (result_ == CURLE_OK) return {0, ReadResult::End::kEof, {}};
  return {0, ReadResult::End::kError, Error{curlErrorText(result_, detail_)}};
}

void HttpStream::perform() {
  int running = 0;
  curl_multi_perform(multi_.get(), &running);
  int queued = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_.get(), &queued)) {
    if (msg->msg == CURLMSG_DONE) {
      done_ = true;
      result_ = msg->data.result;
    }
  }
}

void HttpStream::wait(std::chrono::steady_clock::time_point deadline) {
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  const int waitMs = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, kPollMs));
  curl_multi_poll(multi_.get(), nullptr, 0, waitMs, nullptr);
}

size_t HttpStream::onBody(char* data, size_t size, size_t count, void* self) {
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

int HttpStream::onRequestReady(void* self, char*, char*, int, int) {
  static_cast<HttpStream*>(self)->requestOut_ = true;
  return CURL_PREREQFUNC_OK;
}

size_t HttpStream::onHeader(char* data, size_t size, size_t count, void* self) {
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
    curl_easy_getinfo(s.easy_.get(), CURLINFO_RESPONSE_CODE, &code);
    const bool interim = code / 100 == 1;
    const bool followed = code / 100 == 3 && s.sawLocation_;
    if (!interim && !followed) s.headDone_ = true;
  }
  return n;
}

}  // namespace streamrec

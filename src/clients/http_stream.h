#pragma once

#include <chrono>
#include <memory>
#include <span>
#include <string>

#include "clients/byte_stream.h"
#include "clients/cancel_context.h"
#include "clients/curl_handles.h"
#include "clients/proxy.h"
#include "util/error.h"

namespace streamrec {

// A streamed GET driven through its own multi handle, so that a cancel from
// another thread can wake the blocked poll with curl_multi_wakeup.
//
// Body bytes go straight from libcurl into the caller's read block. What does
// not fit waits in `overflow_` (at most one delivery); after that libcurl is
// paused, so a fast sender never makes this buffer grow.
//
// Used by one thread; `context` must outlive the stream.
class HttpStream : public ByteStream {
 public:
  // Sends the GET and waits for the final answer's head, until `deadline`.
  static Result<std::unique_ptr<ByteStream>> open(const std::string& url, const ProxyEnv& proxies,
                                                  CancelContext& context,
                                                  std::chrono::steady_clock::time_point deadline);
  ~HttpStream() override;
  HttpStream(const HttpStream&) = delete;
  HttpStream& operator=(const HttpStream&) = delete;

  ReadResult read(std::span<char> block, std::chrono::steady_clock::time_point deadline) override;
  long status() const override { return status_; }

 private:
  HttpStream(CurlEasy easy, CurlMulti multi, CancelContext& context);

  Status waitForHead(std::chrono::steady_clock::time_point deadline);
  // One step of the transfer: lets libcurl work, then waits for the socket,
  // a wake-up or the deadline. Fails only when the context was cancelled.
  Status drive(std::chrono::steady_clock::time_point deadline);

  static size_t onBody(char* data, size_t size, size_t count, void* self);
  static size_t onHeader(char* data, size_t size, size_t count, void* self);

  CancelContext& context_;
  CurlEasy easy_;
  CurlMulti multi_;
  bool added_ = false;  // easy_ is in multi_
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

}  // namespace streamrec

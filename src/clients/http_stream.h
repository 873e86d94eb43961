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
// Reads come in batches when asked (ReadPace::kBatch): a live stream arrives
// as one small write per frame and track, and waking for each costs far more
// than the bytes. The socket's receive low-water mark is then
// kReadBlockBytes, so a read wakes when that much has arrived, or after
// kBatchWait with whatever has; the end of the body, an error, a cancel and
// the read's deadline still end it at once.
//
// Used by one thread; `context` must outlive the stream.
class HttpStream : public ByteStream {
 public:
  // Connects and sends the GET, waiting at most kSendLimit for that; the
  // answer's head is awaited with awaitHead().
  static Result<std::unique_ptr<ByteStream>> start(const std::string& url, const ProxyEnv& proxies,
                                                   CancelContext& context);
  static constexpr std::chrono::milliseconds kSendLimit{250};
  ~HttpStream() override;
  HttpStream(const HttpStream&) = delete;
  HttpStream& operator=(const HttpStream&) = delete;

  Status awaitHead(std::chrono::steady_clock::time_point deadline) override;
  Status awaitHeldHead(std::chrono::steady_clock::time_point until) override;
  ReadResult read(std::span<char> block, std::chrono::steady_clock::time_point deadline,
                  ReadPace pace) override;
  ReadResult readHeld(std::span<char> block, std::chrono::steady_clock::time_point until) override;
  long status() const override { return status_; }

 private:
  HttpStream(CurlEasy easy, CurlMulti multi, CancelContext& context);

  // The head's wait: until `deadline`, ended by a cancel when `heedCancel`.
  Status headBy(std::chrono::steady_clock::time_point deadline, bool heedCancel);
  // Lets libcurl do what it can now without waiting: connect, send, take
  // what the socket holds into the read block.
  void perform();
  // Waits for the socket, a wake-up (a cancel) or the deadline.
  void wait(std::chrono::steady_clock::time_point deadline);
  // Hands out what waits in `overflow_`; 0 when nothing does.
  std::size_t takeOverflow(std::span<char> block);
  // Resumes a paused transfer into `block`; libcurl may deliver at once.
  void resumeInto(std::span<char> block);
  // No byte came: the end of the body, its error, or nothing yet.
  ReadResult endOrNothing() const;
  // Sets the socket's receive low-water mark: the bytes a wait wakes for.
  void wakeFor(int bytes);

  static size_t onBody(char* data, size_t size, size_t count, void* self);
  static size_t onHeader(char* data, size_t size, size_t count, void* self);
  static int onRequestReady(void* self, char*, char*, int, int);
  static int onSocket(void* self, curl_socket_t socket, curlsocktype purpose);

  CancelContext& context_;
  CurlEasy easy_;
  CurlMulti multi_;
  bool added_ = false;  // easy_ is in multi_
  char detail_[CURL_ERROR_SIZE] = {};
  bool requestOut_ = false;                 // connected; the request goes out in the same step
  curl_socket_t socket_ = CURL_SOCKET_BAD;  // the transfer's, once made
  int wakeBytes_ = 1;                       // its receive low-water mark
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

#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "clients/byte_stream.h"
#include "clients/cancel_context.h"
#include "util/clock.h"
#include "util/error.h"

namespace streamrec {

// The pull of one segment from the media server: the instant it was opened
// (the segment's start), its one cancel handle and, once sent, the answer's
// body. Going out of scope closes the body, then cancels the handle, on every
// way out of a segment.
//
// The recording thread owns it; other threads hold only the cancel handle.
class Pull {
 public:
  Pull(StreamOpener& opener, std::string address, SegmentStart start)
      : opener_(opener),
        address_(std::move(address)),
        start_(start),
        cancel_(std::make_shared<CancelContext>()) {}
  ~Pull() {
    body_.reset();
    cancel_->cancel();
  }
  Pull(const Pull&) = delete;
  Pull& operator=(const Pull&) = delete;

  const std::string& address() const { return address_; }
  const SegmentStart& start() const { return start_; }
  const std::shared_ptr<CancelContext>& cancelHandle() const { return cancel_; }
  bool cancelled() const { return cancel_->cancelled(); }

  // Sends the GET without waiting for its answer (see StreamOpener).
  void send() {
    sent_ = true;
    auto started = opener_.startStream(address_, *cancel_);
    if (!started) {
      sendResult_ = std::unexpected(started.error());
      return;
    }
    body_ = std::move(*started);
  }
  bool wasSent() const { return sent_; }

  // Waits for the answer's head until `deadline` at the most; a cancel
  // makes it fail at once. Only after send().
  Status awaitHead(std::chrono::steady_clock::time_point deadline) {
    if (answered_) return {};
    if (!sent_) return fail("the pull was never sent");
    if (!sendResult_) return sendResult_;
    Status head = body_->awaitHead(deadline);
    answered_ = head.has_value();
    return head;
  }
  // After a stop: whether the answer's head had reached the service, taken
  // without waiting for one still on its way (see awaitHeldHead).
  bool takeHeldHead(std::chrono::steady_clock::time_point until) {
    if (answered_) return true;
    if (!sent_ || !sendResult_) return false;
    answered_ = body_->awaitHeldHead(until).has_value();
    return answered_;
  }
  // Whether awaitHead() succeeded: the answer's body may be read.
  bool answered() const { return answered_; }

  // The answer's body; only once answered().
  ByteStream& body() { return *body_; }

  // The segment starts again at `start`: a pull the media server held while
  // the stream was away carries video from its answer on, not from its send.
  void restamp(SegmentStart start) { start_ = start; }

 private:
  StreamOpener& opener_;
  std::string address_;
  SegmentStart start_;
  std::shared_ptr<CancelContext> cancel_;
  bool sent_ = false;
  bool answered_ = false;
  Status sendResult_;
  std::unique_ptr<ByteStream> body_;
};

}  // namespace streamrec

#pragma once

#include <memory>
#include <string>

#include "clients/byte_stream.h"
#include "clients/cancel_context.h"
#include "util/error.h"

namespace streamrec {

// The pull of one segment from the media server: its one cancel handle and,
// once sent, the answer's body. Going out of scope closes the body, then
// cancels the handle, on every way out of a segment.
//
// The recording thread owns it; other threads hold only the cancel handle.
class Pull {
 public:
  Pull(StreamOpener& opener, std::string address)
      : opener_(opener), address_(std::move(address)), cancel_(std::make_shared<CancelContext>()) {}
  ~Pull() {
    body_.reset();
    cancel_->cancel();
  }
  Pull(const Pull&) = delete;
  Pull& operator=(const Pull&) = delete;

  const std::string& address() const { return address_; }
  const std::shared_ptr<CancelContext>& cancelHandle() const { return cancel_; }
  bool cancelled() const { return cancel_->cancelled(); }

  // Sends the GET and waits for the answer's head; a cancel makes it fail at
  // once.
  Status send() {
    auto opened = opener_.openStream(address_, *cancel_);
    if (!opened) return std::unexpected(opened.error());
    body_ = std::move(*opened);
    return {};
  }

  // The answer's body; only after a successful send().
  ByteStream& body() { return *body_; }

 private:
  StreamOpener& opener_;
  std::string address_;
  std::shared_ptr<CancelContext> cancel_;
  std::unique_ptr<ByteStream> body_;
};

}  // namespace streamrec

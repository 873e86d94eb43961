#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <span>
#include <string>

#include "clients/cancel_context.h"
#include "util/error.h"

namespace streamrec {

// What one read of a streamed answer body gave.
struct ReadResult {
  enum class End { kNone, kEof, kError };
  std::size_t bytes = 0;  // bytes placed at the front of the block
  End end = End::kNone;   // kNone: more may follow
  Error error;            // set with kError
};

// The body of an answer being streamed. Used by one thread; closing it
// (destroying it) closes the connection.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Waits for at least one byte, the end of the body, an error or
  // `deadline`. A read that returns bytes reports no end; the end comes with
  // the next read. A read that reached its deadline returns no byte and no
  // end.
  virtual ReadResult read(std::span<char> block,
                          std::chrono::steady_clock::time_point deadline) = 0;
  virtual long status() const = 0;  // the answer's HTTP status code
};

// Sends a GET and waits for the answer's head, until `deadline` at the most
// (then a transient error). Both the send and every later read of the body
// return at once with an error when `context` is cancelled.
class StreamOpener {
 public:
  virtual ~StreamOpener() = default;
  virtual Result<std::unique_ptr<ByteStream>> openStream(
      const std::string& url, CancelContext& context,
      std::chrono::steady_clock::time_point deadline) = 0;
};

}  // namespace streamrec

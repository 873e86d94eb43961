#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <span>
#include <string>

#include "clients/cancel_context.h"
#include "util/error.h"

namespace streamrec {

// The size of one read: the block a read fills, libcurl's receive buffer and
// the batch a read waits for are one size, so that a batch is one block.
inline constexpr std::size_t kReadBlockBytes = std::size_t{64} << 10;
// The longest a batched read waits for a whole block before it takes what
// has come.
inline constexpr std::chrono::milliseconds kBatchWait{250};

// How a read waits: for a batch (kReadBlockBytes, or whatever came within
// kBatchWait), which costs one wake-up per batch instead of one per write of
// the sender; or for the first byte, in step with the sender. The reader
// decides when it needs which.
enum class ReadPace { kBatch, kEveryByte };

// What one read of a streamed answer body gave.
struct ReadResult {
  enum class End { kNone, kEof, kError };
  std::size_t bytes = 0;  // bytes placed at the front of the block
  End end = End::kNone;   // kNone: more may follow
  Error error;            // set with kError
  // readHeld(): nothing had arrived when it began, and it waited for what it
  // gives.
  bool waited = false;
};

// A streamed GET: first its answer's head, then its body. Used by one
// thread; closing it (destroying it) closes the connection. Its deadlines
// are on the monotonic clock, which the caller reads through its Clock (a
// test's stream reads the test's).
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Waits for the answer's head until `deadline` (then a transient error);
  // a head already in is taken even when the deadline has passed. Fails at
  // once when the request's context is cancelled. Everything below needs a
  // head.
  virtual Status awaitHead(std::chrono::steady_clock::time_point deadline) = 0;
  // As awaitHead(), but deaf to a cancel: takes a head that has already
  // arrived, or the first to arrive before `until` (which may have passed:
  // then it does not wait at all), so that a stop still keeps a pull that
  // had answered. A transient error when none came.
  virtual Status awaitHeldHead(std::chrono::steady_clock::time_point until) = 0;
  // Waits, as `pace` says, for bytes, the end of the body, an error or
  // `deadline`. A read that returns bytes reports no end; the end comes with
  // the next read. A read that reached its deadline returns no byte and no
  // end.
  virtual ReadResult read(std::span<char> block, std::chrono::steady_clock::time_point deadline,
                          ReadPace pace) = 0;
  // Takes bytes that have already arrived (held by the transfer or waiting
  // in the socket), or failing that the first to arrive before `until`,
  // which may have passed: then it does not wait at all. No byte and no
  // end: none came. Works after a cancel too, so that a stop keeps what had
  // reached the service. The end of the body or an error is reported as
  // read() does.
  virtual ReadResult readHeld(std::span<char> block,
                              std::chrono::steady_clock::time_point until) = 0;
  virtual long status() const = 0;  // the answer's HTTP status code
};

// Starts a GET: connects and sends the request, waiting a short while at
// most for that and never for the answer, whose head the caller awaits on
// the stream later. A failure to connect shows there. Every wait on the
// stream returns at once with an error when `context` is cancelled.
class StreamOpener {
 public:
  virtual ~StreamOpener() = default;
  virtual Result<std::unique_ptr<ByteStream>> startStream(const std::string& url,
                                                          CancelContext& context) = 0;
  // Whether `url` can be sent at all; the error says why not.
  virtual Status checkAddress(const std::string& url) const = 0;
};

}  // namespace streamrec

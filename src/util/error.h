#pragma once

#include <expected>
#include <string>
#include <utility>

namespace streamrec {

// A failure as a value: the message is the peer's or the library's own words,
// ready for a log line.
// `transient` marks a failure that may pass by itself (a lost connection, a
// time limit, a peer that is busy or restarting), which is worth trying again.
// `afterTransient` marks a final failure that came after an earlier attempt
// of the same call had failed as a passing fault: that attempt may have
// taken effect although its answer never came.
// `status` is the peer's HTTP status when it answered with a failure.
// `inProgress` marks a refusal because the peer is still carrying out the
// same request (a completion of the same upload under way): whether it takes
// is not known yet, and asking again at once does not tell.
struct Error {
  std::string message;
  bool transient = false;
  bool afterTransient = false;
  long status = 0;
  bool inProgress = false;

  // Whether trying the same call again later may succeed: a passing fault,
  // or a completion the peer is still carrying out.
  [[nodiscard]] bool mayPassLater() const { return transient || inProgress; }
};

template <typename T>
using Result = std::expected<T, Error>;

// Success or an error, for operations that return nothing.
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error{std::move(message)});
}

inline std::unexpected<Error> failTransient(std::string message) {
  return std::unexpected<Error>(Error{std::move(message), true});
}

}  // namespace streamrec

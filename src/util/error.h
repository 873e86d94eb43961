#pragma once

#include <expected>
#include <string>
#include <utility>

namespace streamrec {

// A failure as a value: the message is the peer's or the library's own words,
// ready for a log line.
// `transient` marks a failure that may pass by itself (a lost connection, a
// time limit, a peer that is busy or restarting), which is worth trying again.
struct Error {
  std::string message;
  bool transient = false;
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

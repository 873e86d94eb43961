#pragma once

#include <expected>
#include <string>
#include <utility>

namespace streamrec {

// A failure as a value: the message is the peer's or the library's own words,
// ready for a log line.
struct Error {
  std::string message;
};

template <typename T>
using Result = std::expected<T, Error>;

// Success or an error, for operations that return nothing.
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error{std::move(message)});
}

}  // namespace streamrec

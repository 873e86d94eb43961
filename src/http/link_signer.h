#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace streamrec {

// Links a player can follow without sending a header: a route's query
// carries `expires` (unix seconds) and `signature`, the HMAC-SHA256 in hex
// of the method, the path and every other query member as sent, under a
// key only the service holds. Signatures are compared in constant time;
// the key is never shown. Safe from any thread (it holds no state but its
// key).
class LinkSigner {
 public:
  // A key of at least one byte.
  explicit LinkSigner(std::string key);
  // A random key of 32 bytes: its links die with the process.
  static LinkSigner random();

  enum class Check { kUnsigned, kValid, kExpired, kAltered };
  // What a request's query says of itself: no signature at all, one that
  // is valid now, one whose `expires` has passed, or one that does not
  // match (altered, made with another key, or without `expires`).
  Check check(std::string_view method, std::string_view path, std::string_view query,
              std::chrono::system_clock::time_point now) const;

  // `query` (without `expires` and `signature`) with `expires` and its
  // signature for `method` and `path` appended.
  std::string sign(std::string_view method, std::string_view path, std::string_view query,
                   std::int64_t expires) const;

 private:
  std::string mac(std::string_view method, std::string_view path, std::string_view query) const;

  std::string key_;
};

}  // namespace streamrec

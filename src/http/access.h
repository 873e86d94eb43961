#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "util/mutex.h"

namespace streamrec {

// Whether `token` may be sent as a bearer token: RFC 6750's b64token (ASCII
// letters, digits and "-._~+/", then any number of "="), not empty.
bool isBearerToken(std::string_view token);

// Who may use the control API. Without a token, anyone who reaches the port;
// with one, a request to a route that is not open must carry
// "Authorization: Bearer <token>" (the scheme in any case, then one or more
// spaces). The token is held only as its SHA-256 digest, and a presented
// value is compared through its digest, so that the comparison takes the
// same time whatever the value and its length. Safe from any thread.
class ControlAccess {
 public:
  explicit ControlAccess(std::string_view token = {});

  bool required() const { return required_; }

  // Whether an Authorization field's value (empty when absent) carries the
  // token; always true when none is required.
  bool allows(std::string_view authorization) const;

  // Whether a refused request from `peer` (an address, no port) is to be
  // logged now: the first of each peer in each minute is, and at most
  // kLoggedPeers peers are remembered, so that a flood, from one address or
  // many, writes a bounded number of lines. When it is, returns how many of
  // that peer's refusals went unlogged since its last line.
  std::optional<std::int64_t> logRefusal(const std::string& peer,
                                         std::chrono::steady_clock::time_point now) EXCLUDES(mu_);

  static constexpr std::chrono::seconds kLogEvery{60};
  static constexpr std::size_t kLoggedPeers = 1024;

 private:
  using Digest = std::array<unsigned char, 32>;
  static Digest digestOf(std::string_view text);

  bool required_ = false;
  Digest token_{};

  struct Refusals {
    std::chrono::steady_clock::time_point logged;
    std::int64_t unlogged = 0;
  };
  Mutex mu_;
  std::map<std::string, Refusals, std::less<>> refusals_ GUARDED_BY(mu_);
};

}  // namespace streamrec

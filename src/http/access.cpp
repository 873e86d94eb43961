/*
 * Decides whether a control request may pass and whether its refusal gets a log line. The
 * constructor hashes the configured token once; allows() hashes what a request presents and
 * compares the two digests, changing nothing. logRefusal() alone changes state: a map of peers,
 * under a mutex.
 */
#include "http/access.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include "util/ascii.h"

namespace streamrec {

bool isBearerToken(std::string_view token) {
  std::size_t i = 0;
  for (; i < token.size(); ++i) {
    const char c = token[i];
    if (!isAlnumAscii(c) && c != '-' && c != '.' && c != '_' && c != '~' && c != '+' && c != '/')
      break;
  }
  // At least one character must come before the padding: "ab==" passes, "=" and "a=b" do not.
  if (i == 0) return false;
  for (; i < token.size(); ++i) {
    if (token[i] != '=') return false;
  }
  return true;
}

ControlAccess::ControlAccess(std::string_view token)
    : required_(!token.empty()), token_(digestOf(token)) {}

ControlAccess::Digest ControlAccess::digestOf(std::string_view text) {
  Digest digest{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
  return digest;
}

bool ControlAccess::allows(std::string_view authorization) const {
  if (!required_) return true;
  constexpr std::string_view kScheme = "bearer";
  // Something must follow the scheme, which also keeps the index below in range.
  if (authorization.size() <= kScheme.size() ||
      !equalsIgnoreCase(authorization.substr(0, kScheme.size()), kScheme) ||
      authorization[kScheme.size()] != ' ') {
    return false;
  }
  std::string_view presented = authorization.substr(kScheme.size());
  // With spaces alone the search returns npos; the minimum then strips just what is there.
  presented.remove_prefix(std::min(presented.find_first_not_of(' '), presented.size()));
  const Digest digest = digestOf(presented);
  return CRYPTO_memcmp(digest.data(), token_.data(), digest.size()) == 0;
}

std::optional<std::int64_t> ControlAccess::logRefusal(const std::string& peer,
                                                      std::chrono::steady_clock::time_point now) {
  MutexLock lock(mu_);
  auto found = refusals_.find(peer);
  if (found == refusals_.end()) {
    if (refusals_.size() >= kLoggedPeers) {
      // Forget the peers whose minute is over; with none, this one goes
      // unlogged: the lines stay bounded however many addresses send.
      std::erase_if(refusals_,
                    [&](const auto& entry) { return now - entry.second.logged >= kLogEvery; });
      if (refusals_.size() >= kLoggedPeers) return std::nullopt;
    }
    refusals_.emplace(peer, Refusals{now, 0});
    return 0;
  }
  // A line at 0 s, refusals at 10 s and 20 s, then one at 60 s: the last is logged and returns 2.
  Refusals& seen = found->second;
  if (now - seen.logged < kLogEvery) {
    ++seen.unlogged;
    return std::nullopt;
  }
  const std::int64_t unlogged = seen.unlogged;
  seen = Refusals{now, 0};
  return unlogged;
}

}  // namespace streamrec

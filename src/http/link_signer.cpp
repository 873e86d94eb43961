/*
 * Signs a request's method, path and query so that the query itself proves the link was issued
 * under this key, and checks such queries later. sign() and check() both go through mac(), so they
 * agree only while they feed it the same text: sign() puts the signature last, and check() takes
 * it out again before computing its own. The key is set at construction and only read afterwards.
 */
#include "http/link_signer.h"

#include <array>
#include <charconv>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "http/router.h"

namespace streamrec {

namespace {

constexpr std::string_view kSignature = "signature=";

// `query` without its `signature` member, and that member's value (raw);
// none when it has none.
std::pair<std::string, std::optional<std::string_view>> withoutSignature(std::string_view query) {
  std::string rest;
  std::optional<std::string_view> signature;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view member = query.substr(0, amp);
    if (member.starts_with(kSignature)) {
      // If there are several signatures the last one counts, and none stays in the rest:
      // "a=1&signature=x&&b=2" leaves "a=1&b=2", without the empty member. The value is a view
      // into the caller's query.
      signature = member.substr(kSignature.size());
    } else if (!member.empty()) {
      if (!rest.empty()) rest += '&';
      rest += member;
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return {rest, signature};
}

}  // namespace

LinkSigner::LinkSigner(std::string key) : key_(std::move(key)) {}

LinkSigner LinkSigner::random() {
  std::array<unsigned char, 32> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    // No randomness to make a key from: links could be forged.
    std::abort();
  }
  return LinkSigner(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string LinkSigner::mac(std::string_view method, std::string_view path,
                            std::string_view query) const {
  // The line breaks keep the parts apart: without them path "/a" with query "b" would give the
  // same text as path "/ab" with none.
  const std::string text = fmt::format("{}\n{}\n{}", method, path, query);
  std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
  unsigned int length = 0;
  HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()),
       reinterpret_cast<const unsigned char*>(text.data()), text.size(), out.data(), &length);
  std::string hex;
  hex.reserve(std::size_t{2} * length);
  for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", out[i]);
  return hex;
}

std::string LinkSigner::sign(std::string_view method, std::string_view path, std::string_view query,
                             std::int64_t expires) const {
  std::string signed_(query);
  if (!signed_.empty()) signed_ += '&';
  // Added before the MAC is taken, so the expiry is covered by it: "a=1" with 100 is signed as
  // "a=1&expires=100".
  signed_ += fmt::format("expires={}", expires);
  const std::string signature = mac(method, path, signed_);
  return fmt::format("{}&{}{}", signed_, kSignature, signature);
}

LinkSigner::Check LinkSigner::check(std::string_view method, std::string_view path,
                                    std::string_view query,
                                    std::chrono::system_clock::time_point now) const {
  const auto [rest, signature] = withoutSignature(query);
  if (!signature) return Check::kUnsigned;
  const std::string want = mac(method, path, rest);
  // The length is compared first because CRYPTO_memcmp reads want.size() bytes from both sides.
  if (signature->size() != want.size() ||
      CRYPTO_memcmp(signature->data(), want.data(), want.size()) != 0) {
    return Check::kAltered;
  }
  // Read only once the signature matches, so a changed expiry is reported as altered, not as
  // expired. A number too large for 64 bits also counts as altered.
  const auto expires = queryValue(rest, "expires");
  std::int64_t seconds = 0;
  if (!expires || std::from_chars(expires->data(), expires->data() + expires->size(), seconds).ec !=
                      std::errc()) {
    return Check::kAltered;
  }
  // The link is already expired at the very second it names.
  if (std::chrono::system_clock::time_point(std::chrono::seconds(seconds)) <= now) {
    return Check::kExpired;
  }
  return Check::kValid;
}

}  // namespace streamrec

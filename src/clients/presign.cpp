/*
 * Builds a presigned GET link locally, without a request to the store. The time and region form
 * the scope, the path and query go into the canonical request, and its hash is signed with a key
 * derived from the secret. The same path and query strings are then put into the link, because the
 * store recomputes the signature from what it receives.
 */
#include "clients/presign.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "clients/payload_hash.h"
#include "util/uri.h"

namespace streamrec {

namespace {

using Digest = std::array<unsigned char, 32>;

Digest hmac(std::string_view key, std::string_view text) {
  Digest out{};
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(text.data()), text.size(), out.data(), &length);
  return out;
}

std::string_view view(const Digest& d) {
  return {reinterpret_cast<const char*>(d.data()), d.size()};
}

std::string hex(std::span<const unsigned char> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

// The endpoint's host as the Host field carries it ("host" or "host:port").
std::string hostOf(std::string_view endpoint) {
  const std::size_t scheme = endpoint.find("://");
  if (scheme != std::string_view::npos) endpoint.remove_prefix(scheme + 3);
  return std::string(endpoint.substr(0, endpoint.find('/')));
}

}  // namespace

std::string presignGet(const S3Config& config, const std::string& bucket, const std::string& key,
                       WallTime now, std::chrono::seconds expires) {
  // Zero or a negative time becomes 1 second, and 30 days become 604800 seconds. This must come
  // before the query is built, since the value is signed.
  expires = std::clamp(expires, std::chrono::seconds(1), kLongestPresign);
  const auto seconds = std::chrono::floor<std::chrono::seconds>(now);
  const auto day = std::chrono::floor<std::chrono::days>(seconds);
  const std::chrono::year_month_day date{day};
  const std::chrono::hh_mm_ss<std::chrono::seconds> clock(seconds - day);
  // The padding is part of the format: 5 March 2024, 07:08:09 gives "20240305" here and
  // "20240305T070809Z" below.
  const std::string ymd =
      fmt::format("{:04}{:02}{:02}", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
  const std::string amzDate = fmt::format("{}T{:02}{:02}{:02}Z", ymd, clock.hours().count(),
                                          clock.minutes().count(), clock.seconds().count());
  const std::string scope = fmt::format("{}/{}/s3/aws4_request", ymd, config.region);
  const std::string path = "/" + uriEncode(bucket) + "/" + uriEncode(key, "/");
  // The query's members in the order of their names, as the canonical
  // request has them.
  const std::string query = fmt::format(
      "X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential={}&X-Amz-Date={}&X-Amz-Expires={}"
      "&X-Amz-SignedHeaders=host",
      uriEncode(config.accessKey + "/" + scope), amzDate, expires.count());
  // The blank line after the host closes the header list and must stay. Only the host header is
  // signed, and the body is declared unsigned, so a player needs no further signed headers.
  const std::string canonical = fmt::format("GET\n{}\n{}\nhost:{}\n\nhost\nUNSIGNED-PAYLOAD", path,
                                            query, hostOf(config.endpoint));
  const std::string toSign =
      fmt::format("AWS4-HMAC-SHA256\n{}\n{}\n{}", amzDate, scope, sha256Hex(canonical));
  // The chain runs from the innermost call outwards: date, region, service, then the closing word.
  // These must match the parts of `scope` in value and order, or the store derives another key.
  const Digest signingKey =
      hmac(view(hmac(view(hmac(view(hmac("AWS4" + config.secretKey, ymd)), config.region)), "s3")),
           "aws4_request");
  const Digest signature = hmac(view(signingKey), toSign);
  // The path brings its own leading slash, so trailing ones are removed to avoid a double slash
  // that was not signed.
  std::string endpoint = config.endpoint;
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
  // The signature is appended last because it cannot be part of the query it signs.
  return fmt::format("{}{}?{}&X-Amz-Signature={}", endpoint, path, query, hex(signature));
}

}  // namespace streamrec

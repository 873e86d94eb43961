/*
 * Decides whether a request may proceed on its link: unsigned requests pass untouched, valid ones
 * also yield their expiry, and others are counted and answered 403, so a caller just returns on
 * false.
 */
#include "api/signed_links.h"

#include <charconv>
#include <string_view>

#include "json/json_writer.h"

namespace streamrec {

bool admitSignedLink(const LinkSigner& signer, const Clock& clock, Metrics& metrics,
                     const ControlRequest& request, ControlResponse& response,
                     std::optional<std::int64_t>& expires) {
  // A link signed for GET thus serves HEAD as well.
  const std::string_view method = request.method == "HEAD" ? "GET" : request.method;
  const LinkSigner::Check check =
      signer.check(method, request.path, request.query, clock.wallNow());
  if (check == LinkSigner::Check::kUnsigned) return true;
  if (check == LinkSigner::Check::kValid) {
    // Lets a page from another origin read the answer; unsigned requests do not get this header
    // here.
    response.setHeader("Access-Control-Allow-Origin", "*");
    if (const auto value = queryValue(request.query, "expires")) {
      std::int64_t seconds = 0;
      std::from_chars(value->data(), value->data() + value->size(), seconds);
      expires = seconds;
    }
    return true;
  }
  metrics.linksRefused.Increment();
  JsonMap error;
  error.set("error", check == LinkSigner::Check::kExpired ? "the link has expired"
                                                          : "the link's signature is not valid");
  writeJsonAnswer(response, error.encode());
  response.status = 403;
  return false;
}

}  // namespace streamrec

#pragma once

#include <cstdint>
#include <optional>

#include "http/link_signer.h"
#include "http/router.h"
#include "metrics/metrics.h"
#include "util/clock.h"

namespace streamrec {

// Whether a request to a route that takes signed links may go on: one that
// carries no signature (the connection asked it for the token) or a valid
// one, whose `expires` is then given; an expired or altered signature is
// answered 403 with a JSON error and counted. A valid link is the viewer's
// right to what it names, whatever page uses it: its answer may be read
// from any origin. A HEAD of a link made for GET is the same ask.
bool admitSignedLink(const LinkSigner& signer, const Clock& clock, Metrics& metrics,
                     const ControlRequest& request, ControlResponse& response,
                     std::optional<std::int64_t>& expires);

}  // namespace streamrec

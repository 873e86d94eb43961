#pragma once

#include "http/router.h"

namespace streamrec {

// "/record/player": one self-contained HTML page for people (no outside
// host, no framework, built into the binary): pick a stream and a day, see
// the covered spans on a timeline with the gaps, click to play a span from
// the playback route. Open without the token (a browser's navigation sends
// none); the page asks for it when the routes it calls answer 401, and
// sends it in a header, never in an address.
void servePlayerPage(const ControlRequest& request, ControlResponse& response);

}  // namespace streamrec

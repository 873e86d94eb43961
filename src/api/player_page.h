#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "http/router.h"

namespace streamrec {

// "/record/player": one self-contained HTML page for people (no outside
// host, no framework, built into the binary): pick a stream and a day, see
// the covered spans on a timeline with the gaps, click or drag on it to
// play from that instant (the day's HLS playlist, played natively), step by
// frame or by 10 s, zoom to an hour, save a span as one MP4. Open without
// the token (a browser's navigation sends none); the page asks for it when
// the routes it calls answer 401, and sends it in a header, never in an
// address. Its Content-Security-Policy admits media from this service and,
// when a playlist's links are the store's (`storeOrigin`, its scheme, host
// and port), from there: nothing wider.
std::function<void(const ControlRequest&, ControlResponse&)> playerPage(
    const std::string& storeOrigin);

// The scheme, host and port of an endpoint URL ("http://h:9000/x": "http://h:9000").
std::string originOf(std::string_view url);

}  // namespace streamrec

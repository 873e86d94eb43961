#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "http/access.h"
#include "http/listener.h"
#include "http/router.h"
#include "metrics/metrics.h"
#include "util/clock.h"

namespace streamrec {

// Serves the requests of one control connection, one after another, on the
// calling thread (the connection's own), until the peer closes it, asks to
// close it, sends what cannot be read or overruns one of `limits`; then
// counts it out of `open`. Requests to routes that are not open must carry
// the token `access` wants: others are answered 401 before their body.
void serveConnection(boost::asio::ip::tcp::socket& tcpSocket, const std::vector<Route>& routes,
                     std::atomic<std::int64_t>& open, Metrics& metrics, const ControlLimits& limits,
                     ControlAccess& access, const Clock& clock);

}  // namespace streamrec

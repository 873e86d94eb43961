#pragma once

#include <string>
#include <string_view>

namespace streamrec {

// Proxy settings as found in the environment: HTTP_PROXY, HTTPS_PROXY and
// NO_PROXY, each in upper or lower case (upper case first).
struct ProxyEnv {
  std::string httpProxy{};
  std::string httpsProxy{};
  std::string noProxy{};

  static ProxyEnv fromEnvironment();
};

// The proxy for a request to `url`, or empty for a direct connection.
// Requests to the local machine (localhost, 127.0.0.0/8, ::1) never use one.
std::string proxyFor(std::string_view url, const ProxyEnv& env);

}  // namespace streamrec

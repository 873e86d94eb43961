/*
 * Decides whether a request goes through a proxy, from the URL and the environment's settings. The
 * URL is split into scheme, host and port; the scheme picks the proxy, and local hosts or a match
 * in the comma-separated exclusion list turn the answer into an empty string, meaning a direct
 * connection.
 */
#include "clients/proxy.h"

#include <arpa/inet.h>

#include <algorithm>
#include <vector>

#include "util/ascii.h"
#include "util/env.h"

namespace streamrec {

namespace {

std::string firstSet(const char* upper, const char* lower) {
  return envValue(upper).value_or(envValue(lower).value_or(""));
}

struct HostPort {
  std::string scheme;
  std::string host;  // lower case, IPv6 without brackets
  std::string port;
};

HostPort splitUrl(std::string_view url) {
  HostPort out;
  const std::size_t colon = url.find("://");
  if (colon == std::string_view::npos) return out;
  out.scheme = toLowerAscii(url.substr(0, colon));
  std::string_view rest = url.substr(colon + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  // The path is cut off first, so an '@' in it is not taken for the end of the user info.
  if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) {
    rest = rest.substr(at + 1);
  }
  if (!rest.empty() && rest.front() == '[') {
    const std::size_t close = rest.find(']');
    out.host = toLowerAscii(rest.substr(1, close - 1));
    if (close != std::string_view::npos && close + 1 < rest.size() && rest[close + 1] == ':') {
      out.port = std::string(rest.substr(close + 2));
    }
  } else {
    const std::size_t portColon = rest.rfind(':');
    out.host = toLowerAscii(rest.substr(0, portColon));
    if (portColon != std::string_view::npos) out.port = std::string(rest.substr(portColon + 1));
  }
  // The port is filled in so that an exclusion entry with ":443" also matches an https URL that
  // names no port.
  if (out.port.empty()) out.port = out.scheme == "https" ? "443" : "80";
  return out;
}

bool isLocalHost(const std::string& host) {
  if (host == "localhost" || host.ends_with(".localhost")) return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

bool inCidr(const std::string& host, std::string_view cidr) {
  const std::size_t slash = cidr.find('/');
  const std::string network(cidr.substr(0, slash));
  const int bits = std::atoi(std::string(cidr.substr(slash + 1)).c_str());
  in_addr h{}, n{};
  if (inet_pton(AF_INET, host.c_str(), &h) != 1 || inet_pton(AF_INET, network.c_str(), &n) != 1) {
    return false;
  }
  if (bits <= 0) return true;
  if (bits > 32) return false;
  // 32 bits is a case of its own because shifting a 32-bit value by 32 is undefined.
  const std::uint32_t mask = bits == 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> bits);
  return (ntohl(h.s_addr) & mask) == (ntohl(n.s_addr) & mask);
}

// One NO_PROXY entry: "*", an IP or CIDR, a host name that also matches its
// subdomains (with or without a leading "."), each optionally with ":port".
bool matchesNoProxy(const HostPort& target, std::string entry) {
  entry = toLowerAscii(entry);
  entry.erase(0, entry.find_first_not_of(" \t"));
  entry.erase(entry.find_last_not_of(" \t") + 1);
  if (entry.empty()) return false;
  if (entry == "*") return true;
  if (entry.find('/') != std::string::npos) return inCidr(target.host, entry);

  std::string port;
  if (entry.front() == '[') {
    const std::size_t close = entry.find(']');
    if (close + 1 < entry.size() && entry[close + 1] == ':') port = entry.substr(close + 2);
    entry = entry.substr(1, close - 1);
  } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
    port = entry.substr(entry.find(':') + 1);
    entry = entry.substr(0, entry.find(':'));
  }
  if (!port.empty() && port != target.port) return false;
  if (entry.front() == '.') entry.erase(0, 1);
  // The dot keeps the match on a label boundary: "example.com" covers "a.example.com" but not
  // "myexample.com".
  return target.host == entry || target.host.ends_with("." + entry);
}

}  // namespace

ProxyEnv ProxyEnv::fromEnvironment() {
  return ProxyEnv{firstSet("HTTP_PROXY", "http_proxy"), firstSet("HTTPS_PROXY", "https_proxy"),
                  firstSet("NO_PROXY", "no_proxy")};
}

std::string proxyFor(std::string_view url, const ProxyEnv& env) {
  const HostPort target = splitUrl(url);
  const std::string& proxy = target.scheme == "https" ? env.httpsProxy : env.httpProxy;
  if (proxy.empty() || target.host.empty() || isLocalHost(target.host)) return {};
  std::size_t start = 0;
  // The last entry has no comma, so its end is the list's size and the next start lies one past
  // it, ending the loop. For "a,b" the starts are 0, 2 and then 4.
  while (start <= env.noProxy.size()) {
    std::size_t comma = env.noProxy.find(',', start);
    if (comma == std::string::npos) comma = env.noProxy.size();
    if (matchesNoProxy(target, env.noProxy.substr(start, comma - start))) return {};
    start = comma + 1;
  }
  return proxy;
}

}  // namespace streamrec

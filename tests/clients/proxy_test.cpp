/*
 * Checks which proxy is chosen for a URL and how the proxy settings are read from the environment.
 * A table passes URLs and no-proxy lists to proxyFor beside one fixed pair of proxies, and an
 * empty result means that no proxy is to be used. The second test changes variables of the whole
 * process, so it removes them before it ends.
 */
#include "clients/proxy.h"

#include <cstdlib>

#include <gtest/gtest.h>

namespace streamrec {

namespace {

struct ProxyCase {
  const char* name;
  const char* url;
  const char* noProxy;
  const char* expected;
};

void PrintTo(const ProxyCase& c, std::ostream* os) {
  *os << c.name;
}

class ProxyForTest : public testing::TestWithParam<ProxyCase> {};

TEST_P(ProxyForTest, ChoosesBySchemeAndNoProxy) {
  // The two proxies differ, so the result shows which one the scheme picked.
  const ProxyEnv env{"http://hp:1", "http://hsp:2", GetParam().noProxy};
  EXPECT_EQ(proxyFor(GetParam().url, env), GetParam().expected);
}

// A list entry covers subdomains only at a dot: media.example takes in a.media.example but not
// xmedia.example. A /8 range compares the first octet alone, so 10 matches and 11 does not.
INSTANTIATE_TEST_SUITE_P(
    Table, ProxyForTest,
    testing::Values(
        ProxyCase{"http", "http://media.example/a", "", "http://hp:1"},
        ProxyCase{"https", "https://store.example/b", "", "http://hsp:2"},
        ProxyCase{"loopback_v4", "http://127.0.0.1:8081/rtp", "", ""},
        ProxyCase{"loopback_range", "http://127.9.8.7/", "", ""},
        ProxyCase{"loopback_v6", "http://[::1]:7480/", "", ""},
        ProxyCase{"localhost", "http://localhost:3000/api", "", ""},
        ProxyCase{"localhost_upper", "http://LOCALHOST/", "", ""},
        ProxyCase{"no_proxy_star", "http://media.example/", "*", ""},
        ProxyCase{"no_proxy_exact", "http://media.example/", "other, media.example", ""},
        ProxyCase{"no_proxy_suffix", "http://a.media.example/", ".media.example", ""},
        ProxyCase{"no_proxy_domain_covers_sub", "http://a.media.example/", "media.example", ""},
        ProxyCase{"no_proxy_not_a_suffix", "http://xmedia.example/", "media.example",
                  "http://hp:1"},
        ProxyCase{"no_proxy_port_match", "http://media.example:8081/", "media.example:8081", ""},
        ProxyCase{"no_proxy_port_mismatch", "http://media.example:8082/", "media.example:8081",
                  "http://hp:1"},
        ProxyCase{"no_proxy_cidr", "http://10.1.2.3/", "10.0.0.0/8", ""},
        ProxyCase{"no_proxy_cidr_miss", "http://11.1.2.3/", "10.0.0.0/8", "http://hp:1"},
        ProxyCase{"userinfo_ignored", "http://u:p@media.example/", "media.example", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ProxyEnvTest, UpperCaseFirstThenLowerCase) {
  setenv("HTTP_PROXY", "http://upper:1", 1);
  setenv("http_proxy", "http://lower:1", 1);
  // An upper-case value inherited from the shell would hide the lower-case one under test.
  unsetenv("HTTPS_PROXY");
  setenv("https_proxy", "http://lower:2", 1);
  unsetenv("NO_PROXY");
  setenv("no_proxy", "example", 1);
  const ProxyEnv env = ProxyEnv::fromEnvironment();
  EXPECT_EQ(env.httpProxy, "http://upper:1");
  EXPECT_EQ(env.httpsProxy, "http://lower:2");
  EXPECT_EQ(env.noProxy, "example");
  // EXPECT failures do not return, so this runs even after a mismatch.
  for (const char* name : {"HTTP_PROXY", "http_proxy", "https_proxy", "no_proxy"}) unsetenv(name);
}

}  // namespace

}  // namespace streamrec

/*
 * Checks which strings count as a bearer token, which Authorization values a configured token lets
 * through, and how refusals are thinned out for the log. The caller passes the time to logRefusal,
 * so the throttle cases cross a whole minute without sleeping. Its state lives in the
 * ControlAccess object, so the order of the calls matters.
 */
#include "http/access.h"

#include <gtest/gtest.h>

namespace streamrec {
namespace {

using namespace std::chrono_literals;

// Padding may only close a token that has already begun: "abc==" passes, "=" and "ab=c" do not.
TEST(BearerTokenTest, OnlyTheB64TokenFormIsAToken) {
  const struct {
    const char* token;
    bool valid;
  } cases[] = {
      {"abc", true},
      {"A-Z.a_z~0+9/", true},
      {"abc==", true},
      {"=", false},
      {"", false},
      {"ab=c", false},
      {"a b", false},
      {"a\tb", false},
      {"tok\r\nX: y", false},
      {"ab\"c", false},
      {"é", false},
      {"abc ", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isBearerToken(c.token), c.valid) << c.token;
}

// The scheme matches in either case and may be followed by several spaces, though not by a tab;
// the token itself is compared case and all.
TEST(ControlAccessTest, AllowsOnlyTheBearerSchemeWithTheExactToken) {
  const ControlAccess access("s3cret");
  const struct {
    const char* authorization;
    bool allowed;
  } cases[] = {
      {"Bearer s3cret", true},   {"bearer s3cret", true},
      {"BEARER   s3cret", true}, {"", false},
      {"Bearer", false},         {"Bearer ", false},
      {"Bearers3cret", false},   {"Basic s3cret", false},
      {"Bearer s3cre", false},   {"Bearer s3cretx", false},
      {"Bearer S3CRET", false},  {"Bearer\ts3cret", false},
      {"s3cret", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(access.allows(c.authorization), c.allowed) << c.authorization;
  EXPECT_TRUE(access.required());

  const ControlAccess open;
  EXPECT_FALSE(open.required());
  EXPECT_TRUE(open.allows(""));
  EXPECT_TRUE(open.allows("Bearer anything"));
}

TEST(ControlAccessTest, RefusalsAreLoggedOncePerPeerAndMinuteAndPeersAreBounded) {
  ControlAccess access("t");
  const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  // A number means "log now" and counts the refusals left out since that peer's last line; nullopt
  // means stay silent.
  EXPECT_EQ(access.logRefusal("10.0.0.1", t0), 0);
  EXPECT_EQ(access.logRefusal("10.0.0.1", t0 + 1s), std::nullopt);
  EXPECT_EQ(access.logRefusal("10.0.0.1", t0 + 59s), std::nullopt);
  EXPECT_EQ(access.logRefusal("10.0.0.2", t0 + 59s), 0);  // each peer its own
  EXPECT_EQ(access.logRefusal("10.0.0.1", t0 + 60s), 2);  // and how many went unlogged
  EXPECT_EQ(access.logRefusal("10.0.0.1", t0 + 61s), std::nullopt);

  // A flood from ever new addresses: one line per remembered peer at most,
  // until their minute is over.
  ControlAccess flooded("t");
  int lines = 0;
  for (std::size_t n = 0; n < 3 * ControlAccess::kLoggedPeers; ++n) {
    if (flooded.logRefusal("peer-" + std::to_string(n), t0)) ++lines;
  }
  EXPECT_EQ(lines, static_cast<int>(ControlAccess::kLoggedPeers));
  // Counts nothing for the peers dropped above.
  EXPECT_EQ(flooded.logRefusal("late", t0 + 61s), 0);
}

}  // namespace
}  // namespace streamrec

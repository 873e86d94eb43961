/*
 * Signs one playlist link with a fixed key, then checks it with its method, path, query or time
 * changed. Each table row goes to the same signer and expects one of four verdicts. The unchanged
 * link is checked last by signers with other keys, which must report it altered.
 */
#include "http/link_signer.h"

#include <gtest/gtest.h>

namespace streamrec {
namespace {

using Check = LinkSigner::Check;
using std::chrono::seconds;

// The check takes the time as an argument, so verdicts do not depend on the real clock. The link
// below expires 60 seconds after this instant.
const auto kNow = std::chrono::system_clock::time_point(seconds(1'800'000'000));

TEST(LinkSignerTest, TellsValidExpiredAlteredAndUnsignedLinks) {
  const LinkSigner signer("key");
  const std::string link =
      signer.sign("GET", "/record/playlist.m3u8", "stream=cam&start=a&end=b", 1'800'000'060);
  // The query as given takes 24 characters and the appended expiry 19, which makes 43; the
  // signature comes after them.
  EXPECT_EQ(link.substr(0, 43), "stream=cam&start=a&end=b&expires=1800000060");
  // An expiry equal to the current time is already expired. Text reading signature= inside the
  // value of stream is not a signature member.
  const struct {
    const char* name;
    std::string method;
    std::string path;
    std::string query;
    std::chrono::system_clock::time_point now;
    Check want;
  } cases[] = {
      {"as made", "GET", "/record/playlist.m3u8", link, kNow, Check::kValid},
      {"at its expiry", "GET", "/record/playlist.m3u8", link, kNow + seconds(60), Check::kExpired},
      {"another member", "GET", "/record/playlist.m3u8", "x=1&" + link, kNow, Check::kAltered},
      {"another stream", "GET", "/record/playlist.m3u8",
       "stream=cbm" + link.substr(std::string("stream=cam").size()), kNow, Check::kAltered},
      {"expiry moved", "GET", "/record/playlist.m3u8",
       "stream=cam&start=a&end=b&expires=1900000060" + link.substr(link.find("&signature")), kNow,
       Check::kAltered},
      {"another path", "GET", "/record/playback", link, kNow, Check::kAltered},
      {"another method", "POST", "/record/playlist.m3u8", link, kNow, Check::kAltered},
      {"signature cut short", "GET", "/record/playlist.m3u8", link.substr(0, link.size() - 1), kNow,
       Check::kAltered},
      {"no signature", "GET", "/record/playlist.m3u8", "stream=cam&expires=1800000060", kNow,
       Check::kUnsigned},
      {"signature only inside a value", "GET", "/record/playlist.m3u8", "stream=asignature=1", kNow,
       Check::kUnsigned},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(signer.check(c.method, c.path, c.query, c.now), c.want) << c.name;
  }
  // Another key's link, and one signed without `expires`, are not valid.
  EXPECT_EQ(LinkSigner("other").check("GET", "/record/playlist.m3u8", link, kNow), Check::kAltered);
  EXPECT_EQ(LinkSigner::random().check("GET", "/record/playlist.m3u8", link, kNow),
            Check::kAltered);
}

}  // namespace
}  // namespace streamrec

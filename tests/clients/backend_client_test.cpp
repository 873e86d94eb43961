/*
 * Checks how a clip record is turned into JSON and posted to the backend, and how the outcome is
 * reported. Each test that expects an exchange starts a local server that captures the request and
 * gives a fixed answer, then compares what went over the wire with encodeClipRecord's output.
 * Failures are judged by their message, status and transient flag, which tells the caller whether
 * another attempt makes sense.
 */
#include "clients/backend_client.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "test_http_server.h"

namespace streamrec {

namespace {

using namespace std::chrono;

// The camera name holds &, < and >, which the encoder must escape, and the start has 250 ms that
// the encoded time drops.
ClipRecord sampleRecord() {
  ClipRecord r;
  r.cameraId = "cam&1<2>";
  r.durationSec = 300;
  r.s3Bucket = "vorn-video-events";
  r.s3Key = "2026/12/15/1797350405000.mp4";
  r.sizeBytes = 15728640;
  r.startAt = sys_days(2026y / 12 / 15) + 16h + 40min + 5s + 250ms;
  return r;
}

class BackendTest : public testing::Test {
 protected:
  void SetUp() override {
    // Time zone data is read again only by tzset, so setting TZ alone might not take effect. The
    // setting lasts for the rest of the process.
    setenv("TZ", "UTC", 1);
    tzset();
  }
  HttpClient http;
};

TEST_F(BackendTest, EncodesTheRecordExactly) {
  // The whole text is compared, so field order matters too. sizeBytes is sent as a string and
  // durationSec as a number.
  EXPECT_EQ(encodeClipRecord(sampleRecord()),
            R"j({"cameraId":"cam\u00261\u003c2\u003e","durationSec":300,"format":"mp4",)j"
            R"j("notes":"自动录制(不落地-Qent)","s3Bucket":"vorn-video-events",)j"
            R"j("s3Key":"2026/12/15/1797350405000.mp4","sizeBytes":"15728640",)j"
            R"j("startAt":"2026-12-15T16:40:05Z","trigger":"schedule"})j");
}

TEST_F(BackendTest, PostsTheRecordWithItsHeaders) {
  TestHttpServer backend([](const CapturedRequest&, int) { return Reply::answer(201, "{}"); });
  HttpBackend client(http, backend.url() + "/api/v1", "key-1");
  auto address = client.postClipRecord(sampleRecord());
  ASSERT_TRUE(address) << address.error().message;
  EXPECT_EQ(*address, backend.url() + "/api/v1/video/clips/internal");

  const auto requests = backend.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/api/v1/video/clips/internal");
  EXPECT_EQ(requests[0].body, encodeClipRecord(sampleRecord()));
  EXPECT_EQ(*requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(*requests[0].header("Content-Length"), std::to_string(requests[0].body.size()));
  // The length is known in advance, so the body must not be sent in chunks.
  EXPECT_EQ(requests[0].header("Transfer-Encoding"), nullptr);
  // Canonical capitalisation on the wire.
  bool found = false;
  // The captured names are compared letter by letter, so a header sent as "x-api-key" would fail.
  for (const auto& [name, value] : requests[0].headers) {
    if (name == "X-Api-Key") found = value == "key-1";
  }
  EXPECT_TRUE(found);
}

TEST_F(BackendTest, EmptyKeyIsSentEmpty) {
  TestHttpServer backend([](const CapturedRequest&, int) { return Reply::answer(200); });
  HttpBackend client(http, backend.url(), "");
  ASSERT_TRUE(client.postClipRecord(sampleRecord()));
  const auto requests = backend.requests();
  ASSERT_EQ(requests.size(), 1u);
  // The header must be present with an empty value; a null pointer would mean it was left out.
  ASSERT_NE(requests[0].header("X-Api-Key"), nullptr);
  EXPECT_EQ(*requests[0].header("X-Api-Key"), "");
}

TEST_F(BackendTest, BaseEndingInSlashGivesADoubledSlash) {
  TestHttpServer backend([](const CapturedRequest&, int) { return Reply::answer(200); });
  HttpBackend client(http, backend.url() + "/api/v1/", "k");
  auto address = client.postClipRecord(sampleRecord());
  ASSERT_TRUE(address);
  // The base address and the path are joined without tidying, so a final slash in the configured
  // base reaches the server.
  EXPECT_EQ(backend.requests().at(0).target, "/api/v1//video/clips/internal");
}

// The first row is written as std::pair because the element type of the list cannot be deduced
// from bare braces.
TEST_F(BackendTest, ErrorStatusIsAFailureAndSentOnce) {
  // A busy, failing or absent backend is worth asking again (the store's
  // rule: a backend whose database is briefly away answers 500).
  for (const auto& [status, transient] : {std::pair{500, true},
                                          {408, true},
                                          {400, false},
                                          {401, false},
                                          {429, true},
                                          {502, true},
                                          {503, true},
                                          {504, true}}) {
    TestHttpServer backend(
        [status](const CapturedRequest&, int) { return Reply::answer(status, "boom"); });
    HttpBackend client(http, backend.url(), "k");
    auto address = client.postClipRecord(sampleRecord());
    ASSERT_FALSE(address);
    EXPECT_EQ(address.error().message, fmt::format("HTTP {}: boom", status));
    EXPECT_EQ(address.error().status, status);
    EXPECT_EQ(address.error().transient, transient) << status;
    // The server is new for each status, so a count of one shows that the client does not retry by
    // itself, even when the failure is transient.
    EXPECT_EQ(backend.requests().size(), 1u);
  }
}

TEST_F(BackendTest, UnreachableAndInvalidAddressesFail) {
  // Nothing is expected to listen on port 1, so the connection is refused at once and the failure
  // counts as transient.
  HttpBackend unreachable(http, "http://127.0.0.1:1", "k");
  const auto refused = unreachable.postClipRecord(sampleRecord());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().transient);
  // The bracket of the IPv6 address is never closed, so the failure comes from reading the address
  // and not from the network.
  HttpBackend invalid(http, "http://[::1", "k");
  auto result = invalid.postClipRecord(sampleRecord());
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().message.find("parse"), std::string::npos) << result.error().message;
}

}  // namespace

}  // namespace streamrec

/*
 * Checks an S3 client at three levels. Fixture-based tests talk to a real store named by
 * environment variables: they open an upload, send parts, complete or abort it, then read the
 * store's state back. Others start an in-process HTTP server per client setup, whose scripted
 * replies produce faults and whose captured requests show what went on the wire. The retry tests
 * also hand the client a fake clock, so backoffs take no real time. The rest call the XML builder,
 * the parsers and the backoff policy directly, with no network.
 */
#include "clients/s3_client.h"

#include <chrono>
#include <cstdlib>
#include <random>
#include <set>

#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "clients/payload_hash.h"
#include "clients/s3_xml.h"
#include "fakes.h"
#include "store_env.h"
#include "test_http_server.h"

namespace streamrec {

namespace {

using namespace std::chrono_literals;

// The same seed gives the same bytes, so a failure can be repeated. Callers use a different seed
// per body, which makes parts sent in the wrong order show up in a comparison. Each byte is the
// low eight bits of one generator draw.
std::string randomBytes(std::size_t n, unsigned seed) {
  std::mt19937 random(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(random());
  return out;
}

// Completed uploads stay in the bucket after a run, so a key must not come back. The pid separates
// processes, the counter separates calls within one process, and the clock separates runs that
// happen to get the same pid.
std::string uniqueKey(std::string_view name) {
  static std::atomic<int> counter{0};
  return fmt::format("tests/{}/{}-{}/{}.mp4", name, getpid(), counter++,
                     std::chrono::system_clock::now().time_since_epoch().count());
}

class S3ClientStoreTest : public testing::Test {
 protected:
  // A fatal failure in SetUp makes gtest skip the test body, so an unset environment gives this
  // one message and not a string of network errors. The members below are already constructed by
  // then.
  void SetUp() override {
    ASSERT_FALSE(testEnv("TEST_S3_ENDPOINT").empty())
        << "TEST_S3_* not set: run through scripts/test.sh, which starts the local store";
  }

  // Uploads still open under `key`, from ListMultipartUploads.
  int openUploads(const std::string& key) {
    // Listing is a request on the bucket, so the key argument is empty and the key goes into the
    // query as an encoded prefix. A prefix also matches longer keys, so the count covers just
    // `key` only while no open upload has a key that extends it.
    auto answer = client.send("ListMultipartUploads", "GET", bucket, "",
                              "prefix=" + uriEncode(key) + "&uploads=", {});
    EXPECT_TRUE(answer) << (answer ? "" : answer.error().message);
    // No caller expects -1, so a failed listing cannot pass for "none open".
    if (!answer) return -1;
    int count = 0;
    // The closing bracket in the pattern keeps `<UploadId>` from being counted as a second upload.
    // Stepping one past each match stops the search from finding the same one again.
    for (std::size_t pos = 0; (pos = answer->body.find("<Upload>", pos)) != std::string::npos;
         ++pos) {
      ++count;
    }
    return count;
  }

  // Must stay above `client`: members are built in order of declaration, and the client is given
  // this object when it is built.
  HttpClient http;
  S3Client client{testStoreConfig(), http};
  std::string bucket = testEnv("TEST_S3_BUCKET");
};

TEST_F(S3ClientStoreTest, MultipartUploadMakesTheObjectWithItsBytesAndContentType) {
  const std::string key = uniqueKey("whole");  // slashes stay path separators
  // 5 << 20 is 5,242,880 bytes, the least S3 takes for a part that is not the last. The 1000-byte
  // part is allowed because it is the last.
  const std::string first = randomBytes(5 << 20, 1);
  const std::string last = randomBytes(1000, 2);

  auto uploadId = client.createMultipartUpload(bucket, key, "video/mp4");
  ASSERT_TRUE(uploadId) << uploadId.error().message;
  std::vector<CompletedPart> parts;
  // Looping over pointers avoids copying the 5 MiB string into the initializer list.
  for (const std::string* body : {&first, &last}) {
    // Part numbers start at 1: the empty list gives 1 for the first body, and one finished part
    // gives 2 for the second.
    const auto number = static_cast<std::int32_t>(parts.size() + 1);
    auto etag = client.uploadPart(bucket, key, uploadId->uploadId, number, *body);
    ASSERT_TRUE(etag) << etag.error().message;
    // Two layers: the outer result says whether the request succeeded, the inner optional whether
    // the answer carried an ETag.
    ASSERT_TRUE(etag->has_value());
    parts.push_back({*etag, number});
  }
  auto completed = client.completeMultipartUpload(bucket, key, uploadId->uploadId, parts);
  ASSERT_TRUE(completed) << completed.error().message;

  auto object = client.send("GetObject", "GET", bucket, key, "", {});
  ASSERT_TRUE(object) << object.error().message;
  // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary.
  EXPECT_TRUE(object->body == first + last);
  EXPECT_EQ(object->header("Content-Type"), "video/mp4");
  EXPECT_EQ(openUploads(key), 0);
}

// A part signed with a digest hashed as its bytes arrived is taken as one
// hashed at once; a digest that is not the body's is refused by the store,
// never stored.
TEST_F(S3ClientStoreTest, PartSignedWithTheRunningHashIsTakenAndAWrongOneRefused) {
  const std::string key = uniqueKey("hashed");
  // 3 MiB is under the minimum part size, which does not matter here: the upload's single part is
  // also its last.
  const std::string body = randomBytes(3 << 20, 3);
  PayloadHash running;
  // 1,048,576 + 12,345 = 1,060,921. Sixteen reads of 65,536 bytes end at exactly 1,048,576, so the
  // mark falls 12,345 bytes into the seventeenth, which has to be split.
  const std::size_t marked = (1 << 20) + 12345;  // where a checkpoint ends, inside a read
  for (std::size_t at = 0; at < body.size(); at += 65536) {
    const auto read =
        std::span<const char>(body).subspan(at, std::min<std::size_t>(65536, body.size() - at));
    // Open at the start and closed at the end, so exactly one read contains the mark. A mark on a
    // boundary would belong to the read that ends there, leaving an empty remainder to feed.
    if (marked > at && marked <= at + read.size()) {
      running.update(read.first(marked - at));
      running.mark();
      running.update(read.subspan(marked - at));
    } else {
      running.update(read);
    }
  }
  EXPECT_EQ(running.hex(), sha256Hex(body));
  EXPECT_EQ(running.hexOf(marked), sha256Hex(body.substr(0, marked)));  // the mark's, still there
  EXPECT_EQ(running.hexOf(body.size() - 1), "");  // not what was fed: not given

  auto uploadId = client.createMultipartUpload(bucket, key, "video/mp4");
  ASSERT_TRUE(uploadId);
  // The digest is well formed but leaves out the body's first byte, so the refusal comes from
  // comparing content and not from a malformed header. The upload stays open, and part number 1
  // can still be sent.
  auto wrong =
      client.uploadPartHashed(bucket, key, uploadId->uploadId, 1, body, sha256Hex(body.substr(1)));
  EXPECT_FALSE(wrong);
  // A checkpoint up to the mark, signed with the mark's digest; then the
  // whole part replaces it.
  auto checkpoint =
      client.uploadPartHashed(bucket, key, uploadId->uploadId, 1,
                              std::string_view(body).substr(0, marked), running.hexOf(marked));
  ASSERT_TRUE(checkpoint) << checkpoint.error().message;
  // Sending a part number again replaces the earlier part, so completion must name this ETag and
  // not the checkpoint's.
  auto etag =
      client.uploadPartHashed(bucket, key, uploadId->uploadId, 1, body, running.hexOf(body.size()));
  ASSERT_TRUE(etag) << etag.error().message;
  ASSERT_TRUE(client.completeMultipartUpload(bucket, key, uploadId->uploadId, {{*etag, 1}}));
  auto object = client.send("GetObject", "GET", bucket, key, "", {});
  ASSERT_TRUE(object);
  EXPECT_TRUE(object->body == body);
}

TEST_F(S3ClientStoreTest, AbortLeavesNoUpload) {
  const std::string key = uniqueKey("abort");
  auto uploadId = client.createMultipartUpload(bucket, key, "video/mp4");
  ASSERT_TRUE(uploadId);
  ASSERT_TRUE(client.uploadPart(bucket, key, uploadId->uploadId, 1, std::string(100, 'x')));
  // Seeing the upload listed first gives the later zero its meaning: the listing does show this
  // key's uploads, and the abort is what removed it.
  EXPECT_EQ(openUploads(key), 1);
  ASSERT_TRUE(client.abortMultipartUpload(bucket, key, uploadId->uploadId));
  EXPECT_EQ(openUploads(key), 0);
}

// Both parts are 1 MiB and each is accepted when sent. The store can only judge at completion,
// when it learns that part 1 is not the last.
TEST_F(S3ClientStoreTest, SmallNonLastPartIsRefusedAtCompletion) {
  const std::string key = uniqueKey("small");
  auto uploadId = client.createMultipartUpload(bucket, key, "video/mp4");
  ASSERT_TRUE(uploadId);
  std::vector<CompletedPart> parts;
  for (std::int32_t n = 1; n <= 2; ++n) {
    auto etag = client.uploadPart(bucket, key, uploadId->uploadId, n, std::string(1 << 20, 'a'));
    ASSERT_TRUE(etag);
    parts.push_back({*etag, n});
  }
  auto completed = client.completeMultipartUpload(bucket, key, uploadId->uploadId, parts);
  ASSERT_FALSE(completed);
  EXPECT_NE(completed.error().message.find("EntityTooSmall"), std::string::npos)
      << completed.error().message;
  // A refused completion leaves the upload open, so it has to be aborted for the bucket to stay
  // tidy.
  EXPECT_TRUE(client.abortMultipartUpload(bucket, key, uploadId->uploadId));
}

// The uploads an opening whose answer was lost left under a key are found
// by a listing of that key alone (signed with its prefix) and aborted; the
// upload kept, one that holds a part and a longer key's stay.
TEST_F(S3ClientStoreTest, OtherEmptyUploadsOfAKeyAreAborted) {
  const std::string key = uniqueKey("lost");
  std::vector<std::string> ids;
  // S3 lets several uploads be open under one key, told apart by id. Here ids[0] is the one to
  // keep, ids[1] and ids[2] play the lost ones, and ids[3] is given a part below.
  for (int i = 0; i < 4; ++i) {
    auto upload = client.createMultipartUpload(bucket, key, "video/mp4");
    ASSERT_TRUE(upload) << upload.error().message;
    ids.push_back(upload->uploadId);
  }
  ASSERT_TRUE(client.uploadPart(bucket, key, ids[3], 1, std::string(100, 'x')));
  // This key begins with `key`, so a listing by prefix returns its upload too. Only an exact
  // comparison of keys spares it.
  auto longer = client.createMultipartUpload(bucket, key + "x", "video/mp4");
  ASSERT_TRUE(longer);

  auto aborted = abortOtherEmptyUploads(client, bucket, key, ids[0]);
  ASSERT_TRUE(aborted) << aborted.error().message;
  // Sorted on both sides because the ids are chosen by the store, and their order says nothing
  // about the order of creation.
  std::sort(aborted->begin(), aborted->end());
  std::vector<std::string> lost = {ids[1], ids[2]};
  std::sort(lost.begin(), lost.end());
  EXPECT_EQ(*aborted, lost);
  auto left = listAllUploads(client, bucket, key, 100, {});
  ASSERT_TRUE(left);
  std::set<std::string> open;
  for (const OpenUpload& upload : left->items) open.insert(upload.uploadId);
  EXPECT_EQ(open, (std::set<std::string>{ids[0], ids[3], longer->uploadId}));
  for (const std::string& id : {ids[0], ids[3]}) {
    EXPECT_TRUE(client.abortMultipartUpload(bucket, key, id));
  }
  EXPECT_TRUE(client.abortMultipartUpload(bucket, key + "x", longer->uploadId));
}

TEST_F(S3ClientStoreTest, WrongSecretIsRefusedBySignatureCheck) {
  S3Config config = testStoreConfig();
  // The access key stays valid, so the store gets as far as comparing signatures instead of
  // rejecting an unknown user.
  config.secretKey += "-wrong";
  S3Client wrong(config, http);
  auto uploadId = wrong.createMultipartUpload(bucket, uniqueKey("wrong"), "video/mp4");
  ASSERT_FALSE(uploadId);
  EXPECT_NE(uploadId.error().message.find("SignatureDoesNotMatch"), std::string::npos)
      << uploadId.error().message;
}

TEST_F(S3ClientStoreTest, KeysWithAwkwardBytesKeepTheirExactName) {
  // Each of these can go wrong in its own way: an unencoded '+' may be read as a space, '&' and
  // '=' split a query, "%e~" is no valid escape, and é is more than one byte. The key passes
  // through the path when written and through the query when listed.
  const std::string key = uniqueKey("odd") + " a+b=c&d%e~(f)é";
  auto uploadId = client.createMultipartUpload(bucket, key, "video/mp4");
  ASSERT_TRUE(uploadId) << uploadId.error().message;
  auto etag = client.uploadPart(bucket, key, uploadId->uploadId, 1, std::string("abc"));
  ASSERT_TRUE(etag) << etag.error().message;
  ASSERT_TRUE(client.completeMultipartUpload(bucket, key, uploadId->uploadId, {{*etag, 1}}));
  auto listing = client.send("ListObjects", "GET", bucket, "", "prefix=" + uriEncode(key), {});
  ASSERT_TRUE(listing);
  // In the XML answer '&' appears as "&amp;", so the expected text is the key up to its '&', the
  // escaped form, and the rest as it stands. The generated part of the key holds no '&', so the
  // first one found is the suffix's.
  EXPECT_NE(listing->body.find("<Key>" + key.substr(0, key.find('&')) + "&amp;d%e~(f)é</Key>"),
            std::string::npos)
      << listing->body;
}

// A key that holds "/./" or "/../" names itself, not the key a path with
// those segments removed would name: written, read, listed and deleted as
// it stands, beside the keys the rewriting would have hit.
TEST_F(S3ClientStoreTest, KeysWithDotSegmentsAreNotRewritten) {
  const std::string folder = uniqueKey("dots");
  // These are the names that removing dot segments would give: "/./a.json" becomes "/a.json" and
  // "/x/../b.json" becomes "/b.json". They are written first, so a rewritten put would overwrite
  // one and fail the checks below.
  const std::vector<std::string> decoys = {folder + "/a.json", folder + "/b.json"};
  const std::vector<std::string> dotted = {folder + "/./a.json", folder + "/x/../b.json",
                                           folder + "/../c.json", folder + "/./..json"};
  for (const std::string& key : decoys) ASSERT_TRUE(client.putObject(bucket, key, "decoy", "t/t"));
  for (const std::string& key : dotted) {
    // The body names its own key, so a read that lands on another object is noticed.
    auto put = client.putObject(bucket, key, "body of " + key, "application/json");
    ASSERT_TRUE(put) << key << ": " << put.error().message;
  }
  for (const std::string& key : dotted) {
    auto got = client.getObject(bucket, key);
    ASSERT_TRUE(got) << key << ": " << got.error().message;
    EXPECT_EQ(*got, "body of " + key);
  }
  auto listed = client.listObjects(bucket, folder + "/", "");
  ASSERT_TRUE(listed);
  std::vector<std::string> expected = decoys;
  expected.insert(expected.end(), dotted.begin(), dotted.end());
  std::ranges::sort(expected);
  std::vector<std::string> keys = listed->keys;
  std::ranges::sort(keys);
  EXPECT_EQ(keys, expected);
  // The dotted keys go first, while the decoys still exist. A rewritten delete would remove a
  // decoy and leave the dotted key, and the second listing would show both.
  for (const std::string& key : dotted) ASSERT_TRUE(client.deleteObject(bucket, key));
  listed = client.listObjects(bucket, folder + "/", "");
  ASSERT_TRUE(listed);
  keys = listed->keys;
  std::ranges::sort(keys);
  // Holds without sorting `decoys`, which is written in sorted order above.
  EXPECT_EQ(keys, decoys);
  for (const std::string& key : decoys) EXPECT_EQ(*client.getObject(bucket, key), "decoy");
  for (const std::string& key : decoys) ASSERT_TRUE(client.deleteObject(bucket, key));
}

TEST(S3ClientTest, EmptyKeysFailAtOnceAndSendNothing) {
  TestHttpServer store([](const CapturedRequest&, int) { return Reply::answer(200); });
  HttpClient http;
  for (auto [access, secret] : {std::pair{"", "s"}, std::pair{"a", ""}, std::pair{"", ""}}) {
    S3Client client(S3Config{store.url(), "us-east-1", access, secret, {}}, http);
    EXPECT_FALSE(client.createMultipartUpload("b", "k", "video/mp4"));
    EXPECT_FALSE(client.uploadPart("b", "k", "u", 1, std::string("x")));
    EXPECT_FALSE(client.completeMultipartUpload("b", "k", "u", {{std::nullopt, 1}}));
    EXPECT_FALSE(client.abortMultipartUpload("b", "k", "u"));
  }
  // This is the check that counts: the bare 200 has no upload id, so opening an upload would fail
  // even if the request had been sent. Counting connections also catches one opened without a
  // request.
  EXPECT_EQ(store.connections(), 0);
}

// A store double for faults that the real store will not show on demand.
struct FaultCase {
  // Also the suffix of the generated test name, so it must be unique and made of letters, digits
  // and underscores. A name containing "in_progress" makes the test expect the error's
  // `inProgress` flag, so renaming a case can change what it checks.
  const char* name;
  std::vector<Reply> replies;  // in order; the last repeats
  bool succeeds;
  int attempts;  // kUntilTheWindowCloses: tried again and again for the whole window
};

// Negative, so it cannot equal a real number of requests.
constexpr int kUntilTheWindowCloses = -1;

// gtest finds this by argument-dependent lookup and prints the case's name in place of the
// struct's raw bytes.
void PrintTo(const FaultCase& c, std::ostream* os) {
  *os << c.name;
}

Reply completeOk() {
  return Reply::answer(
      200, "<CompleteMultipartUploadResult><ETag></ETag></CompleteMultipartUploadResult>");
}

// The message is always "m"; the test of the error text relies on it.
Reply s3Error(int status, const std::string& code) {
  return Reply::answer(status, "<Error><Code>" + code + "</Code><Message>m</Message></Error>");
}

class S3RetryTest : public testing::TestWithParam<FaultCase> {};

TEST_P(S3RetryTest, RetriesOnlyWhatMayPass) {
  const auto& replies = GetParam().replies;
  // The index is clamped to the last reply: with two replies, requests 0 and 1 get their own and
  // request 5 gets the second again. A single-entry list is therefore a store that never changes
  // its answer.
  TestHttpServer store([&](const CapturedRequest&, int index) {
    return replies[std::min<std::size_t>(index, replies.size() - 1)];
  });
  HttpClient http;
  // The backoffs pass on a test clock: the window is exact, and costs the
  // test nothing.
  const FakeClock clock;
  S3Config config{store.url(), "us-east-1", "a", "s", {}};
  // The window and the waits are set here so that the bounds below do not depend on the policy's
  // defaults.
  config.retry.window = 20s;
  config.retry.schedule = {1s, 2s};
  config.retry.clock = &clock;
  S3Client client(config, http);
  const auto began = clock.monoNow();
  const Status status = client.completeMultipartUpload("b", "k", "u", {{"\"e\"", 1}});
  EXPECT_EQ(status.has_value(), GetParam().succeeds);
  const int attempts = static_cast<int>(store.requests().size());
  if (GetParam().attempts == kUntilTheWindowCloses) {
    // Given up only when the next wait would end past the window: at most
    // one longest wait before it.
    EXPECT_GE(attempts, 10);
    // The lower bound on attempts follows from this one: with no wait longer than 2 s, reaching 18
    // s takes at least nine waits, hence ten requests. From 18 s on, another 2 s wait could end
    // past the window.
    EXPECT_GE(clock.monoNow() - began, 18s);
    EXPECT_LT(clock.monoNow() - began, 20s);
    EXPECT_TRUE(status.error().transient);
  } else {
    EXPECT_EQ(attempts, GetParam().attempts);
    if (!status) {
      // Tells a plain refusal from one that follows a passing fault. A 404 at once leaves the flag
      // false; a 503 and then a 404 sets it, because the first request may have taken effect.
      EXPECT_EQ(status.error().afterTransient, attempts > 1);
      EXPECT_EQ(status.error().inProgress,
                std::string_view(GetParam().name).find("in_progress") != std::string_view::npos);
    }
  }
  // A retry resends the same request.
  for (const CapturedRequest& r : store.requests()) EXPECT_EQ(r.body, store.requests()[0].body);
}

// The pairs to compare show that the status alone does not decide. A 400 is retried for Throttling
// but not for EntityTooSmall. InternalError is retried with a 500, but not with a 200, nor when
// its message says that a completion is already in progress.
INSTANTIATE_TEST_SUITE_P(
    Table, S3RetryTest,
    testing::Values(
        FaultCase{"ok_first_time", {completeOk()}, true, 1},
        FaultCase{"503_then_ok", {Reply::answer(503), completeOk()}, true, 2},
        FaultCase{"500_500_ok",
                  {s3Error(500, "InternalError"), s3Error(500, "InternalError"), completeOk()},
                  true,
                  3},
        FaultCase{"always_503", {Reply::answer(503)}, false, kUntilTheWindowCloses},
        FaultCase{
            "502_504", {Reply::answer(502), Reply::answer(504)}, false, kUntilTheWindowCloses},
        FaultCase{"408_then_ok", {Reply::answer(408), completeOk()}, true, 2},
        FaultCase{"429_then_ok", {Reply::answer(429), completeOk()}, true, 2},
        FaultCase{"many_503_then_ok",
                  {Reply::answer(503), Reply::answer(503), Reply::answer(503), Reply::answer(503),
                   completeOk()},
                  true,
                  5},
        FaultCase{"always_dropped", {Reply{.drop = true}}, false, kUntilTheWindowCloses},
        FaultCase{"slow_down", {s3Error(503, "SlowDown"), completeOk()}, true, 2},
        FaultCase{"throttling_400", {s3Error(400, "Throttling"), completeOk()}, true, 2},
        FaultCase{"request_timeout_400", {s3Error(400, "RequestTimeout"), completeOk()}, true, 2},
        FaultCase{"dropped_connection", {Reply{.drop = true}, completeOk()}, true, 2},
        FaultCase{"forbidden_not_retried", {s3Error(403, "AccessDenied")}, false, 1},
        FaultCase{"no_such_upload_not_retried", {s3Error(404, "NoSuchUpload")}, false, 1},
        // The first completion may have gone through, its answer lost: the
        // final failure says so.
        FaultCase{"503_then_no_such_upload",
                  {Reply::answer(503), s3Error(404, "NoSuchUpload")},
                  false,
                  2},
        FaultCase{"entity_too_small_not_retried", {s3Error(400, "EntityTooSmall")}, false, 1},
        // A completion locked by one under way (for minutes, after a gateway
        // died during it): asking again tells nothing; the object does.
        FaultCase{"completion_already_in_progress_not_retried",
                  {Reply::answer(500,
                                 "<Error><Code>InternalError</Code><Message>This multipart "
                                 "completion is already in progress</Message></Error>")},
                  false,
                  1},
        FaultCase{"error_document_with_200", {s3Error(200, "InvalidPart")}, false, 1},
        FaultCase{"error_document_with_200_retryable", {s3Error(200, "InternalError")}, false, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// An opening tried again may have left an upload of its own whose answer
// was lost: the new upload says so, and only then.
TEST(S3ClientTest, AnOpeningSaysWhetherAnEarlierAttemptFailed) {
  const Reply opened = Reply::answer(
      200, "<InitiateMultipartUploadResult><UploadId>u</UploadId></InitiateMultipartUploadResult>");
  // Each case gets its own server, so the reply index starts again at 0. The two faults differ in
  // kind: one attempt gets no answer at all, the other an error status.
  for (const auto& [replies, afterFailure] :
       {std::pair{std::vector<Reply>{opened}, false},
        std::pair{std::vector<Reply>{Reply{.drop = true}, opened}, true},
        std::pair{std::vector<Reply>{Reply::answer(503), opened}, true}}) {
    TestHttpServer store([&](const CapturedRequest&, int index) {
      return replies[std::min<std::size_t>(index, replies.size() - 1)];
    });
    HttpClient http;
    const FakeClock clock;
    S3Config config{store.url(), "us-east-1", "a", "s", {}};
    // The default window and waits apply here, and pass on the fake clock.
    config.retry.clock = &clock;
    S3Client client(config, http);
    const auto upload = client.createMultipartUpload("b", "k", "video/mp4");
    ASSERT_TRUE(upload);
    EXPECT_EQ(upload->uploadId, "u");
    EXPECT_EQ(upload->afterFailure, afterFailure) << replies.size();
  }
}

TEST(S3ClientTest, ErrorTextIsTheStoresCodeAndMessage) {
  TestHttpServer store([](const CapturedRequest&, int) { return s3Error(403, "AccessDenied"); });
  HttpClient http;
  // No fake clock is needed: a 403 is final at the first attempt, so there is no backoff to wait
  // for.
  S3Client client(S3Config{store.url(), "us-east-1", "a", "s", {}}, http);
  auto result = client.createMultipartUpload("b", "k", "video/mp4");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "AccessDenied: m (HTTP 403)");
}

// Without an id no later part, completion or abort could name the upload, so a 200 that lacks one
// has to count as a failure.
TEST(S3ClientTest, CreateAnswerWithoutUploadIdFails) {
  TestHttpServer store([](const CapturedRequest&, int) {
    return Reply::answer(200, "<InitiateMultipartUploadResult></InitiateMultipartUploadResult>");
  });
  HttpClient http;
  S3Client client(S3Config{store.url(), "us-east-1", "a", "s", {}}, http);
  EXPECT_FALSE(client.createMultipartUpload("b", "k", "video/mp4"));
}

TEST(S3ClientTest, RequestsArePathStyleSignedAndCanonical) {
  TestHttpServer store([](const CapturedRequest& r, int) {
    // A query parameter without a value is sent as "uploads=", with the equals sign, which is the
    // form the signature is computed over.
    if (r.method == "POST" && r.target.ends_with("?uploads=")) {
      // The id holds '/' and '+' on purpose: both must be escaped in a query, so u/1+2 has to come
      // back as u%2F1%2B2 in the requests that follow.
      return Reply::answer(200,
                           "<InitiateMultipartUploadResult><UploadId>u/1+2</UploadId></"
                           "InitiateMultipartUploadResult>");
    }
    if (r.method == "PUT") return Reply::answer(200, "", {"ETag: \"abc\""});
    return Reply::answer(200);
  });
  HttpClient http;
  // A region other than the one the other tests use, so that its appearance in the credential
  // scope shows it comes from the config.
  S3Client client(S3Config{store.url(), "eu-west-3", "AKID", "secret", {}}, http);
  auto id = client.createMultipartUpload("my.bucket", "2026/12/15/1.mp4", "video/mp4");
  ASSERT_TRUE(id);
  EXPECT_EQ(id->uploadId, "u/1+2");
  auto etag =
      client.uploadPart("my.bucket", "2026/12/15/1.mp4", id->uploadId, 7, std::string("xyz"));
  ASSERT_TRUE(etag);
  // The quotes belong to the ETag and are kept, since completion sends the value back unchanged.
  EXPECT_EQ(**etag, "\"abc\"");
  ASSERT_TRUE(client.abortMultipartUpload("my.bucket", "2026/12/15/1.mp4", id->uploadId));

  const auto requests = store.requests();
  ASSERT_EQ(requests.size(), 3u);
  // The bucket is in the path and not in the host name. The key's slashes stay as they are, while
  // those in a query value are escaped.
  EXPECT_EQ(requests[0].target, "/my.bucket/2026/12/15/1.mp4?uploads=");
  EXPECT_EQ(*requests[0].header("Content-Type"), "video/mp4");
  EXPECT_EQ(requests[1].method, "PUT");
  // The parameters stand in name order, as Signature Version 4 requires of the string it signs.
  EXPECT_EQ(requests[1].target, "/my.bucket/2026/12/15/1.mp4?partNumber=7&uploadId=u%2F1%2B2");
  EXPECT_EQ(requests[1].body, "xyz");
  // The header carries the SHA-256 of the body, here the three bytes "xyz", so the store can check
  // the content against what was signed.
  EXPECT_EQ(*requests[1].header("x-amz-content-sha256"),
            "3608bca1e44ea6c4d268eb6db02260269892c0b42b86bbf1e77a6fa16c3c9282");
  EXPECT_EQ(requests[2].method, "DELETE");
  EXPECT_EQ(requests[2].target, "/my.bucket/2026/12/15/1.mp4?uploadId=u%2F1%2B2");
  for (const CapturedRequest& r : requests) {
    // A missing header is a null pointer. The assertion stops the test before the lines below
    // dereference it.
    ASSERT_NE(r.header("Authorization"), nullptr);
    EXPECT_TRUE(r.header("Authorization")->starts_with("AWS4-HMAC-SHA256 Credential=AKID/"));
    // The scope also holds the date, which changes from day to day, so only the text after it is
    // compared.
    EXPECT_NE(r.header("Authorization")->find("/eu-west-3/s3/aws4_request"), std::string::npos);
    EXPECT_EQ(r.header("Host")->substr(0, 9), "127.0.0.1");
  }
}

TEST(S3XmlTest, CompleteBodyListsPartsInOrderWithTheirETags) {
  // The quotes in the ETag go into the XML unescaped, and a part without an ETag leaves the
  // element out instead of sending an empty one.
  EXPECT_EQ(buildCompleteBody({{"\"a\"", 1}, {std::nullopt, 2}}),
            "<CompleteMultipartUpload xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
            "<Part><ETag>\"a\"</ETag><PartNumber>1</PartNumber></Part>"
            "<Part><PartNumber>2</PartNumber></Part></CompleteMultipartUpload>");
}

TEST(S3XmlTest, ParsesErrorsAndUploadIds) {
  // Both a valid document with another root and text that is not XML give "no error", so a caller
  // cannot take an empty result as proof of success.
  EXPECT_FALSE(parseS3Error("<CompleteMultipartUploadResult/>"));
  EXPECT_FALSE(parseS3Error("not xml"));
  const auto error =
      parseS3Error("<?xml version=\"1.0\"?><Error><Code>C</Code><Message>M</Message></Error>");
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, "C");
  EXPECT_EQ(error->message, "M");
  EXPECT_EQ(parseUploadId("<InitiateMultipartUploadResult "
                          "xmlns=\"x\"><UploadId>2~x</UploadId></InitiateMultipartUploadResult>"),
            "2~x");
}

// Were a missing IsTruncated read as false, a listing cut short would pass for a complete one, and
// the entries after the cut would be lost without notice.
TEST(S3XmlTest, AListingThatDoesNotSayWhetherMoreFollowDoesNotParse) {
  const std::string parts = "<ListPartsResult><Part><PartNumber>1</PartNumber></Part>";
  // Shows that the shared prefix does parse, so the two failures after it come from the flag
  // alone.
  EXPECT_TRUE(parsePartListing(parts + "<IsTruncated>false</IsTruncated></ListPartsResult>"));
  EXPECT_FALSE(parsePartListing(parts + "</ListPartsResult>"));
  EXPECT_FALSE(parsePartListing(parts + "<IsTruncated>maybe</IsTruncated></ListPartsResult>"));
  EXPECT_FALSE(parseUploadListing("<ListMultipartUploadsResult/>"));
  EXPECT_FALSE(
      parseObjectListing("<ListBucketResult><Contents><Key>k</Key></Contents>"
                         "</ListBucketResult>"));
}

TEST(RetryPolicyTest, BackoffIsFullJitterUnderAGrowingCeiling) {
  const RetryPolicy policy;
  for (int attempt = 1; attempt <= 12; ++attempt) {
    // Doubles from 200 ms: 200, 400, 800 and 1600 for attempts 1 to 4. Attempt 5 would be 3200 and
    // is capped at 2000, as are the later ones.
    const auto ceiling = std::min<std::chrono::milliseconds>(2s, 200ms * (1 << (attempt - 1)));
    std::chrono::milliseconds least = ceiling, most{0}, sum{0};
    // Enough draws to make a chance failure negligible. An even spread misses the lowest quarter
    // 400 times running with probability 0.75^400, and the mean's standard error is about 1.4% of
    // the ceiling against the 12.5% allowed.
    constexpr int kDraws = 400;
    for (int i = 0; i < kDraws; ++i) {
      const auto wait = policy.backoff(attempt);
      least = std::min(least, wait);
      most = std::max(most, wait);
      sum += wait;
    }
    // Spread over the whole range: not a constant, not the ceiling alone.
    EXPECT_GE(least.count(), 0);
    EXPECT_LE(most, ceiling);
    // For attempt 1 these bounds ask for one wait under 50 ms and one over 150 ms, and the next
    // check for a mean between 75 and 125 ms.
    EXPECT_LT(least, ceiling / 4) << attempt;
    EXPECT_GT(most, ceiling * 3 / 4) << attempt;
    EXPECT_NEAR(static_cast<double>((sum / kDraws).count()), ceiling.count() / 2.0,
                ceiling.count() / 8.0)
        << attempt;
  }
}

}  // namespace

}  // namespace streamrec

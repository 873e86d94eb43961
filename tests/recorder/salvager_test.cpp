/*
 * Checks how uploads left open by an interrupted recording are finished or removed. The first two
 * tests cover the key form and the metadata by themselves; the others run sweeps against a real S3
 * store, each in a bucket of its own. A sweep lists the open uploads, completes those with parts,
 * aborts the empty ones and hands a clip record for each completed object to the clip sender. That
 * record is built from the metadata given when the upload was created, so the tests create uploads
 * with segmentMetadata() and compare what the backend receives.
 */
#include "recorder/salvager.h"

#include <unistd.h>

#include <cstdlib>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "clients/http_client.h"
#include "clients/s3_client.h"
#include "fakes.h"
#include "store_env.h"

namespace streamrec {

namespace {

using namespace std::chrono_literals;

TEST(SalvagerTest, SegmentKeyForm) {
  // Only the shape counts, not the date: all zeros pass. The last number must have exactly 13
  // digits; the first two keys refused below have 12 and 14.
  for (const char* key : {"2026/12/15/1797330184628.mp4", "0000/00/00/0000000000000.mp4"}) {
    EXPECT_TRUE(Salvager::isSegmentKey(key)) << key;
  }
  for (const char* key : {"2026/12/15/179733018462.mp4", "2026/12/15/17973301846280.mp4",
                          "2026-12-15/1797330184628.mp4", "2026/12/15/1797330184628.mp3",
                          "x2026/12/15/1797330184628.mp4", "other/thing.mp4", ""}) {
    EXPECT_FALSE(Salvager::isSegmentKey(key)) << key;
  }
}

TEST(SalvagerTest, MetadataIsPrintableAsciiAndReadsBack) {
  const WallTime start{std::chrono::milliseconds(1797330184628)};
  // Spaces, control characters and non-ASCII bytes are percent-encoded, while / and & stay. The
  // percent sign itself becomes %25, without which decoding would be ambiguous.
  const ObjectMetadata m = segmentMetadata("cam 1/分", "c%&", "", "ch\n", start);
  ASSERT_EQ(m.size(), 4u);  // the empty device ID is left out
  EXPECT_EQ(m[0], (std::pair<std::string, std::string>{"stream", "cam%201/%E5%88%86"}));
  EXPECT_EQ(m[1], (std::pair<std::string, std::string>{"camera-id", "c%25&"}));
  EXPECT_EQ(m[2], (std::pair<std::string, std::string>{"channel-id", "ch%0A"}));
  EXPECT_EQ(m[3], (std::pair<std::string, std::string>{"start-ms", "1797330184628"}));

  // Empty values are left out: libcurl would sign them but not send them.
  const ObjectMetadata bare = segmentMetadata("", "", "", "", start);
  ASSERT_EQ(bare.size(), 1u);
  EXPECT_EQ(bare[0].first, "start-ms");
}

// Against the real store: a bucket of its own, uploads made by hand.
class SalvagerStoreTest : public testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so no test goes on without a store or a
  // bucket.
  void SetUp() override {
    ASSERT_FALSE(testEnv("TEST_S3_ENDPOINT").empty())
        << "TEST_S3_* not set: run through scripts/test.sh, which starts the local store";
    // Process ID and clock make the name differ between runs, so uploads left by an earlier run do
    // not disturb the counts.
    bucket = fmt::format("salvage-{}-{}", getpid(),
                         std::chrono::steady_clock::now().time_since_epoch().count() % 100000);
    ASSERT_TRUE(store.send("CreateBucket", "PUT", bucket, "", "", {}));
  }

  // Padding to five digits gives the 13 that a segment key needs: key(9) ends in
  // 1797330100009.mp4.
  std::string key(int i) { return fmt::format("2026/12/15/17973301{:05}.mp4", i); }

  HttpClient http;
  S3Client store{testStoreConfig(), http};
  std::string bucket;
  FakeBackend backend;
  ClipSender clips{backend, ClipDelivery{10s, 1ms, 5ms}};
  LogCapture log;
};

TEST_F(SalvagerStoreTest, FollowsEveryPageCompletesWhatHasPartsAbortsTheRest) {
  // Five empty uploads and one with two parts, listed two to a page.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(store.createMultipartUpload(bucket, key(i), "video/mp4"));
  const WallTime start{std::chrono::milliseconds(1797330184000)};
  auto id = store.createMultipartUpload(bucket, key(9), "video/mp4",
                                        segmentMetadata("cam 9", "camera&9", "d", "c", start));
  ASSERT_TRUE(id);
  // 5 << 20 is 5 MiB, the least S3 accepts for any part but the last, so this upload can be
  // completed; the last part may be as short as four bytes.
  const std::string first(5 << 20, 'a'), second = "tail";
  ASSERT_TRUE(store.uploadPart(bucket, key(9), *id, 1, first));
  ASSERT_TRUE(store.uploadPart(bucket, key(9), *id, 2, second));
  // A segment of a recording started with nothing but a name.
  auto bare = store.createMultipartUpload(bucket, key(8), "video/mp4",
                                          segmentMetadata("", "", "", "", start));
  ASSERT_TRUE(bare) << bare.error().message;
  // Aborted at once so that it does not count in the sweep; creating it was the check.
  ASSERT_TRUE(store.abortMultipartUpload(bucket, key(8), *bare));
  auto foreign = store.createMultipartUpload(bucket, "other/thing.mp4", "video/mp4");
  ASSERT_TRUE(foreign);

  Salvager salvager(store, clips, SalvageOptions{bucket, 0s, 0s, 24h, 2});
  // The five empty uploads are aborted and key(9) is completed; the foreign key, not being a
  // segment key, appears in none of the counts.
  const Salvager::Sweep sweep = salvager.sweep();
  EXPECT_EQ(sweep.salvaged, 1);
  EXPECT_EQ(sweep.aborted, 5);
  EXPECT_EQ(sweep.failed, 0);

  const auto head = store.headObject(bucket, key(9));
  ASSERT_TRUE(head);
  EXPECT_EQ(head->size, static_cast<std::int64_t>(first.size() + second.size()));
  // The sweep only hands the record to the sender, so the backend is read after the drain.
  ASSERT_TRUE(clips.waitUntilDrained(std::chrono::steady_clock::now() + 5s));
  const auto records = backend.snapshot();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].s3Key, key(9));
  EXPECT_EQ(records[0].cameraId, "camera&9");
  EXPECT_EQ(records[0].sizeBytes, head->size);
  // The start comes from the metadata: the number in key(9) is 1797330100009, while start is
  // 1797330184000.
  EXPECT_EQ(records[0].startAt, start);
  EXPECT_TRUE(log.waitFor(
      fmt::format("[cam 9] 创建数据库记录: http://backend.test/api/v1/video/clips/internal")));

  // Only the foreign upload is left, untouched.
  const auto left = store.listMultipartUploads(bucket, "", "", 1000);
  ASSERT_TRUE(left);
  ASSERT_EQ(left->uploads.size(), 1u);
  EXPECT_EQ(left->uploads[0].key, "other/thing.mp4");
  ASSERT_TRUE(store.abortMultipartUpload(bucket, "other/thing.mp4", *foreign));
}

TEST_F(SalvagerStoreTest, YoungUploadsAreNotTouchedAndRefusalsWaitForTheNextSweep) {
  auto young = store.createMultipartUpload(bucket, key(1), "video/mp4");
  ASSERT_TRUE(young);
  // With a minimum age of an hour, the new upload is left alone although it is empty and would
  // otherwise be aborted.
  Salvager patient(store, clips, SalvageOptions{bucket, 0s, 3600s, 24h, 1000});
  EXPECT_EQ(patient.sweep().aborted, 0);

  // Two parts of which the first is below the store's minimum: completion is
  // refused, and the upload stays for the next sweep until it is a day old.
  auto small = store.createMultipartUpload(bucket, key(2), "video/mp4");
  ASSERT_TRUE(small);
  ASSERT_TRUE(store.uploadPart(bucket, key(2), *small, 1, std::string("tiny")));
  ASSERT_TRUE(store.uploadPart(bucket, key(2), *small, 2, std::string("tail")));
  Salvager eager(store, clips, SalvageOptions{bucket, 0s, 0s, 24h, 1000});
  const auto sweep = eager.sweep();
  EXPECT_EQ(sweep.failed, 1);
  EXPECT_EQ(sweep.aborted, 1);  // the young, empty one: now old enough for this sweeper
  const auto left = store.listMultipartUploads(bucket, "", "", 1000);
  ASSERT_TRUE(left);
  ASSERT_EQ(left->uploads.size(), 1u);
  EXPECT_EQ(left->uploads[0].key, key(2));

  // With the last age limit at zero instead of a day, the same upload is aborted rather than kept
  // for another try.
  Salvager givingUp(store, clips, SalvageOptions{bucket, 0s, 0s, 0s, 1000});
  EXPECT_EQ(givingUp.sweep().aborted, 1);
  EXPECT_TRUE(store.listMultipartUploads(bucket, "", "", 1000)->uploads.empty());
}

}  // namespace

}  // namespace streamrec

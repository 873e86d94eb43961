#include "salvage/salvager.h"

#include <unistd.h>

#include <cstdlib>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "clients/http_client.h"
#include "clients/s3_client.h"
#include "fakes.h"
#include "mp4_boxes.h"
#include "store_env.h"

namespace streamrec {

namespace {

using namespace std::chrono_literals;

TEST(SalvagerTest, SegmentKeyForm) {
  EXPECT_EQ(segmentKeyMillisecond("2026/12/15/1797330184628.mp4"), 1797330184628);
  EXPECT_EQ(segmentKeyMillisecond("0000/00/00/0000000000000.mp4"), 0);
  for (const char* key : {"2026/12/15/179733018462.mp4", "2026/12/15/17973301846280.mp4",
                          "2026-12-15/1797330184628.mp4", "2026/12/15/1797330184628.mp3",
                          "x2026/12/15/1797330184628.mp4", "other/thing.mp4", ""}) {
    EXPECT_FALSE(segmentKeyMillisecond(key)) << key;
  }
}

TEST(SalvagerTest, MetadataIsPrintableAsciiAndReadsBack) {
  const WallTime start{std::chrono::milliseconds(1797330184628)};
  const ObjectMetadata m = segmentMetadata({"cam 1/分", "c%&", "", "ch\n"}, start);
  ASSERT_EQ(m.size(), 4u);  // the empty device ID is left out
  EXPECT_EQ(m[0], (std::pair<std::string, std::string>{"stream", "cam%201/%E5%88%86"}));
  EXPECT_EQ(m[1], (std::pair<std::string, std::string>{"camera-id", "c%25&"}));
  EXPECT_EQ(m[2], (std::pair<std::string, std::string>{"channel-id", "ch%0A"}));
  EXPECT_EQ(m[3], (std::pair<std::string, std::string>{"start-ms", "1797330184628"}));

  // Empty values are left out: libcurl would sign them but not send them.
  const ObjectMetadata bare = segmentMetadata({"", "", "", ""}, start);
  ASSERT_EQ(bare.size(), 1u);
  EXPECT_EQ(bare[0].first, "start-ms");
}

// Against the real store: a bucket of its own, uploads made by hand.
class SalvagerStoreTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(testEnv("TEST_S3_ENDPOINT").empty())
        << "TEST_S3_* not set: run through scripts/test.sh, which starts the local store";
    bucket = fmt::format("salvage-{}-{}", getpid(),
                         std::chrono::steady_clock::now().time_since_epoch().count() % 100000);
    ASSERT_TRUE(store.send("CreateBucket", "PUT", bucket, "", "", {}));
  }

  std::string key(int i) { return fmt::format("2026/12/15/17973301{:05}.mp4", i); }

  HttpClient http;
  S3Client store{testStoreConfig(), http};
  std::string bucket;
  FakeBackend backend;
  ClipSender clips{backend, ClipDelivery{.backoff = {1ms, 5ms}}};
  LiveUploads live;  // the recorders' set; none in these tests but where a test adds one
  LogCapture log;
};

TEST_F(SalvagerStoreTest, FollowsEveryPageCompletesWhatHasPartsAbortsTheRest) {
  // Five empty uploads and one with two parts, listed two to a page.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(store.createMultipartUpload(bucket, key(i), "video/mp4"));
  const WallTime start{std::chrono::milliseconds(1797330184000)};
  auto id = store.createMultipartUpload(bucket, key(9), "video/mp4",
                                        segmentMetadata({"cam 9", "camera&9", "d", "c"}, start));
  ASSERT_TRUE(id);
  const std::string first(5 << 20, 'a'), second = "tail";
  ASSERT_TRUE(store.uploadPart(bucket, key(9), id->uploadId, 1, first));
  ASSERT_TRUE(store.uploadPart(bucket, key(9), id->uploadId, 2, second));
  // A segment of a recording started with nothing but a name.
  auto bare = store.createMultipartUpload(bucket, key(8), "video/mp4",
                                          segmentMetadata({"", "", "", ""}, start));
  ASSERT_TRUE(bare) << bare.error().message;
  ASSERT_TRUE(store.abortMultipartUpload(bucket, key(8), bare->uploadId));
  auto foreign = store.createMultipartUpload(bucket, "other/thing.mp4", "video/mp4");
  ASSERT_TRUE(foreign);

  Salvager salvager(store, clips, SalvageOptions{bucket, 0s, 0s, 24h, 2}, live);
  const Salvager::Sweep sweep = salvager.sweep();
  EXPECT_EQ(sweep.salvaged, 1);
  EXPECT_EQ(sweep.aborted, 5);
  EXPECT_EQ(sweep.failed, 0);

  const auto head = store.headObject(bucket, key(9));
  ASSERT_TRUE(head);
  EXPECT_EQ(head->size, static_cast<std::int64_t>(first.size() + second.size()));
  ASSERT_TRUE(clips.waitUntilDrained(std::chrono::steady_clock::now() + 5s));
  const auto records = backend.snapshot();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].s3Key, key(9));
  EXPECT_EQ(records[0].cameraId, "camera&9");
  EXPECT_EQ(records[0].sizeBytes, head->size);
  EXPECT_EQ(records[0].startAt, start);
  EXPECT_TRUE(log.waitFor(
      fmt::format("[cam 9] 创建数据库记录: http://backend.test/api/v1/video/clips/internal")));

  // Only the foreign upload is left, untouched.
  const auto left = store.listMultipartUploads(bucket, "", "", "", 1000);
  ASSERT_TRUE(left);
  ASSERT_EQ(left->uploads.size(), 1u);
  EXPECT_EQ(left->uploads[0].key, "other/thing.mp4");
  ASSERT_TRUE(store.abortMultipartUpload(bucket, "other/thing.mp4", foreign->uploadId));
}

TEST_F(SalvagerStoreTest, YoungUploadsAreNotTouchedAndRefusalsWaitForTheNextSweep) {
  auto young = store.createMultipartUpload(bucket, key(1), "video/mp4");
  ASSERT_TRUE(young);
  Salvager patient(store, clips, SalvageOptions{bucket, 0s, 3600s, 24h, 1000}, live);
  EXPECT_EQ(patient.sweep().aborted, 0);

  // Two parts of which the first is below the store's minimum: completion is
  // refused, and the upload stays for the next sweep until it is a day old.
  auto small = store.createMultipartUpload(bucket, key(2), "video/mp4");
  ASSERT_TRUE(small);
  ASSERT_TRUE(store.uploadPart(bucket, key(2), small->uploadId, 1, std::string("tiny")));
  ASSERT_TRUE(store.uploadPart(bucket, key(2), small->uploadId, 2, std::string("tail")));
  Salvager eager(store, clips, SalvageOptions{bucket, 0s, 0s, 24h, 1000}, live);
  const auto sweep = eager.sweep();
  EXPECT_EQ(sweep.failed, 1);
  EXPECT_EQ(sweep.aborted, 1);  // the young, empty one: now old enough for this sweeper
  const auto left = store.listMultipartUploads(bucket, "", "", "", 1000);
  ASSERT_TRUE(left);
  ASSERT_EQ(left->uploads.size(), 1u);
  EXPECT_EQ(left->uploads[0].key, key(2));

  // Refused for good on two sweeps the give-up age apart: aborted.
  Salvager givingUp(store, clips, SalvageOptions{bucket, 0s, 0s, 0s, 1000}, live);
  EXPECT_EQ(givingUp.sweep().aborted, 0);  // first seen refused: remembered
  EXPECT_EQ(givingUp.sweep().aborted, 1);
  EXPECT_TRUE(store.listMultipartUploads(bucket, "", "", "", 1000)->uploads.empty());
}

// One object, one record key, whoever writes it. With two instances a
// segment's key takes the first millisecond of its lane at or after its
// start, so its start and its key's millisecond differ; the recorder's
// record (kept for the read-back after a completion the store kept locked,
// or left by an instance gone for good) and salvage's must still meet, or
// the object is announced twice.
TEST_F(SalvagerStoreTest, TheRecordersRecordAndSalvagesMeetUnderOneKey) {
  const Lane salvagerLane{1, 2};
  const struct {
    const char* name;
    Lane recorderLane;
  } cases[] = {
      {"this instance's locked completion, given up to salvage", salvagerLane},
      {"another lane's record, its instance gone for good", Lane{0, 2}},
  };
  std::int64_t base = 1797330200000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base += 10000;
    // A start outside the recorder's lane: its key is a millisecond later.
    const WallTime start{std::chrono::milliseconds(base + (c.recorderLane.index + 1) % 2)};
    KeyClaims claims;
    const std::string objectKey = claims.claim(start, c.recorderLane);
    ASSERT_NE(segmentKeyMillisecond(objectKey), unixMilliseconds(start));
    const Recording recording{"cam 1", "camera&1", "d", "c"};
    auto id = store.createMultipartUpload(bucket, objectKey, "video/mp4",
                                          segmentMetadata(recording, start));
    ASSERT_TRUE(id);
    ASSERT_TRUE(store.uploadPart(bucket, objectKey, id->uploadId, 1, std::string("video")));
    const auto where = [&](Lane lane) {
      return PendingRecords{&store, bucket, "pending/", lane, {}, {}};
    };
    const ClipDelivery quick{.backoff = {1ms, 5ms}};
    FakeBackend announced;
    {
      // The recorder's record, durable before its completion, which failed
      // in a way that may have taken: kept for the read-back.
      FakeBackend away;
      away.down = true;
      ClipSender recorder(away, quick, where(c.recorderLane));
      auto clip = recorder.prepare(
          recording.stream, segmentClipRecord(recording.cameraId, bucket, objectKey, 5, 9, start));
      ASSERT_TRUE(clip);
      recorder.unfinished(std::move(*clip), true);
    }
    {
      ClipSender sender(announced, quick, where(salvagerLane));
      SalvageOptions options{bucket, 0s, 0s, 24h, 1000};
      options.lane = salvagerLane;
      options.foreignAge = 0s;
      Salvager salvager(store, sender, options, live);
      EXPECT_EQ(salvager.sweep().salvaged, 1);
      sender.startReadingBack();  // then this instance's read-back
      sender.loadPending();
      ASSERT_TRUE(sender.waitUntilDrained(std::chrono::steady_clock::now() + 5s));
    }
    {
      // A later instance of the recorder's lane reads back what is left.
      ClipSender later(announced, quick, where(c.recorderLane));
      later.startReadingBack();
      later.loadPending();
      ASSERT_TRUE(later.waitUntilDrained(std::chrono::steady_clock::now() + 5s));
    }
    const auto records = announced.snapshot();
    ASSERT_EQ(records.size(), 1u) << "announced more than once";
    EXPECT_EQ(records[0].s3Key, objectKey);
    EXPECT_EQ(records[0].cameraId, "camera&1");
    EXPECT_EQ(records[0].startAt, start);
    for (int i = 0; i < 100 && !store.listObjects(bucket, "pending/", "")->keys.empty(); ++i) {
      std::this_thread::sleep_for(20ms);  // deleted just after the post
    }
    EXPECT_TRUE(store.listObjects(bucket, "pending/", "")->keys.empty());
  }
}

// A completion that took although its answer was lost can leave the upload
// listed beside its object. Salvage neither completes it again nor announces
// it (its record is the recorder's), and says so once.
TEST_F(SalvagerStoreTest, AnUploadListedBesideItsObjectIsNotCompletedAgain) {
  auto left = store.createMultipartUpload(bucket, key(3), "video/mp4");
  ASSERT_TRUE(left);
  ASSERT_TRUE(store.uploadPart(bucket, key(3), left->uploadId, 1, std::string("video")));
  auto completed = store.createMultipartUpload(bucket, key(3), "video/mp4");
  ASSERT_TRUE(completed);
  auto etag = store.uploadPart(bucket, key(3), completed->uploadId, 1, std::string("video"));
  ASSERT_TRUE(etag && *etag);
  ASSERT_TRUE(store.completeMultipartUpload(bucket, key(3), completed->uploadId, {{**etag, 1}}));

  Salvager salvager(store, clips, SalvageOptions{bucket, 0s, 0s, 0s, 1000}, live);
  for (int sweep = 0; sweep < 2; ++sweep) {
    const auto result = salvager.sweep();
    EXPECT_EQ(result.salvaged + result.aborted + result.failed, 0);
  }
  ASSERT_TRUE(clips.waitUntilDrained(std::chrono::steady_clock::now() + 5s));
  EXPECT_TRUE(backend.snapshot().empty());
  const std::string line = fmt::format(
      "补救: 键已有对象（之前的完成已生效），不再完成该上传: s3://{}/{} uploadId={} 对象 5 "
      "字节，分块 5 字节",
      bucket, key(3), left->uploadId);
  EXPECT_EQ(std::ranges::count(log.lines(), line), 1);
  ASSERT_TRUE(store.abortMultipartUpload(bucket, key(3), left->uploadId));
}

// The real store, with completions that fail as a test says.
class FaultyStore : public ObjectStore {
 public:
  explicit FaultyStore(ObjectStore& real) : real_(real) {}

  int transientCompletions = 0;        // this many completions answer 503, reaching nothing
  bool loseCompletionAnswers = false;  // completions go through, their answers are lost
  std::function<void()> onComplete;
  std::atomic<bool> refuseSmallWrites{false};  // every PUT of a small object answers 403
  // Turns each page of parts the store answers into what a faulty store says.
  std::function<void(PartListing&, std::int32_t marker)> misreportParts;

  Result<NewUpload> createMultipartUpload(const std::string& b, const std::string& k,
                                          const std::string& t, const ObjectMetadata& m) override {
    return real_.createMultipartUpload(b, k, t, m);
  }
  Result<std::optional<std::string>> uploadPart(const std::string& b, const std::string& k,
                                                const std::string& id, std::int32_t n,
                                                std::span<const char> body) override {
    return real_.uploadPart(b, k, id, n, body);
  }
  Status completeMultipartUpload(const std::string& b, const std::string& k, const std::string& id,
                                 const std::vector<CompletedPart>& parts) override {
    if (onComplete) onComplete();
    if (transientCompletions > 0) {
      --transientCompletions;
      return failTransient("ServiceUnavailable (HTTP 503)");
    }
    auto done = real_.completeMultipartUpload(b, k, id, parts);
    if (done && loseCompletionAnswers) {
      // As the client reports it: the first answer lost, the retry refused.
      return std::unexpected(Error{"NoSuchUpload (HTTP 404)", false, true});
    }
    return done;
  }
  Status abortMultipartUpload(const std::string& b, const std::string& k,
                              const std::string& id) override {
    return real_.abortMultipartUpload(b, k, id);
  }
  Result<UploadListing> listMultipartUploads(const std::string& b, const std::string& prefix,
                                             const std::string& km, const std::string& im,
                                             int max) override {
    return real_.listMultipartUploads(b, prefix, km, im, max);
  }
  Result<PartListing> listParts(const std::string& b, const std::string& k, const std::string& id,
                                std::int32_t marker) override {
    auto page = real_.listParts(b, k, id, marker);
    if (page && misreportParts) misreportParts(*page, marker);
    return page;
  }
  Result<ObjectHead> headObject(const std::string& b, const std::string& k) override {
    return real_.headObject(b, k);
  }
  Status putObject(const std::string& b, const std::string& k, std::string_view body,
                   const std::string& type) override {
    if (refuseSmallWrites) return fail("AccessDenied (HTTP 403)");
    return real_.putObject(b, k, body, type);
  }
  Result<std::string> getObject(const std::string& b, const std::string& k) override {
    if (k == failReadOf && failReads > 0) {
      --failReads;
      return failTransient("ServiceUnavailable (HTTP 503)");
    }
    return real_.getObject(b, k);
  }
  std::string failReadOf;  // the next `failReads` reads of this key fail as a store away
  std::atomic<int> failReads{0};
  Status deleteObject(const std::string& b, const std::string& k) override {
    return real_.deleteObject(b, k);
  }
  Result<ObjectListing> listObjects(const std::string& b, const std::string& prefix,
                                    const std::string& token) override {
    return real_.listObjects(b, prefix, token);
  }

 private:
  ObjectStore& real_;
};

class SalvagerFaultTest : public SalvagerStoreTest {
 protected:
  // An upload of one small part, as a crash leaves it.
  std::string leaveOpen(int i) {
    auto id = store.createMultipartUpload(bucket, key(i), "video/mp4");
    EXPECT_TRUE(id);
    EXPECT_TRUE(store.uploadPart(bucket, key(i), id->uploadId, 1, std::string("video")));
    return id->uploadId;
  }
  std::vector<std::string> openKeys() {
    const auto listing = store.listMultipartUploads(bucket, "", "", "", 1000);
    EXPECT_TRUE(listing);
    std::vector<std::string> keys;
    for (const auto& u : listing->uploads) keys.push_back(u.key);
    return keys;
  }

  FaultyStore faulty{store};
};

TEST_F(SalvagerFaultTest, LiveUploadIsLeftAloneWhateverItsAge) {
  leaveOpen(1);
  live.add(key(1));
  Salvager salvager(faulty, clips, SalvageOptions{bucket, 0s, 0s, 0s, 1000}, live);
  for (int sweep = 0; sweep < 2; ++sweep) {
    const auto result = salvager.sweep();
    EXPECT_EQ(result.salvaged + result.aborted + result.failed, 0);
  }
  EXPECT_EQ(openKeys(), std::vector<std::string>{key(1)});
  live.remove(key(1));  // its segment has finished with it
  EXPECT_EQ(salvager.sweep().salvaged, 1);
  EXPECT_TRUE(openKeys().empty());
}

TEST_F(SalvagerFaultTest, PassingFaultsNeverAbortAnOldUpload) {
  leaveOpen(1);
  faulty.transientCompletions = 3;
  // Past the give-up age from the start.
  Salvager salvager(faulty, clips, SalvageOptions{bucket, 0s, 0s, 0s, 1000}, live);
  for (int sweep = 0; sweep < 3; ++sweep) {
    const auto result = salvager.sweep();
    EXPECT_EQ(result.failed, 1);
    EXPECT_EQ(result.aborted, 0);
  }
  EXPECT_EQ(openKeys(), std::vector<std::string>{key(1)});
  EXPECT_EQ(salvager.sweep().salvaged, 1);
  ASSERT_TRUE(clips.waitUntilDrained(std::chrono::steady_clock::now() + 5s));
  EXPECT_EQ(backend.snapshot().size(), 1u);
}

TEST_F(SalvagerFaultTest, LostCompletionAnswerIsCheckedOnTheObject) {
  leaveOpen(1);
  faulty.loseCompletionAnswers = true;
  Salvager salvager(faulty, clips, SalvageOptions{bucket, 0s, 0s, 0s, 1000}, live);
  EXPECT_EQ(salvager.sweep().salvaged, 1);
  EXPECT_EQ(salvager.sweep().salvaged, 0);  // nothing left for a second announcement
  ASSERT_TRUE(clips.waitUntilDrained(std::chrono::steady_clock::now() + 5s));
  const auto records = backend.snapshot();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].s3Key, key(1));
  EXPECT_EQ(records[0].sizeBytes, 5);
}

// Salvage's record is durable before its completion: while the store
// refuses it the upload is not completed (a kill then loses no record of an
// object that exists); once it takes it, the object is completed and
// announced once, and its record leaves the store once delivered.
TEST_F(SalvagerFaultTest, RecordThatCannotBeWrittenLeavesTheUploadForTheNextSweep) {
  auto id = store.createMultipartUpload(
      bucket, key(1), "video/mp4",
      segmentMetadata({"cam 1", "camera&1", "d", "c"},
                      WallTime(std::chrono::milliseconds(1797330100001))));
  ASSERT_TRUE(id);
  ASSERT_TRUE(store.uploadPart(bucket, key(1), id->uploadId, 1, std::string("video")));
  ClipSender durable{backend, ClipDelivery{.backoff = {1ms, 5ms}},
                     PendingRecords{&faulty, bucket, "pending/", Lane{}, {}, {}}};
  durable.startReadingBack();
  Salvager salvager(faulty, durable, SalvageOptions{bucket, 0s, 0s, 0s, 1000}, live);
  faulty.refuseSmallWrites = true;
  EXPECT_EQ(salvager.sweep().failed, 1);
  EXPECT_EQ(openKeys(), std::vector<std::string>{key(1)});
  EXPECT_TRUE(log.waitForPrefix("补救失败: 数据库记录无法暂存，不完成上传（下次扫描重试）"));

  faulty.refuseSmallWrites = false;
  std::vector<std::string> storedAtCompletion;
  faulty.onComplete = [&] {
    const auto listed = store.listObjects(bucket, "pending/", "");
    for (const auto& k : listed->keys) {
      storedAtCompletion.push_back(store.getObject(bucket, k).value_or(""));
    }
  };
  EXPECT_EQ(salvager.sweep().salvaged, 1);
  ASSERT_EQ(storedAtCompletion.size(), 1u);
  EXPECT_THAT(storedAtCompletion[0], testing::HasSubstr("\"salvage\":\"1\""));
  ASSERT_TRUE(durable.waitUntilDrained(std::chrono::steady_clock::now() + 5s));
  const auto records = backend.snapshot();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].cameraId, "camera&1");
  EXPECT_EQ(records[0].sizeBytes, 5);
  EXPECT_TRUE(openKeys().empty());
  for (int i = 0; i < 100 && !store.listObjects(bucket, "pending/", "")->keys.empty(); ++i) {
    std::this_thread::sleep_for(20ms);  // deleted just after the post
  }
  EXPECT_TRUE(store.listObjects(bucket, "pending/", "")->keys.empty());
}

// Salvage reads each object it completes to write its entry. When that
// read fails, the object must not stay without an entry for good: its
// record waits in the store, and the read-back that takes it up reads the
// object again and writes the entry before the record is posted, once.
TEST_F(SalvagerFaultTest, AnEntryThatCouldNotBeWrittenIsWrittenByTheReadBack) {
  const WallTime start{std::chrono::milliseconds(1797330100001)};
  auto id = store.createMultipartUpload(bucket, key(1), "video/mp4",
                                        segmentMetadata({"cam 1", "camera&1", "d", "c"}, start));
  ASSERT_TRUE(id);
  const std::string body = mp4::serverInit() + mp4::serverFrame(1, 0, 40, "key", true, true);
  ASSERT_TRUE(store.uploadPart(bucket, key(1), id->uploadId, 1, body));
  Catalogue catalogue(CatalogueWhere{&faulty, bucket, "catalogue/"}, Metrics::unused());
  PendingRecords where{&faulty, bucket, "pending/", Lane{}, {}, {}};
  where.salvagedFound = [&](const std::string& stream, const ClipRecord& record) {
    return catalogue.writeFromObject(stream, record);
  };
  ClipSender durable{backend, ClipDelivery{.backoff = {1ms, 5ms}}, where};
  Salvager salvager(faulty, durable, SalvageOptions{bucket, 0s, 0s, 0s, 1000}, live, Clock::real(),
                    Metrics::unused(), &catalogue);
  faulty.failReadOf = key(1);
  faulty.failReads = 1;
  EXPECT_EQ(salvager.sweep().salvaged, 1);
  EXPECT_TRUE(openKeys().empty());  // completed
  EXPECT_TRUE(log.waitForPrefix("[cam 1] 补救: 写目录条目失败（记录留待下次读回）: "));
  const auto entries = [&] { return store.listObjects(bucket, "catalogue/", "")->keys; };
  EXPECT_TRUE(entries().empty());
  EXPECT_TRUE(backend.snapshot().empty());  // not posted before its entry is there

  durable.startReadingBack();  // the read-back takes the record up
  durable.loadPending();
  ASSERT_TRUE(durable.waitUntilDrained(std::chrono::steady_clock::now() + 5s));
  ASSERT_EQ(entries().size(), 1u);
  auto entry = catalogue.read(entries()[0]);
  ASSERT_TRUE(entry && *entry);
  EXPECT_TRUE((*entry)->media.known()) << (*entry)->media.unknownWhy;
  EXPECT_EQ((*entry)->record.s3Key, key(1));
  const auto records = backend.snapshot();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].s3Key, key(1));
  EXPECT_EQ(records[0].cameraId, "camera&1");
}

TEST_F(SalvagerFaultTest, StopEndsTheSweepBetweenUploadsWithEveryCompletedOneHandedOver) {
  leaveOpen(1);
  leaveOpen(2);
  Salvager salvager(faulty, clips, SalvageOptions{bucket, 0s, 0s, 0s, 1000}, live);
  faulty.onComplete = [&] { salvager.stop(); };  // a signal while completing the first
  EXPECT_EQ(salvager.sweep().salvaged, 1);
  EXPECT_TRUE(salvager.waitUntilStopped(std::chrono::steady_clock::now() + 1s));
  EXPECT_EQ(openKeys(), std::vector<std::string>{key(2)});
  ASSERT_TRUE(clips.waitUntilDrained(std::chrono::steady_clock::now() + 5s));
  EXPECT_EQ(backend.snapshot().size(), 1u);
}

// A part listing that says more follow but does not move on has parts
// nobody saw: completing from what was seen would lose the rest for good.
TEST_F(SalvagerFaultTest, PartListingThatDoesNotAdvanceIsNeverTakenForWhole) {
  const struct {
    const char* name;
    std::function<void(PartListing&, std::int32_t)> misreport;
  } cases[] = {
      {"repeats its marker",
       [](PartListing& page, std::int32_t marker) {
         page.truncated = true;
         page.nextPartNumberMarker = marker;
       }},
      {"truncated without a marker",
       [](PartListing& page, std::int32_t) {
         page.truncated = true;
         page.nextPartNumberMarker = 0;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string uploadId = leaveOpen(1);
    faulty.misreportParts = c.misreport;
    Salvager salvager(faulty, clips, SalvageOptions{bucket, 0s, 0s, 0s, 1000}, live);
    const auto result = salvager.sweep();
    EXPECT_EQ(result.failed, 1);
    EXPECT_EQ(result.salvaged + result.aborted, 0);
    EXPECT_EQ(openKeys(), std::vector<std::string>{key(1)});
    faulty.misreportParts = {};
    ASSERT_TRUE(store.abortMultipartUpload(bucket, key(1), uploadId));
  }
  EXPECT_TRUE(backend.snapshot().empty());
}

}  // namespace

}  // namespace streamrec

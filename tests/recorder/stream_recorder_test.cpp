#include "recorder/stream_recorder.h"

#include <future>
#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "catalogue/catalogue.h"
#include "delivery/clip_sender.h"
#include "fakes.h"
#include "layout/segment_object.h"
#include "mp4_boxes.h"
#include "recorder/registry.h"

namespace streamrec {

namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;

std::size_t countUnder(const std::map<std::string, std::string>& objects, std::string_view prefix) {
  return static_cast<std::size_t>(
      std::ranges::count_if(objects, [&](const auto& o) { return o.first.starts_with(prefix); }));
}

// A body that sends one byte per `tick` of `clock`, `count` times.
std::deque<Step> tricklingBody(FakeClock& clock, int count,
                               std::chrono::milliseconds tick = 100ms) {
  std::deque<Step> steps;
  for (int i = 0; i < count; ++i) {
    steps.push_back(Do{[&clock, tick] { clock.advance(tick); }});
    steps.push_back(Bytes{"x"});
  }
  return steps;
}

class RecorderTest : public testing::Test {
 protected:
  void SetUp() override {
    config.mediaBase = "http://media.test:8081";
    config.bucket = "bucket";
    config.segmentLength = 300s;
    config.partSize = 10;
  }

  std::shared_ptr<StreamRecorder> makeRecorder(const std::string& stream = "cam/1 ?#%") {
    auto recorder = registry.make({stream, "camera-9", "dev", "ch"});
    EXPECT_EQ(registry.insert(recorder), Registry::Insert::kAdded);
    return recorder;
  }

  // Runs one segment on this thread, as the recording thread would.
  SegmentOutcome runSegment(StreamRecorder& recorder) {
    return recorder.recordOneSegment().outcome;
  }
  // The same, carrying the pull sent at a seam from segment to segment.
  SegmentOutcome runSegment(StreamRecorder& recorder, std::unique_ptr<Pull>& next) {
    auto segment = recorder.recordOneSegment(std::move(next));
    next = std::move(segment.next);
    return segment.outcome;
  }

  // Waits until the clip records handed over so far were answered.
  void deliverClips() {
    ASSERT_TRUE(clips.waitUntilDrained(std::chrono::steady_clock::now() + 5s));
  }

  // The log without the clip record lines, which the sender writes on its own
  // thread, in no fixed order against the recorder's lines.
  std::vector<std::string> recorderLines() {
    std::vector<std::string> out;
    for (auto& line : log.lines()) {
      if (line.find("创建数据库记录") == std::string::npos) out.push_back(line);
    }
    return out;
  }

  std::string stored(const std::vector<FakeStore::Call>& calls) {
    std::string all;
    for (const auto& c : calls) {
      if (c.op == "part") all += c.body;
    }
    return all;
  }

  RecorderConfig config;
  FakeStore store;
  FakeClock clock;
  FakePuller puller{clock};
  FakeBackend backend;
  ClipSender clips{backend, ClipDelivery{.backoff = {1ms, 5ms}}};
  LiveUploads live;
  KeyClaims claims;
  Registry registry{RecorderServices{store, puller, clips, live, claims, clock}, config};
  LogCapture log;
};

TEST_F(RecorderTest, PullAddressEncodesTheStreamAsOnePathSegment) {
  puller.steps = {EndOfStream{}};
  auto recorder = makeRecorder();
  runSegment(*recorder);
  ASSERT_EQ(puller.urls.size(), 1u);
  EXPECT_EQ(puller.urls[0], "http://media.test:8081/rtp/cam%2F1%20%3F%23%25.live.mp4");

  config.mediaBase = "http://media.test/";
  puller.urls.clear();
  auto plain = makeRecorder("Az09-._~");
  runSegment(*plain);
  EXPECT_EQ(puller.urls.at(0), "http://media.test//rtp/Az09-._~.live.mp4");
}

TEST_F(RecorderTest, EveryByteReachesThePartsOnceAndInOrder) {
  // 7 + 7 + 7 + 3 bytes with parts of 10: parts 10, 10, then the rest 4.
  puller.steps = {Bytes{"abcdefg"}, Bytes{"hijklmn"}, Bytes{"opqrstu"}, Bytes{"vwx"},
                  EndOfStream{}};
  auto recorder = makeRecorder();
  EXPECT_EQ(runSegment(*recorder), SegmentOutcome::kEof);

  const auto calls = store.snapshot();
  EXPECT_THAT(store.ops(), ElementsAre("head", "create", "part1", "part2", "part3", "complete"));
  EXPECT_EQ(stored(calls), "abcdefghijklmnopqrstuvwx");
  EXPECT_EQ(calls[1].body.size(), 10u);
  EXPECT_EQ(calls[2].body.size(), 10u);
  EXPECT_EQ(calls[3].body.size(), 4u);
  const auto& completed = calls[4].parts;
  ASSERT_EQ(completed.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(completed[i].PartNumber, i + 1);
    EXPECT_EQ(completed[i].ETag, fmt::format("\"etag-{}\"", i + 1));
  }

  deliverClips();
  const auto records = backend.snapshot();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].sizeBytes, 24);
  EXPECT_EQ(records[0].cameraId, "camera-9");
  EXPECT_EQ(records[0].s3Bucket, "bucket");
  EXPECT_EQ(records[0].s3Key, calls[0].key);
  EXPECT_EQ(records[0].durationSec, 0);
  EXPECT_EQ(recorder->snapshot().SegmentCount, 1);
  EXPECT_EQ(recorder->snapshot().TotalBytes, 24);
  EXPECT_EQ(records[0].startAt, *recorder->snapshot().StartedAt);

  EXPECT_TRUE(
      log.waitFor("[cam/1 ?#%] 创建数据库记录: http://backend.test/api/v1/video/clips/internal"));
  EXPECT_THAT(
      recorderLines(),
      ElementsAre(
          testing::MatchesRegex(
              R"(\[cam/1 \?#%\] 开始分段 #1 CreateMultipartUpload: s3://bucket/[0-9]{4}/[0-9]{2}/[0-9]{2}/[0-9]+\.mp4)"),
          "[cam/1 ?#%] UploadPart #1 size=10", "[cam/1 ?#%] UploadPart #2 size=10",
          "[cam/1 ?#%] 流结束（EOF）", "[cam/1 ?#%] UploadPart #3 size=4",
          "[cam/1 ?#%] 分段媒体信息未知: not fragmented MP4: the body begins with a box of type "
          "efgh",
          "[cam/1 ?#%] CompleteMultipartUpload parts=3 bytes=24",
          "[cam/1 ?#%] 分段 #1 完成 ✓ bytes=24 dur=0s"));
}

TEST_F(RecorderTest, ExactlyOnePartLeavesNothingForTheEnd) {
  puller.steps = {Bytes{"0123456789"}, EndOfStream{}};
  auto recorder = makeRecorder();
  runSegment(*recorder);
  EXPECT_THAT(store.ops(), ElementsAre("head", "create", "part1", "complete"));
}

TEST_F(RecorderTest, BigReadsNeverMakeAPartLargerThanTheChunk) {
  config.partSize = 100'000;
  std::string data(350'001, 'x');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  puller.steps = {Bytes{data}, EndOfStream{}};
  auto recorder = makeRecorder();
  runSegment(*recorder);
  const auto calls = store.snapshot();
  EXPECT_EQ(stored(calls), data);
  EXPECT_THAT(store.ops(),
              ElementsAre("head", "create", "part1", "part2", "part3", "part4", "complete"));
  EXPECT_EQ(calls[4].body.size(), 50'001u);
}

struct ExitCase {
  const char* name;
  std::function<void(FakeStore&, FakePuller&, RecorderConfig&)> arrange;
  SegmentOutcome outcome;
  std::vector<std::string> ops;
  std::vector<std::string> logLines;  // regular expressions, after the start line if any
  int clips;
};

void PrintTo(const ExitCase& c, std::ostream* os) {
  *os << c.name;
}

class SegmentExitTest : public RecorderTest, public testing::WithParamInterface<ExitCase> {};

TEST_P(SegmentExitTest, EndsAsTheTableSays) {
  GetParam().arrange(store, puller, config);
  auto recorder = makeRecorder("s");
  EXPECT_EQ(runSegment(*recorder), GetParam().outcome);
  EXPECT_EQ(store.ops(), GetParam().ops);
  deliverClips();
  auto lines = recorderLines();
  if (!lines.empty() && lines[0].find("开始分段") != std::string::npos) lines.erase(lines.begin());
  // The table's bodies are not MP4: the line that says so is another test's.
  std::erase_if(lines, [](const std::string& l) { return l.find("分段媒体信息未知") != l.npos; });
  ASSERT_EQ(lines.size(), GetParam().logLines.size()) << testing::PrintToString(lines);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_TRUE(std::regex_match(lines[i], std::regex(GetParam().logLines[i])))
        << lines[i] << " !~ " << GetParam().logLines[i];
  }
  EXPECT_EQ(static_cast<int>(backend.snapshot().size()), GetParam().clips);
  EXPECT_EQ(recorder->snapshot().SegmentCount, GetParam().clips);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SegmentExitTest,
    testing::Values(
        ExitCase{"E1_create_fails",
                 [](auto& s, auto&, auto&) { s.failCreate = true; },
                 SegmentOutcome::kError,
                 {"head", "create"},
                 {R"(\[s\] CreateMultipartUpload 失败: InvalidAccessKeyId \(HTTP 403\))"},
                 0},
        ExitCase{"E2_bad_media_address_opens_no_upload",
                 [](auto&, auto&, auto& c) { c.mediaBase = "http://[::1"; },
                 SegmentOutcome::kError,
                 {},
                 {R"(\[s\] 创建请求失败: .*)"},
                 0},
        ExitCase{"E4_pull_fails",
                 [](auto&, auto& p, auto&) { p.head.fail = true; },
                 SegmentOutcome::kError,
                 {"head", "create", "abort"},
                 {R"(\[s\] 拉流失败: dial tcp 127.0.0.1:8081: connection refused)"},
                 0},
        ExitCase{"E4_error_status_is_a_failed_pull",
                 [](auto&, auto& p, auto&) {
                   p.head.status = 404;
                   p.steps = {Bytes{"<html>not found</html>"}, EndOfStream{}};
                 },
                 SegmentOutcome::kError,
                 {"head", "create", "abort"},
                 {R"(\[s\] 拉流失败: HTTP 404)"},
                 0},
        ExitCase{"E7_eof_without_bytes",
                 [](auto&, auto& p, auto&) { p.steps = {EndOfStream{}}; },
                 SegmentOutcome::kEof,
                 {"head", "create", "abort"},
                 {R"(\[s\] 流结束（EOF）)", R"(\[s\] 本段无数据，AbortMultipartUpload)"},
                 0},
        ExitCase{"E9_read_error_keeps_what_was_read",
                 [](auto&, auto& p, auto&) {
                   p.steps = {Bytes{"abc"}, ReadFailure{}};
                 },
                 SegmentOutcome::kError,
                 {"head", "create", "part1", "complete"},
                 {R"(\[s\] 读取流错误: connection reset by peer)", R"(\[s\] UploadPart #1 size=3)",
                  R"(\[s\] CompleteMultipartUpload parts=1 bytes=3)",
                  R"(\[s\] 分段 #1 完成 ✓ bytes=3 dur=0s)"},
                 1},
        ExitCase{"E10_failed_chunk_keeps_accepted_parts",
                 [](auto& s, auto& p, auto&) {
                   s.failPartNumber = 2;
                   p.steps = {Bytes{"0123456789"}, Bytes{"abcdefghij"}, Bytes{"lost"}};
                 },
                 SegmentOutcome::kError,
                 {"head", "create", "part1", "part2", "complete"},
                 {R"(\[s\] UploadPart #1 size=10)",
                  R"(\[s\] UploadPart 失败: InternalError \(HTTP 500\))",
                  R"(\[s\] CompleteMultipartUpload parts=1 bytes=10)",
                  R"(\[s\] 分段 #1 完成 ✓ bytes=10 dur=0s)"},
                 1},
        ExitCase{"E10_first_chunk_fails",
                 [](auto& s, auto& p, auto&) {
                   s.failPartNumber = 1;
                   p.steps = {Bytes{"0123456789"}};
                 },
                 SegmentOutcome::kError,
                 {"head", "create", "part1", "abort"},
                 {R"(\[s\] UploadPart 失败: InternalError \(HTTP 500\))",
                  R"(\[s\] 本段无数据，AbortMultipartUpload)"},
                 0},
        ExitCase{"last_part_fails_rest_completes",
                 [](auto& s, auto& p, auto&) {
                   s.failPartNumber = 2;
                   p.steps = {Bytes{"0123456789"}, Bytes{"tail"}, EndOfStream{}};
                 },
                 SegmentOutcome::kEof,
                 {"head", "create", "part1", "part2", "complete"},
                 {R"(\[s\] UploadPart #1 size=10)", R"(\[s\] 流结束（EOF）)",
                  R"(\[s\] 最后一块上传失败: InternalError \(HTTP 500\))",
                  R"(\[s\] CompleteMultipartUpload parts=1 bytes=10)",
                  R"(\[s\] 分段 #1 完成 ✓ bytes=10 dur=0s)"},
                 1},
        ExitCase{"only_part_fails",
                 [](auto& s, auto& p, auto&) {
                   s.failPartNumber = 1;
                   p.steps = {Bytes{"tail"}, EndOfStream{}};
                 },
                 SegmentOutcome::kEof,
                 {"head", "create", "part1", "abort"},
                 {R"(\[s\] 流结束（EOF）)", R"(\[s\] 最后一块上传失败: .*)",
                  R"(\[s\] 本段无数据，AbortMultipartUpload)"},
                 0},
        ExitCase{
            "complete_fails_keeps_the_upload_open_uncounted",
            [](auto& s, auto& p, auto&) {
              s.failComplete = true;
              p.steps = {Bytes{"abc"}, EndOfStream{}};
            },
            SegmentOutcome::kEof,
            {"head", "create", "part1", "complete"},
            {R"(\[s\] 流结束（EOF）)", R"(\[s\] UploadPart #1 size=3)",
             R"(\[s\] CompleteMultipartUpload 失败: EntityTooSmall \(HTTP 400\))",
             R"(\[s\] 保留未完成的上传（已接受 1 块，3 字节）: s3://bucket/\d{4}/\d\d/\d\d/\d+\.mp4 uploadId=upload-1)"},
            0},
        ExitCase{"lost_completion_answer_is_checked_on_the_object",
                 [](auto& s, auto& p, auto&) {
                   s.failComplete = s.completeFailsTransiently = true;
                   s.objectSize = 3;
                   p.steps = {Bytes{"abc"}, EndOfStream{}};
                 },
                 SegmentOutcome::kEof,
                 {"head", "create", "part1", "complete", "head"},
                 {R"(\[s\] 流结束（EOF）)", R"(\[s\] UploadPart #1 size=3)",
                  R"(\[s\] CompleteMultipartUpload parts=1 bytes=3)",
                  R"(\[s\] 分段 #1 完成 ✓ bytes=3 dur=0s)"},
                 1},
        ExitCase{"completion_already_in_progress_is_checked_on_the_object",
                 [](auto& s, auto& p, auto&) {
                   s.completeInProgress = true;
                   s.objectSize = 3;
                   p.steps = {Bytes{"abc"}, EndOfStream{}};
                 },
                 SegmentOutcome::kEof,
                 {"head", "create", "part1", "complete", "head"},
                 {R"(\[s\] 流结束（EOF）)", R"(\[s\] UploadPart #1 size=3)",
                  R"(\[s\] CompleteMultipartUpload parts=1 bytes=3)",
                  R"(\[s\] 分段 #1 完成 ✓ bytes=3 dur=0s)"},
                 1},
        ExitCase{"transient_completion_failure_without_object_keeps_the_upload",
                 [](auto& s, auto& p, auto&) {
                   s.failComplete = s.completeFailsTransiently = true;
                   p.steps = {Bytes{"abc"}, EndOfStream{}};
                 },
                 SegmentOutcome::kEof,
                 {"head", "create", "part1", "complete", "head"},
                 {R"(\[s\] 流结束（EOF）)", R"(\[s\] UploadPart #1 size=3)",
                  R"(\[s\] CompleteMultipartUpload 失败: InternalError \(HTTP 500\))",
                  R"(\[s\] 保留未完成的上传.*)"},
                 0},
        ExitCase{"abort_fails_is_logged",
                 [](auto& s, auto& p, auto&) {
                   s.failAbort = true;
                   p.head.fail = true;
                 },
                 SegmentOutcome::kError,
                 {"head", "create", "abort"},
                 {R"(\[s\] 拉流失败: .*)",
                  R"(\[s\] AbortMultipartUpload 失败: InternalError \(HTTP 500\))"},
                 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RecorderTest, SegmentEndsOnceItsDurationHasPassed) {
  config.segmentLength = 1s;
  puller.steps = tricklingBody(clock, 30);
  auto recorder = makeRecorder("s");
  EXPECT_EQ(runSegment(*recorder), SegmentOutcome::kSegmentDone);
  const auto lines = log.lines();
  EXPECT_TRUE(std::find(lines.begin(), lines.end(), "[s] 达到分段时长 1s，结束本段") !=
              lines.end());
  deliverClips();
  ASSERT_EQ(backend.snapshot().size(), 1u);
  EXPECT_EQ(backend.snapshot()[0].durationSec, 1);  // 1.0 s: ten ticks of 100 ms
  EXPECT_EQ(backend.snapshot()[0].sizeBytes, 10);
}

TEST_F(RecorderTest, StopBetweenReadsFinishesTheSegmentWithWhatThePullHolds) {
  auto recorder = makeRecorder("s");
  // "held" had reached the service when the stop came; what follows the
  // silence had not.
  puller.steps = {Bytes{"abc"}, Do{[&] { recorder->stop(); }},
                  Bytes{"def"}, Bytes{"held"},
                  Silence{},    Bytes{"never"}};
  EXPECT_EQ(runSegment(*recorder), SegmentOutcome::kStopped);  // the next pass sees the stop
  EXPECT_THAT(store.ops(), ElementsAre("head", "create", "part1", "complete"));
  EXPECT_EQ(stored(store.snapshot()), "abcdefheld");
  EXPECT_EQ(recorder->snapshot().SegmentCount, 1);
}

TEST_F(RecorderTest, TimeLimitTakesWhatThePullAlreadyHolds) {
  config.segmentLength = 1s;
  // The part upload of "0123456789" took past the time limit; meanwhile
  // "held" reached the socket.
  puller.steps = {Bytes{"0123456789"}, Do{[&] { clock.advance(2s); }},
                  Bytes{"late"},       Bytes{"held"},
                  Silence{},           Bytes{"never"}};
  auto recorder = makeRecorder("s");
  EXPECT_EQ(runSegment(*recorder), SegmentOutcome::kSegmentDone);
  EXPECT_EQ(stored(store.snapshot()), "0123456789lateheld");
  EXPECT_THAT(store.ops(), ElementsAre("head", "create", "part1", "part2", "complete"));
}

TEST_F(RecorderTest, StopTakesABacklogWholeOnABusyMachineButNotASenderThatNeverPauses) {
  // Each held read costs 100 ms of the recorder's clock, so 25 of them
  // outlast the one second a sender in step with the service is given.
  config.partSize = 4u << 20;
  puller.head.heldReadCost = 100ms;
  struct Case {
    const char* name;
    std::size_t reads;
    std::size_t bytesEach;
    std::size_t minTaken, maxTaken;
  };
  for (const Case& c : {
           // Full read windows: all of it had reached the socket.
           Case{"backlog", 25, kReadBlockBytes, 25, 25},
           // A few bytes at a time, always a little more: in step, cut off
           // after the read that saw the stop and ten held ones, one second.
           Case{"in-step", 60, 100, 11, 11},
       }) {
    SCOPED_TRACE(c.name);
    auto recorder = makeRecorder(c.name);
    puller.steps = {Bytes{"abc"}, Do{[&] { recorder->stop(); }}};
    for (std::size_t i = 0; i < c.reads; ++i) {
      puller.steps.push_back(Bytes{std::string(c.bytesEach, 'x')});
    }
    const std::size_t before = stored(store.snapshot()).size();
    EXPECT_EQ(runSegment(*recorder), SegmentOutcome::kStopped);
    const std::size_t taken = (stored(store.snapshot()).size() - before - 3) / c.bytesEach;
    EXPECT_GE(taken, c.minTaken);
    EXPECT_LE(taken, c.maxTaken);
  }
}

// After a stop, a gap of 100 ms ends the catch-up when the pull was read in
// step, but not in the middle of a backlog (whole windows there at once): a
// socket that filled while it was not read refills with such gaps. At a seam
// the next pull holds the rest: the gap ends it there. Whole windows that
// each had to be waited for are in step: cut off after 1 s.
TEST_F(RecorderTest, StopWaitsOutAGapInABacklogButNotInStepNorAtASeam) {
  config.partSize = 4u << 20;
  const std::string window(kReadBlockBytes, 'x');
  const std::string few(100, 'x');
  std::deque<Step> inStepWholeWindows;
  for (int i = 0; i < 100; ++i) {
    inStepWholeWindows.push_back(Gap{15ms});
    inStepWholeWindows.push_back(Bytes{window});
  }
  const std::deque<Step> backlog{Bytes{window}, Bytes{window}, Bytes{window},
                                 Gap{100ms},    Bytes{window}, Bytes{window}};
  struct Case {
    const char* name;
    bool seam;               // the time limit, not a stop
    std::deque<Step> after;  // what the pull holds and gets after it
    std::size_t minTaken, maxTaken;
  };
  for (const Case& c : {
           Case{"backlog", false, backlog, 5 * window.size(), 5 * window.size()},
           Case{"backlog at a seam", true, backlog, 3 * window.size(), 3 * window.size()},
           Case{"in step",
                false,
                {Bytes{few}, Bytes{few}, Bytes{few}, Gap{100ms}, Bytes{few}, Bytes{few}},
                3 * few.size(),
                3 * few.size()},
           // The window the capture's read took as the stop came, and the
           // catch-up's 67 (15 ms each: past 1 s at the 67th).
           Case{"whole windows in step", false, inStepWholeWindows, 68 * window.size(),
                68 * window.size()},
       }) {
    SCOPED_TRACE(c.name);
    auto recorder = makeRecorder(c.name);
    puller.steps = {Bytes{"abc"}, Do{[&] {
                      if (c.seam) {
                        clock.advance(config.segmentLength + 1s);
                      } else {
                        recorder->stop();
                      }
                    }}};
    puller.steps.insert(puller.steps.end(), c.after.begin(), c.after.end());
    puller.steps.push_back(Silence{});
    const std::size_t before = stored(store.snapshot()).size();
    EXPECT_EQ(runSegment(*recorder),
              c.seam ? SegmentOutcome::kSegmentDone : SegmentOutcome::kStopped);
    const std::size_t taken = stored(store.snapshot()).size() - before - 3;
    EXPECT_GE(taken, c.minTaken);
    EXPECT_LE(taken, c.maxTaken);
  }
}

TEST_F(RecorderTest, SegmentWhoseTimeRanOutBeforeItsFirstReadKeepsWhatItsPullHolds) {
  config.segmentLength = 1s;
  puller.stepsByPull = {tricklingBody(clock, 15), {Bytes{"backlog"}, Silence{}}};
  auto recorder = makeRecorder("s");
  std::unique_ptr<Pull> next;
  ASSERT_EQ(runSegment(*recorder, next), SegmentOutcome::kSegmentDone);
  clock.advance(3s);  // the first segment's finishing outlasted the second's length
  EXPECT_EQ(runSegment(*recorder, next), SegmentOutcome::kSegmentDone);
  EXPECT_THAT(store.ops(), ElementsAre("head", "create", "part1", "complete", "head", "create",
                                       "part1", "complete"));
  EXPECT_EQ(store.snapshot()[4].body, "backlog");
  EXPECT_EQ(recorder->snapshot().SegmentCount, 2);
}

TEST_F(RecorderTest, EndedSegmentNeverWaitsForTheNextPullsAnswer) {
  config.segmentLength = 1s;
  puller.stepsByPull = {tricklingBody(clock, 15), {Bytes{"late"}, EndOfStream{}}};
  puller.headsByPull = {Head{}, Head{.holdUntilDeadline = true}};
  auto recorder = makeRecorder("s");
  std::unique_ptr<Pull> next;
  ASSERT_EQ(runSegment(*recorder, next), SegmentOutcome::kSegmentDone);
  EXPECT_EQ(puller.headsAwaited, 1);  // its own pull's head only
  EXPECT_EQ(recorder->snapshot().SegmentCount, 1);
  ASSERT_NE(next, nullptr);
  EXPECT_TRUE(next->wasSent());
  // The held answer is waited for by the segment it belongs to, until its
  // end: the segment ends on its time, with nothing to keep.
  EXPECT_EQ(runSegment(*recorder, next), SegmentOutcome::kSegmentDone);
  EXPECT_EQ(puller.headsAwaited, 2);
  EXPECT_THAT(store.ops(),
              ElementsAre("head", "create", "part1", "complete", "head", "create", "abort"));
}

TEST_F(RecorderTest, StopDuringBlockedReadFinishesTheSegment) {
  std::promise<void> blocked;
  puller.steps = {Bytes{"abc"}, BlockUntilCancelled{[&] { blocked.set_value(); }}};
  auto recorder = makeRecorder("s");
  auto segment = std::async(std::launch::async, [&] { return runSegment(*recorder); });
  blocked.get_future().wait();
  recorder->stop();
  ASSERT_EQ(segment.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(segment.get(), SegmentOutcome::kStopped);
  EXPECT_THAT(store.ops(), ElementsAre("head", "create", "part1", "complete"));
  deliverClips();
  EXPECT_EQ(backend.snapshot().size(), 1u);
}

TEST_F(RecorderTest, StopWhileWaitingForTheAnswerAbortsSilently) {
  std::promise<void> blocked;
  puller.head.blockUntilCancelled = true;
  puller.head.onBlocked = [&] { blocked.set_value(); };
  auto recorder = makeRecorder("s");
  auto segment = std::async(std::launch::async, [&] { return runSegment(*recorder); });
  blocked.get_future().wait();
  recorder->stop();
  ASSERT_EQ(segment.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(segment.get(), SegmentOutcome::kStopped);
  EXPECT_THAT(store.ops(), ElementsAre("head", "create", "abort"));
  EXPECT_EQ(log.lines().size(), 1u);  // the start line only
}

// A stop while the upload is being opened lets the opening finish and
// stores what the pull already holds, as a stop during reading does.
TEST_F(RecorderTest, StopWhileTheUploadOpensStoresWhatThePullHolds) {
  puller.steps = {Bytes{"abc"}, Bytes{"def"}, Silence{}};
  auto recorder = makeRecorder("s");
  store.onCreate = [&] { recorder->stop(); };
  EXPECT_EQ(runSegment(*recorder), SegmentOutcome::kStopped);
  EXPECT_THAT(store.ops(), ElementsAre("head", "create", "part1", "complete"));
  EXPECT_EQ(stored(store.snapshot()), "abcdef");
  deliverClips();
  EXPECT_EQ(backend.snapshot().size(), 1u);
}

// A stop that comes once the pull is out but before the opening began: the
// opening is begun only for video the pull already holds.
TEST_F(RecorderTest, StopBeforeTheOpeningOpensOnlyForVideoThePullHolds) {
  const std::string header = mp4::initSegment();
  const std::string video = header + mp4::fragment("frame");
  const struct {
    const char* name;
    std::deque<Step> body;
    bool answered;
    std::vector<std::string> ops;
    std::string stored;
  } cases[] = {
      {"holds video",
       {Bytes{video}, Silence{}},
       true,
       {"head", "create", "part1", "complete"},
       video},
      {"holds the file header alone", {Bytes{header}, Silence{}}, true, {}, ""},
      {"answered with nothing yet", {Silence{}}, true, {}, ""},
      {"not answered", {Bytes{video}}, false, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeStore fresh;
    FakePuller pull{clock};
    Registry local{RecorderServices{fresh, pull, clips, live, claims, clock}, config};
    config.partSize = 1 << 20;
    pull.steps = c.body;
    pull.head.blockUntilCancelled = !c.answered;
    auto recorder = local.make({"s", "camera-9", "dev", "ch"});
    pull.onStart = [&] { recorder->stop(); };
    EXPECT_EQ(recorder->recordOneSegment().outcome, SegmentOutcome::kStopped);
    EXPECT_EQ(fresh.ops(), c.ops);
    EXPECT_EQ(stored(fresh.snapshot()), c.stored);
  }
}

TEST_F(RecorderTest, StopBeforeTheSegmentOpensAnythingIsNotLost) {
  for (const bool keep : {false, true}) {
    SCOPED_TRACE(keep ? "kept" : "not kept");
    config.policy = keep ? RecordingPolicy::keptUntilStopped()  // awaits its stream first
                         : RecordingPolicy::endsWithItsStream();
    auto recorder = registry.make({keep ? "k" : "s", "camera-9", "dev", "ch"});
    recorder->stop();  // before its first pull went out
    EXPECT_EQ(runSegment(*recorder), SegmentOutcome::kStopped);
    EXPECT_TRUE(store.ops().empty());
    EXPECT_EQ(puller.opened(), 0u);
  }
}

// A segment whose pull brought the file header and no media data is no
// clip: its upload is aborted, nothing is announced or counted.
TEST_F(RecorderTest, SegmentWithoutAFrameIsAbortedAndNotAnnounced) {
  const std::string fragment = mp4::fragment("frame");
  const std::string body = mp4::initSegment() + fragment.substr(0, fragment.size() - 5);
  config.partSize = 1 << 20;
  puller.steps = {Bytes{body}, EndOfStream{}};
  auto recorder = makeRecorder("s");
  EXPECT_EQ(runSegment(*recorder), SegmentOutcome::kEof);
  EXPECT_THAT(store.ops(), ElementsAre("head", "create", "part1", "abort"));
  EXPECT_EQ(recorder->snapshot().SegmentCount, 0);
  EXPECT_TRUE(
      log.waitFor(fmt::format("[s] 本段没有视频帧（{} 字节），AbortMultipartUpload", body.size())));
  deliverClips();
  EXPECT_TRUE(backend.snapshot().empty());
}

// The record and the catalogue entry are durable before the completion is
// sent: whatever instant a kill comes, the next run announces every completed
// object once and no object that was not completed, and an entry is left for
// each object that exists and for no other.
TEST_F(RecorderTest, KillAtAnyStepOfTheCompletionLosesNoRecordAndAnnouncesNothingFalse) {
  const PendingRecords pendingOn{nullptr, "bucket", "pending/", Lane{}, {}, {}};
  enum class Kill { kBeforeComplete, kAfterComplete, kNone };
  const struct {
    const char* name;
    std::function<void(FakeStore&)> fault;
    Kill kill;
    bool completionSent;
    std::size_t announcedAfterRestart;
  } cases[] = {
      {"the record cannot be written", [](FakeStore& s) { s.storeDown = true; }, Kill::kNone, false,
       0},
      {"kill before the completion", [](FakeStore&) {}, Kill::kBeforeComplete, true, 0},
      {"the completion is refused", [](FakeStore& s) { s.failComplete = true; }, Kill::kNone, true,
       0},
      {"the completion's answer never comes and no object is found",
       [](FakeStore& s) {
         s.failComplete = true;
         s.completeFailsTransiently = true;
       },
       Kill::kNone, true, 0},
      {"kill right after the completion", [](FakeStore&) {}, Kill::kAfterComplete, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeStore first;
    FakeBackend unreachable;
    unreachable.down = true;
    PendingRecords pending = pendingOn;
    pending.store = &first;
    ClipSender sender(unreachable, ClipDelivery{.backoff = {1h, 1h}}, pending);
    Catalogue catalogue(CatalogueWhere{&first, "bucket", "catalogue/"}, Metrics::unused());
    Registry local{RecorderServices{first, puller, sender, live, claims, clock, Metrics::unused(),
                                    nullptr, nullptr, &catalogue},
                   config};
    c.fault(first);
    // What the store holds at the instant of the kill: as the completion
    // arrives, with or without the object it makes.
    std::map<std::string, std::string> atKill;
    if (c.kill != Kill::kNone) first.onComplete = [&] { atKill = first.objectsNow(); };
    puller.steps = {Bytes{"video"}, EndOfStream{}};
    auto recorder = local.make({"s", "camera-9", "dev", "ch"});
    recorder->recordOneSegment();
    first.storeDown = false;
    const auto ops = first.ops();
    EXPECT_EQ(std::ranges::count(ops, "complete"), c.completionSent ? 1 : 0);
    EXPECT_EQ(std::ranges::count(ops, "abort"), 0);  // accepted video stays
    if (c.kill == Kill::kNone) atKill = first.objectsNow();
    // Written together: a record waiting has its entry, and no entry is
    // left without its record.
    EXPECT_EQ(countUnder(atKill, "catalogue/"), countUnder(atKill, "pending/"));

    // The next run, on what the store held.
    FakeStore after;
    for (const auto& [key, body] : atKill) after.putObject("bucket", key, body, "");
    if (c.kill == Kill::kAfterComplete) {
      for (const auto& call : first.snapshot()) {
        if (call.op == "complete") after.addObject(call.key, 5);
      }
    }
    FakeBackend backendAfter;
    Catalogue catalogueAfter(CatalogueWhere{&after, "bucket", "catalogue/"}, Metrics::unused());
    pending.store = &after;
    pending.objectGone = [&](const std::string& stream, const std::string& objectKey) {
      EXPECT_TRUE(catalogueAfter.remove(stream, objectKey));
    };
    ClipSender restarted(backendAfter, ClipDelivery{.backoff = {1ms, 5ms}}, pending);
    restarted.startReadingBack();
    restarted.loadPending();
    ASSERT_TRUE(restarted.waitUntilDrained(std::chrono::steady_clock::now() + 5s));
    EXPECT_EQ(backendAfter.delivered().size(), c.announcedAfterRestart);
    const auto left = after.objectsNow();
    EXPECT_EQ(countUnder(left, "pending/"), 0u);  // nothing left to announce falsely later
    // The entry outlives the record of an object that exists, and goes with
    // the record of one that never came.
    EXPECT_EQ(countUnder(left, "catalogue/"), c.announcedAfterRestart);
  }
}

TEST_F(RecorderTest, ClipRecordFailureStillCountsTheSegment) {
  backend.fail = true;
  puller.steps = {Bytes{"abc"}, EndOfStream{}};
  auto recorder = makeRecorder("s");
  runSegment(*recorder);
  EXPECT_EQ(recorder->snapshot().SegmentCount, 1);
  EXPECT_EQ(recorderLines().back(), "[s] 分段 #1 完成 ✓ bytes=3 dur=0s");
  deliverClips();
  EXPECT_TRUE(log.waitFor("[s] 创建数据库记录失败: connection refused"));
  EXPECT_EQ(backend.snapshot().size(), 1u);  // a refusal is offered again only minutes later
}

TEST_F(RecorderTest, BusyBackendGetsTheRecordsLaterInOrder) {
  backend.transientFailures = 3;
  auto recorder = makeRecorder("s");
  for (const char* data : {"first", "second"}) {
    puller.steps = {Bytes{data}, EndOfStream{}};
    runSegment(*recorder);
  }
  // Counted at once: the recorder never waits for the backend.
  EXPECT_EQ(recorder->snapshot().SegmentCount, 2);
  deliverClips();
  const auto posts = backend.snapshot();
  ASSERT_EQ(posts.size(), 5u);  // the first record three times in vain, then both
  EXPECT_EQ(posts[3].sizeBytes, 5);
  EXPECT_EQ(posts[4].sizeBytes, 6);
  const auto lines = log.lines();
  EXPECT_EQ(
      std::count_if(lines.begin(), lines.end(),
                    [](const std::string& l) { return l.starts_with("[s] 创建数据库记录: "); }),
      2);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) {
                            return l.starts_with("[s] 创建数据库记录暂未送达，稍后重试: HTTP 503");
                          }),
            1);
}

TEST_F(RecorderTest, NextPullOpensBeforeTheEndedSegmentIsFinished) {
  config.segmentLength = 1s;
  std::size_t pullsAtCompletion = 0;
  store.onComplete = [&] { pullsAtCompletion = puller.opened(); };
  puller.stepsByPull = {tricklingBody(clock, 15), {Bytes{"next"}, EndOfStream{}}};
  auto recorder = makeRecorder("s");
  std::unique_ptr<Pull> next;
  EXPECT_EQ(runSegment(*recorder, next), SegmentOutcome::kSegmentDone);
  EXPECT_EQ(pullsAtCompletion, 2u);
  ASSERT_NE(next, nullptr);
  clock.advance(500ms);  // finishing took a while: the next segment began when its pull opened
  EXPECT_EQ(runSegment(*recorder, next), SegmentOutcome::kEof);
  EXPECT_EQ(puller.opened(), 2u);  // the carried pull, not a third one
  EXPECT_EQ(stored(store.snapshot()), "xxxxxxxxxxnext");
  deliverClips();
  const auto posts = backend.snapshot();
  ASSERT_EQ(posts.size(), 2u);
  // Ten ticks apart, not ten ticks plus the finishing time.
  EXPECT_EQ(posts[1].startAt - posts[0].startAt, 1s);
}

TEST_F(RecorderTest, PullLeftUnreadTooLongIsClosedAndAFreshOneDescribesTheSegment) {
  config.segmentLength = 1s;
  puller.stepsByPull = {
      tricklingBody(clock, 15), {Bytes{"damaged"}, EndOfStream{}}, {Bytes{"fresh"}, EndOfStream{}}};
  auto recorder = makeRecorder("s");
  std::unique_ptr<Pull> next;
  ASSERT_EQ(runSegment(*recorder, next), SegmentOutcome::kSegmentDone);
  ASSERT_NE(next, nullptr);
  const WallTime carriedAt = next->start().wall;
  clock.advance(30s);  // the store held the seam: the carried pull sat unread
  EXPECT_EQ(runSegment(*recorder, next), SegmentOutcome::kEof);
  EXPECT_EQ(puller.opened(), 3u);
  EXPECT_TRUE(log.waitFor("[s] 拉流已 30s 未读，关闭并重新拉流"));
  EXPECT_EQ(stored(store.snapshot()), "xxxxxxxxxxfresh");
  deliverClips();
  const auto posts = backend.snapshot();
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_GE(posts[1].startAt - carriedAt, 30s);  // the fresh pull's start, not the old one's
}

TEST_F(RecorderTest, FirstPullGoesOutBeforeTheStoreIsAsked) {
  std::size_t pullsAtCreate = 0;
  store.onCreate = [&] { pullsAtCreate = puller.opened(); };
  puller.steps = {Bytes{"abc"}, EndOfStream{}};
  auto recorder = makeRecorder("s");
  EXPECT_EQ(runSegment(*recorder), SegmentOutcome::kEof);
  EXPECT_EQ(pullsAtCreate, 1u);
}

TEST_F(RecorderTest, SilentPullEndsTheSegmentOnTime) {
  config.segmentLength = 1s;
  puller.steps = {Bytes{"abc"}, Silence{}};
  auto recorder = makeRecorder("s");
  // The silence never ends: only the segment's time limit ends the read.
  EXPECT_EQ(runSegment(*recorder), SegmentOutcome::kSegmentDone);
  EXPECT_EQ(stored(store.snapshot()), "abc");
  EXPECT_TRUE(log.waitFor("[s] 达到分段时长 1s，结束本段"));
}

TEST_F(RecorderTest, EachSegmentStartsFreshAndFirstPartIsOne) {
  puller.steps = {Bytes{"0123456789abc"}, EndOfStream{}};
  auto recorder = makeRecorder("s");
  runSegment(*recorder);
  store.failPartNumber = 0;
  puller.steps = {Bytes{"xy"}, EndOfStream{}};
  runSegment(*recorder);
  const auto calls = store.snapshot();
  ASSERT_EQ(calls.size(), 7u);
  EXPECT_EQ(calls[4].op, "create");
  EXPECT_EQ(calls[5].partNumber, 1);
  EXPECT_NE(calls[4].key, calls[0].key);
  EXPECT_EQ(recorder->snapshot().TotalBytes, 2);
  EXPECT_EQ(recorder->snapshot().SegmentCount, 2);
}

TEST_F(RecorderTest, RecordLoopGoesOnAfterDoneSegmentsAndLeavesTheRegistry) {
  config.segmentLength = 1s;
  const std::deque<Step> slow = tricklingBody(clock, 15);
  puller.stepsByPull = {slow, slow, {Bytes{"end"}, EndOfStream{}}};
  auto recorder = makeRecorder("s");
  registry.launch(recorder);
  ASSERT_TRUE(registry.waitUntilIdle(clock.monoNow() + 10s));
  EXPECT_TRUE(registry.list().empty());
  const auto lines = recorderLines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "[s] 立即开始下一段录制（已累计 1 段）"),
            lines.end());
  EXPECT_EQ(lines.back(), "[s] 录制线程退出（共完成 3 段）");
  EXPECT_FALSE(recorder->running());
}

TEST_F(RecorderTest, KeptRecordingPullsAgainAtOnceAfterTheStreamEndsAndWaitsAfterAFailure) {
  config.policy = RecordingPolicy::keptUntilStopped();
  // The stream ends twice and comes back; then the media server does not
  // know it (404) until the recording is stopped during its wait.
  puller.stepsByPull = {{Bytes{"one"}, EndOfStream{}}, {Bytes{"two"}, EndOfStream{}}};
  puller.headsByPull = {Head{}, Head{}, Head{.status = 404}};
  auto recorder = makeRecorder("s");
  std::vector<StatusItem> duringTheWait;
  clock.onWait = [&] {
    duringTheWait = registry.list();
    recorder->stop();  // ends the wait at once: no fourth pull
  };
  registry.launch(recorder);
  ASSERT_TRUE(registry.waitUntilIdle(clock.monoNow() + 5s));
  ASSERT_EQ(duringTheWait.size(), 1u);
  EXPECT_EQ(duringTheWait[0].State, "waiting");
  EXPECT_EQ(duringTheWait[0].LastError, "拉流失败: HTTP 404");
  EXPECT_EQ(puller.opened(), 3u);
  EXPECT_EQ(stored(store.snapshot()), "onetwo");
  const auto lines = recorderLines();
  EXPECT_EQ(std::ranges::count(lines, "[s] 继续录制: 流结束（EOF），立即重新拉流"), 2);
  EXPECT_TRUE(log.waitForPrefix("[s] 继续录制: 拉流失败: HTTP 404，"));
  EXPECT_EQ(lines.back(), "[s] 录制线程退出（共完成 2 段）");
}

// The waits grow (0.5-1 s, then 1-2 s) and only a stop ends the recording;
// on the test's clock, the second wait is where the stop comes.
TEST_F(RecorderTest, KeptRecordingBacksOffWhileNothingWorksAndEndsOnlyWhenStopped) {
  config.policy = RecordingPolicy::keptUntilStopped();
  puller.head.fail = true;  // the media server is away
  auto recorder = makeRecorder("s");
  int waits = 0;
  clock.onWait = [&] {
    if (++waits == 2) recorder->stop();
  };
  const auto began = clock.monoNow();
  registry.launch(recorder);
  ASSERT_TRUE(registry.waitUntilIdle(clock.monoNow() + 5s));
  EXPECT_EQ(puller.opened(), 2u);
  EXPECT_TRUE(store.ops().empty());
  std::vector<double> logged;
  for (const std::string& line : recorderLines()) {
    std::smatch m;
    if (std::regex_search(line, m, std::regex("，([0-9.]+)s 后重新拉流$"))) {
      logged.push_back(std::stod(m[1]));
    }
  }
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_GE(logged[0], 0.5);
  EXPECT_LE(logged[0], 1.0);
  EXPECT_GE(logged[1], 1.0);
  EXPECT_LE(logged[1], 2.0);
  // Only the first wait passed: the clock moved by it alone. The line
  // rounds it to a tenth: half a tenth off at most, a wait of 0.75 s read
  // back as 0.8 included.
  EXPECT_NEAR(std::chrono::duration<double>(clock.monoNow() - began).count(), logged[0], 0.0501);
}

TEST_F(RecorderTest, KeptRecordingWaitingForItsStreamOpensNoUploadUntilTheStreamAnswers) {
  config.policy = RecordingPolicy::keptUntilStopped();
  config.segmentLength = 1s;
  // Held for the whole first segment, then unknown (404), then back.
  puller.headsByPull = {Head{.holdUntilDeadline = true, .onBlocked = [&] { clock.advance(1s); }},
                        Head{.status = 404}, Head{}};
  puller.stepsByPull = {{}, {}, {Bytes{"video"}, EndOfStream{}}};
  auto recorder = makeRecorder("s");
  registry.launch(recorder);
  ASSERT_TRUE(log.waitForPrefix("[s] 分段 #1 完成", 10s));
  recorder->stop();
  ASSERT_TRUE(registry.waitUntilIdle(clock.monoNow() + 5s));
  // No upload until a pull answered with video, on the first segment too:
  // the video's is the first.
  const auto ops = store.ops();
  const auto completed = std::ranges::find(ops, "complete");
  EXPECT_EQ(std::count(ops.begin(), completed, "create"), 1);
  EXPECT_TRUE(stored(store.snapshot()).starts_with("video"));
  const auto lines = recorderLines();
  EXPECT_EQ(std::ranges::count_if(lines,
                                  [](const std::string& l) {
                                    return l.starts_with("[s] 继续录制: 拉流失败: 1s 无应答，");
                                  }),
            1);
  EXPECT_EQ(std::ranges::count_if(lines,
                                  [](const std::string& l) {
                                    return l.starts_with("[s] 继续录制: 拉流失败: HTTP 404，");
                                  }),
            1);
}

TEST_F(RecorderTest, KeptRecordingBackFromAFailureStillReplacesAPullLeftUnreadAtASeam) {
  config.policy = RecordingPolicy::keptUntilStopped();
  config.segmentLength = 1s;
  // A failed pull, then video; its object's completion takes 30 s, so the
  // pull sent at its seam sits unread: it is replaced, never read.
  puller.headsByPull = {Head{.fail = true}};
  puller.stepsByPull = {{},
                        tricklingBody(clock, 15),
                        {Bytes{"stale"}, EndOfStream{}},
                        {Bytes{"fresh"}, EndOfStream{}}};
  bool first = true;
  store.onComplete = [&] {
    if (std::exchange(first, false)) clock.advance(30s);
  };
  auto recorder = makeRecorder("s");
  registry.launch(recorder);
  ASSERT_TRUE(log.waitForPrefix("[s] 分段 #2 完成", 10s));
  recorder->stop();
  ASSERT_TRUE(registry.waitUntilIdle(clock.monoNow() + 5s));
  EXPECT_TRUE(log.waitFor("[s] 拉流已 30s 未读，关闭并重新拉流"));
  EXPECT_TRUE(stored(store.snapshot()).starts_with("xxxxxxxxxxfresh"));
}

// Parts and completions the store cannot take past its retry window.
std::vector<std::int32_t> partNumbers(const std::vector<FakeStore::Call>& calls) {
  std::vector<std::int32_t> out;
  for (const auto& c : calls) {
    if (c.op == "part") out.push_back(c.partNumber);
  }
  return out;
}

TEST_F(RecorderTest, KeptRecordingHoldsAPartUntilTheStoreTakesItThenGoesOnFromAFreshPull) {
  config.policy = RecordingPolicy::keptUntilStopped();
  // The first pull goes on after the part: what it holds after the wait is
  // not taken. The fresh pull brings the rest.
  puller.stepsByPull = {{Bytes{"aaaaaaaaaa"}, Bytes{"stale"}, EndOfStream{}},
                        {Bytes{"bbbbb"}, EndOfStream{}}};
  store.awayCalls = 1;
  auto recorder = makeRecorder("s");
  std::unique_ptr<Pull> next;
  ASSERT_EQ(runSegment(*recorder, next), SegmentOutcome::kSegmentDone);
  ASSERT_NE(next, nullptr);
  // The store took the part and video flows: no wait left to describe.
  EXPECT_FALSE(recorder->snapshot().Waiting);
  EXPECT_EQ(recorder->snapshot().LastError, "");
  EXPECT_EQ(runSegment(*recorder, next), SegmentOutcome::kEof);
  const auto calls = store.snapshot();
  EXPECT_EQ(stored(calls), "aaaaaaaaaaaaaaaaaaaabbbbb");  // the held part, tried twice
  EXPECT_THAT(partNumbers(calls), ElementsAre(1, 1, 1));
  EXPECT_EQ(std::ranges::count(store.ops(), "complete"), 2);
  EXPECT_TRUE(
      log.waitForPrefix("[s] UploadPart 失败: Couldn't connect to server，保留已读取的 10 字节，"));
  EXPECT_TRUE(log.waitFor("[s] 对象存储已恢复，UploadPart 成功"));
  EXPECT_TRUE(log.waitFor("[s] 对象存储恢复后结束本段，重新拉流"));
  deliverClips();
  EXPECT_EQ(backend.snapshot().size(), 2u);
}

TEST_F(RecorderTest, KeptRecordingHoldsACompletionUntilTheStoreTakesIt) {
  config.policy = RecordingPolicy::keptUntilStopped();
  puller.steps = {Bytes{"abc"}, EndOfStream{}};
  bool first = true;
  store.onComplete = [&] {
    if (std::exchange(first, false)) store.awayCalls = 1;
  };
  auto recorder = makeRecorder("s");
  EXPECT_EQ(runSegment(*recorder), SegmentOutcome::kEof);
  EXPECT_EQ(std::ranges::count(store.ops(), "complete"), 2);
  EXPECT_EQ(recorder->snapshot().SegmentCount, 1);
  deliverClips();
  EXPECT_EQ(backend.snapshot().size(), 1u);
}

TEST_F(RecorderTest, HeldPartIsTriedOnceMoreAfterAStopThenGivenUp) {
  config.policy = RecordingPolicy::keptUntilStopped();
  puller.steps = {Bytes{"aaaaaaaaaa"}, EndOfStream{}};
  store.awayCalls = 1000;
  auto recorder = makeRecorder("s");
  std::optional<std::string> stateDuringTheHold;
  clock.onWait = [&] {
    stateDuringTheHold = registry.list().at(0).State;
    recorder->stop();
  };
  registry.launch(recorder);
  ASSERT_TRUE(registry.waitUntilIdle(clock.monoNow() + 5s));
  EXPECT_TRUE(log.waitForPrefix("[s] UploadPart 失败: Couldn't connect to server，保留"));
  EXPECT_EQ(stateDuringTheHold, "waiting");
  EXPECT_THAT(partNumbers(store.snapshot()), ElementsAre(1, 1));
  EXPECT_EQ(store.ops().back(), "abort");  // nothing was accepted
}

TEST_F(RecorderTest, WithoutKeepingAPartThatFailsPastTheWindowEndsTheSegment) {
  puller.steps = {Bytes{"aaaaaaaaaa"}, Bytes{"b"}, EndOfStream{}};
  store.awayCalls = 1;
  auto recorder = makeRecorder("s");
  EXPECT_EQ(runSegment(*recorder), SegmentOutcome::kError);
  EXPECT_THAT(partNumbers(store.snapshot()), ElementsAre(1));
}

TEST_F(RecorderTest, StoppedBeforeItsThreadStartsRecordsNothing) {
  auto recorder = makeRecorder("s");
  recorder->stop();
  registry.launch(recorder);
  ASSERT_TRUE(registry.waitUntilIdle(clock.monoNow() + 5s));
  EXPECT_TRUE(store.ops().empty());
  EXPECT_THAT(log.lines(), ElementsAre("[s] 录制线程退出（共完成 0 段）"));
}

// A drain ends the process as soon as the registry is idle: by then every
// recorder's exit line must be written.
TEST_F(RecorderTest, ExitLineIsLoggedBeforeTheRegistryIsIdle) {
  for (int i = 0; i < 20; ++i) {
    puller.steps = {EndOfStream{}};
    const std::string name = fmt::format("s{}", i);
    registry.launch(makeRecorder(name));
    ASSERT_TRUE(registry.waitUntilIdle(clock.monoNow() + 5s));
    const auto lines = log.lines();
    EXPECT_EQ(lines.back(), fmt::format("[{}] 录制线程退出（共完成 0 段）", name));
  }
}

TEST(ObjectKeyTest, KeysAreUniqueWithinTheProcessAndKeepTheirLayout) {
  KeyClaims claims;
  setenv("TZ", "Asia/Shanghai", 1);
  tzset();
  // 2026-12-15T16:30:00.123Z is already the 16th in Shanghai.
  const WallTime t = std::chrono::sys_days(std::chrono::year(2026) / 12 / 15) + 16h + 30min + 123ms;
  const std::string first = claims.claim(t);
  EXPECT_EQ(first, "2026/12/16/1797352200123.mp4");
  EXPECT_EQ(claims.claim(t), "2026/12/16/1797352200124.mp4");
  EXPECT_EQ(claims.claim(t + 1ms), "2026/12/16/1797352200125.mp4");
  EXPECT_EQ(claims.claim(t + 10ms), "2026/12/16/1797352200133.mp4");
  unsetenv("TZ");
  tzset();
}

TEST(ObjectKeyTest, LanesTakeTheirOwnMillisecondsOnly) {
  KeyClaims claims;
  const WallTime t{std::chrono::milliseconds(1797438600123)};
  EXPECT_EQ(claims.claim(t, Lane{7, 1000}).substr(11), "1797438601007.mp4");
  EXPECT_EQ(claims.claim(t, Lane{7, 1000}).substr(11), "1797438602007.mp4");
  EXPECT_EQ(claims.claim(t, Lane{0, 2}).substr(11), "1797438600124.mp4");
  EXPECT_EQ(claims.claim(t, Lane{0, 2}).substr(11), "1797438600126.mp4");
  EXPECT_EQ(claims.claim(t, Lane{1, 2}).substr(11), "1797438600123.mp4");
  EXPECT_EQ(claims.claim(t, Lane{1, 2}).substr(11), "1797438600125.mp4");
}

TEST(ObjectKeyTest, ClaimsAfterTheClockWasSteppedBackStillMeet) {
  KeyClaims claims;
  const WallTime now = std::chrono::system_clock::now() + 48h;
  claims.claim(now);
  const WallTime back = now - 1h;
  EXPECT_NE(claims.claim(back), claims.claim(back));
}

TEST(ObjectKeyTest, ConcurrentClaimsNeverCollide) {
  KeyClaims claims;
  const WallTime t = std::chrono::system_clock::now() + 24h;
  std::vector<std::future<std::vector<std::string>>> workers;
  for (int w = 0; w < 8; ++w) {
    workers.push_back(std::async(std::launch::async, [t, &claims] {
      std::vector<std::string> keys;
      for (int i = 0; i < 200; ++i) keys.push_back(claims.claim(t));
      return keys;
    }));
  }
  std::set<std::string> all;
  for (auto& w : workers) {
    for (auto& k : w.get()) EXPECT_TRUE(all.insert(k).second) << k;
  }
}

}  // namespace

}  // namespace streamrec

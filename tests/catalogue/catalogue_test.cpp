#include <gtest/gtest.h>

#include "api/catalogue_routes.h"
#include "catalogue/catalogue_entry.h"
#include "catalogue/coverage.h"
#include "http/router.h"
#include "layout/bucket_layout.h"
#include "media/fmp4_reader.h"
#include "mp4_boxes.h"

namespace streamrec {
namespace {

using namespace std::chrono_literals;
using namespace mp4;

// Midnight UTC, or 1797552000000 in milliseconds since 1970, the number used in the keys below.
const WallTime kBase = WallTime(std::chrono::sys_days(std::chrono::year(2026) / 12 / 18));

// The facts of a segment read from the media server's form: a keyframe
// every second at 25 frames a second, the camera away from 2.0 s to 4.0 s.
MediaFacts recordedFacts(WallTime arrival) {
  // Decode times start at 10'000 and not at zero, so code that mistakes a decode time for an
  // offset into the segment fails. The last frame begins at 5960 and lasts 40, which makes the
  // media 6000 ms long with the hole included.
  SegmentMedia media;
  Fmp4Reader reader(media);
  std::string body = serverInit();
  for (std::uint32_t t = 0; t < 6000; t += 40) {
    if (t >= 2000 && t < 4000) continue;
    body += serverFrame(1, 10'000 + t, 40, std::string(50, 'v'), true, t % 1000 == 0);
  }
  // The arrival time is given before the bytes, and the whole body is fed in one call, so a single
  // instant dates all the frames.
  media.arrived(arrival);
  reader.feed(body);
  return media.facts(reader);
}

// The record's start and the instant of the first frame are separate arguments, because the two
// may differ and coverage must follow the frames. The stream name holds characters that need
// escaping in keys and addresses.
CatalogueEntry entryAt(WallTime start, WallTime firstFrame) {
  CatalogueEntry entry;
  entry.stream = "cam/1 ?#%";
  entry.record = ClipRecord{"camera-9", 10, "bucket", "2026/12/18/1797552000000.mp4", 12345, start};
  // Dated so that the last frame arrived at its instant: the first lies
  // 5.96 s before.
  entry.media = recordedFacts(firstFrame + 5960ms);
  return entry;
}

TEST(CatalogueEntryTest, KeepsTheRecordAndTheMediaFactsThroughItsJson) {
  const CatalogueEntry entry = entryAt(kBase, kBase - 1350ms);
  ASSERT_TRUE(entry.media.known());
  EXPECT_EQ(*entry.media.firstFrameAt, kBase - 1350ms);
  EXPECT_EQ(entry.media.keyframes.size(), 4u);  // 0, 1, 4 and 5 s: the absence took 2 and 3
  ASSERT_EQ(entry.media.jumps.size(), 1u);

  const auto back = decodeCatalogueEntry(encodeCatalogueEntry(entry));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->stream, entry.stream);
  EXPECT_EQ(encodeClipRecord(back->record), encodeClipRecord(entry.record));
  EXPECT_EQ(back->media.firstFrameAt, entry.media.firstFrameAt);
  EXPECT_EQ(back->media.initBytes, serverInit().size());
  EXPECT_EQ(back->media.mediaDurationMs(), 6000);
  ASSERT_EQ(back->media.keyframes.size(), entry.media.keyframes.size());
  for (std::size_t i = 0; i < entry.media.keyframes.size(); ++i) {
    EXPECT_EQ(back->media.keyframes[i].decodeTime, entry.media.keyframes[i].decodeTime);
    EXPECT_EQ(back->media.keyframes[i].offset, entry.media.keyframes[i].offset);
  }
  ASSERT_EQ(back->media.jumps.size(), 1u);
  EXPECT_EQ(back->media.jumps[0].from, 12'000u);
  EXPECT_EQ(back->media.jumps[0].to, 14'000u);
  EXPECT_EQ(back->media.tracks.at(0).codecName(), "avc1");
  EXPECT_TRUE(back->media.absences.empty());
  CatalogueEntry away = entry;
  away.media.absences = {{15'000, 3000}};
  const auto awayBack = decodeCatalogueEntry(encodeCatalogueEntry(away));
  ASSERT_TRUE(awayBack.has_value());
  ASSERT_EQ(awayBack->media.absences.size(), 1u);
  EXPECT_EQ(awayBack->media.absences[0].at, 15'000u);
  EXPECT_EQ(awayBack->media.absences[0].wallMs, 3000);
  EXPECT_EQ(awayBack->mediaEnd(), *entry.mediaEnd() + 3s);

  CatalogueEntry unknown = entry;
  unknown.media = MediaFacts{};
  unknown.media.unknownWhy = "not fragmented MP4: the body begins with a box of type html";
  const auto unknownBack = decodeCatalogueEntry(encodeCatalogueEntry(unknown));
  ASSERT_TRUE(unknownBack.has_value());
  EXPECT_FALSE(unknownBack->media.known());
  EXPECT_EQ(unknownBack->media.unknownWhy, unknown.media.unknownWhy);
}

TEST(CatalogueEntryTest, RefusesWhatItDidNotWrite) {
  const std::string good = encodeCatalogueEntry(entryAt(kBase, kBase));
  // In order: no text, JSON that is not an object, an object without the other fields, a body that
  // lost its last byte, and one with a byte too many.
  for (const std::string& body :
       {std::string(), std::string("[]"), std::string("{\"stream\":\"s\"}"),
        good.substr(0, good.size() - 1), good + "x"}) {
    EXPECT_FALSE(decodeCatalogueEntry(body).has_value()) << body;
  }
}

TEST(CoverageTest, MergesAcrossOverlappingSeamsAndShowsAbsencesAndGaps) {
  // Two objects 10 s apart whose media overlap by 1.35 s, each with the
  // camera away from 2 s to 4 s of its media; then nothing for 20 s.
  const std::vector<CatalogueEntry> entries = {entryAt(kBase, kBase - 1350ms),
                                               entryAt(kBase + 4650ms, kBase + 3300ms)};
  // The first frames lie at -1350 ms and 3300 ms. The first object covers -1350 to 650 and 2650 to
  // 4650, the second 3300 to 5300 and 7300 to 9300. The two middle pieces overlap and merge into
  // 2650 to 5300.
  const auto covered = coveredIntervals(entries, kBase - 10s, kBase + 30s, 250ms);
  const std::vector<std::pair<std::chrono::milliseconds, std::chrono::milliseconds>> want = {
      {-1350ms, 650ms},   // the first object up to the absence
      {2650ms, 5300ms},   // its end, overlapped by the second object's start
      {7300ms, 9300ms}};  // the second object after its absence
  ASSERT_EQ(covered.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(covered[i].from - kBase, want[i].first) << i;
    EXPECT_EQ(covered[i].to - kBase, want[i].second) << i;
  }
  const auto gaps = gapsBetween(covered, kBase - 10s, kBase + 30s);
  // Two gaps lie between the three intervals; the other two are the time before the first and
  // after the last, up to the ends of the span.
  ASSERT_EQ(gaps.size(), 4u);
  EXPECT_EQ(gaps.front().from, kBase - 10s);
  EXPECT_EQ(gaps.back().to, kBase + 30s);
  // Clipped to the span asked for.
  const auto inside = coveredIntervals(entries, kBase, kBase + 500ms, 250ms);
  ASSERT_EQ(inside.size(), 1u);
  EXPECT_EQ(inside[0].from, kBase);
  EXPECT_EQ(inside[0].to, kBase + 500ms);
}

// An absence the media time hides (the camera away while its stream was
// kept) is a gap of its length in the covered time, beside the jumps.
TEST(CoverageTest, AnAbsenceHiddenInMediaTimeIsAGapOfItsLength) {
  CatalogueEntry entry = entryAt(kBase, kBase);  // away 2 to 4 s in media time
  entry.media.absences = {{15'000, 3000}};       // and 3 s after the frame at 5 s
  const auto covered = coveredIntervals({entry}, kBase - 1s, kBase + 20s, 250ms);
  const std::vector<std::pair<std::chrono::milliseconds, std::chrono::milliseconds>> want = {
      {0ms, 2000ms}, {4000ms, 5000ms}, {8000ms, 9000ms}};
  ASSERT_EQ(covered.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(covered[i].from - kBase, want[i].first) << i;
    EXPECT_EQ(covered[i].to - kBase, want[i].second) << i;
  }
}

// One rule for every route: an object whose media is unknown (its body was
// not understood, or its entry cannot be parsed) is neither covered nor
// played, but is reported where its record's wall span meets the span.
TEST(CoverageTest, AnObjectOfUnknownMediaIsUnreadableNotCovered) {
  const CatalogueEntry video = entryAt(kBase, kBase);  // media 0 to 6 s
  CatalogueEntry unknown = entryAt(kBase + 10s, kBase + 10s);
  unknown.media = MediaFacts{};
  unknown.media.unknownWhy = "not fragmented MP4";  // a 10 s record from 10 s
  CatalogueEntry unparsed;  // as Catalogue::read gives an entry it cannot parse
  unparsed.record.startAt = kBase + 30s;
  unparsed.media.unknownWhy = "the catalogue entry cannot be parsed";
  const struct {
    const CatalogueEntry* entry;
    std::chrono::milliseconds from, to;
    Holds holds;
  } cases[] = {
      {&video, 0ms, 1s, Holds::kVideo},
      {&video, 5990ms, 20s, Holds::kVideo},
      {&video, 6000ms, 20s, Holds::kNothing},  // its media ended there
      {&video, -5s, 0ms, Holds::kNothing},
      {&unknown, 5s, 11s, Holds::kUnreadable},
      {&unknown, 19900ms, 25s, Holds::kUnreadable},
      {&unknown, 20s, 25s, Holds::kNothing},
      {&unparsed, 29s, 31s, Holds::kUnreadable},
      {&unparsed, 31s, 32s, Holds::kNothing},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(holdsIn(*c.entry, kBase + c.from, kBase + c.to), c.holds)
        << (c.from.count()) << " to " << c.to.count();
  }
  const auto covered = coveredIntervals({video, unknown, unparsed}, kBase, kBase + 60s, 250ms);
  ASSERT_EQ(covered.size(), 2u);  // the video's two spans around its absence, nothing after
  EXPECT_EQ(covered.back().to, kBase + 6000ms);
}

TEST(CatalogueLayoutTest, KeysSortByStartAndPrefixesStayApart) {
  // The slash in the stream name is escaped, so a stream stays a single level of the key.
  EXPECT_EQ(catalogueKey("catalogue/", "cam/1 ?", 1797552000000),
            "catalogue/cam%2F1%20%3F/1797552000000.json");
  // Keys are compared as text, where 999999999999 would come after 1000000000000 unless the
  // shorter number is padded.
  EXPECT_LT(catalogueKey("c/", "s", 999999999999), catalogueKey("c/", "s", 1000000000000));
  // A prefix is refused when it is empty, starts with a digit, or overlaps another one in either
  // direction: "pending" would also match "pending-records/", and "recordings/x/" lies inside
  // "recordings/". A missing final slash is accepted, as "cat" shows.
  const struct {
    const char* catalogue;
    std::size_t problems;
  } cases[] = {{"catalogue/", 0},    {"", 1},   {"1catalogue/", 1}, {"pending", 1},
               {"recordings/x/", 1}, {"cat", 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(prefixProblems("pending-records/", "recordings/", c.catalogue).size(), c.problems)
        << c.catalogue;
  }
}

// A listing of a stream's folder takes only the entries' own keys: a
// foreign key there can neither end it early nor be read as an entry.
TEST(CatalogueLayoutTest, OnlyEntryKeysAreReadAsStarts) {
  const std::string folder = catalogueFolder("catalogue/", "..");
  EXPECT_EQ(folder, "catalogue/../");
  const struct {
    std::string key;
    std::optional<std::int64_t> ms;
  } cases[] = {
      {catalogueKey("catalogue/", "..", 1797552000000), 1797552000000},
      {folder + "0000000000000.json", 0},
      {folder + "zzzzzzzzzzzzz.json", std::nullopt},
      {folder + "179755200000x.json", std::nullopt},
      {folder + "1797552000000.json.tmp", std::nullopt},
      {folder + "179755200000.json", std::nullopt},
      {folder + "17975520000000.json", std::nullopt},
      {folder + "1797552000000.txt", std::nullopt},
      {"catalogue/x/1797552000000.json", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(catalogueKeyMillisecond(folder, c.key), c.ms) << c.key;
}

TEST(TimeRangeTest, ReadsTheStreamAndTheSpanOrAnswersWhy) {
  const struct {
    const char* query;
    int status;  // 0: read
    std::chrono::milliseconds length;
  } cases[] = {
      {"stream=cam%2F1&start=2026-12-18T00:00:00Z&end=2026-12-18T00:01:00Z", 0, 60s},
      {"stream=cam&start=2026-12-18T08:00:00%2B08:00&duration=90.5", 0, 90500ms},
      {"stream=cam&start=2026-12-18T08:00:00+08:00&duration=1", 400, 0ms},  // "+" is a blank
      {"start=2026-12-18T00:00:00Z&end=2026-12-18T00:01:00Z", 400, 0ms},
      {"stream=cam&start=yesterday&end=2026-12-18T00:01:00Z", 400, 0ms},
      {"stream=cam&start=2026-12-18T00:00:00Z", 400, 0ms},
      {"stream=cam&start=2026-12-18T00:00:00Z&duration=-1", 400, 0ms},
      {"stream=cam&start=2026-12-18T00:01:00Z&end=2026-12-18T00:00:00Z", 416, 0ms},
      {"stream=cam&start=2026-12-18T00:00:00Z&end=2026-12-19T00:00:01Z", 416, 0ms},
      {"stream=cam&start=0001-01-01T00:00:00Z&duration=60", 400, 0ms},
      {"stream=cam&start=2026-12-18T00:00:00Z&end=9999-12-31T00:00:00Z", 400, 0ms},
  };
  for (const auto& c : cases) {
    ControlResponse response;
    const auto range = readTimeRange(ControlRequest{"GET", "", c.query}, "start", "end", "duration",
                                     std::chrono::hours(24), response);
    if (c.status == 0) {
      ASSERT_TRUE(range.has_value()) << c.query << ": " << response.body;
      EXPECT_EQ(range->to - range->from, c.length) << c.query;
    } else {
      EXPECT_FALSE(range.has_value()) << c.query;
      EXPECT_EQ(response.status, c.status) << c.query;
    }
  }
  ControlResponse response;
  const auto named = readTimeRange(
      ControlRequest{"GET", "",
                     "stream=cam%2F1&start=2026-12-18T00:00:00Z&end=2026-12-18T00:01:00Z"},
      "start", "end", nullptr, std::chrono::hours(24), response);
  ASSERT_TRUE(named.has_value());
  EXPECT_EQ(named->stream, "cam/1");
}

}  // namespace
}  // namespace streamrec

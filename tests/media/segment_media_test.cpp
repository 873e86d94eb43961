#include "media/segment_media.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mp4_boxes.h"

namespace streamrec {
namespace {

using namespace mp4;
using namespace std::chrono_literals;

const WallTime kBase = WallTime(1'797'330'000'000ms);

// A segment as a new pull brings it: the cached group of pictures (audio,
// then the keyframe 40 ms earlier, then two frames) arrives in one burst,
// late; then frames arrive live, 5 ms after their media time; the camera is
// away from 4080 to 5000 ms; a keyframe when it is back.
TEST(SegmentMediaTest, FactsOfASegmentFromItsBytesAndTheirArrival) {
  struct Piece {
    std::string bytes;
    WallTime arrival;
  };
  const std::string frame(120, 'P');
  const std::string key(900, 'K');
  const std::string audio(40, 'a');
  const std::vector<Piece> pieces{
      {serverInit(), kBase + 4100ms},
      {serverFrame(2, 3990, 23, audio, false), kBase + 4100ms},
      {serverFrame(1, 3960, 40, key, true, true), kBase + 4100ms},
      {serverFrame(1, 4000, 40, frame, true), kBase + 4100ms},
      {serverFrame(1, 4040, 40, frame, true), kBase + 4045ms},
      {serverFrame(1, 5000, 40, key, true, true), kBase + 5005ms},
      {serverFrame(1, 5040, 40, frame, true), kBase + 5045ms},
  };
  SegmentMedia media;
  Fmp4Reader reader(media);
  EXPECT_FALSE(media.firstFrameAt());
  std::vector<std::uint64_t> offsets;
  for (const Piece& piece : pieces) {
    offsets.push_back(reader.bytesFed());
    media.arrived(piece.arrival);
    reader.feed(piece.bytes);
  }
  ASSERT_TRUE(reader.understood()) << reader.why();

  // The live frames date the stream: 5 ms after their media time.
  EXPECT_EQ(media.firstFrameAt(), kBase + 3965ms);
  ASSERT_EQ(media.tracks().size(), 2u);
  const SegmentMedia::Track& video = media.tracks()[0];
  EXPECT_EQ(video.firstDecode, 3960u);
  EXPECT_EQ(video.lastDecode, 5040u);
  EXPECT_EQ(video.end, 5080u);
  const SegmentMedia::Track& sound = media.tracks()[1];
  EXPECT_EQ(sound.firstDecode, 3990u);
  EXPECT_EQ(sound.end, 4013u);
  // Each keyframe where its fragment begins.
  ASSERT_EQ(media.keyframes().size(), 2u);
  EXPECT_EQ(media.keyframes()[0].decodeTime, 3960u);
  EXPECT_EQ(media.keyframes()[0].offset, offsets[2]);
  EXPECT_EQ(media.keyframes()[1].decodeTime, 5000u);
  EXPECT_EQ(media.keyframes()[1].offset, offsets[5]);
  ASSERT_EQ(media.jumps().size(), 1u);
  EXPECT_EQ(media.jumps()[0].from, 4080u);
  EXPECT_EQ(media.jumps()[0].to, 5000u);
}

// Multi-sample fragments (ffmpeg's): the last sample's decode time and end
// come from the run; audio alone dates the segment when there is no video.
TEST(SegmentMediaTest, MultiSampleRunsAndASegmentWithoutVideo) {
  const std::string a(40, 'a');
  SegmentMedia media;
  Fmp4Reader reader(media);
  media.arrived(kBase + 2s);
  reader.feed(serverInit() + ffmpegFragment(2, 48'000, {{1024, a}, {1024, a}, {512, a}}));
  ASSERT_TRUE(reader.understood()) << reader.why();
  const SegmentMedia::Track& sound = media.tracks()[1];
  EXPECT_EQ(sound.firstDecode, 48'000u);
  EXPECT_EQ(sound.lastDecode, 50'048u);
  EXPECT_EQ(sound.end, 50'560u);
  EXPECT_TRUE(media.keyframes().empty());
  // 48,000 ticks at 1000 a second: 48 s of media time arrived at 2 s.
  EXPECT_EQ(media.firstFrameAt(), kBase + 2s);
}

}  // namespace
}  // namespace streamrec

/*
 * Feeds response bodies to FragmentWatch and checks whether it reports video, wherever the body is
 * split between two observe() calls. A body counts as video once at least one byte of mdat payload
 * has arrived. Bytes that cannot be read as MP4 boxes count as video too, so false is kept for
 * well-formed bodies without media data.
 */
#include "recorder/fragment_watch.h"

#include <gtest/gtest.h>

#include "mp4_boxes.h"

namespace streamrec {

namespace {

TEST(FragmentWatchTest, TellsWhetherABodyHoldsMediaDataSplitAnywhere) {
  const std::string header = mp4::initSegment();
  // The payload is 11 bytes long: cutting 11 off the end leaves a bare mdat header, cutting 3
  // leaves 8 payload bytes.
  const std::string fragment = mp4::fragment("frame-bytes");
  const struct {
    const char* name;
    std::string body;
    bool video;
  } cases[] = {
      {"file header alone", header, false},
      {"file header and the styp of a fragment", header + mp4::box("styp", "msdh"), false},
      {"fragment cut right after its mdat header",
       header + fragment.substr(0, fragment.size() - 11), false},
      {"fragment cut inside its mdat", header + fragment.substr(0, fragment.size() - 3), true},
      {"one whole fragment", header + fragment, true},
      {"a fragment with a 64-bit mdat size",
       header + mp4::box("moof", "m") + mp4::largeBox("mdat", "frame"), true},
      {"not an MP4 body", "<html>not found</html>", true},
      {"shorter than one box header", "abc", true},
      {"a box smaller than its header", header + std::string("\0\0\0\4moof", 8), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // In one piece, and cut in two at every offset.
    for (std::size_t cut = 0; cut <= c.body.size(); ++cut) {
      // The watch keeps state between calls, so each cut needs a new one. The first and last cuts
      // also pass it an empty piece.
      FragmentWatch watch;
      watch.observe(std::string_view(c.body).substr(0, cut));
      watch.observe(std::string_view(c.body).substr(cut));
      ASSERT_EQ(watch.sawVideo(), c.video) << "cut at " << cut;
    }
  }
}

}  // namespace

}  // namespace streamrec

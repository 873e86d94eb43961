#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "recorder/segment_object.h"

namespace streamrec {

// What every recorder of the process is told at start, and never changes.
struct RecorderConfig {
  std::string mediaBase;            // the media server: "<mediaBase>/rtp/<stream>.live.mp4"
  std::string bucket;               // where every segment object goes
  std::size_t partSize = 5u << 20;  // bytes per part of a segment's upload, but the last
  std::chrono::seconds segmentLength{300};
  Lane lane;  // the object keys this instance writes
};

}  // namespace streamrec

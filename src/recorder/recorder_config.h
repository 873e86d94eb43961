#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "layout/segment_object.h"
#include "recorder/recording_policy.h"
#include "util/defaults.h"

namespace streamrec {

// What every recorder of the process is told at start, and never changes.
struct RecorderConfig {
  std::string mediaBase;  // the media server: "<mediaBase>/rtp/<stream>.live.mp4"
  std::string bucket;     // where every segment object goes
  // Bytes per part of a segment's upload, but the last.
  std::size_t partSize = static_cast<std::size_t>(defaults::kPartSize);
  std::chrono::seconds segmentLength = defaults::kSegmentLength;
  Lane lane;  // the object keys this instance writes
  // How long a recording lives, and how it meets failures: the process's
  // policy, made once from the settings by the service.
  RecordingPolicy policy = RecordingPolicy::endsWithItsStream();
  // Clip records carry "firstFrameAt" and "mediaDurationMs" too.
  bool clipRecordMedia = false;
  // How often a segment's tail is stored as a checkpoint part; 0: never.
  std::chrono::seconds checkpointInterval = defaults::kCheckpointInterval;
};

}  // namespace streamrec

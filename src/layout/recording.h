#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace streamrec {

// Who a recording is: the stream it pulls and the camera, device and channel
// the controlling application named at its start. Passed whole from the
// route to the recorder, the upload's metadata, the clip record and the
// standing order that keeps it across restarts.
struct Recording {
  std::string stream;
  std::string cameraId;
  std::string deviceId;
  std::string channelId;
};

// Its JSON object, as a start's body carries it and a standing order keeps
// it: "stream", "cameraId", "deviceId", "channelId" (read without regard to
// letter case, as the start route always has).
std::string encodeRecording(const Recording& recording);
// Reads the members of `body` into `recording`; members it lacks stay as
// they were. An error when the body is not one JSON object.
Status readRecording(std::string_view body, Recording& recording);

}  // namespace streamrec

#pragma once

#include <string>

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

}  // namespace streamrec

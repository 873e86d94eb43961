#pragma once

#include <chrono>
#include <string>
#include <thread>

#include "clients/object_store.h"
#include "metrics/metrics.h"
#include "recorder/clip_sender.h"
#include "recorder/clock.h"
#include "util/mutex.h"

namespace streamrec {

struct SalvageOptions {
  std::string bucket;
  std::chrono::seconds interval{300};  // between sweeps; 0: no sweeps at all
  // Only uploads initiated longer ago than this are touched: no live segment
  // of any instance sharing the bucket is that old.
  std::chrono::seconds minimumAge{1200};
  // An upload whose completion is still refused this long after it was
  // initiated is aborted.
  std::chrono::seconds giveUpAge{24 * 3600};
  int pageSize = 1000;  // uploads per listing page
};

// Turns multipart uploads left open (by a crash, a kill, or a completion that
// kept failing) into objects and clip records. A sweep lists the bucket's
// open uploads, keeps those whose key has the segment form
// "YYYY/MM/DD/<13 digits>.mp4" and that are older than `minimumAge`,
// completes each from all its listed parts, reads the object back, and hands
// its clip record (from the upload's metadata) to the sender. Uploads with no
// part are aborted; a refused completion is logged and tried again at the
// next sweep, and aborted once `giveUpAge` has passed.
//
// start() runs a sweep at once and then every `interval` on a thread of its
// own; sweep() runs one on the calling thread. The store and the sender must
// outlive the salvager.
class Salvager {
 public:
  Salvager(ObjectStore& store, ClipSender& clips, SalvageOptions options,
           const Clock& clock = Clock::real(), Metrics& metrics = Metrics::unused());
  ~Salvager();
  Salvager(const Salvager&) = delete;
  Salvager& operator=(const Salvager&) = delete;

  void start() EXCLUDES(mu_);

  struct Sweep {
    int salvaged = 0;
    int aborted = 0;
    int failed = 0;
  };
  Sweep sweep();

  // Whether `key` has the form of a segment object's key.
  static bool isSegmentKey(std::string_view key);

 private:
  void run() EXCLUDES(mu_);
  void salvage(const OpenUpload& upload, Sweep& result);

  ObjectStore& store_;
  ClipSender& clips_;
  const SalvageOptions options_;
  const Clock& clock_;
  Metrics& metrics_;

  Mutex mu_;
  CondVar wake_;
  bool stopping_ GUARDED_BY(mu_) = false;
  std::thread thread_;
};

// The metadata a segment's upload carries so that it can be salvaged on its
// own: stream, camera, device and channel, and its start in milliseconds
// since the Unix epoch. Values are printable ASCII, percent-encoded where the
// text is not.
ObjectMetadata segmentMetadata(const std::string& stream, const std::string& cameraId,
                               const std::string& deviceId, const std::string& channelId,
                               WallTime start);

}  // namespace streamrec

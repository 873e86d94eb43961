#pragma once

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "catalogue/catalogue.h"
#include "clients/object_store.h"
#include "delivery/clip_sender.h"
#include "layout/live_uploads.h"
#include "layout/segment_object.h"
#include "metrics/metrics.h"
#include "util/clock.h"
#include "util/defaults.h"
#include "util/mutex.h"

namespace streamrec {

struct SalvageOptions {
  std::string bucket;
  // Between sweeps; 0: uploads are not salvaged.
  std::chrono::seconds interval = defaults::kSalvageInterval;
  // Only uploads initiated longer ago than this are touched: no live segment
  // of any instance sharing the bucket is that old.
  std::chrono::seconds minimumAge{defaults::salvageAgeSeconds(defaults::kSegmentLength.count(),
                                                              defaults::kStoreRetryWindow.count())};
  // An upload whose completion the store refuses for good (not a passing
  // fault) on sweeps this far apart is aborted.
  std::chrono::seconds giveUpAge = defaults::kSalvageGiveUpAge;
  int pageSize = defaults::kSalvageListingPage;  // uploads per listing page
  // The uploads of this lane are this instance's to salvage at
  // `minimumAge`; those of other lanes only past `foreignAge`, when their
  // instance must be gone for good.
  Lane lane{};
  std::chrono::seconds foreignAge{defaults::foreignSalvageAgeSeconds(minimumAge.count())};
};

// Turns multipart uploads left open (by a crash, a kill, or a completion that
// kept failing) into objects and clip records. A sweep lists the bucket's
// open uploads, keeps those whose key has the segment form
// "YYYY/MM/DD/<13 digits>.mp4", that no segment of this process holds
// (`live`) and that are older than `minimumAge` (`foreignAge` for keys of
// another lane), and for each whose key names no object yet (one that does
// was completed already: its record is the recorder's) writes its clip
// record to the store, under the one key of that object's record, with what
// the listing of its parts tells (durable before complete: a kill after the
// completion loses no record), completes it from all its listed parts, reads
// the object back, and hands the record (the stream and camera from the
// upload's metadata) to the sender. A record that cannot be written leaves
// the upload for the next sweep. Uploads with no part are aborted. A refused
// completion is logged and tried again at the next sweep; only a refusal for
// good, seen again `giveUpAge` after this process first saw it, aborts the
// upload: a passing fault never does.
//
// start() runs a sweep at once and then every `interval` on a thread of its
// own (none when `interval` is 0); sweep() runs one on the calling thread,
// one sweep at a time. stop() ends the sweeps between two uploads. The
// store, the sender and `live` must outlive the salvager.
class Salvager {
 public:
  // `live` is the set the recorders keep their uploads in.
  // With a `catalogue`, each completed object is read once and its entry
  // written before its record is handed over.
  Salvager(ObjectStore& store, ClipSender& clips, SalvageOptions options, LiveUploads& live,
           const Clock& clock = Clock::real(), Metrics& metrics = Metrics::unused(),
           Catalogue* catalogue = nullptr);
  ~Salvager();
  Salvager(const Salvager&) = delete;
  Salvager& operator=(const Salvager&) = delete;

  // Starts the sweeps' thread; the error says why there is none.
  Status start() EXCLUDES(mu_);

  // Ends the sweeps: the one under way stops before its next upload. From
  // any thread; returns at once.
  void stop() EXCLUDES(mu_);
  // Waits until no sweep runs any more after stop(), or the deadline; true
  // when none does. Every upload completed by then was handed to the sender.
  bool waitUntilStopped(std::chrono::steady_clock::time_point deadline) EXCLUDES(mu_);

  struct Sweep {
    int salvaged = 0;
    int aborted = 0;
    int failed = 0;
  };
  Sweep sweep();

 private:
  void run() EXCLUDES(mu_);
  bool stopping() const EXCLUDES(mu_);
  // A segment's upload, not live here, old enough for its lane.
  bool isDue(const OpenUpload& upload, WallTime now) const;
  // The steps of one upload's salvage: list its parts, complete it (or find
  // that an earlier completion took), announce the object. Each failure is
  // logged and counted in `result` where met.
  void salvage(const OpenUpload& upload, Sweep& result);
  std::optional<std::vector<StoredPart>> partsOf(const OpenUpload& upload, Sweep& result);
  // Whether no object holds the upload's key yet: one that does was
  // completed already and is not completed again (one line per upload).
  bool keyIsFree(const OpenUpload& upload, const std::vector<StoredPart>& parts, Sweep& result);
  // The object's head once completed, or none when the upload is left for a
  // later sweep (or aborted, after a day of refusals) or its record to the
  // read-back: then `clip` was handed back to the sender.
  std::optional<ObjectHead> complete(const OpenUpload& upload, const std::vector<StoredPart>& parts,
                                     PendingClip& clip, Sweep& result);
  void abortUpload(const OpenUpload& upload, std::string_view why, Sweep& result);
  // Writes the completed object's catalogue entry (reading it once); false
  // when it failed (logged) and the record, in the store, is to wait for the
  // read-back, which writes the entry before it posts the record.
  bool catalogue(const PendingClip& clip);
  std::string describe(const OpenUpload& upload) const;
  // Whether a refusal of `upload`'s completion for good has now lasted
  // `giveUpAge`; remembers when it was first seen.
  bool refusedLongEnough(const OpenUpload& upload);

  ObjectStore& store_;
  ClipSender& clips_;
  const SalvageOptions options_;
  LiveUploads& live_;
  const Clock& clock_;
  Metrics& metrics_;
  Catalogue* catalogue_;

  // Upload ID -> when this process first saw its completion refused for
  // good. Only the sweep under way touches it.
  std::map<std::string, WallTime> refusedSince_;
  // Upload IDs listed beside an object of their key, told once.
  std::set<std::string> keyTaken_;

  mutable Mutex mu_;
  CondVar wake_;
  bool stopping_ GUARDED_BY(mu_) = false;
  bool sweeping_ GUARDED_BY(mu_) = false;  // the thread has not ended yet
  std::thread thread_;
};

}  // namespace streamrec

#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "util/mutex.h"
#include "util/time_format.h"

namespace streamrec {

// Where everything the service keeps lies in its bucket, in one place:
//   segment objects   "YYYY/MM/DD/<start ms, 13 digits>.mp4"
//   clip records      "<pending prefix><lane index>/<start ms, 13 digits>/<segment key>.json"
//                     (waiting for the backend, in the folder of the lane
//                     that writes them; the start is the one the segment
//                     key names, so that all who write for one object meet)
//   standing orders   "<recordings prefix><lane index>/<stream, percent-encoded>.json"
//                     (recordings kept across restarts)
//   catalogue entries "<catalogue prefix><stream, percent-encoded>/<start ms, 13 digits>.json"
//                     (what each segment object holds, kept with it)
//   hour indexes      "<catalogue prefix><stream, percent-encoded>/hours/<hour start ms, 13
//   digits>.json"
//                     (an hour's entries in one object)
// The prefixes never begin with a digit, so nothing else is taken for a
// segment key, and none is a prefix of another, so no listing sees another's
// objects (prefixProblems).

// The share of the millisecond keys this instance writes: those whose value
// modulo `count` is `index`. Instances with distinct indexes of one count
// never write the same key.
struct Lane {
  std::int64_t index = 0;
  std::int64_t count = 1;
  bool holds(std::int64_t ms) const { return ms % count == index; }
};

// The object keys a process's segments have taken. One per process, shared
// by its recorders; safe to call from any thread.
class KeyClaims {
 public:
  // The object key of a segment that starts at `start`: "YYYY/MM/DD/<ms>.mp4"
  // with the local date of `start` and, for <ms>, the first millisecond
  // since the Unix epoch at or after `start` that lies in `lane` and that no
  // earlier claim took. Every call takes a new one, so a key found taken in
  // the store is skipped by claiming again.
  std::string claim(WallTime start, Lane lane = {}) EXCLUDES(mu_);

 private:
  std::int64_t claimMillisecond(std::int64_t ms, Lane lane) EXCLUDES(mu_);

  Mutex mu_;
  std::set<std::int64_t> claimed_ GUARDED_BY(mu_);
};

// Whether `key` has the form of a segment object's key, as KeyClaims makes
// them with the millisecond values of today's dates (13 digits); its
// millisecond value if so. This is the object's start for every key and
// record made for it (its clip record's and its catalogue entry's keys,
// salvage's record), so that all who write for one object meet.
std::optional<std::int64_t> segmentKeyMillisecond(std::string_view key);

// The lane of `count` whose instance made the segment key `ms` names.
Lane laneOfMillisecond(std::int64_t ms, std::int64_t count);

// "<prefix><lane index>/": a lane's folder of clip records or standing orders.
std::string laneFolder(std::string_view prefix, Lane lane);

// The key of the clip record of the segment object `segmentKey` in
// `lane`'s folder, with the start its key names: listed in the order of the
// segments' start. The lane that made the object writes its record there;
// another that salvages the object writes its own in its own folder, and
// removes the one the object's lane may have left (laneOfMillisecond of the
// key's millisecond), so that one record announces it. None when
// `segmentKey` is not a segment key.
std::optional<std::string> pendingRecordKey(std::string_view prefix, Lane lane,
                                            std::string_view segmentKey);

// The key of the standing order of `stream`: every byte but unreserved ones
// percent-encoded, so that the name is one key segment, never a path.
std::string standingOrderKey(std::string_view prefix, Lane lane, std::string_view stream);

// The folder of `stream`'s catalogue entries, and the key of the entry of
// the segment that starts at millisecond `startMs` (its object key's): in
// the order of the segments' start.
std::string catalogueFolder(std::string_view prefix, std::string_view stream);
std::string catalogueKey(std::string_view prefix, std::string_view stream, std::int64_t startMs);
// The key of `stream`'s index of the hour that starts at `hourMs`.
std::string catalogueHourKey(std::string_view prefix, std::string_view stream, std::int64_t hourMs);
// The start millisecond of a key listed under a stream's catalogue `folder`,
// when it has the entry's form (13 digits, ".json"); none for anything else
// a listing may meet there.
std::optional<std::int64_t> catalogueKeyMillisecond(std::string_view folder, std::string_view key);

// What is wrong with the three prefixes, in the settings' words (one line
// each); empty when the layout holds.
std::vector<std::string> prefixProblems(std::string_view pendingRecordsPrefix,
                                        std::string_view recordingsPrefix,
                                        std::string_view cataloguePrefix);

}  // namespace streamrec

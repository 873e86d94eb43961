#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "clients/backend_client.h"
#include "clients/object_store.h"
#include "util/mutex.h"
#include "util/time_format.h"

namespace streamrec {

// Everything about a segment object's format in one place: its key, the
// metadata its upload carries, and the clip record that announces it, made
// from a finished segment or from an upload salvaged on its own.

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
// millisecond value if so.
std::optional<std::int64_t> segmentKeyMillisecond(std::string_view key);

// The metadata a segment's upload carries so that it can be salvaged on its
// own: stream, camera, device and channel, and its start in milliseconds
// since the Unix epoch. Values are printable ASCII, percent-encoded where the
// text is not; empty ones are left out.
ObjectMetadata segmentMetadata(const std::string& stream, const std::string& cameraId,
                               const std::string& deviceId, const std::string& channelId,
                               WallTime start);

// The clip record of a segment completed by its recorder.
ClipRecord segmentClipRecord(const std::string& cameraId, const std::string& bucket,
                             const std::string& key, std::int64_t bytes, std::int64_t durationSec,
                             WallTime start);

// A salvaged upload's stream name and clip record, from what the completed
// object's HEAD says (metadata, size) and when its last part was stored.
struct SalvagedSegment {
  std::string stream;
  ClipRecord record;
};
SalvagedSegment salvagedClipRecord(const std::string& bucket, const std::string& key,
                                   const ObjectHead& head, WallTime lastPartStored);

}  // namespace streamrec

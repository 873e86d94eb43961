#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "catalogue/catalogue_entry.h"
#include "clients/object_store.h"
#include "metrics/metrics.h"
#include "util/defaults.h"
#include "util/error.h"

namespace streamrec {

// Where the catalogue lies: the segments' bucket, under its prefix. No store:
// no catalogue is kept (tests of other parts).
struct CatalogueWhere {
  ObjectStore* store = nullptr;
  std::string bucket;
  std::string prefix{defaults::kCataloguePrefix};
};

// The catalogue: one small JSON object per segment object (its key in
// bucket_layout.h, its form in catalogue_entry.h), written before the
// object's completion and kept with it, so that a stream's time range is
// found by listing one folder. Each call is one or a few store calls (the
// store client retries). Safe to call from any thread; the store must
// outlive it.
class Catalogue {
 public:
  Catalogue(CatalogueWhere where, Metrics& metrics);

  bool enabled() const { return where_.store != nullptr; }
  const std::string& bucket() const { return where_.bucket; }
  // The entry's key of `stream`'s segment object `segmentKey` (the start
  // millisecond its key names); empty when that key is not a segment's.
  std::string keyOf(const std::string& stream, const std::string& segmentKey) const;

  // The key an entry of a segment that began at `start` has.
  std::string keyOf(const std::string& stream, std::chrono::milliseconds sinceEpoch) const;

  Status write(const CatalogueEntry& entry);
  // Reads `stream`'s completed object that `record` names once, start to
  // end, and writes its entry from what it holds: for an object whose
  // entry could not be written before its completion (a salvaged upload's).
  // Its fragments are dated by the stream's clock as the entry before it
  // dated it, as the recorder would have (the media time follows on from
  // one pull to the next); without one near, as if it had been read in real
  // time from the record's start.
  Status writeFromObject(const std::string& stream, const ClipRecord& record);
  // Removes the entry of an object that will not exist (its upload was
  // aborted); one that is not there is no error.
  Status remove(const std::string& stream, const std::string& segmentKey);

  // The keys of `stream`'s entries of segments that began between
  // `from - lookBack` and `to`, in the order of their start.
  Result<std::vector<std::string>> keysBetween(const std::string& stream, WallTime from,
                                               WallTime to, std::chrono::seconds lookBack);
  // The entry at `key`; none when it is gone (removed since a listing). One
  // whose body cannot be parsed (with one line) is an entry of unknown media
  // at the start its key names, with no record: its object is unreadable.
  Result<std::optional<CatalogueEntry>> read(const std::string& key);

  // `stream`'s entries of segments that began between `from - lookBack`
  // and `to`, in the order of their start, as read() gives them.
  Result<std::vector<CatalogueEntry>> between(const std::string& stream, WallTime from, WallTime to,
                                              std::chrono::seconds lookBack);

 private:
  // How far back the entry before an object is looked for.
  static constexpr std::chrono::seconds kClockLookBack{3600};
  // The stream's clock (wall minus media time) as the last entry that began
  // before `start` dated it; none without one.
  std::optional<std::chrono::microseconds> clockBefore(const std::string& stream, WallTime start);

  const CatalogueWhere where_;
  Metrics& metrics_;
};

}  // namespace streamrec

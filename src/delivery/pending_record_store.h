#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "clients/backend_client.h"
#include "clients/object_store.h"
#include "layout/bucket_layout.h"
#include "metrics/metrics.h"
#include "util/defaults.h"
#include "util/error.h"

namespace streamrec {

// Where clip records wait until they are delivered, so that a restart or a
// long backend outage loses none: one small JSON object per record in the
// segments' bucket (its key in bucket_layout.h). No store: records live in
// memory only.
struct PendingRecords {
  ObjectStore* store = nullptr;
  std::string bucket;
  std::string prefix{defaults::kPendingRecordsPrefix};
  Lane lane;
  // Told of a record dropped because its object will never exist (its
  // upload was never completed), after the record is gone: what was written
  // beside the record for that object goes too.
  std::function<void(const std::string& stream, const std::string& objectKey)> objectGone;
  // Told of a salvage's record whose object a read-back found (the process
  // that completed it may have died before it wrote the object's entry, or
  // could not write it): writes the entry. A failure that may pass leaves
  // the record in the store for a later look, so that no object stays
  // without its entry; any other is logged and the record posted.
  std::function<Status(const std::string& stream, const ClipRecord& record)> salvagedFound;
};

// A clip record as it waits in the store.
struct StoredRecord {
  std::string stream;
  ClipRecord record;
  // Written by salvage before its completion, with what the upload's
  // listing tells: the stream and the camera are the object's metadata,
  // read once the object exists.
  bool salvage = false;
};

// The clip records waiting in the bucket: their key, their JSON and the
// store calls on them, each one call (the store client retries). Counts the
// records stored in `metrics`. Safe to call from any thread; the store must
// outlive it.
class PendingRecordStore {
 public:
  PendingRecordStore(PendingRecords where, Metrics& metrics);

  bool enabled() const { return where_.store != nullptr; }
  // The key of `record` in this lane's folder (bucket_layout.h), named by
  // its object's key: the same for the recorder's record and salvage's of
  // one object in one lane.
  std::string keyOf(const ClipRecord& record) const;
  // Removes the record the lane that made `record`'s object may have left,
  // when that is another lane (a salvage of a gone instance's upload): one
  // record, this one, then announces the object.
  Status removeObjectLanes(const ClipRecord& record);

  // Writes the record under keyOf(); its key, or the store's error.
  Result<std::string> write(const StoredRecord& stored);
  Status remove(const std::string& key);
  // The keys of this lane's records, in the order of their segments' start;
  // stops before the next page once `stop` says so.
  Result<FullListing<std::string>> list(const std::function<bool()>& stop);

  // A stored record read back, with its stream.
  struct Loaded {
    enum class Outcome {
      kFailed,      // the store failed: again later
      kLoaded,      // `record` is to be posted
      kUnreadable,  // the body does not decode: left where it is
      kGone,        // its object does not exist: the record was deleted
    } outcome = Outcome::kFailed;
    std::optional<StoredRecord> record{};
  };
  // Reads the record at `key`. With `checkObject` (its completion was not
  // seen) its object decides: posted only when a HEAD finds it, with the
  // object's size; deleted, with one line, when the store has no such object
  // (the upload, if still open, is salvage's, which announces it itself).
  // A salvage's record always takes its stream and camera from the object.
  Loaded load(const std::string& key, bool checkObject);

  // The JSON a waiting record is kept as, and back.
  static std::string encode(const StoredRecord& stored);
  static std::optional<StoredRecord> decode(std::string_view body);

 private:
  const PendingRecords where_;
  Metrics& metrics_;
};

}  // namespace streamrec

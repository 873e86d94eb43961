#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clients/object_store.h"
#include "layout/bucket_layout.h"
#include "layout/recording.h"
#include "util/defaults.h"
#include "util/error.h"

namespace streamrec {

// The recordings an instance keeps (KEEP_RECORDING=1) in the segments'
// bucket, one small JSON object each (its key in bucket_layout.h), so that a
// restart resumes them; when each is written and deleted is KeptRecordings'
// to say. Safe to call from any thread; the store must outlive it.
class StandingOrders {
 public:
  StandingOrders(ObjectStore& store, std::string bucket, std::string prefix, Lane lane);

  // Writes or deletes one order; the error is the store's (logged by the
  // caller, who may try again).
  Status keep(const Recording& order);
  Status drop(const std::string& stream);

  // The key of every order of this lane, in key order; then each order,
  // none when its object does not hold one.
  Result<std::vector<std::string>> keys();
  Result<std::optional<Recording>> read(const std::string& key);

  static std::string encode(const Recording& order);
  static std::optional<Recording> decode(std::string_view body);

 private:
  ObjectStore& store_;
  const std::string bucket_;
  const std::string prefix_;
  const Lane lane_;
};

}  // namespace streamrec

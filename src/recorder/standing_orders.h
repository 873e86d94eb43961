#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clients/object_store.h"
#include "recorder/segment_object.h"
#include "util/defaults.h"
#include "util/error.h"

namespace streamrec {

// What a recording was started with: enough to start it again.
struct StandingOrder {
  std::string stream;
  std::string cameraId;
  std::string deviceId;
  std::string channelId;
};

// The recordings an instance keeps (KEEP_RECORDING=1), one small JSON object
// each under "<prefix><lane index>/<stream, percent-encoded>.json" in the
// segments' bucket, so that a restart resumes them: written when a start is
// accepted, deleted by a stop, kept by a drain. The prefix never begins with
// a digit, so it is never taken for a segment key, nor listed with the
// pending clip records. Safe to call from any thread; the store must outlive
// it.
class StandingOrders {
 public:
  StandingOrders(ObjectStore& store, std::string bucket, std::string prefix, Lane lane);

  // Writes or deletes one order; the error is the store's (logged by the
  // caller, who may try again).
  Status keep(const StandingOrder& order);
  Status drop(const std::string& stream);

  // The key of every order of this lane, in key order; then each order,
  // none when its object does not hold one.
  Result<std::vector<std::string>> keys();
  Result<std::optional<StandingOrder>> read(const std::string& key);

  static std::string encode(const StandingOrder& order);
  static std::optional<StandingOrder> decode(std::string_view body);

 private:
  std::string keyOf(const std::string& stream) const;
  std::string lanePrefix() const;

  ObjectStore& store_;
  const std::string bucket_;
  const std::string prefix_;
  const Lane lane_;
};

}  // namespace streamrec

#include "recorder/object_key.h"

#include <cstdint>
#include <mutex>
#include <set>

#include <fmt/format.h>

namespace streamrec {

namespace {

// Milliseconds older than this behind the newest claim cannot be asked for
// again unless the wall clock jumps back, so they are forgotten.
constexpr std::int64_t kRememberMs = 10LL * 60 * 1000;

std::mutex claimedMu;
std::set<std::int64_t> claimed;  // guarded by claimedMu

std::int64_t claimMillisecond(std::int64_t ms) {
  std::lock_guard lock(claimedMu);
  while (!claimed.insert(ms).second) ++ms;
  const std::int64_t newest = *claimed.rbegin();
  claimed.erase(claimed.begin(), claimed.lower_bound(newest - kRememberMs));
  return ms;
}

}  // namespace

std::string claimObjectKey(WallTime start) {
  const std::int64_t ms =
      std::chrono::floor<std::chrono::milliseconds>(start.time_since_epoch()).count();
  return fmt::format("{}/{}.mp4", formatLocalDatePath(start), claimMillisecond(ms));
}

}  // namespace streamrec

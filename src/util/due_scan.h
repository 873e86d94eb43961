#pragma once

#include <algorithm>
#include <chrono>
#include <optional>

namespace streamrec {

// What a scan of keyed work found: the first entry due now, or else when the
// earliest one falls due (none: nothing is waiting for a time).
template <typename Iterator>
struct DueScan {
  Iterator due;  // the map's end when nothing is due
  std::optional<std::chrono::steady_clock::time_point> wake;
};

// Scans `entries` (a map whose values have a `notBefore`) for the first entry
// due at `now`, passing over those `busy` says a worker is at already. The
// keeper of standing orders and the clip sender both pick their next work
// this way: each key in order, a key's backoff held in its entry.
template <typename Map, typename Busy>
auto firstDue(Map& entries, std::chrono::steady_clock::time_point now, Busy busy)
    -> DueScan<typename Map::iterator> {
  DueScan<typename Map::iterator> scan{entries.end(), std::nullopt};
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    if (busy(it->second)) continue;
    if (it->second.notBefore <= now) {
      scan.due = it;
      scan.wake.reset();
      return scan;
    }
    scan.wake = std::min(scan.wake.value_or(it->second.notBefore), it->second.notBefore);
  }
  return scan;
}

}  // namespace streamrec

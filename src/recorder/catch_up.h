#pragma once

#include <chrono>

#include "clients/byte_stream.h"
#include "util/defaults.h"

namespace streamrec {

// What a segment does near and at its time limit, so that the seam loses
// nothing: every constant of it, and the one decision the reads make.
//
// Far from the limit, reads come in batches. From kEveryByteLead before it,
// every byte is read as it comes, so that the transfer is in step with the
// sender when the segment ends: a batch may wait a whole kBatchWait, and the
// one begun just before the lead must be over before the limit. At the limit
// (or a stop), the next pull goes out first, then the segment takes what
// its pull already holds (takeHeld): reads that never wait past a lull of
// kHeldLull, for at most kHeldLimit of reading in step with the sender, and
// at most kHeldParts whole parts from a sender faster than the service.
struct CatchUp {
  static constexpr std::chrono::steady_clock::duration kEveryByteLead = 2 * kBatchWait;
  static constexpr std::chrono::milliseconds kHeldLull{20};
  static constexpr std::chrono::milliseconds kHeldLimit{1'000};
  static constexpr int kHeldParts = 8;
  // A pull sent and not read for this long is closed unread and sent
  // again: the media server keeps a reader that does not read whole only for
  // so long, and the bytes after the hole it then leaves are damaged video.
  static constexpr std::chrono::seconds kUnreadPullLimit = defaults::unreadPullLimit();

  // How a read that begins at `now` waits, with the segment ending at `limit`.
  static ReadPace paceAt(std::chrono::steady_clock::time_point now,
                         std::chrono::steady_clock::time_point limit) {
    return limit - now < kEveryByteLead ? ReadPace::kEveryByte : ReadPace::kBatch;
  }
};

}  // namespace streamrec

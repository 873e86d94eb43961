#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "clients/byte_stream.h"
#include "recorder/recording_policy.h"
#include "util/defaults.h"

namespace streamrec {

// What a segment does near and at its time limit, so that the seam loses
// nothing, and every other decision taken at a segment's time limit.
//
// Far from the limit, reads come in batches. From kEveryByteLead before it,
// every byte is read as it comes, so that the transfer is in step with the
// sender when the segment ends: a batch may wait a whole kBatchWait, and the
// one begun just before the lead must be over before the limit. At the limit
// (or a stop), the next pull goes out first, then the segment takes what
// its pull already holds (takeHeld): reads that never wait past a lull of
// kHeldLull, for at most kHeldLimit of reading in step with the sender, and
// at most kHeldParts whole parts from a sender faster than the service.
// Reads of a backlog (a whole window there at once) do not count as in step.
// After one, a stop's lull is kRefillLull: a socket that filled while the
// pull was not read is refilled on the kernel's timers and deferred work (a
// window probe or a retransmission waits 200 ms at least, a busy machine
// defers the rest by tens of ms), so a short gap there is no sign that the
// sender is through, and nothing follows a stop to hold what it leaves. A
// seam keeps kHeldLull: the next pull is out and starts at the media
// server's last keyframe, and a longer wait would only delay its reading.
//
// A pull the media server leaves unanswered until the limit ends the
// segment on time, or for a recording kept until stopped, fails as a stream
// that is away (unansweredAtLimit). A segment whose bytes were held for the
// store ends once they are stored, its duration measured to where the
// reading stopped (endsAfterHold, durationEnd).
struct CatchUp {
  static constexpr std::chrono::steady_clock::duration kEveryByteLead = 2 * kBatchWait;
  static constexpr std::chrono::milliseconds kHeldLull{20};
  static constexpr std::chrono::milliseconds kHeldLimit{1'000};
  static constexpr std::chrono::milliseconds kRefillLull{250};
  static constexpr int kHeldParts = 8;
  // A pull sent and not read for this long is closed unread and sent
  // again: the media server keeps a reader that does not read whole only for
  // so long, and the bytes after the hole it then leaves are damaged video.
  static constexpr std::chrono::seconds kUnreadPullLimit = defaults::unreadPullLimit();

  using TimePoint = std::chrono::steady_clock::time_point;

  // A pull still unanswered at its segment's limit (`segmentLength` after
  // it went out): nothing when the segment just ends on time, else the
  // failure's words.
  static std::optional<std::string> unansweredAtLimit(const RecordingPolicy& policy,
                                                      std::chrono::seconds segmentLength) {
    if (!policy.unansweredSegmentIsAFailure()) return std::nullopt;
    return fmt::format("拉流失败: {}s 无应答", segmentLength.count());
  }
  // How long a recording awaiting its stream waits for a pull's answer
  // before it counts as unanswered: one segment, as a segment would.
  static TimePoint answerLimit(TimePoint sent, std::chrono::seconds segmentLength) {
    return sent + segmentLength;
  }

  // Whether a segment ends once bytes held for the store are stored: the
  // pull sat unread meanwhile and may have been cut by the media server, so
  // the next segment starts from a fresh one.
  static bool endsAfterHold(const std::optional<TimePoint>& heldSince) {
    return heldSince.has_value();
  }
  // Where a segment's duration ends: where the reading stopped, which is the
  // first hold for the store when there was one.
  static TimePoint durationEnd(const std::optional<TimePoint>& heldSince, TimePoint now) {
    return heldSince.value_or(now);
  }

  // Whether a held read of `window` bytes took a backlog.
  static bool tookBacklog(const ReadResult& read, std::size_t window) {
    return !read.waited && read.bytes == window;
  }
  // The lull the next held read waits for, after one that took a backlog or
  // not, at a stop or a seam.
  static std::chrono::milliseconds lullAfter(bool backlog, bool stopped) {
    return backlog && stopped ? kRefillLull : kHeldLull;
  }

  // How a read that begins at `now` waits, with the segment ending at `limit`.
  static ReadPace paceAt(std::chrono::steady_clock::time_point now,
                         std::chrono::steady_clock::time_point limit) {
    return limit - now < kEveryByteLead ? ReadPace::kEveryByte : ReadPace::kBatch;
  }
};

}  // namespace streamrec

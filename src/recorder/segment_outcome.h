#pragma once

#include <array>

namespace streamrec {

// Why a segment ended, which decides what the recorder does next.
enum class SegmentOutcome { kSegmentDone, kEof, kStopped, kError };
inline constexpr std::array kSegmentOutcomes{SegmentOutcome::kSegmentDone, SegmentOutcome::kEof,
                                             SegmentOutcome::kStopped, SegmentOutcome::kError};
const char* outcomeName(SegmentOutcome outcome);  // "segment_done", "eof", ...

}  // namespace streamrec

#pragma once

namespace streamrec {

// Why a segment ended, which decides what the recorder does next.
enum class SegmentOutcome { kSegmentDone, kEof, kStopped, kError };
const char* outcomeName(SegmentOutcome outcome);  // "segment_done", "eof", ...

}  // namespace streamrec

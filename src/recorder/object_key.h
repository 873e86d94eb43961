#pragma once

#include <string>

#include "util/time_format.h"

namespace streamrec {

// The object key of a segment that starts at `start`: "YYYY/MM/DD/<ms>.mp4"
// with the local date and the milliseconds since the Unix epoch. Keys are
// unique within the process: when another segment already took that
// millisecond, the next free one is used. Safe to call from any thread.
std::string claimObjectKey(WallTime start);

}  // namespace streamrec

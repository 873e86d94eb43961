#pragma once

#include <string_view>

namespace streamrec {

// Whether two initialisation segments describe the same tracks: equal
// byte for byte but for the creation and modification times of `mvhd`,
// each `tkhd` and each `mdhd`, which a media server sets to when it
// registered the stream (so a restart of the server changes them and
// nothing else). A changed sample entry, timescale or track is another init.
bool sameTracks(std::string_view a, std::string_view b);

}  // namespace streamrec

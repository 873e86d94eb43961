#pragma once

// Small fragmented-MP4 bodies built box by box, as the media server writes
// them: the file header (ftyp, moov), then fragments (styp, moof, mdat).

#include <cstdint>
#include <string>

namespace streamrec::mp4 {

inline std::string bigEndian(std::uint64_t value, int bytes) {
  std::string out(static_cast<std::size_t>(bytes), '\0');
  for (int i = bytes - 1; i >= 0; --i, value >>= 8)
    out[static_cast<std::size_t>(i)] = static_cast<char>(value & 0xff);
  return out;
}

inline std::string box(const std::string& type, const std::string& payload) {
  return bigEndian(payload.size() + 8, 4) + type + payload;
}

// A box whose size is written in 64 bits (size field 1).
inline std::string largeBox(const std::string& type, const std::string& payload) {
  return bigEndian(1, 4) + type + bigEndian(payload.size() + 16, 8) + payload;
}

inline std::string initSegment() {
  return box("ftyp", std::string("isom\0\0\0\1", 8)) +
         box("moov", box("mvhd", std::string(100, '\0')));
}

inline std::string fragment(const std::string& frame) {
  return box("styp", "msdh") + box("moof", box("mfhd", std::string(8, '\0'))) + box("mdat", frame);
}

}  // namespace streamrec::mp4

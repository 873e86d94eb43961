#pragma once

// Small fragmented-MP4 bodies built box by box, as the media server writes
// them: the file header (ftyp, moov), then fragments (styp, moof, mdat).

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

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

}  // namespace streamrec::mp4

namespace streamrec::mp4 {

// A full box: version and flags before the payload.
inline std::string fullBox(const std::string& type, int version, std::uint32_t flags,
                           const std::string& payload) {
  return box(type,
             bigEndian(static_cast<std::uint64_t>(version), 1) + bigEndian(flags, 3) + payload);
}

inline std::string u32(std::uint64_t value) {
  return bigEndian(value, 4);
}
inline std::string u64(std::uint64_t value) {
  return bigEndian(value, 8);
}

// A track of an init segment: its header, timescale, handler ("vide",
// "soun") and one sample entry of type `codec`.
inline std::string trak(std::uint32_t id, const std::string& handler, const std::string& codec,
                        std::uint32_t timescale) {
  const std::string tkhd = fullBox("tkhd", 0, 7, u32(0) + u32(0) + u32(id) + std::string(68, '\0'));
  const std::string mdhd =
      fullBox("mdhd", 0, 0, u32(0) + u32(0) + u32(timescale) + u32(0) + u32(0));
  const std::string hdlr =
      fullBox("hdlr", 0, 0, u32(0) + handler + std::string(12, '\0') + std::string(1, '\0'));
  const std::string stsd = fullBox("stsd", 0, 0, u32(1) + box(codec, std::string(8, '\0')));
  return box("trak", tkhd + box("mdia", mdhd + hdlr + box("minf", box("stbl", stsd))));
}

inline std::string trex(std::uint32_t id, std::uint32_t duration = 0, std::uint32_t size = 0,
                        std::uint32_t flags = 0) {
  return fullBox("trex", 0, 0, u32(id) + u32(1) + u32(duration) + u32(size) + u32(flags));
}

// The media server's init segment: H.264 video (track 1) and AAC audio
// (track 2), timescale 1000, every trex default 0.
inline std::string serverInit() {
  return box("ftyp", std::string("isom\0\0\2\0", 8)) +
         box("moov", box("mvhd", std::string(100, '\0')) + trak(1, "vide", "avc1", 1000) +
                         trak(2, "soun", "mp4a", 1000) + box("mvex", trex(1) + trex(2)));
}

// One frame as the media server sends it: styp, two sidx, a moof of one
// traf (tfhd 0x2003a with its defaults, a 32-bit tfdt, a trun of one sample:
// flags 0x5 with the sample's flags for video, 0x1 for audio), the mdat.
inline std::string serverFrame(std::uint32_t track, std::uint32_t decodeTime,
                               std::uint32_t duration, const std::string& data, bool video,
                               bool keyframe = false) {
  const std::string tfhd = fullBox(
      "tfhd", 0, 0x2003a,
      u32(track) + u32(1) + u32(duration) + u32(data.size()) + u32(video ? 0x1010000 : 0x2000000));
  const std::string tfdt = fullBox("tfdt", 0, 0, u32(decodeTime));
  // The run's data begins after the moof and the mdat's header.
  const auto moofOf = [&](std::uint32_t dataOffset) {
    const std::string trun =
        video ? fullBox("trun", 0, 0x5,
                        u32(1) + u32(dataOffset) + u32(keyframe ? 0x2000000 : 0x1010000))
              : fullBox("trun", 0, 0x1, u32(1) + u32(dataOffset));
    return box("moof", fullBox("mfhd", 0, 0, u32(289)) + box("traf", tfhd + tfdt + trun));
  };
  const auto moofBytes = static_cast<std::uint32_t>(moofOf(0).size());
  return box("styp", "msdh") + fullBox("sidx", 0, 0, std::string(24, '\0')) +
         fullBox("sidx", 0, 0, std::string(24, '\0')) + moofOf(moofBytes + 8) + box("mdat", data);
}

// A fragment as ffmpeg writes one (frag_keyframe, default_base_moof): a moof
// whose traf has a 64-bit tfdt and a trun with each sample's duration and
// size and the first sample's flags, the rest non-sync by the tfhd's
// default; its mdat in a box with a 64-bit size.
inline std::string ffmpegFragment(
    std::uint32_t track, std::uint64_t decodeTime,
    const std::vector<std::pair<std::uint32_t, std::string>>& samples) {
  std::string entries;
  std::string data;
  for (const auto& [duration, bytes] : samples) {
    entries += u32(duration) + u32(bytes.size());
    data += bytes;
  }
  const std::string tfhd = fullBox("tfhd", 0, 0x20020, u32(track) + u32(0x1010000));
  const std::string tfdt = fullBox("tfdt", 1, 0, u64(decodeTime));
  const auto moofOf = [&](std::uint32_t dataOffset) {
    const std::string trun =
        fullBox("trun", 0, 0x305, u32(samples.size()) + u32(dataOffset) + u32(0x2000000) + entries);
    return box("moof", fullBox("mfhd", 0, 0, u32(1)) + box("traf", tfhd + tfdt + trun));
  };
  const auto moofBytes = static_cast<std::uint32_t>(moofOf(0).size());
  return moofOf(moofBytes + 16) + largeBox("mdat", data);
}

// One fragment of several tracks, as ffmpeg writes one without
// separate_moof: a moof with a traf per track (a 64-bit tfdt, a trun with
// each sample's duration and size, the first sample's flags given: a
// keyframe for video, every sound sample sync), then one mdat of their data
// in the same order.
struct TrackRun {
  std::uint32_t track;
  std::uint64_t decodeTime;
  std::vector<std::pair<std::uint32_t, std::string>> samples;  // duration, data
  bool video = true;
};

inline std::string multiTrackFragment(const std::vector<TrackRun>& runs) {
  const auto moofOf = [&](const std::vector<std::uint32_t>& offsets) {
    std::string trafs;
    for (std::size_t r = 0; r < runs.size(); ++r) {
      const TrackRun& run = runs[r];
      std::string entries;
      for (const auto& [duration, bytes] : run.samples)
        entries += u32(duration) + u32(bytes.size());
      const std::uint32_t rest = run.video ? 0x1010000 : 0x2000000;
      trafs += box("traf", fullBox("tfhd", 0, 0x20020, u32(run.track) + u32(rest)) +
                               fullBox("tfdt", 1, 0, u64(run.decodeTime)) +
                               fullBox("trun", 0, 0x305,
                                       u32(run.samples.size()) + u32(offsets[r]) + u32(0x2000000) +
                                           entries));
    }
    return box("moof", fullBox("mfhd", 0, 0, u32(1)) + trafs);
  };
  const auto moofBytes =
      static_cast<std::uint32_t>(moofOf(std::vector<std::uint32_t>(runs.size())).size());
  std::vector<std::uint32_t> offsets;
  std::string data;
  for (const TrackRun& run : runs) {
    offsets.push_back(moofBytes + 8 + static_cast<std::uint32_t>(data.size()));
    for (const auto& sample : run.samples) data += sample.second;
  }
  return moofOf(offsets) + box("mdat", data);
}

// A recording's bytes as the tests of the recording path use them: the
// media server's init segment, and one keyframe of video in its form.
inline std::string initSegment() {
  return serverInit();
}

inline std::string fragment(const std::string& frame) {
  return serverFrame(1, 0, 40, frame, true, true);
}

}  // namespace streamrec::mp4

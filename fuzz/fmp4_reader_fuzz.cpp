// Feeds arbitrary bytes to the fragmented-MP4 reader, whole and in pieces,
// and checks that it never crashes and that the split changes nothing it
// tells.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "media/fmp4_reader.h"

using namespace streamrec;

namespace {

struct Told : Fmp4Reader::Listener {
  std::vector<std::uint64_t> seen;  // every number it was told, in order
  void tracksRead(std::span<const Fmp4Track> tracks) override {
    for (const Fmp4Track& t : tracks) seen.insert(seen.end(), {t.id, t.timescale});
  }
  void fragmentRead(const Fmp4Fragment& f) override {
    seen.insert(seen.end(), {f.offset, f.trackId, f.decodeTime, f.samples.size(), f.duration()});
    for (const Fmp4Sample& s : f.samples) seen.insert(seen.end(), {s.size, s.sync ? 1u : 0u});
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const char> body(reinterpret_cast<const char*>(data), size);
  Told whole;
  Fmp4Reader a(whole);
  a.feed(body);

  // The same bytes in pieces whose sizes the first bytes choose.
  Told pieces;
  Fmp4Reader b(pieces);
  std::size_t at = 0;
  for (std::size_t i = 0; at < size; ++i) {
    const std::size_t piece = 1 + (size > 0 ? data[i % size] % 97 : 0);
    const std::size_t n = std::min(piece, size - at);
    b.feed(body.subspan(at, n));
    at += n;
  }
  if (whole.seen != pieces.seen || a.why() != b.why() || a.bytesFed() != size ||
      b.bytesFed() != size) {
    std::abort();
  }
  return 0;
}

// What reading the recorded bytes costs on its own: feeds a fragmented MP4
// clip (as bench/camera_source.py makes it) through the recording path's
// reader and media facts in reads of 64 KiB, again and again, and prints the
// CPU seconds per GiB and per fragment as one JSON line.
//
//   reader-cost --clip FILE [--gib N]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>

#include "media/fmp4_reader.h"
#include "media/segment_media.h"

namespace {

double cpuNow() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

struct Counting : streamrec::SegmentMedia {
  std::uint64_t fragments = 0;
  void fragmentRead(const streamrec::Fmp4Fragment& fragment) override {
    ++fragments;
    SegmentMedia::fragmentRead(fragment);
  }
};

}  // namespace

int main(int argc, char** argv) {
  const char* clip = nullptr;
  double gib = 1;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--clip") == 0) clip = argv[i + 1];
    if (std::strcmp(argv[i], "--gib") == 0) gib = std::atof(argv[i + 1]);
  }
  if (clip == nullptr) {
    std::fprintf(stderr, "usage: reader-cost --clip FILE [--gib N]\n");
    return 2;
  }
  std::ifstream in(clip, std::ios::binary);
  const std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  constexpr std::size_t kRead = 64 << 10;
  const auto target = static_cast<std::uint64_t>(gib * (1 << 30));
  std::uint64_t fed = 0;
  std::uint64_t fragments = 0;
  const double began = cpuNow();
  while (fed < target) {
    // One object per pass, as a segment's reader sees one pull's body.
    Counting media;
    streamrec::Fmp4Reader reader(media);
    for (std::size_t at = 0; at < body.size(); at += kRead) {
      media.arrived(std::chrono::system_clock::now());
      reader.feed(std::string_view(body).substr(at, kRead));
    }
    if (!reader.understood()) {
      std::fprintf(stderr, "not understood: %s\n", reader.why().c_str());
      return 1;
    }
    fed += body.size();
    fragments += media.fragments;
  }
  const double cpu = cpuNow() - began;
  std::printf("{\"cpu_s_per_gib\": %.4f, \"ns_per_fragment\": %.0f, \"fragments\": %llu}\n",
              cpu / (static_cast<double>(fed) / (1 << 30)),
              cpu * 1e9 / static_cast<double>(fragments),
              static_cast<unsigned long long>(fragments));
  return 0;
}

#include "playback/fragment_splitter.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "media/mp4_box.h"

namespace streamrec {

using mp4::bigEndian;
using mp4::boxHead;
using mp4::BoxHead;
using mp4::eachBox;
using mp4::isType;

namespace {

// `box` (a moof) with each version-0 tfdt of its track fragments made
// version 1, the sizes around them grown and the data offsets of the
// fragments' runs moved by the bytes the moof grew (they count from its
// start); none when it cannot be rebuilt so.
std::optional<std::string> widenedMoof(std::span<const char> box) {
  if (boxHead(box).header != 8) return std::nullopt;
  const auto body = box.subspan(8);
  std::size_t grown = 0;
  eachBox(body, 0, [&](std::span<const char> type, std::span<const char> traf, std::size_t) {
    if (!isType(type, "traf")) return;
    eachBox(traf, 0, [&](std::span<const char> t, std::span<const char> b, std::size_t) {
      if (isType(t, "tfdt") && !b.empty() && b[0] == 0) grown += 4;
    });
  });
  const auto putBox = [](std::string& out, const char* type, std::string_view inner) {
    char head[8];
    mp4::putBigEndian(head, inner.size() + 8, 4);
    std::memcpy(head + 4, type, 4);
    out.append(head, 8);
    out.append(inner);
  };
  bool ok = true;
  std::string moof;
  eachBox(body, 0, [&](std::span<const char> type, std::span<const char> child, std::size_t) {
    if (!isType(type, "traf")) {
      putBox(moof, type.data(), std::string_view(child.data(), child.size()));
      return;
    }
    std::string traf;
    bool baseGiven = false;
    eachBox(child, 0, [&](std::span<const char> t, std::span<const char> b, std::size_t) {
      std::string inner(b.data(), b.size());
      if (isType(t, "tfhd") && b.size() >= 4) {
        baseGiven = (bigEndian(b.data() + 1, 3) & 0x1) != 0;  // base-data-offset-present
      } else if (isType(t, "tfdt") && b.size() >= 8 && b[0] == 0) {
        inner.assign(12, '\0');
        inner[0] = 1;
        inner.replace(1, 3, b.data() + 1, 3);
        mp4::putBigEndian(inner.data() + 4, bigEndian(b.data() + 4, 4), 8);
      } else if (isType(t, "trun") && b.size() >= 12 && (bigEndian(b.data() + 1, 3) & 0x1) != 0) {
        if (baseGiven) {
          ok = false;  // an absolute base: the data did not move for it
        } else {
          const auto offset = static_cast<std::int32_t>(bigEndian(b.data() + 8, 4));
          mp4::putBigEndian(inner.data() + 8,
                            static_cast<std::uint32_t>(offset + static_cast<std::int32_t>(grown)),
                            4);
        }
      }
      putBox(traf, t.data(), inner);
    });
    putBox(moof, "traf", traf);
  });
  if (!ok) return std::nullopt;
  std::string out;
  putBox(out, "moof", moof);
  return out;
}

}  // namespace

FragmentSplitter::FragmentSplitter(std::function<bool(std::span<char>)> fragment,
                                   std::size_t largest)
    : fragment_(std::move(fragment)), largest_(largest) {}

// Returns false so that feed() can end with it; stopped_ then makes later calls take no bytes.
bool FragmentSplitter::fail(std::string why) {
  why_ = std::move(why);
  stopped_ = true;
  return false;
}

bool FragmentSplitter::feed(std::span<const char> bytes) {
  while (!stopped_) {
    // What of the box being gathered is needed next: its 8-byte header, the
    // 64-bit size after it when it has one, then the rest of the box.
    const std::span<const char> have(group_.data() + boxStart_, group_.size() - boxStart_);
    std::size_t want = 8;
    bool whole = false;
    if (have.size() >= 8) {
      if (bigEndian(have.data(), 4) == 1 && have.size() < 16) {
        want = 16;
      } else {
        const BoxHead head = boxHead(have);
        if (head.size == 0) return fail("bytes that do not read as boxes");
        // The room left after the boxes already gathered: with a limit of 100 and 60 bytes held, a
        // box of 41 is refused. Checking the header first means the body is not buffered.
        if (head.size > largest_ - std::min(largest_, boxStart_)) {
          return fail(fmt::format("a fragment of more than {} bytes", largest_));
        }
        want = static_cast<std::size_t>(head.size);
        whole = true;
      }
    }
    const std::size_t take = std::min(want - have.size(), bytes.size());
    // Growing group_ may move its memory, so `have` must not be used from here on.
    group_.insert(group_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
    bytes = bytes.subspan(take);
    if (!whole || group_.size() - boxStart_ < want) {
      if (bytes.empty()) break;
      continue;
    }
    // A whole box: an mdat ends the group.
    const bool mdat = isType(std::span<const char>(group_).subspan(boxStart_ + 4, 4), "mdat");
    boxStart_ = group_.size();
    if (!mdat) continue;
    const bool more = fragment_(group_);
    group_.clear();
    boxStart_ = 0;
    if (!more) {
      // why_ stays empty here, which tells a stop the callback asked for from a failure.
      stopped_ = true;
      return false;
    }
  }
  return !stopped_;
}

// Walks moof, traf, then the boxes in it. A traf without a readable `tfdt` yields no entry.
std::vector<DecodeTimeField> decodeTimeFields(std::span<const char> group) {
  std::vector<DecodeTimeField> fields;
  eachBox(group, 0, [&](std::span<const char> type, std::span<const char> moof, std::size_t at) {
    if (!isType(type, "moof")) return;
    eachBox(moof, at, [&](std::span<const char> t, std::span<const char> traf, std::size_t trafAt) {
      if (!isType(t, "traf")) return;
      DecodeTimeField field;
      bool found = false;
      eachBox(traf, trafAt,
              [&](std::span<const char> k, std::span<const char> body, std::size_t b) {
                if (isType(k, "tfhd") && body.size() >= 8) {
                  field.trackId = static_cast<std::uint32_t>(bigEndian(body.data() + 4, 4));
                } else if (isType(k, "tfdt") && body.size() >= 8) {
                  // Version 1 holds a 64-bit time. The 4 bytes of version and flags come first,
                  // hence 12 or 8 bytes needed and the value at b + 4.
                  field.wide = body[0] == 1;
                  if (body.size() >= (field.wide ? 12u : 8u)) {
                    field.offset = b + 4;
                    found = true;
                  }
                }
              });
      if (found) fields.push_back(field);
    });
  });
  return fields;
}

void appendWithoutIndexes(std::span<const char> group, std::string& out) {
  std::size_t at = 0;
  while (at < group.size()) {
    const BoxHead head = boxHead(group.subspan(at));
    if (head.size == 0 || head.size > group.size() - at) {
      // A rest that does not read as a box is copied unchanged, so only indexes are dropped.
      out.append(group.data() + at, group.size() - at);
      return;
    }
    const auto box = group.subspan(at, static_cast<std::size_t>(head.size));
    if (!isType(box.subspan(4, 4), "sidx")) out.append(box.data(), box.size());
    at += box.size();
  }
}

}  // namespace streamrec

namespace streamrec {

std::optional<std::string> widenDecodeTimes(std::span<const char> group) {
  std::string out;
  out.reserve(group.size() + 64);
  std::size_t at = 0;
  while (at < group.size()) {
    const BoxHead head = boxHead(group.subspan(at));
    if (head.size == 0 || head.size > group.size() - at) {
      out.append(group.data() + at, group.size() - at);
      break;
    }
    const auto box = group.subspan(at, static_cast<std::size_t>(head.size));
    if (isType(box.subspan(4, 4), "moof")) {
      auto moof = widenedMoof(box);
      if (!moof) return std::nullopt;
      out += *moof;
    } else {
      out.append(box.data(), box.size());
    }
    at += box.size();
  }
  return out;
}

}  // namespace streamrec

namespace streamrec {

namespace {

void putBox(std::string& out, std::span<const char> type, std::string_view inner) {
  char head[8];
  mp4::putBigEndian(head, inner.size() + 8, 4);
  std::memcpy(head + 4, type.data(), 4);
  out.append(head, 8);
  out.append(inner);
}

// Where a run's media data begins in the group, its cut, and where its
// data offset is written in the moof being built.
struct CutRun {
  std::uint64_t dataStart = 0;  // in the group
  SampleCut cut;
  std::size_t offsetField = 0;  // in the new moof's bytes
};

// One track fragment with the first `cut.samples` of its run left out;
// empty when none is left, none when it cannot be cut so. `moofStart`: the
// moof's offset in the group.
std::optional<std::string> cutTrackFragment(std::span<const char> traf, SampleCut cut,
                                            std::uint64_t moofStart, std::size_t trafAt,
                                            std::vector<CutRun>& runs) {
  std::string out;
  int truns = 0;
  bool ok = true;
  bool empty = false;
  eachBox(traf, 0, [&](std::span<const char> t, std::span<const char> b, std::size_t) {
    if (isType(t, "tfhd") && b.size() >= 4 && (bigEndian(b.data() + 1, 3) & 0x1) != 0) {
      ok = false;  // an absolute base: the data would not move with it
    }
    if (!isType(t, "trun")) {
      putBox(out, t, std::string_view(b.data(), b.size()));
      return;
    }
    const std::uint32_t flags =
        b.size() >= 8 ? static_cast<std::uint32_t>(bigEndian(b.data() + 1, 3)) : 0;
    const std::size_t perSample = 4 * static_cast<std::size_t>(std::popcount(flags & 0xf00));
    const bool firstFlags = (flags & 0x4) != 0;
    const std::size_t head = 8 + 4 + (firstFlags ? 4 : 0);
    const std::uint64_t count = b.size() >= 8 ? bigEndian(b.data() + 4, 4) : 0;
    if (++truns > 1 || (flags & 0x1) == 0 || b.size() < head || cut.samples > count ||
        b.size() < head + perSample * count) {
      ok = false;
      return;
    }
    const auto dataOffset = static_cast<std::int32_t>(bigEndian(b.data() + 8, 4));
    if (dataOffset < 0) {
      ok = false;
      return;
    }
    runs.push_back(CutRun{moofStart + static_cast<std::uint64_t>(dataOffset), cut, 0});
    if (cut.samples == count) {
      empty = true;
      return;
    }
    const bool keepFirstFlags = firstFlags && cut.samples == 0;
    std::string inner;
    inner.push_back(b[0]);
    char word[4];
    mp4::putBigEndian(word, keepFirstFlags ? flags : flags & ~0x4u, 4);
    inner.append(word + 1, 3);
    mp4::putBigEndian(word, count - cut.samples, 4);
    inner.append(word, 4);
    // Where the data offset goes: the traf's 8-byte header and the boxes
    // before this one, the trun's header, its version, flags and count.
    runs.back().offsetField = trafAt + out.size() + 8 + 8;
    inner.append(4, '\0');
    if (keepFirstFlags) inner.append(b.data() + 12, 4);
    inner.append(b.data() + head + perSample * cut.samples, perSample * (count - cut.samples));
    putBox(out, t, inner);
  });
  if (!ok || truns != 1) return std::nullopt;
  if (empty) return std::string();
  return out;
}

}  // namespace

std::optional<std::string> dropLeadingSamples(std::span<const char> group,
                                              std::span<const SampleCut> cuts) {
  std::string before;  // the boxes before the moof (styp, sidx)
  std::span<const char> moof;
  std::uint64_t moofStart = 0;
  std::span<const char> mdat;  // its body
  std::uint64_t mdatStart = 0;
  std::size_t mdatHeader = 0;
  bool ok = true;
  std::size_t at = 0;
  while (ok && at < group.size()) {
    const BoxHead head = boxHead(group.subspan(at));
    if (head.size == 0 || head.size > group.size() - at) return std::nullopt;
    const auto box = group.subspan(at, static_cast<std::size_t>(head.size));
    if (isType(box.subspan(4, 4), "moof")) {
      ok = moof.empty() && mdat.empty() && head.header == 8;
      moof = box;
      moofStart = at;
    } else if (isType(box.subspan(4, 4), "mdat")) {
      ok = !moof.empty() && mdat.empty();
      mdat = box.subspan(head.header);
      mdatStart = at + head.header;
      mdatHeader = head.header;
    } else if (moof.empty()) {
      before.append(box.data(), box.size());
    } else {
      ok = false;
    }
    at += box.size();
  }
  if (!ok || moof.empty() || mdat.empty()) return std::nullopt;

  std::string inner;  // the new moof's body
  std::vector<CutRun> runs;
  std::size_t traf = 0;
  eachBox(moof.subspan(8), 0,
          [&](std::span<const char> type, std::span<const char> body, std::size_t) {
            if (!ok) return;
            if (!isType(type, "traf")) {
              putBox(inner, type, std::string_view(body.data(), body.size()));
              return;
            }
            const SampleCut cut = traf < cuts.size() ? cuts[traf] : SampleCut{};
            ++traf;
            // The new traf's body begins after the moof's header, the boxes before
            // it and its own header.
            auto cutOne = cutTrackFragment(body, cut, moofStart, 8 + inner.size() + 8, runs);
            if (!cutOne) {
              ok = false;
              return;
            }
            if (!cutOne->empty()) putBox(inner, type, *cutOne);
          });
  if (!ok) return std::nullopt;

  // The media data without the cut samples' bytes, and where each run's
  // first kept byte now lies.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> removed;  // [from, to) in the group
  for (const CutRun& run : runs) {
    if (run.dataStart < mdatStart || run.dataStart + run.cut.bytes > mdatStart + mdat.size()) {
      return std::nullopt;
    }
    if (run.cut.bytes > 0) removed.emplace_back(run.dataStart, run.dataStart + run.cut.bytes);
  }
  std::sort(removed.begin(), removed.end());
  std::string data;
  data.reserve(mdat.size());
  std::uint64_t from = mdatStart;
  for (const auto& [cutFrom, cutTo] : removed) {
    if (cutFrom < from) return std::nullopt;  // two runs over one range
    data.append(group.data() + from, cutFrom - from);
    from = cutTo;
  }
  data.append(group.data() + from, mdatStart + mdat.size() - from);
  const auto removedBefore = [&](std::uint64_t p) {
    std::uint64_t n = 0;
    for (const auto& [cutFrom, cutTo] : removed) {
      if (cutTo <= p) n += cutTo - cutFrom;
    }
    return n;
  };

  std::string newMoof;
  putBox(newMoof, std::span<const char>("moof", 4), inner);
  // Bytes between the moof's end and the media data: the mdat's header,
  // as it was.
  const std::uint64_t newMdatStart = moofStart + newMoof.size() + mdatHeader;
  for (const CutRun& run : runs) {
    if (run.offsetField == 0) continue;  // its track fragment is gone
    const std::uint64_t kept = run.dataStart + run.cut.bytes;
    const std::uint64_t now = newMdatStart + (kept - mdatStart) - removedBefore(kept);
    mp4::putBigEndian(newMoof.data() + run.offsetField, now - moofStart, 4);
  }
  std::string out = std::move(before);
  out += newMoof;
  if (mdatHeader == 16) {
    // A 64-bit size, as it had.
    char size[8];
    mp4::putBigEndian(size, data.size() + 16, 8);
    out.append("\0\0\0\1mdat", 8);
    out.append(size, 8);
    out += data;
  } else {
    putBox(out, std::span<const char>("mdat", 4), data);
  }
  return out;
}

}  // namespace streamrec

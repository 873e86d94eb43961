#include "playback/fragment_splitter.h"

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
        if (head.size > largest_ - std::min(largest_, boxStart_)) {
          return fail(fmt::format("a fragment of more than {} bytes", largest_));
        }
        want = static_cast<std::size_t>(head.size);
        whole = true;
      }
    }
    const std::size_t take = std::min(want - have.size(), bytes.size());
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
      stopped_ = true;
      return false;
    }
  }
  return !stopped_;
}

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

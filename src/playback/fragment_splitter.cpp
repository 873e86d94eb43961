/*
 * Gathers MP4 boxes from bytes that arrive in arbitrary pieces and hands over a group each time an
 * `mdat` is complete. feed() keeps its place between calls in group_ and boxStart_. The two free
 * functions work on such a whole group afterwards: one finds the decode time fields so they can be
 * overwritten in place, the other copies the group out without its indexes.
 */
#include "playback/fragment_splitter.h"

#include <cstring>

#include <fmt/format.h>

namespace streamrec {

namespace {

// Without the cast to unsigned char a byte of 0x80 or more could be sign-extended and spoil the
// higher bytes. The bytes 00 00 01 02 give 258; `n` is at most 8.
std::uint64_t bigEndian(const char* p, std::size_t n) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < n; ++i) value = (value << 8) | static_cast<unsigned char>(p[i]);
  return value;
}

// The size and header length of the box at `p` (at least 16 bytes or the
// rest of `data` readable); size 0 when it cannot be read.
struct BoxHead {
  // Counts the header too; 0 marks a box that cannot be read.
  std::uint64_t size = 0;
  std::size_t header = 8;
};

BoxHead boxHead(std::span<const char> data) {
  if (data.size() < 8) return {};
  BoxHead head{bigEndian(data.data(), 4), 8};
  // A 32-bit size of 1 says that the real size follows the type as 64 bits.
  if (head.size == 1) {
    if (data.size() < 16) return {};
    head = {bigEndian(data.data() + 8, 8), 16};
  }
  // Also catches a size field of 0. Without this a walk could stand still, or a body length wrap
  // below zero.
  if (head.size < head.header) return {};
  return head;
}

// Calls visit(type, body, boxStart) for each box of `data` that fits.
template <typename Visit>
void eachBox(std::span<const char> data, std::size_t base, Visit visit) {
  std::size_t at = 0;
  while (at + 8 <= data.size()) {
    const BoxHead head = boxHead(data.subspan(at));
    // Comparing with what is left, not adding to `at`, cannot overflow on a huge 64-bit size.
    if (head.size == 0 || head.size > data.size() - at) return;
    // The last argument is where the body begins, counted from the outermost buffer, so nested
    // walks still yield offsets into the group.
    visit(data.subspan(at + 4, 4), data.subspan(at + head.header, head.size - head.header),
          base + at + head.header);
    at += head.size;
  }
}

bool isType(std::span<const char> type, const char* name) {
  return std::memcmp(type.data(), name, 4) == 0;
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

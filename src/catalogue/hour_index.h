#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalogue/catalogue_entry.h"

namespace streamrec {

// One hour of a stream's catalogue in one object (its key in
// bucket_layout.h): every entry whose segment began in that hour, each with
// the ETag its own object had when the index was made, so that a listing of
// the hour tells which of them still hold and which were written since (a
// salvaged object's) or removed. Body:
//   {"stream", "hourMs", "entries": [{"key", "etag", "entry": {...}}, ...]}
// with the entries in the order of their keys.
struct HourIndex {
  struct Item {
    std::string key;
    std::string etag;
    std::shared_ptr<const CatalogueEntry> entry;
  };
  std::string stream;
  std::int64_t hourMs = 0;
  std::vector<Item> items;
};

inline constexpr std::int64_t kHourMs = 3'600'000;

// The start of the hour that holds millisecond `ms`.
constexpr std::int64_t hourOf(std::int64_t ms) {
  return ms >= 0 ? ms / kHourMs * kHourMs : (ms - kHourMs + 1) / kHourMs * kHourMs;
}

std::string encodeHourIndex(const HourIndex& index);
// None when `body` is not an index this service wrote.
std::optional<HourIndex> decodeHourIndex(std::string_view body);

}  // namespace streamrec

/*
 * Writes an hour's index as JSON and reads it back, leaving each entry's own form to the catalogue
 * entry's encoder and decoder; items keep the order they are given in.
 */
#include "catalogue/hour_index.h"

#include "json/json_value.h"
#include "json/json_writer.h"

namespace streamrec {

std::string encodeHourIndex(const HourIndex& index) {
  JsonWriter out;
  // A guess of 1024 bytes an item, so 60 items reserve 61440; it affects only reallocation, not
  // the output.
  out.reserve(index.items.size() * 1024);
  out.beginObject()
      .key("stream")
      .string(index.stream)
      .key("hourMs")
      .integer(index.hourMs)
      .key("entries")
      .beginArray();
  // Each item's entry must be set, as it is dereferenced here unchecked.
  for (const HourIndex::Item& item : index.items) {
    out.beginObject()
        .key("key")
        .string(item.key)
        .key("etag")
        .string(item.etag)
        .key("entry")
        .raw(encodeCatalogueEntry(*item.entry))
        .endObject();
  }
  out.endArray().endObject();
  return out.take();
}

std::optional<HourIndex> decodeHourIndex(std::string_view body) {
  const auto json = JsonValue::parse(body);
  if (!json || json->object() == nullptr) return std::nullopt;
  const JsonValue& v = *json;
  const std::string* stream = v["stream"].string();
  const auto hourMs = v["hourMs"].integer();
  const JsonValue::Array* entries = v["entries"].array();
  if (stream == nullptr || !hourMs || entries == nullptr) return std::nullopt;
  HourIndex index{*stream, *hourMs, {}};
  index.items.reserve(entries->size());
  for (const JsonValue& item : *entries) {
    const std::string* key = item["key"].string();
    const std::string* etag = item["etag"].string();
    auto entry = decodeCatalogueEntry(item["entry"]);
    // One bad item rejects the whole index, so a caller is not handed an hour with entries
    // silently dropped.
    if (key == nullptr || etag == nullptr || !entry) return std::nullopt;
    index.items.push_back({*key, *etag, std::make_shared<const CatalogueEntry>(std::move(*entry))});
  }
  return index;
}

}  // namespace streamrec

#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace streamrec {

// Compact JSON output. Strings are escaped so that the text is safe to embed
// in HTML as well: quotation mark and backslash with a backslash, \b \f \n \r
// \t, other controls and "<" ">" "&" U+2028 U+2029 as \u escapes, and every
// byte that is not part of well-formed UTF-8 as \ufffd.
void appendJsonString(std::string& out, std::string_view text);

// Writes values one after another, placing commas and colons itself.
// Members of an object come in the order they are written.
class JsonWriter {
 public:
  JsonWriter& beginObject();
  JsonWriter& endObject();
  JsonWriter& beginArray();
  JsonWriter& endArray();
  JsonWriter& key(std::string_view name);
  JsonWriter& string(std::string_view value);
  JsonWriter& integer(std::int64_t value);
  JsonWriter& boolean(bool value);
  JsonWriter& raw(std::string_view json);  // an already encoded value

  void reserve(std::size_t bytes) { out_.reserve(bytes); }

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void beforeValue();

  std::string out_;
  std::vector<bool> needComma_;  // one entry per open object or array
  bool afterKey_ = false;
};

// An object built from a string-keyed map: its members come out in ascending
// byte order of their keys, whatever order they were set in.
class JsonMap {
 public:
  JsonMap& set(std::string_view key, std::string_view value);
  JsonMap& setInteger(std::string_view key, std::int64_t value);
  JsonMap& setBoolean(std::string_view key, bool value);
  JsonMap& setRaw(std::string_view key, std::string json);

  std::string encode() const;

 private:
  std::map<std::string, std::string> members_;  // key -> encoded value
};

}  // namespace streamrec

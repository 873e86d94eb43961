/*
 * Builds compact JSON by appending to a single string. Containers, keys and scalars all pass
 * through beforeValue, which decides on the comma from a stack holding one flag per open
 * container, while a written key sets afterKey_ so that its value follows the colon directly.
 * Callers close each container they open and follow each key with one value. JsonMap holds its
 * members already encoded and replays them through a JsonWriter when asked for the text.
 */
#include "json/json_writer.h"

#include <fmt/format.h>

#include "json/utf8.h"

namespace streamrec {

namespace {

// Must refuse every character that appendJsonString escapes: a run accepted here is copied without
// being looked at again.
bool isPlainAscii(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte >= 0x20 && byte < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

}  // namespace

void appendJsonString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto appendUnicodeEscape = [&out](unsigned value) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(value >> shift) & 0xF]);
  };

  out.push_back('"');
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Printable ASCII that needs no escape, the bulk of every answer, is
    // copied a run at a time; every other byte goes through the decoder.
    const std::size_t plain = pos;
    while (pos < text.size() && isPlainAscii(text[pos])) ++pos;
    out.append(text.substr(plain, pos - plain));
    // decodeRune needs a byte at `pos`, so a run that reaches the end of the text stops here.
    if (pos == text.size()) break;
    const DecodedRune r = decodeRune(text, pos);
    if (r.rune == kInvalidRune) {
      // An ill-formed byte has size 1, so a text ending in the cut-off sequence E2 82 yields two
      // of these.
      out += "\\ufffd";
    } else {
      switch (r.rune) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '<':
        case '>':
        case '&':
        case 0x2028:
        case 0x2029:
          appendUnicodeEscape(r.rune);
          break;
        default:
          if (r.rune < 0x20) {
            appendUnicodeEscape(r.rune);
          } else {
            // Already well-formed UTF-8, so the source bytes are copied rather than encoded again.
            out.append(text.substr(pos, r.size));
          }
      }
    }
    pos += r.size;
  }
  out.push_back('"');
}

// For the array [1,2] the flag is false at 1, which only sets it, and true at 2, which puts the
// comma first. In an object the key takes the comma and its value merely clears afterKey_. With no
// container open nothing is placed.
void JsonWriter::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!needComma_.empty()) {
    if (needComma_.back()) out_.push_back(',');
    needComma_.back() = true;
  }
}

JsonWriter& JsonWriter::beginObject() {
  beforeValue();
  out_.push_back('{');
  needComma_.push_back(false);
  return *this;
}

JsonWriter& JsonWriter::endObject() {
  out_.push_back('}');
  // Uncovers the enclosing container's flag, which beforeValue set when this object was opened, so
  // the next sibling gets its comma. Needs an open container.
  needComma_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::beginArray() {
  beforeValue();
  out_.push_back('[');
  needComma_.push_back(false);
  return *this;
}

JsonWriter& JsonWriter::endArray() {
  out_.push_back(']');
  needComma_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view name) {
  beforeValue();
  appendJsonString(out_, name);
  out_.push_back(':');
  afterKey_ = true;
  return *this;
}

JsonWriter& JsonWriter::string(std::string_view value) {
  beforeValue();
  appendJsonString(out_, value);
  return *this;
}

JsonWriter& JsonWriter::integer(std::int64_t value) {
  beforeValue();
  fmt::format_to(std::back_inserter(out_), "{}", value);
  return *this;
}

JsonWriter& JsonWriter::boolean(bool value) {
  beforeValue();
  out_ += value ? "true" : "false";
  return *this;
}

// Copied unchecked and unescaped, so `json` must be one complete value.
JsonWriter& JsonWriter::raw(std::string_view json) {
  beforeValue();
  out_ += json;
  return *this;
}

JsonMap& JsonMap::set(std::string_view key, std::string_view value) {
  std::string encoded;
  appendJsonString(encoded, value);
  return setRaw(key, std::move(encoded));
}

JsonMap& JsonMap::setInteger(std::string_view key, std::int64_t value) {
  return setRaw(key, fmt::format("{}", value));
}

JsonMap& JsonMap::setBoolean(std::string_view key, bool value) {
  return setRaw(key, value ? "true" : "false");
}

JsonMap& JsonMap::setRaw(std::string_view key, std::string json) {
  // Setting a key again replaces its earlier value, so no key comes out twice.
  members_.insert_or_assign(std::string(key), std::move(json));
  return *this;
}

std::string JsonMap::encode() const {
  // std::map over std::string orders keys by unsigned byte value.
  JsonWriter writer;
  writer.beginObject();
  for (const auto& [key, value] : members_) writer.key(key).raw(value);
  writer.endObject();
  return writer.take();
}

}  // namespace streamrec

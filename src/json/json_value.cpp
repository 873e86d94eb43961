/*
 * Parses a complete text into a tree of JsonValue and gives typed access to it. JsonValue::parse()
 * runs a parser whose methods share one cursor and fill the value passed to them; a failure in any
 * of them goes straight up and comes out as an empty optional, without reason or position. Numbers
 * stay text until integer() or unsignedInteger() converts them, so the caller chooses the range. A
 * lookup that finds nothing gives a null value, not an error.
 */
#include "json/json_value.h"

#include <charconv>

#include "json/utf8.h"

namespace streamrec {

namespace {

constexpr int kMaxDepth = 64;

}  // namespace

// Writes `value_` of the results directly. It holds a view of the text, which has to stay alive
// while parsing; the finished tree owns copies.
class JsonValueParser {
 public:
  explicit JsonValueParser(std::string_view text) : text_(text) {}

  std::optional<JsonValue> document() {
    JsonValue value;
    if (!parseValue(value, 0)) return std::nullopt;
    skipSpace();
    // Only blanks may follow the value: "1 " is accepted, "1 2" is not.
    if (pos_ != text_.size()) return std::nullopt;
    return value;
  }

 private:
  void skipSpace() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' ||
                                   text_[pos_] == '\n' || text_[pos_] == '\r'))
      ++pos_;
  }

  // Blanks are consumed even when the answer is false, so this is for use between tokens, not
  // inside strings or numbers.
  bool take(char c) {
    skipSpace();
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  // Compares only the word itself. In "nullx" it succeeds, and the "x" is refused by whoever reads
  // on: document() or the enclosing container.
  bool literal(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  bool parseValue(JsonValue& out, int depth) {
    // The outermost value is at depth 0 and each container adds one, so values at depth 64 are
    // read and those at 65 end the parse. This bounds the recursion.
    if (depth > kMaxDepth) return false;
    skipSpace();
    if (pos_ >= text_.size()) return false;
    const char c = text_[pos_];
    if (c == '{') return parseObject(out, depth);
    if (c == '[') return parseArray(out, depth);
    if (c == '"') {
      std::string s;
      if (!parseString(s)) return false;
      out.value_ = std::move(s);
      return true;
    }
    if (c == 't' || c == 'f') {
      const bool value = c == 't';
      if (!literal(value ? "true" : "false")) return false;
      out.value_ = value;
      return true;
    }
    // Writes nothing to `out`: callers pass a newly made JsonValue, which already stands for null.
    if (c == 'n') return literal("null");
    return parseNumber(out);
  }

  bool parseNumber(JsonValue& out) {
    const std::size_t start = pos_;
    const auto digits = [&] {
      const std::size_t from = pos_;
      while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
      // False when no digit was there, which refuses "-", "1." and "1e".
      return pos_ > from;
    };
    if (pos_ < text_.size() && text_[pos_] == '-') ++pos_;
    if (!digits()) return false;
    if (pos_ < text_.size() && text_[pos_] == '.') {
      ++pos_;
      if (!digits()) return false;
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
      if (!digits()) return false;
    }
    // Keeping the text avoids rounding: 9007199254740993 would not survive a double.
    out.value_ = JsonValue::Number{std::string(text_.substr(start, pos_ - start))};
    return true;
  }

  bool parseArray(JsonValue& out, int depth) {
    ++pos_;
    JsonValue::Array items;
    if (!take(']')) {
      do {
        JsonValue item;
        // A comma commits to another value, so "[1,]" fails here. Items are gathered aside, and
        // `out` is set only once the array is complete.
        if (!parseValue(item, depth + 1)) return false;
        items.push_back(std::move(item));
      } while (take(','));
      if (!take(']')) return false;
    }
    out.value_ = std::move(items);
    return true;
  }

  bool parseObject(JsonValue& out, int depth) {
    ++pos_;
    JsonValue::Object members;
    if (!take('}')) {
      do {
        skipSpace();
        std::string name;
        // parseString() skips its first byte unseen, so the quotation mark has to be checked
        // before the call.
        if (pos_ >= text_.size() || text_[pos_] != '"' || !parseString(name)) return false;
        if (!take(':')) return false;
        JsonValue value;
        if (!parseValue(value, depth + 1)) return false;
        // Duplicate names are all kept, in text order.
        members.emplace_back(std::move(name), std::move(value));
      } while (take(','));
      if (!take('}')) return false;
    }
    out.value_ = std::move(members);
    return true;
  }

  // On a bad digit the cursor has already moved; a caller that wants to go on has to restore it.
  bool hex4(char32_t& out) {
    if (pos_ + 4 > text_.size()) return false;
    out = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = text_[pos_++];
      out <<= 4;
      if (c >= '0' && c <= '9') {
        out |= static_cast<char32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        out |= static_cast<char32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        out |= static_cast<char32_t>(c - 'A' + 10);
      } else {
        return false;
      }
    }
    return true;
  }

  bool parseString(std::string& out) {
    ++pos_;  // the opening quotation mark
    while (pos_ < text_.size()) {
      const char c = text_[pos_++];
      if (c == '"') return true;
      // Without the cast, bytes from 0x80 up would be negative where char is signed, and non-ASCII
      // text would be refused as control characters.
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (pos_ >= text_.size()) return false;
      const char e = text_[pos_++];
      switch (e) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          char32_t unit = 0;
          if (!hex4(unit)) return false;
          if (unit >= 0xd800 && unit < 0xdc00 && text_.substr(pos_, 2) == "\\u") {
            const std::size_t back = pos_;
            pos_ += 2;
            char32_t low = 0;
            if (hex4(low) && low >= 0xdc00 && low < 0xe000) {
              unit = 0x10000 + ((unit - 0xd800) << 10) + (low - 0xdc00);
            } else {
              // The second escape is no low half, so it is left for the next round of the loop to
              // read by itself.
              pos_ = back;
            }
          }
          // Has to follow the joining above; a joined pair is at least 0x10000 and passes by.
          if (unit >= 0xd800 && unit < 0xe000) unit = 0xfffd;  // an unpaired surrogate
          appendRune(out, unit);
          break;
        }
        default:
          return false;
      }
    }
    // The text ended before the closing quotation mark.
    return false;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

std::optional<JsonValue> JsonValue::parse(std::string_view text) {
  return JsonValueParser(text).document();
}

std::optional<bool> JsonValue::boolean() const {
  if (const bool* b = std::get_if<bool>(&value_)) return *b;
  return std::nullopt;
}

std::optional<std::int64_t> JsonValue::integer() const {
  const Number* n = std::get_if<Number>(&value_);
  if (n == nullptr) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(n->text.data(), n->text.data() + n->text.size(), value);
  // The whole text has to be used up: "1.5" and "1e3" stop after the "1" and give none, as does a
  // value outside the 64-bit range.
  if (error != std::errc() || end != n->text.data() + n->text.size()) return std::nullopt;
  return value;
}

std::optional<std::uint64_t> JsonValue::unsignedInteger() const {
  const Number* n = std::get_if<Number>(&value_);
  if (n == nullptr) return std::nullopt;
  // from_chars takes no minus sign for an unsigned type, so "-1" gives none instead of wrapping
  // round.
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(n->text.data(), n->text.data() + n->text.size(), value);
  if (error != std::errc() || end != n->text.data() + n->text.size()) return std::nullopt;
  return value;
}

// The first of several equal names wins. On a value that is no object the result is null too, so
// lookups can be chained, as in v["a"]["b"], without checks between them.
const JsonValue& JsonValue::operator[](std::string_view name) const {
  // Static, so the returned reference stays valid after the call; a reference to a found member
  // lasts only as long as this value.
  static const JsonValue kNull;
  if (const Object* members = object()) {
    for (const auto& [key, value] : *members) {
      if (key == name) return value;
    }
  }
  return kNull;
}

}  // namespace streamrec

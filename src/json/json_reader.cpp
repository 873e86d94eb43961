/*
 * Reads a request body in two steps: a recursive-descent parser checks the first JSON value and
 * gathers the members of a top-level object in text order, then these are matched with the
 * caller's fields and copied. As copying starts only after the parse has succeeded, a syntax error
 * leaves the fields untouched, while a wrong type found in the second step does not hold up the
 * other fields. Nested values are checked and dropped. The parse methods share one cursor, which
 * on success stands just behind what was read and on a syntax error supplies the reported offset.
 */
#include "json/json_reader.h"

#include <optional>
#include <vector>

#include <fmt/format.h>

#include "json/utf8.h"
#include "util/ascii.h"

namespace streamrec {

namespace {

// Far deeper than any request body needs, and shallow enough for the stack
// of a connection thread even in a sanitizer build (where frames are large).
constexpr int kMaxDepth = 512;

// Numbers, booleans, arrays and objects share kOther, since the fields only need strings and null
// told apart from the rest.
enum class Kind { kNull, kString, kOther };

struct Member {
  std::string key;
  Kind kind;
  std::string value;  // set for kString
};

// Works on a view, so the text has to outlive the parser, and the cursor never rewinds to the
// start: one parser reads one body.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  enum class TopLevel { kObject, kNull, kOther };

  // Parses the first value. For a top-level object, its members are kept.
  Result<TopLevel> parseTopLevel(std::vector<Member>& members) {
    skipSpace();
    if (atEnd()) return fail("unexpected end of JSON input");
    if (peek() == '{') {
      // The vector is handed on only here. Objects reached through parseValue() get a null pointer
      // instead, so {"a":{"b":"x"}} yields the member "a" and never "b".
      if (auto ok = parseObject(0, &members); !ok) return std::unexpected(ok.error());
      return TopLevel::kObject;
    }
    auto kind = parseValue(0, nullptr);
    if (!kind) return std::unexpected(kind.error());
    return *kind == Kind::kNull ? TopLevel::kNull : TopLevel::kOther;
  }

 private:
  bool atEnd() const { return pos_ >= text_.size(); }
  // Must not be called at the end of the text; callers test atEnd() first.
  char peek() const { return text_[pos_]; }

  void skipSpace() {
    while (!atEnd() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) {
      ++pos_;
    }
  }

  // Blames the byte under the cursor, so a method has to leave pos_ on the offending byte before
  // it returns this.
  std::unexpected<Error> syntaxError() const {
    if (atEnd()) return fail("unexpected end of JSON input");
    return fail(fmt::format("invalid character {:?} at offset {}", peek(), pos_));
  }

  // `stringOut` may be null, in which case a string is still checked in full but its text is
  // thrown away. Values of other kinds leave it untouched.
  Result<Kind> parseValue(int depth, std::string* stringOut) {
    // Bounds the recursion through parseArray() and parseObject(), which would otherwise go as
    // deep as the input asks. Members of the top-level object are at depth 0; each container
    // inside adds one.
    if (depth > kMaxDepth) return fail("exceeded max depth");
    skipSpace();
    if (atEnd()) return syntaxError();
    switch (peek()) {
      case '{':
        if (auto ok = parseObject(depth + 1, nullptr); !ok) return std::unexpected(ok.error());
        return Kind::kOther;
      case '[':
        if (auto ok = parseArray(depth + 1); !ok) return std::unexpected(ok.error());
        return Kind::kOther;
      case '"': {
        std::string scratch;
        if (auto ok = parseString(stringOut ? *stringOut : scratch); !ok) {
          return std::unexpected(ok.error());
        }
        return Kind::kString;
      }
      case 't':
        return parseLiteral("true", Kind::kOther);
      case 'f':
        return parseLiteral("false", Kind::kOther);
      case 'n':
        return parseLiteral("null", Kind::kNull);
      default:
        // Whatever starts no other value is tried as a number, whose first check then reports the
        // stray character.
        if (auto ok = parseNumber(); !ok) return std::unexpected(ok.error());
        return Kind::kOther;
    }
  }

  Result<Kind> parseLiteral(std::string_view word, Kind kind) {
    // For "trux" the loop passes "tru" and the error names "x"; for "tru" it reaches the end, and
    // the error is the one for cut-off input.
    if (text_.substr(pos_, word.size()) != word) {
      // Point at the first byte that differs.
      while (!atEnd() && text_.substr(pos_, 1) == word.substr(0, 1)) {
        ++pos_;
        word.remove_prefix(1);
      }
      return syntaxError();
    }
    pos_ += word.size();
    return kind;
  }

  // Checks the form only; no numeric value is computed, so a number of any size passes.
  Status parseNumber() {
    const auto digit = [this] { return !atEnd() && peek() >= '0' && peek() <= '9'; };
    if (!atEnd() && peek() == '-') ++pos_;
    if (!digit()) return syntaxError();
    // A leading zero stands alone. In {"a":01} the number ends after "0", and parseObject() then
    // fails on "1", where it wants a comma or a brace.
    if (peek() == '0') {
      ++pos_;
    } else {
      while (digit()) ++pos_;
    }
    if (!atEnd() && peek() == '.') {
      ++pos_;
      if (!digit()) return syntaxError();
      while (digit()) ++pos_;
    }
    if (!atEnd() && (peek() == 'e' || peek() == 'E')) {
      ++pos_;
      if (!atEnd() && (peek() == '+' || peek() == '-')) ++pos_;
      if (!digit()) return syntaxError();
      while (digit()) ++pos_;
    }
    return {};
  }

  Status parseArray(int depth) {
    ++pos_;  // '['
    skipSpace();
    if (!atEnd() && peek() == ']') {
      ++pos_;
      return {};
    }
    while (true) {
      if (auto kind = parseValue(depth, nullptr); !kind) return std::unexpected(kind.error());
      skipSpace();
      if (atEnd()) return syntaxError();
      if (peek() == ']') {
        ++pos_;
        return {};
      }
      if (peek() != ',') return syntaxError();
      // After a comma the loop demands another value, so "[1,]" fails on the bracket.
      ++pos_;
    }
  }

  Status parseObject(int depth, std::vector<Member>* members) {
    ++pos_;  // '{'
    skipSpace();
    if (!atEnd() && peek() == '}') {
      ++pos_;
      return {};
    }
    while (true) {
      skipSpace();
      // Also reached after a comma, which is why {"a":"x",} is refused.
      if (atEnd() || peek() != '"') return syntaxError();
      Member member;
      if (auto ok = parseString(member.key); !ok) return ok;
      skipSpace();
      if (atEnd() || peek() != ':') return syntaxError();
      ++pos_;
      auto kind = parseValue(depth, members ? &member.value : nullptr);
      if (!kind) return std::unexpected(kind.error());
      member.kind = *kind;
      // Duplicates are kept in text order; readJsonFields() relies on this to let the last one
      // win.
      if (members) members->push_back(std::move(member));
      skipSpace();
      if (atEnd()) return syntaxError();
      if (peek() == '}') {
        ++pos_;
        return {};
      }
      if (peek() != ',') return syntaxError();
      ++pos_;
    }
  }

  std::optional<char32_t> parseHex4() {
    // The cursor is never beyond the end, so the subtraction cannot wrap.
    if (text_.size() - pos_ < 4) return std::nullopt;
    char32_t value = 0;
    for (int i = 0; i < 4; ++i) {
      const int digit = hexDigitValue(text_[pos_ + i]);
      if (digit < 0) return std::nullopt;
      value = (value << 4) | static_cast<char32_t>(digit);
    }
    // The cursor moves only when all four digits are good, so an error names the first of the
    // four.
    pos_ += 4;
    return value;
  }

  // Appends to `out` and does not clear it; callers pass an empty string.
  Status parseString(std::string& out) {
    ++pos_;  // opening quote
    while (true) {
      if (atEnd()) return syntaxError();
      const auto c = static_cast<unsigned char>(peek());
      if (c == '"') {
        ++pos_;
        return {};
      }
      // Control characters, line feeds included, are allowed in a string only as escapes.
      if (c < 0x20) return syntaxError();
      if (c == '\\') {
        ++pos_;
        if (auto ok = parseEscape(out); !ok) return ok;
        continue;
      }
      const DecodedRune r = decodeRune(text_, pos_);
      if (r.rune == kInvalidRune) {
        appendRune(out, kReplacementRune);
      } else {
        out.append(text_.substr(pos_, r.size));
      }
      pos_ += r.size;
    }
  }

  Status parseEscape(std::string& out) {
    if (atEnd()) return syntaxError();
    const char c = peek();
    ++pos_;
    switch (c) {
      case '"':
        out.push_back('"');
        return {};
      case '\\':
        out.push_back('\\');
        return {};
      case '/':
        out.push_back('/');
        return {};
      case 'b':
        out.push_back('\b');
        return {};
      case 'f':
        out.push_back('\f');
        return {};
      case 'n':
        out.push_back('\n');
        return {};
      case 'r':
        out.push_back('\r');
        return {};
      case 't':
        out.push_back('\t');
        return {};
      case 'u':
        break;
      default:
        // Steps back so that the error names the unknown escape character and not the one behind
        // it.
        --pos_;
        return syntaxError();
    }
    const auto unit = parseHex4();
    if (!unit) return syntaxError();
    char32_t rune = *unit;
    if (rune >= 0xD800 && rune <= 0xDBFF) {
      // A high surrogate counts only when a low one follows at once; otherwise
      // it alone is replaced and the next escape is read on its own.
      const std::size_t save = pos_;
      std::optional<char32_t> low;
      if (text_.substr(pos_, 2) == "\\u") {
        pos_ += 2;
        low = parseHex4();
      }
      if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
        rune = 0x10000 + ((rune - 0xD800) << 10) + (*low - 0xDC00);
      } else {
        pos_ = save;
        rune = kReplacementRune;
      }
    } else if (rune >= 0xDC00 && rune <= 0xDFFF) {
      rune = kReplacementRune;
    }
    appendRune(out, rune);
    return {};
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

// Simple case folding, enough to compare against lower-case ASCII names: the
// only runes outside ASCII that fold onto an ASCII letter are U+017F (long s)
// and U+212A (Kelvin sign).
bool foldEqualsAsciiLower(std::string_view key, std::string_view lowerName) {
  // `pos` walks the bytes of the key and `i` those of the name; they drift apart when a folded
  // rune takes more than one byte.
  std::size_t pos = 0;
  std::size_t i = 0;
  while (pos < key.size()) {
    const DecodedRune r = decodeRune(key, pos);
    pos += r.size;
    char32_t folded = r.rune;
    if (folded >= 'A' && folded <= 'Z') folded += 'a' - 'A';
    if (folded == 0x017F) folded = 's';
    if (folded == 0x212A) folded = 'k';
    if (i >= lowerName.size() || folded != static_cast<unsigned char>(lowerName[i])) return false;
    ++i;
  }
  // Refuses a key that is only the beginning of the name.
  return i == lowerName.size();
}

}  // namespace

Status readJsonFields(std::string_view body, std::span<const JsonField> fields) {
  Parser parser(body);
  std::vector<Member> members;
  auto top = parser.parseTopLevel(members);
  if (!top) return std::unexpected(top.error());
  if (*top == Parser::TopLevel::kNull) return {};
  if (*top == Parser::TopLevel::kOther)
    return fail("json: cannot unmarshal non-object into request");

  // Holds the last type error while the loop goes on. With {"a":1,"a":"x"} the field "a" becomes
  // "x" and the error is still returned.
  Status status;
  for (const Member& member : members) {
    for (const JsonField& field : fields) {
      if (!foldEqualsAsciiLower(member.key, field.key)) continue;
      if (member.kind == Kind::kString) {
        *field.target = member.value;
      } else if (member.kind == Kind::kOther) {
        status = fail(fmt::format("json: cannot unmarshal non-string into field {}", field.key));
      }
      // One member fills at most one field, the first that matches.
      break;
    }
  }
  return status;
}

}  // namespace streamrec

/*
 * Percent-encodes and decodes text one byte at a time, so multi-byte characters become several
 * escapes. Encoding cannot fail, while decoding stops at the first malformed escape and returns an
 * error in place of partial text. Decoding leaves "+" as it is.
 */
#include "util/uri.h"

#include "util/ascii.h"

namespace streamrec {

std::string uriEncode(std::string_view text, std::string_view alsoKeep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    const bool unreserved = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') ||
                            (u >= '0' && u <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved || alsoKeep.find(c) != std::string_view::npos) {
      out.push_back(c);
    } else {
      out.push_back('%');
      // High half first: a blank, 0x20, becomes "%20".
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 0xF]);
    }
  }
  return out;
}

Result<std::string> percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // Both digits must lie within the text: "%4" has size 2, so index 0 + 2 fails here.
    if (i + 2 >= text.size()) return fail("invalid URL escape");
    const int hi = hexDigitValue(text[i + 1]);
    const int lo = hexDigitValue(text[i + 2]);
    if (hi < 0 || lo < 0) return fail("invalid URL escape");
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

}  // namespace streamrec

#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace streamrec {

// Strict UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
struct DecodedRune {
  char32_t rune;     // kInvalidRune when the bytes at the position are ill-formed
  std::size_t size;  // bytes taken: 1 for an ill-formed byte, so each one is replaced alone
};

inline constexpr char32_t kInvalidRune = 0xFFFFFFFF;
inline constexpr char32_t kReplacementRune = 0xFFFD;

// Decodes the rune that starts at `pos` (which must be inside `text`).
DecodedRune decodeRune(std::string_view text, std::size_t pos);

// Appends the UTF-8 form of `rune` (a valid scalar value).
void appendRune(std::string& out, char32_t rune);

}  // namespace streamrec

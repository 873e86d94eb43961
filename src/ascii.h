#pragma once

#include <algorithm>
#include <cctype>
#include <string_view>

// Compares two texts ignoring the letter case of ASCII letters, as HTTP
// header names and tokens are compared.
inline bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

#pragma once

#include <string>
#include <string_view>

// Percent-encodes every byte except the RFC 3986 unreserved characters
// (letters, digits, "-", ".", "_", "~") and those in `alsoKeep`, with
// upper-case hexadecimal digits.
std::string uriEncode(std::string_view text, std::string_view alsoKeep = {});

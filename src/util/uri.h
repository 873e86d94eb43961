#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace streamrec {

// Percent-encodes every byte except the RFC 3986 unreserved characters
// (letters, digits, "-", ".", "_", "~") and those in `alsoKeep`, with
// upper-case hexadecimal digits.
std::string uriEncode(std::string_view text, std::string_view alsoKeep = {});

// Decodes every "%XX"; a "%" not followed by two hexadecimal digits is an
// error.
Result<std::string> percentDecode(std::string_view text);

}  // namespace streamrec

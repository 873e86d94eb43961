#pragma once

#include <string>
#include <string_view>

// Percent-encodes every byte except the RFC 3986 unreserved characters
// (letters, digits, "-", ".", "_", "~") and, when `keepSlash`, "/", with
// upper-case hexadecimal digits.
std::string uriEncode(std::string_view text, bool keepSlash);

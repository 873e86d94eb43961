#pragma once

#include <span>
#include <string>
#include <string_view>

#include "util/error.h"

namespace streamrec {

// One string field that a request body may fill: `key` is the member name in
// lower case ASCII, `target` the field.
struct JsonField {
  std::string_view key;
  std::string* target;
};

// Reads the first JSON value of `body` into `fields`, the way a lenient
// decoder of a record would:
// - whatever follows the first complete value is ignored;
// - member names match without regard to letter case (Unicode simple case
//   folding); other members are skipped; a later duplicate wins;
// - a member whose value is null leaves its field as it was; a body of null
//   is accepted and sets nothing;
// - strings are unescaped; ill-formed UTF-8 and unpaired surrogates become
//   U+FFFD.
// Errors: an empty or blank body, text that is not well-formed JSON (then no
// field is set), a top-level value other than an object or null, and a known
// member whose value is not a string (that member alone is skipped; the
// others still apply).
Status readJsonFields(std::string_view body, std::span<const JsonField> fields);

}  // namespace streamrec

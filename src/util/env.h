#pragma once

#include <optional>
#include <string>

namespace streamrec {

// The value of environment variable `name`, or none when it is unset or set
// to the empty text: every setting of the service treats both alike.
std::optional<std::string> envValue(const char* name);

}  // namespace streamrec

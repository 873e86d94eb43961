/*
 * Copies an environment variable into an owned string, folding unset and empty into none.
 */
#include "util/env.h"

#include <cstdlib>

namespace streamrec {

std::optional<std::string> envValue(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

}  // namespace streamrec

#!/usr/bin/env bash
# Checks formatting and runs clang-tidy over the service's sources.
# clang 16 reaches libstdc++ 12's std::expected only when told that it
# supports C++20 concepts in full, hence the macro below.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset debug >/dev/null
clang-format --dry-run -Werror $(git ls-files '*.cpp' '*.h')
run-clang-tidy-16 -quiet -p build/debug \
  -extra-arg=-std=c++2b -extra-arg=-U__cpp_concepts -extra-arg=-D__cpp_concepts=202002L 'src/' 2>&1 |
  grep -E 'warning:|error:' | sort -u || true

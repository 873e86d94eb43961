#!/usr/bin/env bash
# Checks formatting and runs clang-tidy over the service's sources; exits 1 on
# any finding. clang 16 reaches libstdc++ 12's std::expected only when told
# that it supports C++20 concepts in full, hence the macro below.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset debug >/dev/null

status=0
clang-format-16 --dry-run -Werror $(git ls-files '*.cpp' '*.h') || status=1

tidy=$(run-clang-tidy-16 -quiet -p build/debug -clang-tidy-binary "$PWD/scripts/clang-tidy-bounded.sh" \
  -extra-arg=-std=c++2b -extra-arg=-U__cpp_concepts -extra-arg=-D__cpp_concepts=202002L \
  'src/' 2>&1) || status=1
findings=$(grep -E 'warning:|error:' <<<"$tidy" | sort -u || true)
if [ -n "$findings" ]; then
  echo "$findings"
  status=1
elif [ "$status" -ne 0 ]; then
  echo "$tidy" | tail -n 40
fi
[ "$status" -eq 0 ] && echo "lint: clean"
exit "$status"

#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine and runs every test: lint, the clang
# build that checks the lock rules, unit tests, tests of the real binary
# against a local object store, a live MP4 source and a capturing backend, the
# same again under ThreadSanitizer and under AddressSanitizer, the package
# and the container image made from it, and a short fuzz run.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

jobs=$(nproc)
status=0

bash scripts/lint.sh || status=1

# clang's thread-safety analysis of every lock annotation; findings are errors.
cmake --preset thread-safety >/dev/null
cmake --build --preset thread-safety -j "$jobs" || status=1

cmake --preset release >/dev/null
cmake --build --preset release -j "$jobs"

bash scripts/store.sh start
trap 'bash scripts/store.sh stop' EXIT
eval "$(bash scripts/store.sh env | sed 's/^/export TEST_/')"

ctest --preset release -j "$jobs" || status=1

# The Debian package: builds, installs, its unit verifies, the binary answers.
bash scripts/package-check.sh || status=1

# The container image made from that package, run with podman: healthy, not
# root, read-only, records a segment, drains on `podman stop`.
bash scripts/container-check.sh || status=1

# Everything once more under ThreadSanitizer: the unit tests and the real
# binary in the end-to-end tests.
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$jobs"
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 exitcode=66" \
  ctest --preset tsan -j "$jobs" || status=1

# And under AddressSanitizer with UndefinedBehaviorSanitizer.
cmake --preset asan >/dev/null
cmake --build --preset asan -j "$jobs"
ASAN_OPTIONS="detect_leaks=1" UBSAN_OPTIONS="halt_on_error=1 print_stacktrace=1" \
  ctest --preset asan -j "$jobs" || status=1

# A short run of the request body fuzzer.
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
corpus=$(mktemp -d)
fuzzlog=$(mktemp)
if build/fuzz/fuzz/json_reader_fuzz -max_total_time="${FUZZ_SECONDS:-30}" "$corpus" >"$fuzzlog" 2>&1; then
  tail -n 1 "$fuzzlog"
else
  cat "$fuzzlog"  # the crash report and the input that caused it
  status=1
fi
rm -rf "$corpus" "$fuzzlog"

exit "$status"

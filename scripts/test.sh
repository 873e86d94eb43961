#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine and runs every test: unit tests, tests of
# the real binary against a local object store, a live MP4 source and a
# capturing backend, the same again under ThreadSanitizer and under
# AddressSanitizer, and a short fuzz run.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

jobs=$(nproc)
cmake --preset release >/dev/null
cmake --build --preset release -j "$jobs"

bash scripts/store.sh start
trap 'bash scripts/store.sh stop' EXIT
eval "$(bash scripts/store.sh env | sed 's/^/export TEST_/')"

status=0
ctest --preset release -j "$jobs" || status=1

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
build/fuzz/fuzz/json_reader_fuzz -max_total_time="${FUZZ_SECONDS:-30}" "$corpus" 2>&1 | tail -n 1 || status=1
rm -rf "$corpus"

exit "$status"

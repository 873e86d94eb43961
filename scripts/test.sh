#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine and runs every test: lint, the clang
# build that checks the lock rules, unit tests, tests of the real binary
# against a local object store, a live MP4 source and a capturing backend, the
# same again under ThreadSanitizer and under AddressSanitizer, the package
# and the container image made from it, and a short fuzz run.
set -euo pipefail
cd "$(dirname "$0")/.."

# Each stage's wall time, printed as it ends and again, all together, at the
# end of the run.
stages=()
stage_began=$SECONDS
stage_done() {
  local took=$((SECONDS - stage_began))
  stages+=("$(printf '%-34s %4d:%02d' "$1" $((took / 60)) $((took % 60)))")
  echo "stage: $1 took ${took}s"
  stage_began=$SECONDS
}
print_stages() {
  echo "stage times (minutes:seconds):"
  printf '  %s\n' "${stages[@]}"
  printf '  %-34s %4d:%02d\n' "total" $((SECONDS / 60)) $((SECONDS % 60))
}

bash scripts/install-deps.sh
stage_done "install"

jobs=$(nproc)
status=0

bash scripts/lint.sh || status=1
stage_done "lint"

# clang's thread-safety analysis of every lock annotation; findings are errors.
cmake --preset thread-safety >/dev/null
cmake --build --preset thread-safety -j "$jobs" || status=1
stage_done "lock-rule build"

cmake --preset release >/dev/null
cmake --build --preset release -j "$jobs"
stage_done "release build"

bash scripts/store.sh start
trap 'bash scripts/store.sh stop' EXIT
eval "$(bash scripts/store.sh env | sed 's/^/export TEST_/')"
stage_done "object store start"

ctest --preset release -j "$jobs" || status=1
stage_done "release tests"

# The Debian package: builds, installs, its unit verifies, the binary answers.
bash scripts/package-check.sh || status=1
stage_done "package check"

# The container image made from that package, run with podman: healthy, not
# root, read-only, records a segment, drains on `podman stop`.
bash scripts/container-check.sh || status=1
stage_done "container check"

# Everything once more under ThreadSanitizer: the unit tests and the real
# binary in the end-to-end tests.
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$jobs"
stage_done "ThreadSanitizer build"
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 exitcode=66" \
  ctest --preset tsan -j "$jobs" || status=1
stage_done "ThreadSanitizer tests"

# And under AddressSanitizer with UndefinedBehaviorSanitizer.
cmake --preset asan >/dev/null
cmake --build --preset asan -j "$jobs"
stage_done "AddressSanitizer build"
ASAN_OPTIONS="detect_leaks=1" UBSAN_OPTIONS="halt_on_error=1 print_stacktrace=1" \
  ctest --preset asan -j "$jobs" || status=1
stage_done "AddressSanitizer tests"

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
stage_done "fuzz build and run"

print_stages
exit "$status"

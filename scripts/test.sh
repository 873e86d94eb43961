#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine and runs every test: lint, the clang
# build that checks the lock rules, unit tests, tests of the real binary
# against a local object store, a live MP4 source and a capturing backend, the
# same again under ThreadSanitizer and under AddressSanitizer, the package
# and the container image made from it, and a short fuzz run.
#
# The tests of the real binary mostly wait on real time (live streams,
# segment lengths, peers that stall), leaving the CPU idle. The builds and
# checks that no test stage needs yet (lint, the lock-rule build, the
# sanitizer builds, the fuzzer) run meanwhile in a lane of their own at the
# idle scheduling class: they take only CPU time nobody else wants, so the
# tests run as they would alone. Each test stage waits for the build it runs.
set -euo pipefail
cd "$(dirname "$0")/.."

# Each stage's wall time, printed as it ends and again, all together, at the
# end of the run; the idle lane's stages are timed on their own.
stages=()
stage_began=$SECONDS
stage_done() {
  local took=$((SECONDS - stage_began))
  stages+=("$(printf '%-40s %4d:%02d' "$1" $((took / 60)) $((took % 60)))")
  echo "stage: $1 took ${took}s"
  stage_began=$SECONDS
}
print_stages() {
  echo "stage times (minutes:seconds):"
  printf '  %s\n' "${stages[@]}"
  [ -f "$lane/times" ] && sed 's/^/  /' "$lane/times"
  printf '  %-40s %4d:%02d\n' "total" $((SECONDS / 60)) $((SECONDS % 60))
}

bash scripts/install-deps.sh
stage_done "install"

jobs=$(nproc)
status=0

cmake --preset release >/dev/null
cmake --build --preset release -j "$jobs"
stage_done "release build"

# The documentation against the code: settings and their defaults, routes
# and their methods, metrics, log lines, links.
python3 scripts/check_docs.py || status=1
stage_done "documentation check"

# The idle lane: each step's output in a log of its own, its status in a
# file named after it once it has ended.
lane=$(mktemp -d)
lane_step() {
  local name=$1
  shift
  local began=$SECONDS rc=0
  # A step that hangs fails the run with its name, well inside CI's limit.
  timeout --kill-after=30 "${LANE_STEP_MINUTES:-40}m" "$@" >"$lane/$name.log" 2>&1 || rc=$?
  [ "$rc" = 124 ] && echo "$name: stopped after ${LANE_STEP_MINUTES:-40} minutes" >>"$lane/$name.log"
  printf '%-40s %4d:%02d\n' "$name (idle lane)" $(((SECONDS - began) / 60)) $(((SECONDS - began) % 60)) >>"$lane/times"
  echo "$rc" >"$lane/$name.status"
}

(
  # The idle class for this subshell and all it starts; where it is refused,
  # the lowest nice value.
  chrt --idle -p 0 "$BASHPID" >/dev/null 2>&1 || renice -n 19 -p "$BASHPID" >/dev/null
  lane_step tsan-build bash -c "cmake --preset tsan >/dev/null && cmake --build --preset tsan -j $jobs"
  lane_step asan-build bash -c "cmake --preset asan >/dev/null && cmake --build --preset asan -j $jobs"
  lane_step lint bash scripts/lint.sh
  # clang's thread-safety analysis of every lock annotation; findings are errors.
  lane_step lock-rule-build bash -c "cmake --preset thread-safety >/dev/null && cmake --build --preset thread-safety -j $jobs"
  lane_step fuzz-build bash -c "cmake --preset fuzz >/dev/null && cmake --build --preset fuzz -j $jobs"
) &
lane_pid=$!
# The outage tests' own store is started and stopped by their module; it is
# stopped here too in case the module could not.
trap 'kill "$lane_pid" 2>/dev/null || true; bash scripts/store.sh stop
  STORE_DIR=/tmp/stream-recorder-store-outages STORE_PORT=7490 bash scripts/store.sh stop' EXIT

# What is still busy once a test stage ended: a process a test left running
# takes CPU from every later stage, and all of it from the idle lane.
report_busy() {
  ps -eo pid=,pcpu=,etime=,args= --sort=-pcpu | awk -v stage="$1" \
    '$2 >= 50 { printf "busy after %s: %s\n", stage, substr($0, 1, 200) }' || true
}

# The idle lane's processes, at the normal class: once the tests are done
# nothing else needs the CPU, and a process left busy must not starve it.
lane_to_normal() {
  local pids=("$lane_pid") next p
  while ((${#pids[@]})); do
    next=()
    for p in "${pids[@]}"; do
      chrt --other -p 0 "$p" >/dev/null 2>&1 || true
      renice -n 0 -p "$p" >/dev/null 2>&1 || true
      while read -r child; do next+=("$child"); done < <(pgrep -P "$p" || true)
    done
    pids=("${next[@]}")
  done
}

# Waits for a step of the idle lane and shows its output when it failed (the
# whole of it for lint, whose findings are its output); true when it passed.
# Says every five minutes what it still waits for.
await() {
  local name=$1 since=$SECONDS note=$((SECONDS + 300))
  while [ ! -f "$lane/$name.status" ]; do
    kill -0 "$lane_pid" 2>/dev/null || break
    sleep 2
    if ((SECONDS >= note)); then
      echo "still waiting for $name after $(((SECONDS - since) / 60)) minutes"
      note=$((note + 300))
    fi
  done
  local rc
  rc=$(cat "$lane/$name.status" 2>/dev/null || echo 1)
  if [ "$rc" != 0 ] || [ "$name" = lint ]; then
    tail -n 60 "$lane/$name.log"
  fi
  echo "$name: exit status $rc"
  [ "$rc" = 0 ]
}

bash scripts/store.sh start
eval "$(bash scripts/store.sh env | sed 's/^/export TEST_/')"
stage_done "object store start"

ctest --preset release -j "$jobs" || status=1
stage_done "release tests"
report_busy "release tests"

# The Debian package: builds, installs, its unit verifies, the binary answers.
bash scripts/package-check.sh || status=1
stage_done "package check"

# The container image made from that package, run with podman: healthy, not
# root, read-only, records a segment, drains on `podman stop`.
bash scripts/container-check.sh || status=1
stage_done "container check"

# Everything once more under ThreadSanitizer: the unit tests and the real
# binary in the end-to-end tests.
if await tsan-build; then
  stage_done "wait for the ThreadSanitizer build"
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 exitcode=66" \
    ctest --preset tsan -j "$jobs" || status=1
else
  status=1
fi
stage_done "ThreadSanitizer tests"
report_busy "ThreadSanitizer tests"

# And under AddressSanitizer with UndefinedBehaviorSanitizer.
if await asan-build; then
  stage_done "wait for the AddressSanitizer build"
  ASAN_OPTIONS="detect_leaks=1" UBSAN_OPTIONS="halt_on_error=1 print_stacktrace=1" \
    ctest --preset asan -j "$jobs" || status=1
else
  status=1
fi
stage_done "AddressSanitizer tests"
report_busy "AddressSanitizer tests"
lane_to_normal

await lint || status=1
await lock-rule-build || status=1

# Short runs of the fuzzers: the request body reader and the MP4 reader.
if await fuzz-build; then
  for fuzzer in json_reader_fuzz fmp4_reader_fuzz; do
    corpus=$(mktemp -d)
    fuzzlog=$(mktemp)
    seeds=()
    [ -d "fuzz/seeds/${fuzzer%_fuzz}" ] && seeds=("fuzz/seeds/${fuzzer%_fuzz}")
    if build/fuzz/fuzz/$fuzzer -max_total_time="${FUZZ_SECONDS:-30}" "$corpus" "${seeds[@]}" >"$fuzzlog" 2>&1; then
      echo "$fuzzer: $(tail -n 1 "$fuzzlog")"
    else
      cat "$fuzzlog" # the crash report and the input that caused it
      status=1
    fi
    rm -rf "$corpus" "$fuzzlog"
  done
else
  status=1
fi
stage_done "lint, lock-rule build and fuzz run"

wait "$lane_pid" || true
print_stages
rm -rf "$lane"
exit "$status"

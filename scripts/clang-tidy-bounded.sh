#!/usr/bin/env bash
# clang-tidy with a time limit per file, for run-clang-tidy: clang-tidy 16
# was seen to spin for good on a file it checks in 4 s on every other run.
# A run that outlasts the limit is tried once more; a second one fails with
# an error line naming the file, so that lint fails instead of hanging.
limit=${CLANG_TIDY_SECONDS:-300}
for attempt in 1 2; do
  rc=0
  timeout --kill-after=10 "$limit" clang-tidy-16 "$@" || rc=$?
  [ "$rc" != 124 ] && exit "$rc"
  echo "clang-tidy: no end after ${limit} s (attempt $attempt): ${*: -1}" >&2
done
echo "${*: -1}:1:1: error: clang-tidy did not finish within ${limit} s, twice" >&2
exit 1

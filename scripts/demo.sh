#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine and runs the service's main job locally:
# builds it, starts what is not configured (a local object store, a live test
# stream, a backend that prints clip records), runs the service, starts a
# recording and shows segments landing until interrupted (Ctrl-C).
#
# Point it at real peers with ZLM_BASE, S3_ENDPOINT (with S3_ACCESS_KEY,
# S3_SECRET_KEY, S3_BUCKET) and NESTJS_BASE; whatever is set is used as is.
# DEMO_STREAM names the stream to record (default "demo"); SEGMENT_DURATION
# defaults to 10 s here so that segments land quickly.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake --preset release >/dev/null
# The service alone: the tests are built by scripts/test.sh.
cmake --build --preset release -j "$(nproc)" --target stream-recorder

pids=()
cleanup() {
  trap - EXIT INT TERM
  [ -n "${service_pid:-}" ] && kill -TERM "$service_pid" 2>/dev/null && wait "$service_pid" 2>/dev/null || true
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  [ -n "${own_store:-}" ] && bash scripts/store.sh stop
}
trap cleanup EXIT INT TERM

if [ -z "${S3_ENDPOINT:-}" ]; then
  # A local store already running (the tests') is used and left running.
  curl -s -o /dev/null "http://127.0.0.1:${STORE_PORT:-7480}/" || own_store=1
  bash scripts/store.sh start
  eval "$(bash scripts/store.sh env | sed 's/^/export /')"
fi
own_source=
if [ -z "${ZLM_BASE:-}" ]; then
  setsid python3 scripts/media_source.py --port 8081 &
  pids+=($!)
  export ZLM_BASE=http://127.0.0.1:8081
  own_source=1
fi
if [ -z "${NESTJS_BASE:-}" ]; then
  setsid python3 scripts/backend.py --port 3000 --print &
  pids+=($!)
  export NESTJS_BASE=http://127.0.0.1:3000/api/v1
fi
export SEGMENT_DURATION=${SEGMENT_DURATION:-10}
port=${HTTP_PORT:-9090}
stream=${DEMO_STREAM:-demo}

# Each in a session of its own, so that Ctrl-C reaches this script alone and
# the service gets exactly one SIGTERM: it then drains (finishes and announces
# the segment under way) while the stand-ins are still there.
setsid build/release/stream-recorder &
service_pid=$!
for _ in $(seq 1 50); do curl -sf "http://127.0.0.1:$port/health" >/dev/null && break; sleep 0.2; done
sleep 1  # the test stream's first encode
# The stand-in source as a media server runs a camera: one live stream that
# every pull joins, its time going on across pulls.
[ -n "$own_source" ] && curl -s -X PUT "$ZLM_BASE/_config/$stream" -d '{"live":true}' >/dev/null

curl -s -X POST "http://127.0.0.1:$port/record/start" \
  -d "{\"stream\":\"$stream\",\"cameraId\":\"demo-camera\",\"deviceId\":\"d1\",\"channelId\":\"c1\"}"
echo "Recording \"$stream\"; objects in s3://${S3_BUCKET:-vorn-video-events} below. Ctrl-C stops."

empty_sha=e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855
while kill -0 "$service_pid" 2>/dev/null; do
  sleep "$SEGMENT_DURATION"
  status=$(curl -s "http://127.0.0.1:$port/record/status")
  echo "--- $(date +%T) status: $status"
  # Once a segment is stored, where to watch what was recorded.
  if [ -z "${told_player:-}" ] && grep -q '"segmentCount":[1-9]' <<<"$status"; then
    echo "*** Watch the recording: http://127.0.0.1:$port/record/player (stream \"$stream\")"
    told_player=1
  fi
  curl -s --aws-sigv4 "aws:amz:${S3_REGION:-us-east-1}:s3" --user "${S3_ACCESS_KEY:-}:${S3_SECRET_KEY:-}" \
    -H "x-amz-content-sha256: $empty_sha" \
    "$S3_ENDPOINT/${S3_BUCKET:-vorn-video-events}?list-type=2&prefix=$(date +%Y/%m/%d)/" |
    grep -o '<Key>[^<]*</Key><LastModified>[^<]*</LastModified><ETag>[^<]*</ETag><Size>[0-9]*' |
    sed -E 's#<Key>([^<]*)</Key><LastModified>([^<]*)</LastModified><ETag>[^<]*</ETag><Size>#  \1  \2  #' | tail -n 5 || true
done

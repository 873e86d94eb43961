#!/usr/bin/env bash
# A local S3-compatible object store for tests and the demo: one Ceph monitor,
# one in-memory OSD and a RADOS Gateway, all on 127.0.0.1 under one folder.
#
#   scripts/store.sh start   # idempotent; returns once the bucket answers
#   scripts/store.sh stop    # stops the daemons by their own pid files
#   scripts/store.sh env     # prints the settings that point the service at it
#   scripts/store.sh gateway-kill    # kills the gateway alone (SIGKILL): a store outage;
#                                    # the monitor and the OSD keep objects and open uploads
#   scripts/store.sh gateway-start   # starts it again; returns once it answers
#   scripts/store.sh nagle-gateway-start  # a second gateway on the same store at
#                                    # port STORE_PORT+20 with Nagle on, as a gateway
#                                    # is by default (benchmarks); prints its address
#
# Settings (environment, with defaults):
#   STORE_DIR        /tmp/stream-recorder-store
#   STORE_PORT       7480
#   S3_ACCESS_KEY    recorder-test-access
#   S3_SECRET_KEY    recorder-test-secret
#   S3_BUCKET        vorn-video-events
set -euo pipefail

dir=${STORE_DIR:-/tmp/stream-recorder-store}
port=${STORE_PORT:-7480}
access=${S3_ACCESS_KEY:-recorder-test-access}
secret=${S3_SECRET_KEY:-recorder-test-secret}
bucket=${S3_BUCKET:-vorn-video-events}
conf=$dir/ceph.conf
endpoint=http://127.0.0.1:$port

log() { echo "store: $*" >&2; }

alive() { [ -f "$1" ] && kill -0 "$(cat "$1")" 2>/dev/null; }

bucket_answers() {
  curl -s -o /dev/null -w '%{http_code}' --max-time 5 \
    --aws-sigv4 "aws:amz:us-east-1:s3" --user "$access:$secret" \
    -H "x-amz-content-sha256: e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855" \
    "$endpoint/$bucket" 2>/dev/null | grep -q '^200$'
}

write_conf() {
  cat >"$conf" <<CONF
[global]
fsid = $(cat "$dir/fsid")
mon host = v2:127.0.0.1:$((port + 1)),v1:127.0.0.1:$((port + 2))
public addr = 127.0.0.1
auth cluster required = none
auth service required = none
auth client required = none
ms mon client mode = crc secure
run dir = $dir/run
pid file = $dir/run/\$name.pid
admin socket = $dir/run/\$name.asok
log file = $dir/log/\$name.log
keyring = $dir/keyring
osd pool default size = 1
osd pool default min size = 1
osd pool default pg num = 8
osd pool default pgp num = 8
osd pool default pg autoscale mode = off
mon allow pool size one = true
mon warn on pool no redundancy = false
osd crush chooseleaf type = 0
[mon]
mon data = $dir/mon
[osd]
osd data = $dir/osd
osd objectstore = memstore
memstore device bytes = $((8 << 30))
[client.rgw]
# Nagle off, as for any gateway serving small objects: without it the body of
# a small answer on a kept-alive connection waits for the client's delayed
# ACK (about 40 ms a GET here).
rgw frontends = beast endpoint=127.0.0.1:$port tcp_nodelay=1
rgw data = $dir/rgw
rgw enable usage log = false
rgw max chunk size = 4194304
# Deleted objects and the parts of aborted uploads are purged within seconds,
# not hours: tests and benchmarks delete what they wrote, and the store lives
# in memory.
rgw gc obj min wait = 0
rgw gc processor period = 10
rgw gc processor max time = 10
CONF
  nagle_conf >>"$conf"
}

# The same gateway with its front end's default: Nagle on.
nagle_port=$((port + 20))
nagle_conf() {
  cat <<CONF
[client.rgw.nagle]
rgw frontends = beast endpoint=127.0.0.1:$nagle_port
rgw data = $dir/rgw-nagle
rgw enable usage log = false
rgw max chunk size = 4194304
CONF
}

nagle_gateway_start() {
  grep -q '^\[client.rgw.nagle\]' "$conf" || nagle_conf >>"$conf"
  mkdir -p "$dir/rgw-nagle"
  if ! alive "$dir/run/client.rgw.nagle.pid"; then radosgw -c "$conf" -n client.rgw.nagle; fi
  for _ in $(seq 1 120); do
    endpoint=http://127.0.0.1:$nagle_port bucket_answers && { echo "http://127.0.0.1:$nagle_port"; return 0; }
    sleep 0.25
  done
  log "the gateway with Nagle on does not answer"
  return 1
}

start() {
  if alive "$dir/run/client.rgw.pid" && bucket_answers; then
    log "already running at $endpoint"
    return 0
  fi
  stop_daemons
  rm -rf "$dir"
  mkdir -p "$dir"/{run,log,mon,osd,rgw}
  uuidgen >"$dir/fsid"
  write_conf

  ceph-authtool --create-keyring "$dir/keyring" --gen-key -n mon. --cap mon 'allow *' >/dev/null
  monmaptool --create --fsid "$(cat "$dir/fsid")" \
    --addv a "[v2:127.0.0.1:$((port + 1)),v1:127.0.0.1:$((port + 2))]" "$dir/monmap" >/dev/null
  ceph-mon -c "$conf" --mkfs -i a --monmap "$dir/monmap" --keyring "$dir/keyring"
  ceph-mon -c "$conf" -i a

  local osd_id
  osd_id=$(ceph -c "$conf" osd create)
  ceph-osd -c "$conf" -i "$osd_id" --mkfs --osd-data "$dir/osd" --osd-uuid "$(uuidgen)" 2>/dev/null
  ceph-osd -c "$conf" -i "$osd_id" --osd-data "$dir/osd"

  radosgw -c "$conf" -n client.rgw
  for _ in $(seq 1 240); do
    curl -s -o /dev/null --max-time 2 "$endpoint" && break
    sleep 0.5
  done

  radosgw-admin -c "$conf" user create --uid=recorder --display-name=recorder \
    --access-key="$access" --secret-key="$secret" >/dev/null
  for _ in $(seq 1 60); do
    curl -s -o /dev/null --max-time 5 -X PUT \
      --aws-sigv4 "aws:amz:us-east-1:s3" --user "$access:$secret" \
      -H "x-amz-content-sha256: e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855" \
      "$endpoint/$bucket" || true
    bucket_answers && break
    sleep 0.5
  done
  bucket_answers || { log "bucket $bucket does not answer; see $dir/log"; exit 1; }
  log "ready at $endpoint, bucket $bucket"
}

stop_daemons() {
  local pid
  for f in "$dir"/run/*.pid; do
    [ -f "$f" ] || continue
    pid=$(cat "$f")
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
    rm -f "$f"
  done
}

gateway_kill() {
  local f=$dir/run/client.rgw.pid
  [ -f "$f" ] || { log "no gateway running"; return 1; }
  kill -9 "$(cat "$f")" 2>/dev/null || true
  rm -f "$f"
}

gateway_start() {
  radosgw -c "$conf" -n client.rgw
  for _ in $(seq 1 120); do
    bucket_answers && return 0
    sleep 0.25
  done
  log "gateway does not answer after restart"
  return 1
}

case "${1:-}" in
  start) start ;;
  gateway-kill) gateway_kill ;;
  gateway-start) gateway_start ;;
  nagle-gateway-start) nagle_gateway_start ;;
  stop) stop_daemons; log "stopped" ;;
  env)
    echo "S3_ENDPOINT=$endpoint"
    echo "S3_ACCESS_KEY=$access"
    echo "S3_SECRET_KEY=$secret"
    echo "S3_BUCKET=$bucket"
    ;;
  *) echo "usage: $0 start|stop|env|gateway-kill|gateway-start|nagle-gateway-start" >&2; exit 2 ;;
esac

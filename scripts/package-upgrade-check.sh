#!/usr/bin/env bash
# Upgrades from one package of the service to another as an operator's
# machine would, and checks what the upgrade must do: the new binary
# replaces the old one, the settings file the operator edited is kept (the
# new one is left beside it as .dpkg-dist), and the running service is
# drained before the new one starts and answers.
#
#   scripts/package-upgrade-check.sh PREVIOUS.deb NEW.deb   (as root)
#
# Machines that build packages here run without systemd, so `systemctl`
# is a stand-in for the calls the maintainer scripts make (is-active,
# restart, stop, daemon-reload): it runs the installed binary with the
# settings file as the unit does, and a restart sends SIGTERM and waits for
# the process to end before it starts the new one, as systemd does. What is
# checked is what the package's scripts ask of it, in order.
set -euo pipefail
previous=$1
new=$2
cd "$(dirname "$0")/.."

# An installed package is an operator's: this check installs and purges.
case "$(dpkg-query -W -f '${Status}' stream-recorder 2>/dev/null || true)" in
  *" installed") echo "package-upgrade-check: stream-recorder is installed here; remove it first" >&2; exit 1 ;;
esac

work=$(mktemp -d)
made=()  # the folders of /run/systemd this check made, innermost first
cleanup() {
  "$work/bin/systemctl" stop stream-recorder.service >/dev/null 2>&1 || true
  dpkg --purge stream-recorder >/dev/null 2>&1 || true
  for dir in "${made[@]}"; do rmdir "$dir" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "package-upgrade-check: $*" >&2
  echo "--- what systemctl was asked:" >&2
  cat "$work/events" >&2 || true
  exit 1
}

mkdir -p "$work/bin"
cat >"$work/bin/systemctl" <<'STANDIN'
#!/usr/bin/env bash
# A stand-in for systemctl: one unit, stream-recorder.service.
state=${STANDIN_STATE:?}
events=$state/events
pidfile=$state/pid
alive() { [ -f "$pidfile" ] && kill -0 "$(cat "$pidfile")" 2>/dev/null; }
start() {
  (
    set -a
    . /etc/stream-recorder/stream-recorder.env
    set +a
    exec /usr/bin/stream-recorder
  ) >>"$state/service.log" 2>&1 &
  echo $! >"$pidfile"
  echo "started $!" >>"$events"
}
stop() {
  alive || return 0
  local pid
  pid=$(cat "$pidfile")
  echo "stopping $pid" >>"$events"
  kill -TERM "$pid"
  for _ in $(seq 1 900); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$pid" 2>/dev/null && { kill -KILL "$pid"; echo "killed $pid" >>"$events"; }
  echo "stopped $pid" >>"$events"
  rm -f "$pidfile"
}
[ "${1:-}" = --quiet ] && shift
case "${1:-}" in
  daemon-reload) echo "daemon-reload" >>"$events" ;;
  is-active) [ "${2:-}" = --quiet ] && shift; alive ;;
  start) start ;;
  stop) stop ;;
  restart) stop; start ;;
  *) echo "systemctl stand-in: not handled: $*" >>"$events"; exit 1 ;;
esac
STANDIN
chmod +x "$work/bin/systemctl"
export STANDIN_STATE=$work PATH="$work/bin:$PATH"
touch "$work/events"
# The maintainer scripts call systemctl only where systemd runs. While the
# check runs, other programs on this machine may take systemd for running.
for dir in /run/systemd/system /run/systemd; do [ -d "$dir" ] || made+=("$dir"); done
# Innermost first for the cleanup; made here outermost first.
for ((i = ${#made[@]} - 1; i >= 0; i--)); do mkdir "${made[i]}"; done

dpkg --purge stream-recorder >/dev/null 2>&1 || true
dpkg --install "$previous" >/dev/null
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
settings=/etc/stream-recorder/stream-recorder.env
printf '\n# Set by the upgrade check.\nHTTP_PORT=%s\nSALVAGE_INTERVAL_SECONDS=0\n' "$port" >>"$settings"
edited=$(sha256sum <"$settings")
systemctl start stream-recorder.service
for _ in $(seq 1 100); do
  curl -sf "http://127.0.0.1:$port/health" >/dev/null && break
  sleep 0.1
done
curl -sf "http://127.0.0.1:$port/health" >/dev/null || fail "the previous release does not answer"
old_pid=$(cat "$work/pid")

# As an operator upgrades without a prompt: keep the edited settings file.
DEBIAN_FRONTEND=noninteractive dpkg --force-confdef --force-confold --install "$new" >/dev/null

version=$(dpkg-deb -f "$new" Version)
[ "$(dpkg-query -W -f '${Version}' stream-recorder)" = "$version" ] || fail "not upgraded to $version"
dpkg-deb --fsys-tarfile "$new" | tar -x -C "$work" ./usr/bin/stream-recorder
cmp -s /usr/bin/stream-recorder "$work/usr/bin/stream-recorder" || fail "the binary was not replaced"
[ "$(sha256sum <"$settings")" = "$edited" ] || fail "the edited settings file was not kept"
# The new settings file is left beside the kept one where the two packages'
# differ (else dpkg has nothing to offer).
mkdir -p "$work/previous"
dpkg-deb --fsys-tarfile "$previous" | tar -x -C "$work/previous" ./etc/stream-recorder/stream-recorder.env
if ! cmp -s "$work/previous/etc/stream-recorder/stream-recorder.env" \
  <(dpkg-deb --fsys-tarfile "$new" | tar -x -O ./etc/stream-recorder/stream-recorder.env); then
  [ -f "$settings.dpkg-dist" ] || fail "the new settings file is not beside the kept one"
fi

# Drained, then started: the old process logged its drain and ended before
# the new one began, and the new one is the new binary and answers.
grep -qx "stopping $old_pid" "$work/events" || fail "the running service was not stopped"
new_pid=$(cat "$work/pid" 2>/dev/null || true)
[ -n "$new_pid" ] && [ "$new_pid" != "$old_pid" ] || fail "no new process was started"
order=$(grep -nx -e "stopped $old_pid" -e "started $new_pid" "$work/events" | cut -d: -f2)
[ "$order" = "stopped $old_pid"$'\n'"started $new_pid" ] || fail "the new process started before the old one ended"
! grep -qx "killed $old_pid" "$work/events" || fail "the old process had to be killed"
grep -q "收到退出信号" "$work/service.log" && grep -q "录制服务退出" "$work/service.log" ||
  fail "the old process did not drain: $(cat "$work/service.log")"
for _ in $(seq 1 100); do
  curl -sf "http://127.0.0.1:$port/health" >/dev/null && break
  sleep 0.1
done
curl -sf "http://127.0.0.1:$port/metrics" | grep -qF "recorder_build_info{version=\"$version\"} 1" ||
  fail "the new process does not answer as $version"
[ "$(readlink "/proc/$new_pid/exe")" = /usr/bin/stream-recorder ] || fail "the new process is not the installed binary"
echo "package-upgrade-check: $(dpkg-deb -f "$previous" Version) to $version: binary replaced, settings kept, drained, then started"

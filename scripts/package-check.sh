#!/usr/bin/env bash
# Builds the Debian package from the release build, installs it on this
# machine, checks the installed systemd unit with systemd-analyze (any remark
# fails), starts the installed binary and asks its /health and /metrics, and
# checks that the installed documentation's links hold. Then it upgrades from
# the previous release (scripts/package-upgrade-check.sh). Installing needs
# root: sudo is used otherwise.
set -euo pipefail
cd "$(dirname "$0")/.."

as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)

build=build/release
rm -f "$build"/stream-recorder_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
deb=$(ls "$build"/stream-recorder_*_amd64.deb)
echo "package: $deb"
dpkg-deb --info "$deb" | grep -E '^ (Package|Version|Depends):'

installed=0
pid=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  [ "$installed" = 1 ] && "${as_root[@]}" dpkg --remove stream-recorder >/dev/null 2>&1 || true
}
trap cleanup EXIT

"${as_root[@]}" dpkg --install "$deb" >/dev/null
installed=1
for f in /usr/bin/stream-recorder /usr/lib/systemd/system/stream-recorder.service \
  /etc/stream-recorder/stream-recorder.env /usr/share/doc/stream-recorder/README.md \
  /usr/share/doc/stream-recorder/docs/index.md /usr/share/doc/stream-recorder/changelog.gz; do
  [ -e "$f" ] || { echo "package-check: $f missing after install" >&2; exit 1; }
done
[ "$(stat -c %a /etc/stream-recorder/stream-recorder.env)" = 640 ] ||
  { echo "package-check: the settings file must not be world-readable" >&2; exit 1; }
version=$(dpkg-deb -f "$deb" Version)
[ "$(/usr/bin/stream-recorder --version)" = "stream-recorder $version" ] ||
  { echo "package-check: the binary does not say it is $version" >&2; exit 1; }
zcat /usr/share/doc/stream-recorder/changelog.gz | grep -q "^## $version " ||
  { echo "package-check: the installed changelog has no section for $version" >&2; exit 1; }
python3 scripts/check_docs.py --links-only /usr/share/doc/stream-recorder

remarks=$(systemd-analyze verify /usr/lib/systemd/system/stream-recorder.service 2>&1 || true)
if [ -n "$remarks" ]; then
  echo "package-check: systemd-analyze verify: $remarks" >&2
  exit 1
fi

# The unit's system call filter, as systemd applies it (an allow list first,
# then each line removes "~..." or adds), must let through the calls the
# service makes to schedule its own threads: a denied call would fail them.
python3 - /usr/lib/systemd/system/stream-recorder.service <<'PY'
import subprocess, sys

def expand(name, seen=()):
    if not name.startswith("@"):
        return {name}
    out = subprocess.run(["systemd-analyze", "syscall-filter", name], check=True,
                         capture_output=True, text=True).stdout.split("\n")[1:]
    calls = set()
    for line in (l.strip() for l in out):
        if line and not line.startswith("#") and line not in seen:
            calls |= expand(line, seen + (name,))
    return calls

allowed = None
for line in open(sys.argv[1]):
    if not line.startswith("SystemCallFilter="):
        continue
    value = line.split("=", 1)[1].strip()
    deny = value.startswith("~")
    calls = set().union(*(expand(n) for n in value.lstrip("~").split()))
    if allowed is None:
        allowed = set() if deny else calls  # a deny list first is not used here
    elif deny:
        allowed -= calls
    else:
        allowed |= calls
needed = {"getpriority", "setpriority", "sched_setscheduler", "gettid"}
if allowed is None or needed - allowed:
    sys.exit(f"package-check: the unit's system call filter denies {sorted(needed - (allowed or set()))}")
PY

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
HTTP_PORT=$port SALVAGE_INTERVAL_SECONDS=0 /usr/bin/stream-recorder 2>/dev/null &
pid=$!
for _ in $(seq 1 50); do
  curl -sf "http://127.0.0.1:$port/health" >/dev/null && break
  sleep 0.1
done
[ "$(curl -sf "http://127.0.0.1:$port/health")" = '{"status":"ok"}' ] ||
  { echo "package-check: the installed binary does not answer /health" >&2; exit 1; }
curl -sf "http://127.0.0.1:$port/metrics" | promtool check metrics
echo "package-check: installed, unit verified, /health and /metrics answered"

kill "$pid" 2>/dev/null || true
wait "$pid" 2>/dev/null || true
pid=
"${as_root[@]}" dpkg --remove stream-recorder >/dev/null
installed=0

# The previous release: the changelog's section after this version's names
# the commit that set it; its package is built from that commit's tree (kept
# by commit, so a second run builds nothing).
newest=$(awk '/^## [0-9]+\.[0-9]+\.[0-9]+ /{print $2; exit}' CHANGELOG.md)
[ "$newest" = "$version" ] ||
  { echo "package-check: the changelog's newest version is $newest, the package's $version" >&2; exit 1; }
previous=$(awk '/^## [0-9]+\.[0-9]+\.[0-9]+ /{n++; if (n == 2) {print $2; exit}}' CHANGELOG.md)
commit=$(awk -v v="$previous" 'index($0, "## " v " ") == 1 {f = 1; next} f && /^## / {exit}
  f && match($0, /commit `[0-9a-f]+`/) {print substr($0, RSTART + 8, RLENGTH - 9); exit}' CHANGELOG.md)
[ -n "$previous" ] && [ -n "$commit" ] ||
  { echo "package-check: the changelog names no previous release and its commit" >&2; exit 1; }
cache=${XDG_CACHE_HOME:-$HOME/.cache}/stream-recorder/release-$previous-$commit
if ! ls "$cache"/stream-recorder_"$previous"_amd64.deb >/dev/null 2>&1; then
  rm -rf "$cache" && mkdir -p "$cache/src"
  git archive "$commit" | tar -x -C "$cache/src"
  cmake -S "$cache/src" -B "$cache/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DBUILD_TESTING=OFF >/dev/null
  cmake --build "$cache/build" --target stream-recorder >/dev/null
  (cd "$cache/build" && cpack -G DEB >/dev/null)
  mv "$cache/build"/stream-recorder_*_amd64.deb "$cache/"
  rm -rf "$cache/src" "$cache/build"
fi
"${as_root[@]}" bash scripts/package-upgrade-check.sh "$cache/stream-recorder_${previous}_amd64.deb" "$deb"

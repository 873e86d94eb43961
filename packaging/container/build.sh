#!/usr/bin/env bash
# Builds the service's container image from its Debian package, with no image
# registry: everything comes from Debian's packages, fetched through this
# machine's own package sources.
#
#   1. the package: `cpack -G DEB` in build/release (or the .deb given as $1);
#   2. a Debian 12 root file system made by mmdebstrap: the essential packages
#      (/usr merged as Debian 12 has it, without the usrmerge package and the
#      perl it pulls in), ca-certificates (for an https store), the package
#      and what it depends on; no apt, no documentation;
#   3. `podman build`: that file system with the settings of the Containerfile
#      next to this script (every line below its settings marker).
#
# Leaves stream-recorder:<version> in podman's local image store and
# build/container/stream-recorder-<version>.oci.tar. Needs root (sudo is used
# otherwise): mmdebstrap installs the packages as root in a chroot.
set -euo pipefail
cd "$(dirname "$0")/../.."

as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)

deb=${1:-}
if [ -z "$deb" ]; then
  rm -f build/release/stream-recorder_*.deb
  (cd build/release && cpack -G DEB >/dev/null)
  deb=$(ls build/release/stream-recorder_*_amd64.deb)
fi
deb=$(realpath "$deb")
version=$(dpkg-deb --field "$deb" Version)
source=$(git config --get remote.origin.url 2>/dev/null || echo unknown)
revision=$(git rev-parse --short HEAD 2>/dev/null || echo unknown)

out=build/container
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The .deb must be readable from inside the chroot.
cp "$deb" "$work/stream-recorder.deb"
chmod 0755 "$work"
chmod 0644 "$work/stream-recorder.deb"

# The package sources this machine installs from (no host named here).
sources=()
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
  [ -f "$f" ] && grep -qv '^\s*\(#\|$\)' "$f" && sources+=("$f")
done
((${#sources[@]})) || { echo "build.sh: no apt sources on this machine" >&2; exit 1; }

log=$work/mmdebstrap.log
"${as_root[@]}" mmdebstrap --variant=essential --format=tar --logfile="$log" \
  --include=ca-certificates --include="$work/stream-recorder.deb" \
  --hook-dir=/usr/share/mmdebstrap/hooks/file-mirror-automount \
  --hook-dir=/usr/share/mmdebstrap/hooks/merged-usr \
  --dpkgopt='path-exclude=/usr/share/man/*' \
  --dpkgopt='path-exclude=/usr/share/locale/*' \
  --dpkgopt='path-exclude=/usr/share/info/*' \
  --dpkgopt='path-exclude=/usr/share/doc/*' \
  --dpkgopt='path-include=/usr/share/doc/*/copyright' \
  --dpkgopt='path-include=/usr/share/doc/stream-recorder/*' \
  --customize-hook='echo "stream-recorder:x:10001:10001:stream recorder:/nonexistent:/usr/sbin/nologin" >> "$1/etc/passwd"' \
  --customize-hook='echo "stream-recorder:x:10001:" >> "$1/etc/group"' \
  --customize-hook='rm -rf "$1"/var/cache/apt/* "$1"/var/lib/apt/lists/* "$1"/var/log/* "$1"/etc/apt/sources.list*' \
  bookworm "$work/rootfs.tar" "${sources[@]}" >"$work/mmdebstrap.out" 2>&1 ||
  { cat "$work/mmdebstrap.out" "$log" >&2; exit 1; }

# The image: that file system and the shared settings.
{
  echo "FROM scratch"
  echo "ADD rootfs.tar /"
  sed -n '/^# --- settings/,$p' packaging/container/Containerfile
} >"$work/Containerfile"
image=stream-recorder:$version
before=$("${as_root[@]}" podman image inspect --format '{{.Id}}' "$image" 2>/dev/null || true)
"${as_root[@]}" podman build --quiet --format docker --network none \
  --build-arg VERSION="$version" --build-arg SOURCE="$source ($revision)" \
  -f "$work/Containerfile" -t "$image" "$work" >/dev/null
# The image this tag named before, unless a container still uses it.
after=$("${as_root[@]}" podman image inspect --format '{{.Id}}' "$image")
if [ -n "$before" ] && [ "$before" != "$after" ]; then
  "${as_root[@]}" podman image rm "$before" >/dev/null 2>&1 || true
fi
rm -f "$out/stream-recorder-$version.oci.tar"
"${as_root[@]}" podman save --quiet --format oci-archive -o "$out/stream-recorder-$version.oci.tar" "$image"
size=$("${as_root[@]}" podman image inspect --format '{{.Size}}' "$image")
echo "image: $image ($((size / 1000000)) MB unpacked), archive: $out/stream-recorder-$version.oci.tar"

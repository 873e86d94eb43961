#!/usr/bin/env bash
# Installs the Debian 12 packages needed to build, test and demo the service.
# Safe to run again: apt-get skips what is already there.
set -euo pipefail

packages=(
  # build
  g++ cmake ninja-build pkg-config
  # clang 16: the thread-safety build, the fuzzer (libc++), lint (format and tidy)
  clang-16 clang-tidy-16 clang-format-16 libclang-rt-16-dev libc++-16-dev libc++abi-16-dev
  libboost-dev libcurl4-openssl-dev libssl-dev libpugixml-dev libfmt-dev
  libgtest-dev libgmock-dev prometheus-cpp-dev
  # test services: a real S3 store, a live MP4 source, scripting
  ceph-mon ceph-osd radosgw ceph-common ffmpeg python3 python3-boto3 python3-yaml curl procps uuid-runtime
  # the container image: a root file system from Debian's packages, and podman to build and run it
  # (runc: crun refuses machines whose cgroups are in hybrid mode)
  mmdebstrap podman runc uidmap slirp4netns fuse-overlayfs
  # checks of the metrics answer (promtool), the unit (systemd-analyze) and the package
  prometheus systemd dpkg-dev file
  # the player page's test: headless Chromium driven by Selenium
  chromium chromium-driver python3-selenium
  # the HLS tests' third player
  vlc-bin vlc-plugin-base
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

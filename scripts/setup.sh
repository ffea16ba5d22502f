#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need. Safe to run again.
set -euo pipefail

PKGS=(
  build-essential cmake ninja-build pkg-config python3
  libgtest-dev libgmock-dev libbenchmark-dev
  zlib1g-dev libblkid-dev ntfs-3g-dev libfuse3-dev fuse3
  libsdbus-c++-dev libsdbus-c++-bin libsystemd-dev dbus-daemon
  qt6-base-dev libcurl4-openssl-dev libssl-dev
  fdisk gdisk dosfstools mtools ntfs-3g e2fsprogs fatresize fusefat
  wodim genisoimage xvfb clang libclang-rt-14-dev
  btrfs-progs
  pigz partclone
  python3-aiosmtpd
  xorriso
  systemd util-linux
  dbus dbus-system-bus-common
  xauth fonts-dejavu-core
  x11-utils
  libdeflate-dev
  trayer xdotool
)

missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "setup: missing packages (run as root to install): ${missing[*]}" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

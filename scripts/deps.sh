#!/usr/bin/env bash
# Installs every Debian package that building, testing, benchmarking and fuzzing need.
# Safe to run again: it asks apt only for what is missing.
set -euo pipefail

build_packages=(
  build-essential cmake ninja-build pkg-config git
  libgtest-dev libgmock-dev libbenchmark-dev
  qt6-base-dev qt6-websockets-dev qt6-svg-dev qt6-multimedia-dev
  libssl-dev nlohmann-json3-dev libicu-dev
  libavcodec-dev libavformat-dev libavutil-dev libswscale-dev libswresample-dev
  libx11-dev libxext-dev libxtst-dev libxfixes-dev libxrandr-dev libxdamage-dev libxi-dev
  libxcb1-dev libxcb-shm0-dev libxcb-xtest0-dev libxcb-xfixes0-dev libxcb-randr0-dev libxcb-damage0-dev
  libavahi-client-dev libnatpmp-dev libminiupnpc-dev libqrencode-dev libpulse-dev
  libatspi2.0-dev libsecret-1-dev libglib2.0-dev
  clang-14 libclang-rt-14-dev
)
test_packages=(
  openssl python3 coreutils diffutils ffmpeg
  xvfb xauth x11-apps x11-utils xdotool imagemagick at-spi2-core
  dbus dbus-x11 gnome-keyring libsecret-tools
  avahi-daemon avahi-utils pulseaudio pulseaudio-utils
  miniupnpd-nftables natpmpc miniupnpc iproute2 nftables zbar-tools qrencode
)
# Sound encoding is libfdk-aac, loaded at run time; it lives in Debian's non-free component.
nonfree_packages=(libfdk-aac2 libfdk-aac-dev)

missing=()
for p in "${build_packages[@]}" "${test_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

export DEBIAN_FRONTEND=noninteractive
apt_install() { apt-get install -y --no-install-recommends -o DPkg::Lock::Timeout=600 "$@"; }

lists_fresh=0
if [ ${#missing[@]} -gt 0 ]; then
  apt-get update -o DPkg::Lock::Timeout=600
  lists_fresh=1
  apt_install "${missing[@]}"
fi

# Add the non-free component to the machine's existing Debian source entry, in place.
need_nonfree=()
for p in "${nonfree_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || need_nonfree+=("$p")
done
if [ ${#need_nonfree[@]} -gt 0 ]; then
  src=/etc/apt/sources.list.d/debian.sources
  if [ -f "$src" ] && ! grep -q '^Components:.*non-free\b' "$src"; then
    sed -i -E '/^Components:/{/non-free( |$)/!s/$/ non-free/}' "$src"
    lists_fresh=0
  elif [ -f /etc/apt/sources.list ] && ! grep -qE '^deb .* non-free( |$)' /etc/apt/sources.list; then
    sed -i -E '/^deb /{/ non-free( |$)/!s/$/ non-free/}' /etc/apt/sources.list
    lists_fresh=0
  fi
  [ "$lists_fresh" = 1 ] || apt-get update -o DPkg::Lock::Timeout=600
  apt_install "${need_nonfree[@]}"
fi

# The relay test runs node; machines of this kind come with it, others take Debian's.
command -v node > /dev/null || apt_install nodejs npm

# The relay test speaks to a WebSocket server written with the npm "ws" package.
if [ -f tests/tools/package.json ] && [ ! -d tests/tools/node_modules/ws ]; then
  (cd tests/tools && npm ci --no-audit --no-fund --silent)
fi

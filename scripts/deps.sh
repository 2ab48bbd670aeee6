#!/usr/bin/env bash
# Installs the Debian packages Ostrel Host needs, asking apt only for what is missing:
#   scripts/deps.sh        everything: running, building, testing, benchmarking and fuzzing
#   scripts/deps.sh run    only what the application needs to run
#   scripts/deps.sh build  what it needs to run and to be built (scripts/run.sh)
# Package installation is the one step that needs root (run as root or with sudo). Daemons the test
# packages bring (avahi-daemon, miniupnpd, PulseAudio, ...) are neither started nor enabled: the tests start
# private instances of their own, and the desktop stays as it was.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/common.sh

what=${1:-all}
case "$what" in
  run | build | all) ;;
  *) echo "usage: scripts/deps.sh [run|build|all]" >&2; exit 2 ;;
esac

# What the application loads at run time.
run_packages=(
  libqt6core6 libqt6gui6 libqt6widgets6 libqt6network6 libqt6dbus6 libqt6websockets6 libqt6svg6
  qt6-qpa-plugins
  libssl3 libicu72 libglib2.0-0
  libavcodec59 libavformat59 libavutil57 libswscale6 libswresample4 libyuv0
  libx11-6 libx11-xcb1 libxext6 libxtst6 libxfixes3 libxrandr2 libxdamage1 libxi6
  libxcb1 libxcb-shm0 libxcb-xtest0 libxcb-xfixes0 libxcb-randr0 libxcb-damage0 libxcb-xinput0
  libxcb-ewmh2 libxcb-icccm4 libxcb-xkb1 libxkbcommon0 libxkbcommon-x11-0
  libavahi-client3 libnatpmp1 libminiupnpc17 libqrencode4 libpulse0
  libatspi2.0-0 at-spi2-core libsecret-1-0
)
build_packages=(
  build-essential cmake ninja-build pkg-config git ccache
  libgtest-dev libgmock-dev libbenchmark-dev
  qt6-base-dev qt6-websockets-dev qt6-svg-dev
  libssl-dev nlohmann-json3-dev libicu-dev
  libavcodec-dev libavformat-dev libavutil-dev libswscale-dev libswresample-dev libyuv-dev
  libx11-dev libx11-xcb-dev libxext-dev libxtst-dev libxfixes-dev libxrandr-dev libxdamage-dev libxi-dev
  libxcb1-dev libxcb-shm0-dev libxcb-xtest0-dev libxcb-xfixes0-dev libxcb-randr0-dev libxcb-damage0-dev
  libxcb-xinput-dev libxcb-ewmh-dev libxcb-icccm4-dev libxcb-xkb-dev libxkbcommon-dev libxkbcommon-x11-dev
  libavahi-client-dev libnatpmp-dev libminiupnpc-dev libqrencode-dev libpulse-dev
  libatspi2.0-dev libsecret-1-dev libglib2.0-dev
  clang-14 libclang-rt-14-dev
)
# Only the tests use these: the services they start privately (scripts/test-services.sh) and the clients
# they check them with.
test_packages=(
  openssl python3 python3-gi gir1.2-gtk-3.0 gir1.2-atspi-2.0 coreutils diffutils util-linux procps ffmpeg jq
  xvfb xauth x11-apps x11-utils x11-xserver-utils xinput xdotool xclip xterm imagemagick
  openbox trayer dunst libnotify-bin at-spi2-core
  dbus dbus-x11 gnome-keyring libsecret-tools
  avahi-daemon avahi-utils pulseaudio pulseaudio-utils
  miniupnpd-nftables natpmpc miniupnpc iproute2 nftables zbar-tools qrencode bindfs
)
# Sound encoding is libfdk-aac, loaded at run time; it lives in Debian's non-free component.
nonfree_run_packages=(libfdk-aac2)
nonfree_build_packages=(libfdk-aac-dev)

if [ "$what" = run ]; then
  wanted=("${run_packages[@]}")
  nonfree=("${nonfree_run_packages[@]}")
elif [ "$what" = build ]; then
  wanted=("${run_packages[@]}" "${build_packages[@]}")
  nonfree=("${nonfree_run_packages[@]}" "${nonfree_build_packages[@]}")
else
  wanted=("${run_packages[@]}" "${build_packages[@]}" "${test_packages[@]}")
  nonfree=("${nonfree_run_packages[@]}" "${nonfree_build_packages[@]}")
fi

installed_set() { dpkg-query -W -f='${db:Status-Status} ${Package}\n' | awk '$1 == "installed" { print $2 }' | sort -u; }
missing_of() { comm -23 <(printf '%s\n' "$@" | sort -u) <(installed_set); }

mapfile -t missing < <(missing_of "${wanted[@]}")
mapfile -t need_nonfree < <(missing_of "${nonfree[@]}")

if [ ${#missing[@]} -gt 0 ] || [ ${#need_nonfree[@]} -gt 0 ]; then
  if [ "$(id -u)" != 0 ]; then
    echo "missing Debian packages: ${missing[*]} ${need_nonfree[*]}" >&2
    echo "run scripts/deps.sh as root or with sudo to install them" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt_install() { apt-get install -y --no-install-recommends -o DPkg::Lock::Timeout=600 "$@"; }
  apt_update() { apt-get update -o DPkg::Lock::Timeout=600; }

  # No daemon starts while the packages install: Debian's maintainer scripts ask policy-rc.d first.
  # A policy the machine already has is left as it is.
  policy=/usr/sbin/policy-rc.d
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\n# Written by Ostrel Host scripts/deps.sh while it installs packages.\nexit 101\n' > "$policy"
    chmod 755 "$policy"
    trap 'rm -f "$policy"' EXIT
  fi
  before=$(mktemp)
  installed_set > "$before"

  lists_fresh=0
  if [ ${#missing[@]} -gt 0 ]; then
    apt_update
    lists_fresh=1
    apt_install "${missing[@]}"
  fi

  if [ ${#need_nonfree[@]} -gt 0 ]; then
    [ "$lists_fresh" = 1 ] || { apt_update; lists_fresh=1; }
    # Add the non-free component (as a whole word: non-free-firmware is another one) to the machine's
    # existing Debian source entry, in place, unless some source already offers the packages.
    candidate=$(apt-cache policy "${need_nonfree[0]}" | awk '/Candidate:/ { print $2 }')
    if [ -z "$candidate" ] || [ "$candidate" = "(none)" ]; then
      src=/etc/apt/sources.list.d/debian.sources
      if [ -f "$src" ] && ! grep -qE '^Components:(.*[[:space:]])?non-free([[:space:]]|$)' "$src"; then
        sed -i -E '/^Components:/{/[[:space:]]non-free([[:space:]]|$)/!s/[[:space:]]*$/ non-free/}' "$src"
        lists_fresh=0
      elif [ -f /etc/apt/sources.list ] &&
          ! grep -qE '^deb[[:space:]].*[[:space:]]non-free([[:space:]]|$)' /etc/apt/sources.list; then
        sed -i -E '/^deb[[:space:]]/{/[[:space:]]non-free([[:space:]]|$)/!s/[[:space:]]*$/ non-free/}' /etc/apt/sources.list
        lists_fresh=0
      fi
      [ "$lists_fresh" = 1 ] || apt_update
    fi
    apt_install "${need_nonfree[@]}"
  fi

  # Installing enables the services a package ships (for the system and for every user's session); the
  # ones this run brought in for the tests are switched off again, so nothing starts at the next boot or
  # login. What the application needs to run is left as Debian sets it up.
  if [ "$what" = all ]; then
    for package in $(comm -13 "$before" <(installed_set)); do
      [[ " ${run_packages[*]} " == *" $package "* ]] && continue
      for unit in $(dpkg -L "$package" 2>/dev/null |
          grep -E '^(/usr)?/lib/systemd/(system|user)/[^/@]+\.(service|socket|timer|path)$' || true); do
        command -v systemctl > /dev/null || break
        # Works on the unit files alone, so also where systemd is not running; later upgrades keep it.
        case "$unit" in
          */systemd/user/*) systemctl --global disable "$(basename "$unit")" > /dev/null 2>&1 || true ;;
          *) systemctl --no-reload disable "$(basename "$unit")" > /dev/null 2>&1 || true ;;
        esac
      done
      for script in $(dpkg -L "$package" 2>/dev/null | grep -E '^/etc/init\.d/[^/]+$' || true); do
        update-rc.d "$(basename "$script")" disable > /dev/null 2>&1 || true
      done
    done
  fi
  rm -f "$before"
fi

[ "$what" = run ] && exit 0

# The relay test runs node; machines of this kind come with it, others take Debian's.
if ! command -v node > /dev/null; then
  [ "$(id -u)" = 0 ] || { echo "the tests need Node.js: run scripts/deps.sh as root or with sudo" >&2; exit 1; }
  apt-get install -y --no-install-recommends -o DPkg::Lock::Timeout=600 nodejs npm
fi

# The relay test speaks to a WebSocket server written with the npm "ws" package (from the npm registry),
# installed into the clone as the user who owns it.
if [ -f tests/tools/package.json ] && [ ! -d tests/tools/node_modules/ws ]; then
  (cd tests/tools && as_user npm ci --no-audit --no-fund --silent)
fi

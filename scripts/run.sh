#!/usr/bin/env bash
# Installs what Ostrel Host needs to run and be built, builds it (Release, into build/release) and starts it.
# Needs a graphical X11 session (DISPLAY); arguments are passed on to the application.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/common.sh

if [ -z "${DISPLAY:-}" ]; then
  echo "Ostrel Host shows a window and a tray icon: run this from an X11 desktop session (DISPLAY is not set)." >&2
  exit 2
fi
bash scripts/deps.sh build
use_compiler_cache

build=${OSTREL_BUILD_DIR:-build/release}
as_user cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DOSTREL_TESTS=OFF
as_user cmake --build "$build" -j "$(ostrel_jobs)" --target ostrel
exec_as_user() { if under_sudo; then as_user "$@"; else exec "$@"; fi; }
exec_as_user "$build/ostrel" "$@"

#!/usr/bin/env bash
# Runs the integration tests alone (build/test built first, by scripts/test.sh or by hand) against private
# services started for this run; extra arguments go to ctest.
set -euo pipefail
cd "$(dirname "$0")/.."
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export LSAN_OPTIONS=suppressions=$PWD/tests/lsan.supp
source scripts/test-services.sh
services_start
ctest --test-dir "${OSTREL_BUILD_DIR:-build/test}" -L integration --output-on-failure "$@"

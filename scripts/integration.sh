#!/usr/bin/env bash
# Runs the integration tests alone (build/test built first, by scripts/test.sh or by hand) against private
# services started for this run; extra arguments go to ctest. Needs root, like the services.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/common.sh
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export LSAN_OPTIONS=suppressions=$PWD/tests/lsan.supp
build=${OSTREL_BUILD_DIR:-build/test}
source scripts/test-services.sh
services_start
trap 'services_stop; give_back "$build"' EXIT
ctest --test-dir "$build" -L integration --output-on-failure -j "$(ostrel_jobs)" "$@"

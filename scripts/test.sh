#!/usr/bin/env bash
# Installs what is missing, builds with AddressSanitizer and UndefinedBehaviorSanitizer,
# starts the services the integration tests talk to, and runs every test.
# OSTREL_JOBS sets how many compile jobs and test processes run at once (default: the core count).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/common.sh

bash scripts/deps.sh
use_compiler_cache

build=${OSTREL_BUILD_DIR:-build/test}
jobs=$(ostrel_jobs)
# Line tables are all a sanitizer's report needs, and they build much faster than full debug information.
as_user cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_C_FLAGS_DEBUG=-g1 \
    -DOSTREL_SANITIZE=ON -DOSTREL_TESTS=ON
as_user cmake --build "$build" -j "$jobs"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export LSAN_OPTIONS=suppressions=$PWD/tests/lsan.supp

# The services need root (network namespaces, mounts), and so do the tests that use them. Under sudo,
# what the tests write into the build folder goes back to the user afterwards.
(
    source scripts/test-services.sh
    services_start
    trap 'services_stop; give_back "$build"' EXIT
    ctest --test-dir "$build" --output-on-failure -j "$jobs"
)

# Every wire parser under libFuzzer for a short fixed number of runs (its own clang build folder).
OSTREL_SKIP_DEPS=1 bash scripts/fuzz.sh
# The tests of what crosses threads under ThreadSanitizer (its own build folder).
OSTREL_SKIP_DEPS=1 bash scripts/tsan.sh

#!/usr/bin/env bash
# Builds the benchmarks in Release (never under the sanitizers) and runs each one, or only those named:
#   scripts/bench.sh                       every benchmark
#   scripts/bench.sh PeerThroughput Sound  only these (a name that matches no benchmark is an error)
# Extra benchmark flags go through BENCH_ARGS, e.g. BENCH_ARGS=--benchmark_filter=Seal.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/common.sh

if [ "${OSTREL_SKIP_DEPS:-0}" != 1 ]; then bash scripts/deps.sh; fi
use_compiler_cache
build=${OSTREL_BENCH_BUILD_DIR:-build/bench}
jobs=$(ostrel_jobs)
as_user cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DOSTREL_TESTS=OFF -DOSTREL_BENCH=ON > /dev/null
as_user cmake --build "$build" -j "$jobs"

# Only regular executable files: the build also leaves folders named bench_* beside them.
available=()
for b in "$build"/bench/bench_*; do
    [ -f "$b" ] && [ -x "$b" ] && available+=("$(basename "$b" | sed 's/^bench_//')")
done
for name in "$@"; do
    if [[ " ${available[*]} " != *" $name "* ]]; then
        echo "no benchmark named '$name'; there are: ${available[*]}" >&2
        exit 2
    fi
done

echo "cores: $(nproc)"
for name in "${available[@]}"; do
    if [ $# -gt 0 ] && [[ " $* " != *" $name "* ]]; then continue; fi
    echo "== bench_$name"
    # Debian builds its benchmark library without NDEBUG, so the library warns it "was built as DEBUG"
    # on every run; our code is built in Release: drop that one line.
    as_user "$build/bench/bench_$name" ${BENCH_ARGS:-} 2>&1 | grep -v 'Library was built as DEBUG'
done

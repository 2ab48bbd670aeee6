#!/usr/bin/env bash
# Builds the benchmarks in Release (never under the sanitizers) and runs each one.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
build=build/bench
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DOSTREL_TESTS=OFF -DOSTREL_BENCH=ON
cmake --build "$build" -j "$(nproc)"
echo "cores: $(nproc)"
for b in "$build"/bench/bench_*; do
    [ -x "$b" ] || continue
    if [ $# -gt 0 ] && [[ " $* " != *" $(basename "$b" | sed 's/^bench_//') "* ]]; then continue; fi
    echo "== $(basename "$b")"
    "$b"
done

#!/usr/bin/env bash
# Builds every libFuzzer target in fuzz/ with clang, AddressSanitizer and UndefinedBehaviorSanitizer (in a
# build folder of its own, so the test build is untouched) and runs each one.
#
#   scripts/fuzz.sh                 each target for a short fixed number of runs (what CI does)
#   scripts/fuzz.sh 600             each target for 600 seconds
#   scripts/fuzz.sh 600 Knock ...   only the targets named ("" as the first argument: the fixed runs)
#
# A target first checks that every seed in fuzz/corpus/<Name> decodes, then runs its seeds and the inputs of
# past crashes (fuzz/regressions/<Name>). New inputs are kept in build/fuzz/corpus/<Name>; a crash is
# written to build/fuzz/crashes/<Name>/ and stops the script.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/common.sh

if [ "${OSTREL_SKIP_DEPS:-0}" != 1 ]; then bash scripts/deps.sh; fi
use_compiler_cache
# Under sudo, the rest runs as the invoking user: the build folder and what the run writes are theirs.
if under_sudo; then as_user env OSTREL_SKIP_DEPS=1 bash "$PWD/scripts/fuzz.sh" "$@"; exit; fi
jobs=$(ostrel_jobs)
build=${OSTREL_FUZZ_BUILD_DIR:-build/fuzz}
runs=${OSTREL_FUZZ_RUNS:-50000}
seconds=${1:-}
[ $# -gt 0 ] && shift

CC=clang-14 CXX=clang++-14 cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" \
  -DOSTREL_FUZZ=ON -DOSTREL_TESTS=OFF > /dev/null
cmake --build "$build" -j "$jobs" --target fuzz_all

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

if [ -n "$seconds" ]; then limit=(-max_total_time="$seconds"); else limit=(-runs="$runs"); fi
for target in "$build"/fuzz/fuzz_*; do
  [ -f "$target" ] && [ -x "$target" ] || continue
  name=$(basename "$target" | sed 's/^fuzz_//')
  if [ $# -gt 0 ] && [[ " $* " != *" $name "* ]]; then continue; fi
  work="$build/corpus/$name" crashes="$build/crashes/$name"
  mkdir -p "$work" "$crashes"
  inputs=(fuzz/corpus/"$name")
  [ -d fuzz/regressions/"$name" ] && inputs+=(fuzz/regressions/"$name")
  log="$build/$name.log"
  if ! "$target" "${limit[@]}" -timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=64 -artifact_prefix="$crashes/" \
      "$work" "${inputs[@]}" > "$log" 2>&1; then
    tail -n 80 "$log" >&2
    echo "fuzz_$name failed (a crashing input is kept in $crashes/)" >&2
    exit 1
  fi
  echo "fuzz_$name: $(grep -m1 'seeds decode' "$log"); $(grep -m1 '^Done' "$log")"
done

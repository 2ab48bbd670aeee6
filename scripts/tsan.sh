#!/usr/bin/env bash
# Builds the tests of what crosses threads (tests/CMakeLists.txt: tsan_tests) with ThreadSanitizer, in a
# build folder of its own, and runs them; any report fails the run. Extra arguments go to the test binary.
set -euo pipefail
cd "$(dirname "$PWD/scripts/tsan.sh")/.."
source scripts/common.sh

build=${OSTREL_TSAN_BUILD_DIR:-build/tsan}
if [ "${OSTREL_SKIP_DEPS:-0}" != 1 ]; then bash scripts/deps.sh; fi
use_compiler_cache
# Under sudo, the rest runs as the invoking user: the build folder and what the run writes are theirs.
if under_sudo; then as_user env OSTREL_SKIP_DEPS=1 bash "$PWD/scripts/tsan.sh" "$@"; exit; fi
jobs=$(ostrel_jobs)
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DOSTREL_TSAN=ON -DOSTREL_TESTS=ON > /dev/null
cmake --build "$build" -j "$jobs" --target tsan_tests

# Qt, glib and OpenSSL are not instrumented. ignore_noninstrumented_modules drops the memory accesses that
# the C library makes on their behalf (Qt's own event lists, wait conditions and wake-up descriptors) while
# keeping the synchronisation they do through it; nothing of ours is suppressed. The hand-over of posted
# work through Qt's event queue is stated to the sanitizer in Kelderin/base/Queue.cpp.
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ignore_noninstrumented_modules=1 ${TSAN_OPTIONS:-}"
# Left out: the one test that starts a long-running child through QProcess (the node relay). QProcess starts
# it with clone(CLONE_VM | CLONE_VFORK) inside Qt, unseen by the sanitizer, so the child runs the sanitizer's
# interceptors on the parent's memory and leaves the main thread's sanitizer state half changed: from then on
# its locks go unseen and every later test in the process reports races on them (QueueTimer's mutex first).
# The other tests that run a tool start it with tests/support/ChildProcess.h, which forks where the sanitizer
# sees it.
# Three rounds in one process: what one test leaves behind (threads ending, memory reused) meets the next.
"$build"/tests/tsan_tests --gtest_brief=1 --gtest_repeat=3 \
  --gtest_filter=-PeerConnectionLoopback.HostAndClientConverseThroughRelaysBehindTheKnock "$@"

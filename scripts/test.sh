#!/usr/bin/env bash
# Builds and runs the tests. Preset: default (warnings as errors), asan, tsan (the tests
# labelled concurrency), or fuzz (clang; each fuzz target for a bounded count, label fuzz).
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-default}"
jobs="${TORV_JOBS:-$(nproc)}"  # TORV_JOBS narrows a build that shares the machine
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j "$jobs"
if [ "$preset" = tsan ]; then
  export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1 second_deadlock_stack=1}"
fi
if [ "$preset" = asan ] || [ "$preset" = fuzz ]; then
  export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
  export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1 halt_on_error=1}"
fi
ctest --preset "$preset" -j "$jobs"

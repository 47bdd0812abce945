#!/usr/bin/env bash
# Runs the fuzz targets longer than CI does: RUNS inputs each (default 1000000), every target or
# the ones named, one after another, on the corpus CI grew. Builds the fuzz preset first.
#
#   scripts/fuzz.sh [RUNS [TARGET...]]     (targets: fuzz_mp_iocmd, fuzz_host_request, ...)
#
# Extra libFuzzer options go in FUZZ_OPTIONS (for example "-jobs=4 -workers=4"). A finding is
# written as crash-*, leak-* or timeout-* in the current directory; run the target on that file
# alone to repeat it.
set -euo pipefail
cd "$(dirname "$0")/.."
runs="${1:-1000000}"
shift || true
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "${TORV_JOBS:-$(nproc)}"
build=build/fuzz/fuzz
"$build/fuzz_seeds" "$build/seeds"
if [ $# -eq 0 ]; then
  set -- $(ctest --test-dir build/fuzz -L '^fuzz$' -N | sed -n 's/^ *Test *#[0-9]*: \(fuzz_[a-z0-9_]*\)$/\1/p' | grep -v '^fuzz_seeds$')
fi
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1 halt_on_error=1}"
export TORV_TEST_TMP="${TORV_TEST_TMP:-$PWD/build/fuzz/test-tmp}"
for target in "$@"; do
  max_len=$(ctest --test-dir build/fuzz -R "^$target\$" -V -N | sed -n 's/.*-max_len=\([0-9]*\).*/\1/p' | head -1)
  echo "== $target: $runs inputs"
  mkdir -p "$build/corpus/$target"
  # shellcheck disable=SC2086
  "$build/$target" -runs="$runs" -max_len="${max_len:-4096}" -timeout=30 -print_final_stats=1 ${FUZZ_OPTIONS:-} \
    "$build/corpus/$target" "$build/seeds/$target"
done

#!/usr/bin/env bash
# A long trial of the control channel: starts the AddressSanitizer build of vyrehost on a fresh
# root, throws FRAMES random and structurally valid frames at it (channel_trial), then checks
# that it still answers torvguard -p, that it stops cleanly on SIGTERM, and that it printed no
# sanitizer report. Build first with scripts/test.sh asan.
#
#   scripts/trial.sh [FRAMES [SEED]]     (default 200000 frames, a random seed)
set -euo pipefail
cd "$(dirname "$0")/.."
frames="${1:-200000}"
seed="${2:-$(od -An -N4 -tu4 /dev/urandom | tr -d ' ')}"
build=build/asan
for program in host/vyrehost tools/torvguard/torvguard tests/trial/channel_trial; do
  [ -x "$build/$program" ] || { echo "trial: $build/$program is missing; run scripts/test.sh asan" >&2; exit 2; }
done

root="$(mktemp -d "${TMPDIR:-/tmp}/torv-trial-XXXXXX")"
log="$root.log"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1 halt_on_error=1}"
"$build/host/vyrehost" --root "$root" >"$log" 2>&1 &
host=$!
fail() {
  echo "trial: $1 (seed $seed; host output in $log)" >&2
  kill -KILL "$host" 2>/dev/null || true
  exit 1
}
for _ in $(seq 300); do
  grep -q "vyrehost: running" "$log" && break
  kill -0 "$host" 2>/dev/null || fail "the host did not start"
  sleep 0.1
done
grep -q "vyrehost: running" "$log" || fail "the host did not start in time"

"$build/tests/trial/channel_trial" --root "$root" --frames "$frames" --seed "$seed"
kill -0 "$host" 2>/dev/null || fail "the host died during the trial"
answer="$(TORV_ROOT="$root" "$build/tools/torvguard/torvguard" -p)" || fail "torvguard -p failed: $answer"
[ "$answer" = "protect" ] || fail "torvguard -p answered '$answer'"

kill -TERM "$host"
for _ in $(seq 600); do
  kill -0 "$host" 2>/dev/null || break
  sleep 0.1
done
kill -0 "$host" 2>/dev/null && fail "the host did not stop within a minute"
status=0
wait "$host" || status=$?
if grep -qE "ERROR: AddressSanitizer|ERROR: LeakSanitizer|runtime error:" "$log"; then
  fail "the host printed a sanitizer report"
fi
[ "$status" -eq 0 ] || fail "the host stopped with status $status"
echo "trial: $frames frames, seed $seed: the host kept serving and stopped cleanly"
rm -rf "$root" "$log"

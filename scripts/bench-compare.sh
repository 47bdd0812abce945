#!/usr/bin/env bash
# Usage: scripts/bench-compare.sh REV [RUNS [FILTER]]
#
# Builds mp_bench of the commit REV (in a worktree under build/bench-compare; `git worktree
# remove` takes it away) and of the working tree, runs the two alternately RUNS times (default
# 5) on this machine, and prints the median of each headline figure side by side. FILTER (a
# --benchmark_filter regex) narrows the runs. Needs python3 besides the build's prerequisites.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ $# -lt 1 ]; then
  sed -n '2,7s/^# \{0,1\}//p' "$0" >&2
  exit 2
fi
rev=$(git rev-parse --verify "$1^{commit}")
runs="${2:-5}"
filter="${3:-.}"
jobs="${TORV_JOBS:-$(nproc)}"
root="$PWD/build/bench-compare"
old="$root/${rev:0:12}"
mkdir -p "$root"

if [ ! -d "$old/src" ]; then
  git worktree add --detach "$old/src" "$rev" >/dev/null
fi
# Both sides built alike: the default preset of each tree.
for tree in "$old/src" .; do
  (cd "$tree" && cmake --preset default >/dev/null && cmake --build --preset default --target mp_bench -j "$jobs" >/dev/null)
done

out="$root/runs"
rm -rf "$out"
mkdir -p "$out"
for i in $(seq 1 "$runs"); do
  for side in before now; do
    bench="$old/src/build/default/bench/mp_bench"
    [ "$side" = now ] && bench="build/default/bench/mp_bench"
    echo "run $i of $runs: $side (load $(cut -d' ' -f1-3 /proc/loadavg))" >&2
    "$bench" --benchmark_filter="$filter" --benchmark_format=json --benchmark_out_format=json \
      --benchmark_out="$out/$side-$i.json" >/dev/null 2>&1
  done
done

python3 - "$out" "${rev:0:12}" <<'PY'
import glob, json, math, os, statistics, sys

out, rev = sys.argv[1], sys.argv[2]

def rates(path):
    with open(path) as f:
        runs = json.load(f)["benchmarks"]
    return {r["run_name"]: r["items_per_second"] for r in runs
            if r.get("run_type") == "iteration" and "items_per_second" in r}

def median(side, figure):
    values = [figure(rates(p)) for p in sorted(glob.glob(os.path.join(out, side + "-*.json")))]
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None

def rate(name):
    return lambda r: r.get(name)

def ns(name):
    return lambda r: 1e9 / r[name] if name in r else None

def ratio(r):
    mp, direct = r.get("submit/volume/real_time/threads:1"), r.get("submit/direct/real_time/threads:1")
    return mp / direct if mp and direct else None

def scaling(kind, threads=8):
    def f(r):
        one = r.get(f"{kind}/real_time/threads:1")
        many = r.get(f"{kind}/real_time/threads:{threads}")
        return many / (threads * one) if one and many else None
    return f

rows = [("Mp per request, 1 thread (ns)", ns("submit/volume/real_time/threads:1"), 0),
        ("direct per request, 1 thread (ns)", ns("submit/direct/real_time/threads:1"), 0),
        ("ratio direct to Mp", ratio, 2)]
for kind, label in (("spread", "8 threads over 4 volumes"), ("submit", "8 threads on one volume"),
                    ("quick", "10 us service time, 8 threads"), ("service", "1 ms service time, 8 threads")):
    for who in ("volume", "direct"):
        name = "Mp" if who == "volume" else "direct"
        rows.append((f"{label}, {name}, of linear", scaling(f"{kind}/{who}"), 2))
        rows.append((f"{label}, {name}, requests/s",
                     rate(f"{kind}/{who}/real_time/threads:8"), 0))
for policy in ("adaptive", "roundrobin"):
    for paths in (2, 8, 32):
        rows.append((f"path choice, {policy}, {paths} paths (ns)", ns(f"choice/{policy}/paths:{paths}"), 0))

def cell(value, decimals):
    return "-" if value is None or math.isnan(value) else f"{value:,.{decimals}f}"

print(f"{'median of the runs':48} {rev:>14} {'now':>14}")
for label, figure, decimals in rows:
    before, now = median("before", figure), median("now", figure)
    if before is None and now is None:
        continue
    print(f"{label:48} {cell(before, decimals):>14} {cell(now, decimals):>14}")
PY

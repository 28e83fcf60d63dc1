#!/usr/bin/env bash
# Compares two builds of the performance suite on the same figures: their
# kv_bench runs in turn on one pinned CPU, ROUNDS times each, and each
# figure's ratio to its bound is printed for either build from its fastest
# repetitions, with B's ratio over A's (not part of the tests).
#
# One build moves by a few per cent between processes (where its code and
# buffers land differs), so a change is judged against the build before it
# in runs that alternate on the same machine, never against an older run.
#
# Usage: scripts/bench-ab.sh BUILD_A BUILD_B [FILTER] [ROUNDS]
#   BUILD_A, BUILD_B  build directories holding bin/kv_bench
#   FILTER            Google Benchmark regex (default: the targeted figures at 64)
#   ROUNDS            processes of each build, alternating (default 4)
#   KV_BENCH_CPU      the CPU they run on (default 2)
set -euo pipefail
cd "$(dirname "$0")/.."

if [ $# -lt 2 ]; then
  echo "usage: scripts/bench-ab.sh BUILD_A BUILD_B [FILTER] [ROUNDS]" >&2
  exit 2
fi
a="$1" b="$2" filter="${3:-/64$}" rounds="${4:-4}"
for build in "$a" "$b"; do
  [ -x "$build/bin/kv_bench" ] || { echo "bench-ab.sh: $build/bin/kv_bench not found (configure it with -DKV_BUILD_BENCH=ON)" >&2; exit 2; }
done
case "$rounds" in '' | *[!0-9]*) echo "bench-ab.sh: ROUNDS must be a number, not '$rounds'" >&2; exit 2 ;; esac
source scripts/packages.sh
need_packages "bench-ab.sh" python3

cpus="$(nproc)"
cpu="${KV_BENCH_CPU:-2}"
[ "$cpu" -lt "$cpus" ] || cpu=$((cpus - 1))
pin=()
command -v taskset >/dev/null && pin=(taskset -c "$cpu")

out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
for i in $(seq "$rounds"); do
  for side in A B; do
    build="$a"
    [ "$side" = B ] && build="$b"
    "${pin[@]}" "$build/bin/kv_bench" --benchmark_filter="$filter" --benchmark_repetitions=3 \
      --benchmark_min_time=0.05 --benchmark_enable_random_interleaving=true \
      --kv_bounds="$out/bounds-$side.txt" --benchmark_out="$out/$side$i.json" --benchmark_out_format=json >/dev/null
  done
done

python3 - "$out" <<'EOF'
import glob, json, sys
out = sys.argv[1]

def ratios(side):
    best = {}
    for name in glob.glob("%s/%s*.json" % (out, side)):
        for b in json.load(open(name))["benchmarks"]:
            if b.get("run_type") == "iteration":
                key = b["run_name"]
                best[key] = min(best.get(key, float("inf")), b["real_time"])
    r = {}
    for line in open("%s/bounds-%s.txt" % (out, side)):
        figure, bound, _ = line.split()
        if figure in best and bound in best:
            r[figure] = best[figure] / best[bound]
    return r

a, b = ratios("A"), ratios("B")
print("%-44s %7s %7s %7s" % ("figure", "A", "B", "B/A"))
for figure in a:
    if figure in b:
        print("%-44s %7.3f %7.3f %7.3f" % (figure, a[figure], b[figure], b[figure] / a[figure]))
EOF

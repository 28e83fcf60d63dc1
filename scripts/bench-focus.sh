#!/usr/bin/env bash
# Runs a few figures of the performance suite in several separate processes
# and prints each figure's ratio to its bound from the fastest repetition of
# either (not part of the tests).
#
# A single figure on a shared machine moves by up to 10 % between runs, and
# by as much between processes of one build (where the code and the buffers
# land differs): the fastest of several processes is the code's own cost.
#
# Usage: scripts/bench-focus.sh [FILTER] [PROCESSES]
#   FILTER     Google Benchmark regex (default: the targeted figures at 64)
#   PROCESSES  separate runs, each of 3 interleaved repetitions (default 3)
#   KV_BENCH_BUILD, KV_BENCH_CPU as for scripts/bench.sh
set -euo pipefail
cd "$(dirname "$0")/.."

filter="${1:-/64$}"
runs="${2:-3}"
build="${KV_BENCH_BUILD:-build-bench}"
source scripts/packages.sh
need_packages "bench-focus.sh" python3
scripts/setup.sh "$build" -DKV_BUILD_BENCH=ON -DKV_BUILD_TESTS=OFF >/dev/null

cpus="$(nproc)"
cpu="${KV_BENCH_CPU:-2}"
[ "$cpu" -lt "$cpus" ] || cpu=$((cpus - 1))
pin=()
command -v taskset >/dev/null && pin=(taskset -c "$cpu")

out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
for i in $(seq "$runs"); do
  "${pin[@]}" "$build/bin/kv_bench" --benchmark_filter="$filter" --benchmark_repetitions=3 \
    --benchmark_min_time=0.05 --benchmark_enable_random_interleaving=true \
    --kv_bounds="$out/bounds.txt" --benchmark_out="$out/run$i.json" --benchmark_out_format=json >/dev/null
done

python3 - "$out" <<'EOF'
import glob, json, sys
out = sys.argv[1]
best = {}
for name in glob.glob(out + "/run*.json"):
    for b in json.load(open(name))["benchmarks"]:
        if b.get("run_type") == "iteration":
            key = b["run_name"]
            best[key] = min(best.get(key, float("inf")), b["real_time"])
for line in open(out + "/bounds.txt"):
    figure, bound, target = line.split()
    if figure in best and bound in best:
        ratio = best[figure] / best[bound]
        verdict = "" if float(target) == 0 else ("  (target %s: %s)" % (target, "met" if ratio <= float(target) else "NOT met"))
        print("%-40s %.3f%s" % (figure, ratio, verdict))
EOF

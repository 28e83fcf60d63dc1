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
#   PROCESSES  separate runs, each of KV_BENCH_REPS interleaved repetitions
#              (default 3 runs of 3)
#   KV_BENCH_BUILD, KV_BENCH_CPU as for scripts/bench.sh
set -euo pipefail
cd "$(dirname "$0")/.."

filter="${1:-/64$}"
runs="${2:-3}"
build="${KV_BENCH_BUILD:-build-bench}"
source scripts/packages.sh
need_packages "bench-focus.sh" python3
scripts/setup.sh "$build" -DKV_BUILD_BENCH=ON -DKV_BUILD_TESTS=OFF >/dev/null

source scripts/benchlib.sh
bench_pin
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
for i in $(seq "$runs"); do
  bench_focused "$build" "$filter" "$out/bounds.txt" "$out/run$i.json"
done

python3 scripts/bench-ratios.py "$out/bounds.txt" "$out"/run*.json |
  awk '{ verdict = $3 == 0 ? "" : sprintf("  (target %s: %s)", $3, $2 <= $3 ? "met" : "NOT met"); printf "%-40s %.3f%s\n", $1, $2, verdict }'

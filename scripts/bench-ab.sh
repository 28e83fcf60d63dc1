#!/usr/bin/env bash
# Compares two builds of the performance suite on the same figures: their
# kv_bench runs in turn on one pinned CPU, ROUNDS times each, and each
# figure's ratio to its bound is printed for either build, with B's ratio
# over A's (not part of the tests).
#
# The ratio is the median of the figure's time over its bound's in the same
# round of the same process (bench-ratios.py --paired), from many short
# repetitions: on a machine whose neighbours come and go, whole processes
# run up to 30 % slower, which moves the fastest repetitions of one build
# by ±15 % between runs, while the paired medians of two runs of one build
# agree within 2 %. A change is judged against the build before it in runs
# that alternate on the same machine, never against an older run.
#
# Usage: scripts/bench-ab.sh BUILD_A BUILD_B [FILTER] [ROUNDS]
#   BUILD_A, BUILD_B  build directories holding bin/kv_bench
#   FILTER            Google Benchmark regex (default: the targeted figures at 64)
#   ROUNDS            processes of each build, alternating (default 8)
#   KV_BENCH_CPU      the CPU they run on (default 2)
#   KV_BENCH_REPS, KV_BENCH_MIN_TIME  repetitions of each process and their
#                     length (default 40 of 0.002 s)
set -euo pipefail
cd "$(dirname "$0")/.."

if [ $# -lt 2 ]; then
  echo "usage: scripts/bench-ab.sh BUILD_A BUILD_B [FILTER] [ROUNDS]" >&2
  exit 2
fi
a="$1" b="$2" filter="${3:-/64$}" rounds="${4:-8}"
for build in "$a" "$b"; do
  [ -x "$build/bin/kv_bench" ] || { echo "bench-ab.sh: $build/bin/kv_bench not found (configure it with -DKV_BUILD_BENCH=ON)" >&2; exit 2; }
done
case "$rounds" in '' | *[!0-9]*) echo "bench-ab.sh: ROUNDS must be a number, not '$rounds'" >&2; exit 2 ;; esac
source scripts/packages.sh
need_packages "bench-ab.sh" python3

source scripts/benchlib.sh
export KV_BENCH_REPS="${KV_BENCH_REPS:-40}" KV_BENCH_MIN_TIME="${KV_BENCH_MIN_TIME:-0.002}"
bench_pin
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
for i in $(seq "$rounds"); do
  bench_focused "$a" "$filter" "$out/bounds-A.txt" "$out/A$i.json"
  bench_focused "$b" "$filter" "$out/bounds-B.txt" "$out/B$i.json"
done

python3 scripts/bench-ratios.py --paired "$out/bounds-A.txt" "$out"/A*.json >"$out/A.txt"
python3 scripts/bench-ratios.py --paired "$out/bounds-B.txt" "$out"/B*.json >"$out/B.txt"
printf "%-44s %7s %7s %7s\n" figure A B B/A
awk 'NR == FNR { a[$1] = $2; next } $1 in a { printf "%-44s %7.3f %7.3f %7.3f\n", $1, a[$1], $2, $2 / a[$1] }' \
  "$out/A.txt" "$out/B.txt"

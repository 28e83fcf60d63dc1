#!/usr/bin/env bash
# Builds and runs the performance suite (not part of the tests).
# Usage: scripts/bench.sh [Google Benchmark flags...]
#   KV_BENCH_BUILD  build folder (default build-bench)
#   KV_BENCH_CPU    the CPU the run is pinned to (default 2, or the last
#                   one on a machine with fewer)
# The repetitions of all figures are interleaved in random order, so that a
# change in the machine's load spreads over every figure instead of a few.
# The summary, each figure as a ratio to its bound, is printed at the end
# and written as Markdown to $KV_BENCH_BUILD/benchmarks.md.
set -euo pipefail
cd "$(dirname "$0")/.."

build="${KV_BENCH_BUILD:-build-bench}"
scripts/setup.sh "$build" -DKV_BUILD_BENCH=ON -DKV_BUILD_TESTS=OFF

source scripts/benchlib.sh
bench_pin

"${pin[@]}" "$build/bin/kv_bench" \
  --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
  --benchmark_enable_random_interleaving=true \
  --benchmark_min_time=0.2 --kv_markdown="$build/benchmarks.md" "$@"

# shellcheck shell=bash
# Sourced by the benchmark scripts: the CPU kv_bench is pinned to, and one
# focused run of a few figures.

# Sets the array `pin` to the taskset prefix for KV_BENCH_CPU (default 2,
# or the last CPU on a machine with fewer); empty where taskset is missing.
bench_pin() {
  local cpus cpu
  cpus="$(nproc)"
  cpu="${KV_BENCH_CPU:-2}"
  [ "$cpu" -lt "$cpus" ] || cpu=$((cpus - 1))
  pin=()
  if command -v taskset >/dev/null; then pin=(taskset -c "$cpu"); fi
}

# bench_focused BUILD FILTER BOUNDS JSON: one process of interleaved
# repetitions of the figures FILTER picks, pinned (bench_pin first); the
# figures' bounds go to BOUNDS, the timings to JSON. KV_BENCH_REPS
# repetitions (default 3) of KV_BENCH_MIN_TIME seconds (default 0.05);
# bench-ab.sh runs many short ones, for ratios paired round by round.
bench_focused() {
  "${pin[@]}" "$1/bin/kv_bench" --benchmark_filter="$2" --benchmark_repetitions="${KV_BENCH_REPS:-3}" \
    --benchmark_min_time="${KV_BENCH_MIN_TIME:-0.05}" --benchmark_enable_random_interleaving=true \
    --kv_bounds="$3" --benchmark_out="$4" --benchmark_out_format=json >/dev/null
}

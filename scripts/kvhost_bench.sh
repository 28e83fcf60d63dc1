#!/usr/bin/env bash
# kvhost dsp beside sox on the same stereo 48 kHz float WAV, 10 seconds and
# one hour long, both writing float WAV: wall time, x real time and peak
# RSS (GNU time's maximum resident set size). Not a test; not run by CI.
# Usage: scripts/kvhost_bench.sh [BUILD_DIR]   (default build)
#   KV_BENCH_CPU     the CPU both runs are pinned to (default: one at random
#                    in 0..14, or the last on a smaller machine)
#   KV_BENCH_DIR     where the sound files go (default: a new folder in
#                    $TMPDIR or /tmp; the hour needs about 4.2 GB)
#   KV_BENCH_LONG    seconds of the long file (default 3600)
set -euo pipefail
cd "$(dirname "$0")/.."

. scripts/packages.sh
need_packages kvhost_bench sox time

build="${1:-build}"
[ -x "$build/bin/kvhost" ] || scripts/setup.sh "$build"
kvhost="$build/bin/kvhost"
cpus="$(nproc)"
cpu="${KV_BENCH_CPU:-$((RANDOM % 15))}"
[ "$cpu" -lt "$cpus" ] || cpu=$((cpus - 1))
if [ -n "${KV_BENCH_DIR:-}" ]; then
  work="$KV_BENCH_DIR"
  mkdir -p "$work"
  trap 'rm -f "$work"/in-*.wav "$work"/out-*.wav "$work"/time.txt "$work"/stderr.txt' EXIT
else
  work="$(mktemp -d "${TMPDIR:-/tmp}/kvhost-bench-XXXXXX")"
  trap 'rm -rf "$work"' EXIT
fi

# Runs the command pinned; prints "SECONDS PEAK_KB".
measure() {
  local report="$work/time.txt" start end
  sync  # the last run's output written back first, not while this one runs
  start="$(date +%s%N)"
  /usr/bin/time -o "$report" -f '%M' taskset -c "$cpu" "$@" >/dev/null 2>"$work/stderr.txt" ||
    { cat "$work/stderr.txt" >&2; echo "kvhost_bench: $1 failed" >&2; exit 1; }
  end="$(date +%s%N)"
  echo "$(awk -v ns=$((end - start)) 'BEGIN { printf "%.3f", ns / 1e9 }') $(cat "$report")"
}

echo "pinned to CPU $cpu; files in $work"
printf '%-8s %-7s %9s %12s %14s\n' length program seconds "x real time" "peak RSS MB"
for length in 10 "${KV_BENCH_LONG:-3600}"; do
  in="$work/in-$length.wav"
  sox -n -r 48000 -c 2 -e float -b 32 "$in" synth "$length" whitenoise vol 0.5
  runs=5
  [ "$length" -le 60 ] || runs=2
  declare -A best=()
  for _ in $(seq "$runs"); do
    for program in sox kvhost; do
      out="$work/out-$program.wav"
      if [ "$program" = sox ]; then
        result="$(measure sox "$in" -e float -b 32 "$out" lowpass 1000)"
      else
        result="$(measure "$kvhost" dsp 'kv.flatlow~ 1000' -i "$in" -o "$out" --quiet)"
      fi
      rm -f "$out"
      read -r seconds peak <<<"$result"
      if [ -z "${best[$program]:-}" ] || awk "BEGIN { exit !($seconds < ${best[$program]%% *}) }"; then
        best[$program]="$seconds $peak"
      fi
    done
  done
  for program in sox kvhost; do
    read -r seconds peak <<<"${best[$program]}"
    awk -v l="$length" -v p="$program" -v s="$seconds" -v k="$peak" \
      'BEGIN { printf "%-8s %-7s %9.3f %12.0f %14.1f\n", l " s", p, s, (s > 0 ? l / s : 0), k / 1024 }'
  done
  rm -f "$in"
done

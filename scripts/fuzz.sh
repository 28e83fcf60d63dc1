#!/usr/bin/env bash
# The bounded fuzz run: builds the libFuzzer targets with clang, libFuzzer,
# AddressSanitizer and UndefinedBehaviorSanitizer (CMake preset "fuzz",
# build-fuzz/), then runs each class's target on a copy of its seed corpus
# (fuzz/corpus/<plugin>/) for an equal share of FUZZ_SECONDS (default 60).
# Fails on any finding; the inputs that reproduce one are kept in
# build-fuzz/findings/<target>/. Installs what it needs on Debian 12 when
# missing.
#
#   scripts/fuzz.sh [TARGET...]     e.g. scripts/fuzz.sh fuzz_flatlow
set -euo pipefail
cd "$(dirname "$0")/.."

. scripts/packages.sh
need_packages fuzz clang libclang-rt-14-dev cmake make pkg-config libsndfile1-dev libmpg123-dev libplplot-dev puredata-dev

cmake --preset fuzz >/dev/null
if [ $# -gt 0 ]; then
  targets=("$@")
else
  mapfile -t targets < <(grep -v '^fuzz_any$' build-fuzz/fuzz-targets.txt | grep .)
fi
cmake --build --preset fuzz -j"$(nproc)" --target "${targets[@]}"

total="${FUZZ_SECONDS:-60}"
share=$(( total / ${#targets[@]} ))
[ "$share" -ge 2 ] || share=2
findings="$PWD/build-fuzz/findings"
rm -rf "$findings"
mkdir -p "$findings"
export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:abort_on_error=0"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"

failed=0
printf '%-18s %10s %10s  %s\n' target inputs seconds result
for t in "${targets[@]}"; do
  plugin="${t#fuzz_}"
  work="$(mktemp -d)"
  seeds="fuzz/corpus/$plugin"
  [ -d "$seeds" ] || seeds=""
  mkdir -p "$findings/$t"
  log="$findings/$t/log.txt"
  rc=0
  "build-fuzz/bin/$t" "$work" $seeds -max_total_time="$share" -timeout=25 -rss_limit_mb=2048 \
    -max_len=4096 -print_final_stats=1 -artifact_prefix="$findings/$t/" >"$log" 2>&1 || rc=$?
  runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)"
  secs="$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$log" | tail -1)"
  if [ "$rc" -eq 0 ]; then
    printf '%-18s %10s %10s  %s\n' "$t" "${runs:-?}" "${secs:-?}" "no finding"
    rm -f "$log"
  else
    printf '%-18s %10s %10s  %s\n' "$t" "${runs:-?}" "${secs:-?}" "FINDING (exit $rc)"
    grep -E '==kv finding==|ERROR: |runtime error|SUMMARY|Test unit written' "$log" | head -20 || true
    failed=1
  fi
  rm -rf "$work"
done
if [ "$failed" -ne 0 ]; then
  echo "fuzz: FAILED; reproduce with build-fuzz/bin/<target> <input> (inputs in $findings)"
  exit 1
fi
echo "fuzz: no finding"

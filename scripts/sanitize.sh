#!/usr/bin/env bash
# The sanitizer suite: the plug-ins, the runtime, kvhost and every test built
# with AddressSanitizer and UndefinedBehaviorSanitizer (CMake preset "asan",
# build-asan/), then the whole test suite. Fails on a failing test and on any
# sanitizer report, also one from a program a test starts: every report is
# written to build-asan/sanitizer-reports/ and checked at the end.
# Installs what it needs on Debian 12 when missing.
set -euo pipefail
cd "$(dirname "$0")/.."

. scripts/packages.sh
need_packages sanitize g++ cmake make pkg-config libgtest-dev libsndfile1-dev libmpg123-dev \
  libplplot-dev puredata-core puredata-dev libxml2-utils

jobs="$(nproc)"
cmake --preset asan >/dev/null
cmake --build --preset asan -j"$jobs"

reports="$PWD/build-asan/sanitizer-reports"
rm -rf "$reports"
mkdir -p "$reports"
export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:abort_on_error=0:detect_stack_use_after_return=1:strict_string_checks=1:check_initialization_order=1:log_path=$reports/asan"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$reports/ubsan"
export LSAN_OPTIONS="report_objects=1"

status=0
ctest --test-dir build-asan -j"$jobs" --output-on-failure || status=$?

if compgen -G "$reports/*" >/dev/null; then
  echo "sanitize: sanitizer reports:"
  for f in "$reports"/*; do
    echo "---- $f"
    cat "$f"
  done
  status=1
fi
if [ "$status" -ne 0 ]; then
  echo "sanitize: FAILED"
  exit "$status"
fi
echo "sanitize: no sanitizer report, every test passed"

#!/usr/bin/env bash
# Installs what the build needs (Debian 12), then configures and builds.
# Usage: [KV_TARGETS="TARGET..."] scripts/setup.sh [BUILD_DIR] [extra cmake arguments...]
# KV_TARGETS builds only those targets and what they need (scripts/demo.sh:
# kvhost and the plug-ins); without it everything, the manual page too.
set -euo pipefail
cd "$(dirname "$0")/.."

. scripts/packages.sh
manual=(pandoc man-db)  # kvhost(1) and the install test's look at it
[ -z "${KV_TARGETS:-}" ] || manual=()
need_packages setup g++ cmake make pkg-config libgtest-dev libbenchmark-dev libsndfile1-dev libmpg123-dev \
  puredata-core puredata-dev libplplot-dev libxml2-utils "${manual[@]}"

build="${1:-build}"
shift || true
# the Pd tests run against Pd 0.55 too; a build of chosen targets (the demo) needs none
[ -n "${KV_TARGETS:-}" ] || scripts/pd055.sh "$build/pd055"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
targets=()
for t in ${KV_TARGETS:-}; do targets+=(--target "$t"); done
cmake --build "$build" -j"$(nproc)" "${targets[@]}"

#!/usr/bin/env bash
# Installs what the build needs (Debian 12), then configures and builds.
# Usage: scripts/setup.sh [BUILD_DIR] [extra cmake arguments...]
set -euo pipefail
cd "$(dirname "$0")/.."

. scripts/packages.sh
need_packages setup g++ cmake make pkg-config libgtest-dev libbenchmark-dev libsndfile1-dev libmpg123-dev \
  puredata-core puredata-dev libplplot-dev libxml2-utils

build="${1:-build}"
shift || true
scripts/pd055.sh "$build/pd055"  # the Pd tests run against it too
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
cmake --build "$build" -j"$(nproc)"

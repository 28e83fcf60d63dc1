#!/usr/bin/env bash
# The soak run: each filter for ten minutes of audio in every way its
# parameters arrive and every update mode, parameters sweeping 0 Hz .. sr and
# Q 0 .. 1000 (fuzz/soak.cpp). Builds the optimised "soak" preset
# (build-rel/) first. Arguments go to kv_soak: --minutes M, --sr HZ, --vs N,
# --only TEXT. Exit status 1 when a check failed.
#
# The decay benchmark is built beside it: build-rel/bin/decay_bench.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh build-rel -DKV_FUZZ=ON >/dev/null
cmake --build build-rel -j"$(nproc)" --target kv_soak
build-rel/bin/kv_soak "$@"

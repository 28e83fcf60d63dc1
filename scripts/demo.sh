#!/usr/bin/env bash
# Quick start: install what is missing, build, run the demo session and
# list the classes.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh build
build/bin/kvhost demo
build/bin/kvhost list

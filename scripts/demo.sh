#!/usr/bin/env bash
# Quick start: install what is missing, build, and run the demo session.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh build
build/bin/kvhost demo

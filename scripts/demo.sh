#!/usr/bin/env bash
# Quick start: install what is missing, build kvhost and the plug-ins (the
# rest, the tests among it, is built by scripts/test.sh), run the demo
# session in a folder of its own, removed at the end, and list the classes.
# Usage: scripts/demo.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
KV_TARGETS=kvhost scripts/setup.sh "$build"
files="$(mktemp -d "${TMPDIR:-/tmp}/kv-demo.XXXXXX")"
trap 'rm -rf "$files"' EXIT
"$build/bin/kvhost" demo "$files"
"$build/bin/kvhost" list
echo "demo: its files are removed again; '$build/bin/kvhost demo DIR' keeps them in DIR"

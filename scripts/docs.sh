#!/usr/bin/env bash
# Draws the pictures of the reference pages (docs/objects/img/) with
# kvhost response and kvhost plot, from the plug-ins as built.
# Usage: scripts/docs.sh [BUILD_DIR]   (default build; built first when needed)
set -euo pipefail
cd "$(dirname "$0")/.."

build="${1:-build}"
if [ ! -d "$build" ]; then
  scripts/setup.sh "$build"
else
  cmake --build "$build" -j"$(nproc)" >/dev/null
fi
kvhost="$build/bin/kvhost"
img=docs/objects/img
mkdir -p "$img"

# Each picture: its file name, then the kvhost command that draws it.
draw() {
  local name="$1"
  shift
  echo "docs: $img/$name"
  local said
  # The boxes' posts are dropped; on a failure kvhost's own lines say why.
  said="$("$kvhost" "$@" -o "$img/$name" 2>&1 >/dev/null)" \
    || { printf '%s\n' "$said" | grep -v '^post: ' >&2; echo "docs: kvhost $* failed" >&2; exit 1; }
}

draw kv.flatlow~.svg response 'kv.flatlow~ 100' 'kv.flatlow~ 1000' 'kv.flatlow~ 10000'
draw kv.flathigh~.svg response 'kv.flathigh~ 20' 'kv.flathigh~ 200' 'kv.flathigh~ 2000'
draw kv.flatband~.svg response 'kv.flatband~ 1000 0.5' 'kv.flatband~ 1000 5' 'kv.flatband~ 440'
draw kv.flatnotch~.svg response 'kv.flatnotch~ 1000 0.5' 'kv.flatnotch~ 1000 5' 'kv.flatnotch~'
draw kv.bandsplit~.svg response 'kv.bandsplit~ low 2000' 'kv.bandsplit~ 2000' --sum
draw kv.bandsplit~-range.svg response 'kv.bandsplit~ low 80' 'kv.bandsplit~ low 80' --at '1: 10' \
  'kv.bandsplit~ low 80' --at '1: 30000'
draw kv.bellcurve.svg plot 'kv.bellcurve 0 100 16 4 33' --box 'kv.bellcurve 0 100 16 8 33' \
  --box 'kv.bellcurve 100 20 24 2 33'
draw kv.scurve.svg plot 'kv.scurve 0 100 16 4 33' --box 'kv.scurve 0 100 16 12 33' \
  --box 'kv.scurve 0 100 16 -4 33'
draw kv.rampcurve.svg plot 'kv.rampcurve 0 100 11' --box 'kv.rampcurve 80 20 21'
draw kv.shapetable.svg plot 'kv.shapetable 1024' 'list 1 0 0.333 0 0.2'
draw kv.shapetable-even.svg plot 'kv.shapetable 1024' 'list 1 0.5'
draw kv.risefall.svg plot 'kv.risefall' --box 'kv.risefall -60 1' 'list 0.8 100 300'

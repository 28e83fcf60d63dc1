#!/usr/bin/env bash
# The Debian package: builds (scripts/setup.sh), makes
# BUILD/package/kv_VERSION_ARCH.deb with cpack and checks it with lintian,
# failing on any error or warning (the info tags are shown; the package's
# accepted tags and why are in packaging/README.md). Installs what it needs
# (Debian 12).
# Usage: scripts/package.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh
need_packages package lintian

build="${1:-build}"
scripts/setup.sh "$build"
rm -rf "$build/package"
(cd "$build" && cpack -G DEB -B "$PWD/package" >/dev/null)
deb="$(ls "$build"/package/*.deb)"
echo "package: $deb ($(stat -c %s "$deb") bytes)"
lintian --fail-on error,warning --display-info "$deb" 2> >(grep -v 'running with root privileges' >&2) ||
  { echo "package: lintian found errors or warnings in $deb" >&2; exit 1; }
echo "package: lintian finds no error or warning"

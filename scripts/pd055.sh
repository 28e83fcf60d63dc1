#!/usr/bin/env bash
# Unpacks Pd 0.55 from Debian's bookworm-backports into DIR (default
# build/pd055), beside the system's Pd and never installed over it, so that
# the Pd tests run against both. DIR/usr/bin/puredata finds its extra/,
# doc/ and tcl/ in DIR/usr/lib/puredata, relative to its own path.
# Usage: scripts/pd055.sh [DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh

dir="${1:-build/pd055}"
suite=bookworm-backports
pd="$dir/usr/bin/puredata"
is_055() { [ -x "$pd" ] && [[ "$("$pd" -version 2>&1 || true)" == Pd-0.55.* ]]; }
if is_055; then exit 0; fi

# What 0.55's pd links, as its package's Depends name it; the system's
# puredata-core (0.53) brings the same.
dpkg -s puredata-core >/dev/null 2>&1 || need_packages pd055 libasound2 libjack-jackd2-0 libportaudio2

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
shopt -s nullglob
lists=(/etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources)
if ! grep -qs "$suite" "${lists[@]}"; then
  # The suite from the same registry the system's bookworm comes from.
  uri="$(grep -hsoE 'https?://[^ ]+/debian/?( |$)' "${lists[@]}" | head -n1 | tr -d ' ' || true)"
  uri="${uri:-http://deb.debian.org/debian}"
  echo "pd055: adding $suite from $uri"
  printf 'Types: deb\nURIs: %s\nSuites: %s\nComponents: main\nSigned-By: %s\n' \
    "$uri" "$suite" /usr/share/keyrings/debian-archive-keyring.gpg |
    $sudo tee /etc/apt/sources.list.d/kv-$suite.sources >/dev/null
fi
apt-cache policy puredata-core | grep -q " $suite/" || $sudo apt-get update -qq

# core: the binary; common: doc/5.reference, the help of Pd's own objects;
# extra: bob~, output~ and the rest of extra/; doc: the manual and the
# examples; gui: the Tcl side, for a Pd 0.55 with a window (tcl and tk, as
# the system's puredata-gui needs them).
packages=(puredata-core puredata-common puredata-extra puredata-doc puredata-gui)
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
chown _apt "$work" 2>/dev/null || chmod 777 "$work"  # apt downloads as its own user
(cd "$work" && apt-get download -qq "${packages[@]/%//$suite}")
rm -rf "$dir"
mkdir -p "$dir"
for deb in "$work"/*.deb; do dpkg-deb -x "$deb" "$dir"; done
missing="$(ldd "$pd" | grep 'not found' || true)"
[ -z "$missing" ] || { echo "pd055: $pd lacks libraries: $missing" >&2; exit 1; }
is_055 || { echo "pd055: $pd is not Pd 0.55" >&2; exit 1; }
echo "pd055: $("$pd" -version 2>&1 | head -n1) in $dir"

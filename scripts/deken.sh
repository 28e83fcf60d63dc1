#!/usr/bin/env bash
# The Pd library as a deken package, BUILD/deken/kv[vVERSION](Linux-amd64-32).dek
# with its .sha256 and its objects list (.dek.txt), unsigned, made from the
# folder that `cmake --install BUILD --component pd` lays out: kv.pd_linux,
# the help patches, README.md, LICENSE, lib/ (the bridge, the runtime) and
# lib/kv/ (the plug-ins). Then it is taken as `deken install` takes it: the
# hash checked, unpacked into a fresh Pd path, where Pd loads the library
# and creates one object of every class. Installs what it needs (Debian 12).
# Usage: scripts/deken.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh
need_packages deken deken python3-pyelftools puredata-core

build="${1:-build}"
scripts/setup.sh "$build"
build="$(cd "$build" && pwd)"
fail() { echo "deken.sh: $*" >&2; exit 1; }
# The changelog's newest entry, which the configure step holds to KV_VERSION.
version="$(sed -nE '1s/^kv \(([^)]*)\).*/\1/p' packaging/changelog)"
pd_dir="$(sed -n 's/^KV_PD_INSTALL_DIR:PATH=//p' "$build/CMakeCache.txt")"
[ -n "$pd_dir" ] || fail "$build has no Pd library (puredata-dev missing when it was configured?)"

out="$build/deken"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
rm -rf "$out"
mkdir -p "$out"
DESTDIR="$scratch/stage" cmake --install "$build" --component pd >/dev/null
folder="$scratch/stage$pd_dir/kv"
[ -e "$folder/kv.pd_linux" ] || fail "the install of the component pd made no $folder/kv.pd_linux"

# deken itself, when its language is there (it installs it from PyPI on
# first use); else the same package by packaging/dek.py.
if [ -x "$HOME/.local/share/deken-debian/virtualenv/bin/hy" ]; then
  (cd "$out" && DEKEN_ROOT=yes deken package --version "$version" --no-sign-gpg "$folder" </dev/null) ||
    fail "deken package failed"
  dek="$(ls "$out"/*.dek)"
else
  echo "deken.sh: deken cannot run here (it installs its language, hy, from PyPI on first use); packing as 'deken package' does"
  dek="$(/usr/bin/python3 packaging/dek.py "$folder" "$version" "$out")"
fi
expected="$out/kv[v$version](Linux-$(dpkg --print-architecture)-32).dek"
[ "$dek" = "$expected" ] || fail "made $dek, not $expected"

# What deken install does with it: the hash, then the archive unpacked into
# the Pd path.
[ "$(sha256sum "$dek" | cut -d' ' -f1)" = "$(cat "$dek.sha256")" ] || fail "$dek does not match $dek.sha256"
members="$(/usr/bin/python3 -m zipfile -l "$dek" | awk 'NR > 1 {print $1}')"
for f in kv/kv.pd_linux kv/README.md kv/LICENSE kv/kv.flatlow~-help.pd kv/lib/libkvpd.so kv/lib/libMaxAPI.so.1 \
  kv/lib/kv/kv.flatlow~.so; do
  grep -qxF "$f" <<<"$members" || fail "$dek lacks $f"
done
! grep -v '^kv/' <<<"$members" || fail "$dek holds files outside kv/"
fresh="$scratch/fresh path"
/usr/bin/python3 -c 'import sys, zipfile; zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])' "$dek" "$fresh"
! grep -rlF "$build" "$fresh" || fail "files in $dek hold the build's path"

# Pd with that path alone (no standard folders): the library loads and each
# class and abstraction makes a box.
patch="$scratch/main.pd"
echo '#N canvas 0 0 450 300 12;' >"$patch"
y=10
for help in "$fresh"/kv/*-help.pd; do
  name="$(basename "$help" -help.pd)"
  [ ! -e "$fresh/kv/$name.pd" ] || name="kv/$name"  # an abstraction, found through its folder
  echo "#X obj 10 $y $name;" >>"$patch"
  y=$((y + 30))
done
log="$(cd "$scratch" && env -u LD_LIBRARY_PATH timeout 60 pd -nogui -nosound -nrt -noprefs -nostdpath -batch -stderr \
  -path "$fresh" -lib kv -open main.pd -send 'pd quit 0' 2>&1)" || fail "pd failed: $log"
grep -qF "kv: 10 classes" <<<"$log" || fail "Pd did not load the library from $fresh: $log"
! grep -E "couldn't create|cannot load|^error" <<<"$log" || fail "Pd: $log"
echo "deken.sh: $dek ($(stat -c %s "$dek") bytes) loads in Pd from a fresh path"

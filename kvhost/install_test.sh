#!/usr/bin/env bash
# Installs the build to a scratch prefix, copies the installed tree to
# another place (so nothing can lean on where it was installed or built),
# then runs the copy's kvhost: info, list and a dsp run. Checks that the
# install writes nothing outside its prefix, that the Pd folder is there, and that the README's links to the
# documents resolve in the installed tree.
# Usage: install_test.sh BUILD_DIR SOURCE_DIR CHECK_STRINGS(ON|OFF)
set -euo pipefail
build="$(cd "$1" && pwd)"
source="$(cd "$2" && pwd)"
check_strings="$3"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT

cmake --install "$build" --prefix "$scratch/prefix" >/dev/null
outside="$(grep -vF "$scratch/prefix/" "$build/install_manifest.txt" || true)"
[ -z "$outside" ] || { echo "install_test: installed outside the prefix: $outside" >&2; exit 1; }
cp -a "$scratch/prefix" "$scratch/moved"
rm -rf "$scratch/prefix"
tree="$scratch/moved"
fail() { echo "install_test: $*" >&2; exit 1; }

for f in bin/kvhost lib/libMaxAPI.so.1 lib/libMaxAudio.so.1 lib/kv/kv.flatlow~.so share/doc/kv/docs/kvhost.md; do
  [ -e "$tree/$f" ] || fail "$f is not installed"
done
# No build or source path in any installed file.
while IFS= read -r -d '' f; do
  if readelf -d "$f" 2>/dev/null | grep -E 'R(UN)?PATH' | grep -qvF '$ORIGIN'; then
    fail "$f has a search path other than \$ORIGIN: $(readelf -d "$f" | grep -E 'R(UN)?PATH')"
  fi
  if [ "$check_strings" = ON ] && strings -a "$f" | grep -qF -e "$build" -e "$source"; then
    fail "$f holds the path $(strings -a "$f" | grep -F -e "$build" -e "$source" | head -1)"
  fi
done < <(find "$tree" -type f -print0)

# Every relative link of the installed README names an installed file.
doc="$tree/share/doc/kv"
while IFS= read -r link; do
  [ -e "$doc/${link%%#*}" ] || fail "README.md links to $link, which is not installed"
done < <(grep -oE '\]\([^):#]+[^)]*\)' "$doc/README.md" | sed -E 's/^\]\(//; s/\)$//')
if [ -e "$build/pd/kv/kv.pd_linux" ]; then
  for f in kv.pd_linux kv.flatlow~-help.pd lib/libkvpd.so lib/kv/kv.flatlow~.so; do
    [ -e "$tree/lib/pd/extra/kv/$f" ] || fail "the Pd folder lacks $f"
  done
fi

kvhost=("env" "-u" "KV_PATH" "-u" "LD_LIBRARY_PATH" "$tree/bin/kvhost")
"${kvhost[@]}" info kv.flatlow~ | grep -qF "inlet 1: (Signal/float/int) cutoff freq." || fail "info kv.flatlow~ failed"
list="$("${kvhost[@]}" list)"
grep -q "^kv.flatlow~ *signal *$tree/lib/kv/kv.flatlow~.so\$" <<<"$list" || fail "list does not show the installed plug-ins: $list"
! grep -qF "$build" <<<"$list" || fail "list shows the build folder: $list"
"${kvhost[@]}" demo "$scratch/demo" >/dev/null || fail "demo failed"
"${kvhost[@]}" dsp 'kv.flatlow~ 1000' -i "$scratch/demo/demo-in.wav" -o "$scratch/out.flac" --bits 16 --quiet \
  || fail "dsp failed"
[ -s "$scratch/out.flac" ] || fail "dsp wrote no output"
# The Debian package: every file under /usr, and a Depends line naming the
# package of every library its programs load from outside it (not for a
# sanitizer build, whose programs load the sanitizers' runtimes).
if [ "$check_strings" = ON ] && command -v cpack >/dev/null && command -v dpkg-deb >/dev/null; then
  (cd "$build" && cpack -G DEB -B "$scratch/deb" >/dev/null) || fail "cpack -G DEB failed"
  deb="$(ls "$scratch"/deb/*.deb)"
  stray="$(dpkg-deb -c "$deb" | awk '{print $6}' | grep -v '^\./usr/' | grep -vx '\./' || true)"
  [ -z "$stray" ] || fail "the package holds files outside /usr: $stray"
  depends="$(dpkg-deb -f "$deb" Depends)"
  dpkg-deb -x "$deb" "$scratch/unpacked"
  while IFS= read -r lib; do
    [ -n "$(find "$scratch/unpacked" -name "$lib" -print -quit)" ] && continue
    owner="$( (dpkg -S "*/$lib" 2>/dev/null || true) | (grep -F ":$(dpkg --print-architecture):" || true) |
      head -1 | cut -d: -f1)"
    [ -z "$owner" ] || tr ',' '\n' <<<"$depends" | awk '{print $1}' | grep -qxF "$owner" ||
      fail "the package loads $lib (from $owner), not in Depends: $depends"
  done < <(find "$scratch/unpacked" -type f -exec readelf -d {} + 2>/dev/null | sed -nE 's/.*NEEDED.*\[(.*)\]/\1/p' | sort -u)
fi
echo "install_test: the installed tree works from $tree"

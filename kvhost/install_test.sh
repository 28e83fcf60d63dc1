#!/usr/bin/env bash
# Installs the build to a scratch prefix, copies the installed tree to
# another place (so nothing can lean on where it was installed or built),
# then runs the copy's kvhost: info, list and a dsp run, and the copy's Pd
# library in Pd. Checks that the install writes nothing outside its prefix,
# ships each file once (the runtime private in lib/kv, no .so links), strips
# what it installs (not in a Debug build), that every search path of the
# build's and the installed binaries is $ORIGIN-relative and names a folder
# that is there, that the manual page renders, and that the README's links
# to the documents resolve in the installed tree.
# Usage: install_test.sh BUILD_DIR SOURCE_DIR CHECK_STRINGS(ON|OFF)
set -euo pipefail
build="$(cd "$1" && pwd)"
source="$(cd "$2" && pwd)"
check_strings="$3"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
fail() { echo "install_test: $*" >&2; exit 1; }
cached() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }

# search_paths_resolve TREE: every RUNPATH entry of every ELF file in TREE
# begins with $ORIGIN and names a folder that exists there (an empty entry
# would be the current folder).
search_paths_resolve() {
  local f runpath entry dir
  while IFS= read -r -d '' f; do
    readelf -h "$f" >/dev/null 2>&1 || continue
    runpath="$(readelf -d "$f" | sed -nE 's/.*R(UN)?PATH.*\[(.*)\]$/\2/p')"
    [ -n "$runpath" ] || continue
    while IFS= read -r entry; do
      [[ "$entry" == '$ORIGIN'* ]] || fail "$f has the search path entry '$entry' (in $runpath), not \$ORIGIN-relative"
      dir="$(dirname "$f")${entry#\$ORIGIN}"
      [ -d "$dir" ] || fail "$f searches $entry, which is no folder there ($dir)"
    done < <(tr ':' '\n' <<<"$runpath"; [[ "$runpath" != *: ]] || echo)
  done < <(find "$1" -type f \( -name '*.so*' -o -name '*.pd_linux' -o -perm -u+x \) -print0)
}
search_paths_resolve "$build/bin"
search_paths_resolve "$build/lib"

cmake --install "$build" --prefix "$scratch/prefix" >/dev/null
outside="$(grep -vF "$scratch/prefix/" "$build/install_manifest.txt" || true)"
[ -z "$outside" ] || fail "installed outside the prefix: $outside"
cp -a "$scratch/prefix" "$scratch/moved"
rm -rf "$scratch/prefix"
tree="$scratch/moved"

for f in bin/kvhost lib/kv/libMaxAPI.so.1 lib/kv/libMaxAudio.so.1 lib/kv/kv/kv.flatlow~.so \
  share/doc/kv/docs/kvhost.md share/doc/kv/copyright share/doc/kv/changelog.gz; do
  [ -e "$tree/$f" ] || fail "$f is not installed"
done
search_paths_resolve "$tree"
# The runtime is kv's own: nothing in the global library folder, no
# development links, and each binary once.
stray="$(find "$tree/lib" -maxdepth 1 -not -type d)"
[ -z "$stray" ] || fail "files in the global library folder: $stray"
links="$(find "$tree" -type l -name '*.so')"
[ -z "$links" ] || fail "development links installed: $links"
twice="$(find "$tree" -type f \( -name '*.so*' -o -name '*.pd_linux' \) -exec sha256sum {} + | sort | uniq -D -w64)"
[ -z "$twice" ] || fail "a file installed more than once: $twice"
# Each library needs libc, after MaxAPI: a plug-in loaded with RTLD_DEEPBIND
# (Pd with a sanitizer build) looks its symbols up in that order, and its
# "error" must be the host's, not glibc's error(3).
for f in "$tree"/lib/kv/libMaxAudio.so.1 "$tree"/lib/kv/libkvpd.so "$tree"/lib/kv/kv/*.so; do
  [ -e "$f" ] || continue
  needed="$(readelf -d "$f" | sed -nE 's/.*NEEDED.*\[(.*)\]/\1/p' | grep -nxE 'libMaxAPI.so.1|libc.so.6' | cut -d: -f2 | tr '\n' ' ')"
  [ "$needed" = "libMaxAPI.so.1 libc.so.6 " ] || fail "$f needs, in this order: ${needed:-neither} (libMaxAPI.so.1 first, then libc.so.6)"
done
# Stripped unless the build keeps its symbols (a Debug build, KV_INSTALL_STRIP=OFF).
if [ "$(cached CMAKE_BUILD_TYPE)" = Debug ] || [ "$(cached KV_INSTALL_STRIP)" = OFF ]; then
  readelf -S "$tree/lib/kv/libMaxAPI.so.1" | grep -qF .symtab || fail "a Debug build's runtime was installed stripped"
else
  for f in "$tree/bin/kvhost" "$tree"/lib/kv/*.so* "$tree"/lib/kv/kv/*.so; do
    ! readelf -S "$f" | grep -qE '\.symtab|\.debug_info' || fail "$f is installed with its symbols"
  done
fi
# No build or source path in any installed file.
if [ "$check_strings" = ON ]; then
  while IFS= read -r -d '' f; do
    ! strings -a "$f" | grep -qF -e "$build" -e "$source" ||
      fail "$f holds the path $(strings -a "$f" | grep -F -e "$build" -e "$source" | head -1)"
  done < <(find "$tree" -type f -print0)
fi

# Every relative link of the installed README names an installed file.
doc="$tree/share/doc/kv"
while IFS= read -r link; do
  [ -e "$doc/${link%%#*}" ] || fail "README.md links to $link, which is not installed"
done < <(sed -E 's/`[^`]*`//g' "$doc/README.md" | grep -oE '\]\([^):#]+[^)]*\)' | sed -E 's/^\]\(//; s/\)$//')  # code spans are no links

# The manual page, when the build made one (with pandoc): whatis finds its
# NAME line, and man renders it without a warning.
if [ -n "$(cached KV_PANDOC | grep -v NOTFOUND)" ]; then
  page="$tree/share/man/man1/kvhost.1.gz"
  [ -e "$page" ] || fail "share/man/man1/kvhost.1.gz is not installed"
  lexgrog "$page" | grep -qF '"kvhost - ' || fail "kvhost(1) has no NAME line: $(lexgrog "$page" 2>&1)"
  warnings="$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null)"
  [ -z "$warnings" ] || fail "man -l kvhost.1.gz warns: $warnings"
  MANWIDTH=80 man -P cat -l "$page" 2>/dev/null | grep -q '^DESCRIPTION' || fail "man -l kvhost.1.gz renders no DESCRIPTION"
fi

kvhost=("env" "-u" "KV_PATH" "-u" "LD_LIBRARY_PATH" "$tree/bin/kvhost")
"${kvhost[@]}" info kv.flatlow~ | grep -qF "inlet 1: (Signal/float/int) cutoff freq." || fail "info kv.flatlow~ failed"
list="$("${kvhost[@]}" list)"
grep -q "^kv.flatlow~ *signal *$tree/lib/kv/kv/kv.flatlow~.so\$" <<<"$list" || fail "list does not show the installed plug-ins: $list"
! grep -qF "$build" <<<"$list" || fail "list shows the build folder: $list"
"${kvhost[@]}" demo "$scratch/demo" >/dev/null || fail "demo failed"
"${kvhost[@]}" dsp 'kv.flatlow~ 1000' -i "$scratch/demo/demo-in.wav" -o "$scratch/out.flac" --bits 16 --quiet \
  || fail "dsp failed"
[ -s "$scratch/out.flac" ] || fail "dsp wrote no output"

# The Pd folder refers to the tree's one runtime through a relative link,
# and Pd loads the library from the moved tree (and from nowhere else).
if [ -e "$build/pd/kv/kv.pd_linux" ]; then
  pdlib="$tree/lib/pd/extra/kv"
  for f in kv.pd_linux kv.flatlow~-help.pd lib/libkvpd.so lib/kv/kv.flatlow~.so; do
    [ -e "$pdlib/$f" ] || fail "the Pd folder lacks $f"
  done
  [ -L "$pdlib/lib" ] && [ "$(readlink "$pdlib/lib")" = ../../../kv ] ||
    fail "the Pd folder's lib is not the link ../../../kv: $(ls -ld "$pdlib/lib")"
  # (not for a sanitizer build, which Pd loads only with the sanitizer
  # runtime preloaded: pd_test does that)
  if command -v pd >/dev/null && [ "$(cached KV_SANITIZE)" != ON ]; then
    printf '#N canvas 0 0 450 300 12;\n#X obj 10 10 kv.flatlow~ 1000;\n#X obj 10 40 kv.bellcurve;\n' >"$scratch/main.pd"
    out="$(cd "$scratch" && env -u LD_LIBRARY_PATH timeout 60 pd -nogui -nosound -nrt -noprefs -nostdpath -batch \
      -stderr -path "$pdlib" -lib kv -open main.pd -send 'pd quit 0' 2>&1)" || fail "pd failed: $out"
    grep -qF "kv: 10 classes" <<<"$out" && ! grep -qE "couldn.t create|cannot load|^error" <<<"$out" ||
      fail "Pd did not load the installed library: $out"
  fi
fi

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

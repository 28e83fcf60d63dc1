#!/usr/bin/env bash
# Reports where clang-format (14, the version of Debian 12) would change the
# tracked C and C++ sources with the .clang-format files as they stand; it
# never rewrites a file. For each file that would change: the number of its
# lines that would differ and its line count, then the totals.
# Usage: scripts/format-check.sh [--strict] [--diff] [PATH...]
#   --strict  exit 1 when any file would change (otherwise always exit 0)
#   --diff    also print each file's diff (FILE, then the formatted text)
#   PATH      limit the check to the tracked sources under these paths
#             (relative to the repository's top)
#   CLANG_FORMAT  the clang-format to run (default clang-format)
set -euo pipefail
cd "$(dirname "$0")/.."

strict=0
show_diff=0
paths=()
for arg in "$@"; do
  case "$arg" in
    --strict) strict=1 ;;
    --diff) show_diff=1 ;;
    -*) echo "format-check: unknown option $arg" >&2; exit 2 ;;
    *) paths+=("$arg") ;;
  esac
done

tool="${CLANG_FORMAT:-clang-format}"
if ! command -v "$tool" >/dev/null; then
  echo "format-check: installing clang-format"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq clang-format >/dev/null
fi
version="$("$tool" --version)"
case "$version" in
  *"version 14."*) ;;
  *) echo "format-check: warning: the style files are tuned for clang-format 14, this is: $version" >&2 ;;
esac

files=0
lines=0
changed_files=0
changed_lines=0
while IFS= read -r file; do
  [ -f "$file" ] || continue  # tracked, but deleted in the worktree
  files=$((files + 1))
  total=$(wc -l <"$file")
  lines=$((lines + total))
  # A line of FILE "differs" when reformatting would rewrite or remove it.
  differing=$("$tool" --style=file "$file" | diff "$file" - | grep -c '^<' || true)
  [ "$differing" -gt 0 ] || continue
  changed_files=$((changed_files + 1))
  changed_lines=$((changed_lines + differing))
  printf '%6d of %5d  %s\n' "$differing" "$total" "$file"
  [ "$show_diff" -eq 0 ] || "$tool" --style=file "$file" | diff "$file" - || true
done < <(git ls-files -- "${paths[@]}" | grep -E '\.(c|cpp|h|hpp)$')

echo "format-check: $changed_lines of $lines lines differ, in $changed_files of $files files"
[ "$strict" -eq 0 ] || [ "$changed_files" -eq 0 ]

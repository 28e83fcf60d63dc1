#!/usr/bin/env bash
# kvhost(1) from docs/kvhost.md: a NAME line for whatis, the page's own
# title dropped (the man header names it) and its first paragraphs under
# DESCRIPTION, its sections one level up, and
# the result compressed as Debian wants it (gzip -9n: no name, no time).
# Usage: manpage.sh PANDOC DOC VERSION OUT.1.gz
set -euo pipefail
pandoc="$1" doc="$2" version="$3" out="$4"
[ -s "$doc" ] || { echo "manpage.sh: $doc is missing or empty" >&2; exit 1; }
head -1 "$doc" | grep -qx '# kvhost' || { echo "manpage.sh: $doc does not begin with '# kvhost'" >&2; exit 1; }
tmp="$out.tmp"
trap 'rm -f "$tmp"' EXIT
# Tables become lists: a man page's tables cannot break across its pages,
# and groff warns where one falls on a page's end.
untable() {
  awk '
    /^ *\|/ && !intable { intable = 1; header = 1; next }
    /^ *\|/ && header { header = 0; next }  # the separator row
    /^ *\|/ {
      indent = $0; sub(/\|.*/, "", indent)
      n = split($0, cell, "|"); line = ""
      for (i = 2; i < n; i++) { gsub(/^ +| +$/, "", cell[i]); line = line (i == 2 ? "" : (i == 3 ? ": " : "; ")) cell[i] }
      print indent "- " line; next
    }
    { intable = 0; print }'
}

{
  printf '## NAME\n\nkvhost - run the kv plug-ins without a patch\n\n## DESCRIPTION\n\n'
  tail -n +2 "$doc" | untable
} | "$pandoc" --from gfm --to man --standalone --shift-heading-level-by=-1 \
    --metadata title=KVHOST --metadata section=1 --metadata header="kv manual" \
    --metadata footer="kv $version" | gzip -9n >"$tmp"
mv "$tmp" "$out"

#!/usr/bin/env bash
# Checks the Markdown files git tracks: every relative link names a file or
# folder that exists, every #anchor names a heading of its page (as GitHub
# makes anchors from headings), and every class the build makes
# (kv_add_plugin in CMakeLists.txt) has its page docs/objects/<class>.md.
# Prints each fault as FILE:LINE: ... and exits 1 if there is one.
set -euo pipefail
cd "$(dirname "$0")/.."

. scripts/packages.sh
need_packages check-docs python3 git

python3 - <<'PY'
import os, re, subprocess, sys, unicodedata
from urllib.parse import unquote

def git_files(*patterns):
    out = subprocess.run(["git", "ls-files", "-z", *patterns], capture_output=True, text=True, check=True)
    return [f for f in out.stdout.split("\0") if f]


files = git_files("*.md")
tracked = set(git_files())
faults = []

FENCE = re.compile(r"^\s{0,3}(```|~~~)")
HEADING = re.compile(r"^\s{0,3}(#{1,6})\s+(.*?)\s*#*\s*$")
CODE_SPAN = re.compile(r"(`+)(.+?)\1")
# [text](target) and ![alt](target), with an optional "title"
LINK = re.compile(r"!?\[(?:[^\[\]\\]|\\.|\[[^\]]*\])*\]\(\s*<?([^)\s>]*)>?(?:\s+\"[^\"]*\")?\s*\)")
# [label]: target
REF_DEF = re.compile(r"^\s{0,3}\[[^\]]+\]:\s+<?(\S+?)>?(?:\s+\"[^\"]*\")?\s*$")


def prose_lines(path):
    """(line number, text) of the lines outside fenced code blocks."""
    fenced = False
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            if FENCE.match(line):
                fenced = not fenced
                continue
            if not fenced:
                yield number, line.rstrip("\n")


def slug(heading):
    """GitHub's anchor for a heading: its text lower-cased, punctuation and
    symbols dropped (letters, marks, digits, '_', '-' and spaces stay),
    spaces turned into '-'."""
    text = CODE_SPAN.sub(lambda m: m.group(2), heading)
    text = re.sub(r"!?\[([^\]]*)\]\([^)]*\)", r"\1", text)  # a link's text stays
    text = re.sub(r"<[^>]+>", "", text)  # inline HTML
    kept = [c for c in text.lower()
            if c in " -_" or unicodedata.category(c)[0] in "LMN"]
    return "".join(kept).replace(" ", "-")


anchors_of = {}


def anchors(path):
    if path not in anchors_of:
        seen, found = {}, set()
        for _, line in prose_lines(path):
            m = HEADING.match(line)
            if not m:
                continue
            base = slug(m.group(2))
            n = seen.get(base, 0)
            seen[base] = n + 1
            found.add(base if n == 0 else f"{base}-{n}")
        anchors_of[path] = found
    return anchors_of[path]


def check(source, number, target):
    if re.match(r"^[a-zA-Z][a-zA-Z0-9+.-]*:", target) or target.startswith("//"):
        return  # a URL (https:, mailto:): not checked here
    path, _, anchor = target.partition("#")
    path = unquote(path)
    if path:
        resolved = os.path.normpath(os.path.join(os.path.dirname(source), path))
        if resolved.startswith(".."):
            faults.append(f"{source}:{number}: {target}: outside the repository")
            return
        is_dir = os.path.isdir(resolved)
        if not is_dir and resolved not in tracked:
            what = "not tracked by git" if os.path.exists(resolved) else "no such file"
            faults.append(f"{source}:{number}: {target}: {what}")
            return
    else:
        resolved = source
    if anchor:
        if not resolved.endswith(".md") or os.path.isdir(resolved):
            faults.append(f"{source}:{number}: {target}: an anchor into a file that is not Markdown")
        elif unquote(anchor) not in anchors(resolved):
            faults.append(f"{source}:{number}: {target}: {resolved} has no heading with the anchor #{anchor}")


for source in files:
    for number, line in prose_lines(source):
        ref = REF_DEF.match(line)
        if ref:
            check(source, number, ref.group(1))
            continue
        for m in LINK.finditer(CODE_SPAN.sub("", line)):
            check(source, number, m.group(1))

plugin = re.compile(r'^\s*kv_add_plugin\(\s*\S+\s+"([^"]+)"')
with open("CMakeLists.txt", encoding="utf-8") as f:
    classes = [m.group(1) for m in map(plugin.match, f) if m]
if not classes:
    faults.append("CMakeLists.txt: no kv_add_plugin lines found")
for cls in classes:
    page = f"docs/objects/{cls}.md"
    if page not in tracked:
        faults.append(f"{page}: missing: every class needs its page")

for fault in faults:
    print(fault, file=sys.stderr)
if faults:
    print(f"check-docs: {len(faults)} fault(s)", file=sys.stderr)
    sys.exit(1)
print(f"check-docs: {len(files)} Markdown files, {len(classes)} class pages: links and anchors resolve")
PY

#!/usr/bin/env bash
# Records the filters' output over a broad set of runs, or checks a build's
# output against such a record bit for bit: for work on the speed of the
# filters, which must not change a single output sample.
#
# Usage: scripts/bitcheck.sh record|check [BUILD] [DIR]
#   BUILD  the build folder whose bin/kvhost runs (default build)
#   DIR    where the inputs and the recorded outputs live (default /tmp/kv-bitcheck)
# Every filter class; its parameters as numbers (also changed mid-run) and
# as signals (generators and files of jumps, jitter and held stretches),
# in each update mode; vectors 1, 7, 64 and 4096; 44.1 and 192 kHz; noise,
# tones with a loud burst and silence, and input with non-finite samples.
set -euo pipefail
cd "$(dirname "$0")/.."

action="${1:?record or check}"
build="${2:-build}"
dir="${3:-/tmp/kv-bitcheck}"
source scripts/packages.sh
need_packages "bitcheck.sh" python3
kvhost="$PWD/$build/bin/kvhost"
[ -x "$kvhost" ] || { echo "bitcheck.sh: no $kvhost" >&2; exit 2; }
mkdir -p "$dir/in" "$dir/ref" "$dir/out"

python3 - "$dir/in" <<'EOF'
import math, os, random, struct, sys
d = sys.argv[1]
def write(name, xs, rates=(44100,)):
    for sr in rates: write_at(name.replace(".wav", "-%d.wav" % sr) if len(rates) > 1 else name, xs, sr)
def write_at(name, xs, sr):
    data = struct.pack("<%df" % len(xs), *xs)
    fmt = struct.pack("<HHIIHH", 3, 1, sr, sr * 4, 4, 32)
    with open(os.path.join(d, name), "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", 4 + 8 + 16 + 8 + len(data)) + b"WAVE")
        f.write(b"fmt " + struct.pack("<I", 16) + fmt + b"data" + struct.pack("<I", len(data)) + data)
n = 20000
params = (44100, 192000)  # a parameter file at the run's rate
r = random.Random(1)
write("noise.wav", [r.uniform(-1, 1) for _ in range(n)])
tones = [0.3 * math.sin(0.031 * i) + 0.2 * math.sin(0.77 * i) + 0.1 * math.sin(2.9 * i) for i in range(n)]
for i in range(6000, 7000): tones[i] *= 1000.0
for i in range(9000, 14000): tones[i] = 0.0
write("tones.wav", tones)
wild = [r.uniform(-1, 1) for _ in range(n)]
for i, v in [(100, math.nan), (3000, math.inf), (3001, -math.inf), (8000, 1e30), (8001, -1e30), (12000, 1e-40)]:
    wild[i] = v
for i in range(15000, 15300): wild[i] = 1e-39
write("wild.wav", wild)
def held(lo, hi, longest, seed):
    g, xs = random.Random(seed), []
    while len(xs) < n:
        v = math.exp(g.uniform(math.log(lo), math.log(hi)))
        xs += [v] * g.randint(1, longest)
    return xs[:n]
write("jumps.wav", held(2, 30000, 300, 2), params)
write("qjumps.wav", held(0.05, 60, 300, 3), params)
write("often.wav", held(20, 20000, 3, 4), params)
wildp = [[1000.0, math.nan, math.inf, -math.inf, 0.0, -5.0, 3e38, 1e-30, 22050.0, 96000.0][i // 500 % 10] for i in range(n)]
write("wildp.wav", wildp, params)
write("jitter.wav", [1000 + r.uniform(-1, 1) for _ in range(n)], params)
hold = [1000.0] * n
for i in range(4000, 4100): hold[i] = 1000 + i - 4000
for i in range(11000, n): hold[i] = 5.0
write("hold.wav", hold, params)
EOF

cases() {
  local f="sig1=sine:3:20:18000 sig1=exp:5:40000 sig1=lin:-100:30000 sig1=const:1000 sig1=const:3 sig1=const:22000"
  f="$f sig1=@jumps sig1=@often sig1=@jitter sig1=@hold sig1=@wildp"
  local cut="num num-change $f"
  local band="$cut sig2=const:2 sig2=@qjumps sig2=sine:5:0.1:40 sig12=@jumps/@qjumps sig12=sine:3:20:18000/const:0.7 sig12=@hold/@qjumps sig2=@wildp sig12=@wildp/@wildp"
  for c in "kv.flatlow~ 1000" "kv.flathigh~ 1000"; do for p in $cut; do for q in 0 1 2; do echo "$c|$p|$q"; done; done; done
  for c in "kv.flatband~ 1000 2" "kv.flatnotch~ 1000 2"; do for p in $band; do for q in 0 1 2; do echo "$c|$p|$q"; done; done; done
  for c in "kv.bandsplit~ 80" "kv.bandsplit~ low 80"; do for p in $cut; do echo "$c|$p|-"; done; done
}

# a generator, or @NAME: the parameter file NAME at rate $2
src() { case "$1" in @*) echo "$dir/in/${1#@}-$2.wav" ;; *) echo "$1" ;; esac; }

run_one() {
  local box="$1" params="$2" quality="$3" input="$4" vs="$5" sr="$6"
  local name
  name="$(echo "$box|$params|$quality|$input|$vs|$sr" | md5sum | cut -c1-16)"
  local args=(--quiet --bits float --vs "$vs" --sr "$sr" -i "$dir/in/$input.wav" -o "$dir/out/$name.wav")
  [ "$quality" = - ] || args+=(--at 0 "quality $quality")
  case "$params" in
  num) ;;
  num-change) args+=(--at 5000 "1: 3" --at 10000 "1: 15000" --at 15000 "1: 400") ;;
  sig1=*) args+=(--sig "1=$(src "${params#sig1=}" "$sr")") ;;
  sig2=*) args+=(--sig "2=$(src "${params#sig2=}" "$sr")") ;;
  sig12=*)
    local both="${params#sig12=}"
    args+=(--sig "1=$(src "${both%/*}" "$sr")" --sig "2=$(src "${both#*/}" "$sr")")
    ;;
  esac
  "$kvhost" dsp "$box" "${args[@]}" 2>/dev/null || { echo "FAILED $box $params q$quality $input vs$vs $sr"; return; }
  if [ "$action" = record ]; then
    mv "$dir/out/$name.wav" "$dir/ref/$name.wav"
  elif cmp -s "$dir/out/$name.wav" "$dir/ref/$name.wav"; then
    rm "$dir/out/$name.wav"
  else
    echo "DIFFERS $box $params q$quality $input vs$vs $sr"
  fi
}
export -f run_one src
export action dir kvhost

cases | while IFS='|' read -r box params quality; do
  for input in noise tones wild; do for vs in 1 7 64 4096; do for sr in 44100 192000; do
    printf '%s\0%s\0%s\0%s\0%s\0%s\0' "$box" "$params" "$quality" "$input" "$vs" "$sr"
  done; done; done
done | xargs -0 -n6 -P"${KV_BITCHECK_JOBS:-4}" bash -c 'run_one "$@"' _ >"$dir/report.txt"
runs=$(find "$dir/ref" -name "*.wav" | wc -l)
if [ -s "$dir/report.txt" ]; then
  cat "$dir/report.txt"
  echo "bitcheck.sh: $(wc -l <"$dir/report.txt") of the runs failed or differ ($runs recorded)" >&2
  exit 1
fi
echo "bitcheck.sh: $action: $runs runs, all $([ "$action" = record ] && echo recorded || echo identical)"

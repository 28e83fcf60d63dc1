#!/usr/bin/env bash
# kv's filters in Pd beside Pd's own (not part of the tests): chains of 1, 50
# and 1000 boxes in series after [noise~], each run in `pd -batch` (as fast
# as it goes) and timed by the processor time the process used. A run of the
# bare [noise~] patch is taken off each time, so a figure is what the boxes
# themselves cost; every patch is run REPEATS times, the runs of all patches
# interleaved, and the median taken. Then the memory each instance takes:
# the peak resident size of a patch of 20000 boxes, less the bare patch's.
#
# Usage: scripts/pd-bench.sh [PD]
#   PD              the pd binary (default: KV_PD, else pd on the PATH)
#   KV_PD_BUILD     the build folder whose pd/kv is loaded (default build)
#   KV_BENCH_REPEATS  runs of each patch (default 7)
#   KV_BENCH_CPU    the CPU the runs are pinned to (default 2)
#   KV_BENCH_CHANNELS  with a Pd that has multichannel signals, also time
#                   one box on C channels beside C boxes (default "2 4 8")
set -euo pipefail
cd "$(dirname "$0")/.."

pd="${1:-${KV_PD:-pd}}"
build="${KV_PD_BUILD:-build}"
repeats="${KV_BENCH_REPEATS:-7}"
channels="${KV_BENCH_CHANNELS:-2 4 8}"
source scripts/packages.sh
need_packages "pd-bench.sh" python3 util-linux
[ -f "$build/pd/kv/kv.pd_linux" ] || scripts/setup.sh "$build" >/dev/null

cpus="$(nproc)"
cpu="${KV_BENCH_CPU:-2}"
[ "$cpu" -lt "$cpus" ] || cpu=$((cpus - 1))

python3 - "$pd" "$build/pd/kv" "$repeats" "$cpu" "$channels" <<'EOF'
import math, os, statistics, subprocess, sys, tempfile, time

pd, kvdir, repeats, cpu, channels = sys.argv[1], os.path.abspath(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5]
sr = 44100
box_ticks = 4_000_000  # boxes x vectors in each run: about half a second of work

def version():
    r = subprocess.run([pd, "-version"], capture_output=True, text=True)
    out = (r.stdout + r.stderr).split()
    return "%s (%s)" % (out[0], pd) if out else pd

# The filters' 32-bit coefficient sets for biquad~ (y = ff1 w + ff2 w1 + ff3 w2,
# w = x + fb1 w1 + fb2 w2): the bilinear Butterworth designs kv.flatlow~ 1000
# and kv.flatband~ 1000 5 use.
def lowpass(fc):
    c = math.tan(math.pi * fc / sr)
    a0 = c * c / (1 + math.sqrt(2) * c + c * c)
    b1 = 2 * (c * c - 1) / (1 + math.sqrt(2) * c + c * c)
    b2 = (1 - math.sqrt(2) * c + c * c) / (1 + math.sqrt(2) * c + c * c)
    return [-b1, -b2, a0, 2 * a0, a0]

def bandpass(fc, q):
    c = math.tan(math.pi * fc / sr)
    w = c / q
    d = 1 + w + c * c
    return [-2 * (c * c - 1) / d, -(1 - w + c * c) / d, w / d, 0, -w / d]

def coeffs(cs):
    return " ".join("%.9g" % v for v in cs)

filters = [
    ("kv.flatlow~", "kv.flatlow~ 1000"),
    ("biquad~ (low)", "biquad~ " + coeffs(lowpass(1000))),
    ("lop~", "lop~ 1000"),
    ("kv.flatband~", "kv.flatband~ 1000 5"),
    ("biquad~ (band)", "biquad~ " + coeffs(bandpass(1000, 5))),
    ("bp~", "bp~ 1000 5"),
]

def patch(objects, links, ticks):
    """objects: box texts, numbered from 0; links: (from, outlet, to, inlet)."""
    lines = ["#N canvas 0 0 450 300 12;"] + ["#X obj 10 %d %s;" % (10 + 2 * i, t) for i, t in enumerate(objects)]
    n = len(objects)
    lines += ["#X obj 200 10 loadbang;", "#X msg 200 40 \\; pd dsp 1;",
              "#X obj 200 70 delay %d 1 samp;" % (ticks * 64), "#X msg 200 100 \\; pd quit;"]
    links = list(links) + [(n, 0, n + 1, 0), (n, 0, n + 2, 0), (n + 2, 0, n + 3, 0)]
    return "\n".join(lines + ["#X connect %d %d %d %d;" % l for l in links]) + "\n"

def series(boxes, source=["noise~"]):
    """The source objects (the last feeds the chain), then the boxes in series."""
    objects = source + boxes
    return objects, [(i - 1, 0, i, 0) for i in range(len(source), len(objects))]

folder = tempfile.mkdtemp(prefix="kv-pd-bench-")
runs = []  # (key, file, boxes, ticks)

def add(key, made, count, ticks):
    name = os.path.join(folder, "p%d.pd" % len(runs))
    with open(name, "w") as f:
        f.write(patch(made[0], made[1], ticks))
    runs.append((key, name, count, ticks))

counts = [1, 50, 1000]
for count in counts:
    ticks = 1_000_000 if count == 1 else box_ticks // count
    add(("base", count), series([]), count, ticks)
    for label, text in filters:
        add((label, count), series([text] * count), count, ticks)

probe = os.path.join(folder, "mc.pd")
with open(probe, "w") as f:
    f.write("#N canvas 0 0 450 300 12;\n#X obj 10 10 snake~ 2;\n")
out = subprocess.run([pd, "-nogui", "-nosound", "-batch", "-noprefs", "-stderr", "-open", probe, "-send", "pd quit"],
                     capture_output=True, text=True)
has_mc = "couldn't create" not in out.stderr
mc = [int(v) for v in channels.split()] if has_mc else []
for c in mc:
    # 50 boxes in series on c channels of [snake~ c], beside c chains of 50
    # boxes; [noise~] feeds every channel
    ticks = box_ticks // (50 * c)
    snake = (["noise~", "snake~ %d" % c], [(0, 0, 1, k) for k in range(c)])
    add(("snake", c), snake, 50 * c, ticks)
    objects, links = series(["kv.flatlow~ 1000"] * 50, snake[0])
    add(("mc", c), (objects, snake[1] + links), 50 * c, ticks)
    objects, links = ["noise~"], []
    for ch in range(c):
        prev = 0
        for i in range(50):
            objects.append("kv.flatlow~ 1000")
            links.append((prev, 0, len(objects) - 1, 0))
            prev = len(objects) - 1
    add(("separate", c), (objects, links), 50 * c, ticks)
    add(("noise", c), series([]), 50 * c, ticks)

def run(name):
    """The processor time and the peak resident size of one Pd run."""
    command = ["taskset", "-c", cpu, pd, "-nogui", "-nosound", "-nrt", "-noprefs", "-batch", "-stderr",
               "-path", kvdir, "-lib", "kv", "-open", name]
    with tempfile.TemporaryFile() as console:
        p = subprocess.Popen(command, stdout=console, stderr=console)
        _, status, usage = os.wait4(p.pid, 0)
        console.seek(0)
        text = console.read().decode(errors="replace")
    if status != 0 or "couldn't create" in text or "error" in text:
        sys.exit("pd-bench.sh: %s failed:\n%s" % (name, text))
    return usage.ru_utime + usage.ru_stime, usage.ru_maxrss * 1024

def timed(name):
    return run(name)[0]

times = {}
for rep in range(repeats):
    for key, name, count, ticks in runs:
        times.setdefault(key, []).append(timed(name))
median = {k: statistics.median(v) for k, v in times.items()}
spread = {k: max(v) / min(v) for k, v in times.items()}
tick_of = {key: ticks for key, _, _, ticks in runs}
count_of = {key: count for key, _, count, _ in runs}

def per_box(key, base):
    return (median[key] - median[base]) / (count_of[key] * tick_of[key]) * 1e9

print("%s, %d runs of each patch (median), ns per box per 64-sample vector" % (version(), repeats))
print("%-28s" % "boxes" + "".join("%10d" % c for c in counts))
ns = {}
for label, _ in filters:
    ns[label] = [per_box((label, c), ("base", c)) for c in counts]
    print("%-28s" % label + "".join("%10.1f" % v for v in ns[label]))
print("ratios")
for a, b in [("kv.flatlow~", "biquad~ (low)"), ("kv.flatlow~", "lop~"),
             ("kv.flatband~", "biquad~ (band)"), ("kv.flatband~", "bp~")]:
    print("%-28s" % ("%s / %s" % (a, b)) + "".join("%10.3f" % (x / y) for x, y in zip(ns[a], ns[b])))
print("run-to-run spread (slowest / fastest run of a patch, box time included)")
for label, _ in filters:
    print("%-28s" % label + "".join("%10.3f" % spread[(label, c)] for c in counts))
memory = [("biquad~", "biquad~ " + coeffs(lowpass(1000))), ("lop~", "lop~ 1000"),
          ("kv.flatlow~", "kv.flatlow~ 1000"), ("kv.flatband~", "kv.flatband~ 1000 5")]
groups, per_group = 20, 1000  # subpatches of [noise~] and 1000 boxes: Pd 0.53 finds a box's
                              # connections by walking its canvas's
def resident(text):
    lines = ["#N canvas 0 0 450 300 12;"]
    for g in range(groups):
        lines.append("#N canvas 0 0 450 300 g%d 0;" % g)
        lines.append("#X obj 10 10 noise~;")
        lines += ["#X obj 10 %d %s;" % (30 + i, text) for i in range(per_group if text else 0)]
        lines += ["#X connect 0 0 %d 0;" % (i + 1) for i in range(per_group if text else 0)]
        lines.append("#X restore 10 %d pd g%d;" % (10 + 20 * g, g))
    n = groups
    lines += ["#X obj 200 10 loadbang;", "#X msg 200 40 \\; pd dsp 1;", "#X obj 200 70 delay 6400 1 samp;",
              "#X msg 200 100 \\; pd quit;", "#X connect %d 0 %d 0;" % (n, n + 1),
              "#X connect %d 0 %d 0;" % (n, n + 2), "#X connect %d 0 %d 0;" % (n + 2, n + 3)]
    name = os.path.join(folder, "memory.pd")
    with open(name, "w") as f:
        f.write("\n".join(lines) + "\n")
    return min(run(name)[1] for _ in range(3))
bare = resident(None)
print("memory per instance (peak resident size of %d boxes in %d subpatches after [noise~], running,"
      % (groups * per_group, groups))
print("less that of the subpatches with [noise~] alone)")
for label, text in memory:
    print("%-28s %6.0f bytes" % (label, (resident(text) - bare) / (groups * per_group)))
if mc:
    print("multichannel: 50 kv.flatlow~ 1000 in series on C channels of one [snake~ C], beside C chains")
    print("of 50 boxes; ns per box and channel per vector")
    for c in mc:
        one = (median[("mc", c)] - median[("snake", c)]) / (count_of[("mc", c)] * tick_of[("mc", c)]) * 1e9
        sep = (median[("separate", c)] - median[("noise", c)]) / (count_of[("separate", c)] * tick_of[("separate", c)]) * 1e9
        print("  %d channels: %6.1f   separate boxes %6.1f   ratio %.3f" % (c, one, sep, one / sep))
EOF

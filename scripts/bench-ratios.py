#!/usr/bin/env python3
"""Each figure's ratio to its bound from kv_bench's JSON outputs.

Usage: bench-ratios.py [--paired] BOUNDS JSON...
Prints a line "figure ratio target" for every figure of BOUNDS (kv_bench's
--kv_bounds file) whose figure and bound both ran; target 0 means none.

By default the ratio is that of the fastest repetitions of any process (the
machine's other work only ever adds time). With --paired it is the median,
over every repetition of every process, of the figure's time over its
bound's time in the same round of the same process: interleaved
repetitions of one round run within milliseconds of each other, so the
ratio holds where the machine's neighbours slow a whole process down.
"""
import json
import statistics
import sys
from collections import defaultdict


def repetitions(name):
    """{figure: {repetition index: real time}} of one kv_bench JSON output."""
    times = defaultdict(dict)
    with open(name) as f:
        for b in json.load(f)["benchmarks"]:
            if b.get("run_type") == "iteration":
                times[b["run_name"]][b.get("repetition_index", 0)] = b["real_time"]
    return times


def main():
    args = sys.argv[1:]
    paired = bool(args) and args[0] == "--paired"
    if paired:
        args = args[1:]
    bounds, runs = args[0], [repetitions(name) for name in args[1:]]
    with open(bounds) as f:
        for line in f:
            figure, bound, target = line.split()
            if paired:
                ratios = [t / run[bound][i] for run in runs if figure in run and bound in run
                          for i, t in run[figure].items() if i in run[bound]]
                if ratios:
                    print("%s %.6f %s" % (figure, statistics.median(ratios), target))
            else:
                fastest = [[t for run in runs for t in run.get(k, {}).values()] for k in (figure, bound)]
                if all(fastest):
                    print("%s %.6f %s" % (figure, min(fastest[0]) / min(fastest[1]), target))


if __name__ == "__main__":
    main()

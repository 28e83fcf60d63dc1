#!/usr/bin/env python3
"""Each figure's ratio to its bound from the fastest repetitions of
kv_bench's JSON outputs (the machine's other work only ever adds time).

Usage: bench-ratios.py BOUNDS JSON...
Prints a line "figure ratio target" for every figure of BOUNDS (kv_bench's
--kv_bounds file) whose figure and bound both ran; target 0 means none.
"""
import json
import sys


def main():
    bounds, runs = sys.argv[1], sys.argv[2:]
    best = {}
    for name in runs:
        with open(name) as f:
            for b in json.load(f)["benchmarks"]:
                if b.get("run_type") == "iteration":
                    key = b["run_name"]
                    best[key] = min(best.get(key, float("inf")), b["real_time"])
    with open(bounds) as f:
        for line in f:
            figure, bound, target = line.split()
            if figure in best and bound in best:
                print("%s %.6f %s" % (figure, best[figure] / best[bound], target))


if __name__ == "__main__":
    main()

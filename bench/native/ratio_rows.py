#!/usr/bin/env python3
"""Rows of the benchmark table from primitives_bench's JSON output: each
primitive beside its EVP baseline, paired repetition by repetition."""
import json
import statistics
import sys

PAIRS = [
    ("Cal3DesCbc136", "EvpCbc136", "Cal3DES mode 3, 136 bytes (native)",
     "EVP des-ede-cbc, key set up per call"),
    ("CapduToSm128", "EvpWrap128", "CAPDUtoSM of a 128-byte command (native)",
     "the same wrapping on EVP, keys set up per call"),
]
GOAL = "at most 1.0x"


def spread(values, fmt, unit=""):
    return (fmt % statistics.median(values)) + unit + " (" + (fmt % min(values)) + "-" + (fmt % max(values)) + ")"


def main(path):
    with open(path) as f:
        runs = json.load(f)["benchmarks"]
    times = {}
    for run in runs:
        if run.get("run_type") != "iteration":
            continue
        scale = {"ns": 1e-3, "us": 1.0, "ms": 1e3}[run["time_unit"]]
        times.setdefault(run["run_name"], {})[run.get("repetition_index", 0)] = run["real_time"] * scale
    for ours, theirs, figure, baseline in PAIRS:
        reps = sorted(set(times[ours]) & set(times[theirs]))
        values = [times[ours][r] for r in reps]
        bases = [times[theirs][r] for r in reps]
        ratios = [v / b for v, b in zip(values, bases)]
        print("| %s | %s us | %s | %s us | %s | %s |" % (
            figure, spread(values, "%.2f"), baseline, spread(bases, "%.2f"),
            spread(ratios, "%.2f", "x"), GOAL))


if __name__ == "__main__":
    main(sys.argv[1])

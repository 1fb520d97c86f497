#!/usr/bin/env python3
"""Rows of the benchmark table from bench_arch's lines, one file per build
(32, 64), a block of lines per repetition: the 64-bit module's figures
beside the 32-bit module's, paired repetition by repetition."""
import statistics
import sys

FIGURES = [
    ("roundtrip_us", "device round trip (Vel_APDUDev, GET CHALLENGE), 64-bit module",
     "the same, 32-bit module", "us", False),
    ("signature_us", "PIN given, hash and signature through advapi32, 64-bit module",
     "the same, 32-bit module", "us", True),
]
GOAL = "at most 1.10x"


def spread(values, fmt, unit="", per_second=False):
    text = (fmt % statistics.median(values)) + " (" + (fmt % min(values)) + "-" + (fmt % max(values)) + ")" + unit
    if per_second:
        text += ", %d/s" % round(1e6 / statistics.median(values))
    return text


def ratio_spread(ratios):
    return "%.2fx (%.2f-%.2f)" % (statistics.median(ratios), min(ratios), max(ratios))


def read(path):
    figures = {}
    with open(path) as f:
        for line in f:
            name, _, value = line.strip().partition(" ")
            if value:
                figures.setdefault(name, []).append(float(value))
    return figures


def main(path32, path64):
    base, ours = read(path32), read(path64)
    for key, figure, baseline, unit, per_second in FIGURES:
        values, bases = ours[key], base[key]
        ratios = [v / b for v, b in zip(values, bases)]
        print("| %s | %s | %s | %s | %s | %s |" % (
            figure, spread(values, "%.1f", " " + unit, per_second), baseline,
            spread(bases, "%.1f", " " + unit, per_second), ratio_spread(ratios), GOAL))


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])

#!/usr/bin/env python3
"""Compares two benchmark runs (velmora_bench --json FILE) figure by figure.

Every figure is lower-is-better (times, tick / forward ratios, growth). The check is a
ratio of the two runs, so it only means something when both ran on the same machine;
it is meant for a developer before and after a change, not for CI.

    compare_runs.py before.json after.json [--tolerance 0.15]

Exit status 1 when a figure grew by more than the tolerance (15 % by default).
"""
import argparse
import json
import sys


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("before")
    parser.add_argument("after")
    parser.add_argument("--tolerance", type=float, default=0.15,
                        help="allowed growth as a fraction (default 0.15)")
    args = parser.parse_args()
    with open(args.before) as f:
        before = json.load(f)
    with open(args.after) as f:
        after = json.load(f)

    worse = []
    print(f"{'figure':60} {'before':>12} {'after':>12} {'after/before':>13}")
    for key in sorted(set(before) & set(after)):
        old, new = before[key], after[key]
        # Figures near zero (growth per minute) compare by difference instead.
        if abs(old) < 1e-9:
            ratio = float("inf") if new > 1e-9 else 1.0
        else:
            ratio = new / old
        flag = ""
        if ratio > 1.0 + args.tolerance and abs(new - old) > 0.05:
            flag = "  <-- worse"
            worse.append(key)
        print(f"{key:60} {old:12.4f} {new:12.4f} {ratio:13.3f}{flag}")
    for key in sorted(set(before) ^ set(after)):
        print(f"{key:60} only in {'before' if key in before else 'after'}")
    if worse:
        print(f"\n{len(worse)} figure(s) grew by more than {args.tolerance:.0%}.")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

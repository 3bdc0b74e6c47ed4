#!/usr/bin/env python3
"""Sums the self cost (instructions) of callgrind output files by object file.

Usage: callgrind_objects.py FILE... -- prints "instructions object" lines, largest first, over
all the files together (a forked child writes its own file).
"""
import re
import sys
from collections import defaultdict


def self_costs(path, totals):
    names = {}
    obj = "?"
    skip_next = False
    with open(path) as f:
        for line in f:
            line = line.rstrip("\n")
            if not line:
                continue
            if line.startswith("cob="):  # a callee's object: may name an id first
                m = re.match(r"cob=\((\d+)\) (.*)", line)
                if m:
                    names[m.group(1)] = m.group(2)
                continue
            if line.startswith("ob="):
                m = re.match(r"ob=\((\d+)\)(?: (.*))?", line)
                if m:
                    if m.group(2):
                        names[m.group(1)] = m.group(2)
                    obj = names.get(m.group(1), "?")
                else:
                    obj = line[3:]
                continue
            if line.startswith("calls="):
                skip_next = True  # the next cost line is the call's inclusive cost
                continue
            first = line[0]
            if first.isdigit() or first in "+-*":
                if skip_next:
                    skip_next = False
                    continue
                parts = line.split()
                if len(parts) >= 2:
                    totals[obj] += int(parts[1])


def main():
    totals = defaultdict(int)
    for path in sys.argv[1:]:
        self_costs(path, totals)
    for obj, cost in sorted(totals.items(), key=lambda kv: -kv[1]):
        print(cost, obj)


if __name__ == "__main__":
    main()

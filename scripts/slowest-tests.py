#!/usr/bin/env python3
"""Prints the slowest tests of a CTest run from its JUnit report
(ctest --output-junit), slowest first, with each test's seconds and result.

  slowest-tests.py <junit.xml> [count]   (count: default 10)"""

import sys
import xml.etree.ElementTree as ElementTree


def slowest(report, count):
    cases = []
    for case in ElementTree.parse(report).getroot().iter("testcase"):
        status = case.get("status", "run")
        if case.find("failure") is not None:
            status = "failed"
        elif case.find("skipped") is not None:
            status = "skipped"
        cases.append((float(case.get("time", "0")), case.get("name", "?"), status))
    cases.sort(key=lambda c: (-c[0], c[1]))
    return cases[:count], sum(c[0] for c in cases), len(cases)


def main(argv):
    if len(argv) not in (2, 3):
        print(__doc__, file=sys.stderr)
        return 2
    count = int(argv[2]) if len(argv) == 3 else 10
    top, total, runs = slowest(argv[1], count)
    print(f"The {len(top)} slowest of {runs} tests ({total:.1f} s of test time in all):")
    for seconds, name, status in top:
        print(f"  {seconds:8.2f} s  {name}" + ("" if status == "run" else f"  ({status})"))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

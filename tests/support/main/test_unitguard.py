#!/usr/bin/env python3
"""The unit programs' guard (unitguard.cpp) against its planted cases
(unitguard_planted.cpp), run in one go: each case of the suites Thread,
Socket and Child, and a thread started by a suite's own set-up, fails with
the guard's message naming what was started (those made past the interposed
calls, as the C library's own inner calls make them, by what the process's
threads and descriptors show at the test's end); the cases of Allowed pass.

  test_unitguard.py <planted program>"""

import re
import subprocess
import sys
import unittest

PROGRAM = None
EXPECTED = {"Thread": "a thread", "ThreadInSuiteSetUp": "a thread", "Socket": "a socket",
            "Child": "a child program", "Allowed": None}
# The cases no interposed call sees, and how the guard says it saw them.
SEEN_BY_THE_COUNTS = {"Thread.TimerCreateSigevThread": "still there at the end",
                      "Thread.PosixAio": "still there at the end",
                      "Socket.RawSocketCallLeftOpen": "still open at the end"}
RESULT = re.compile(r"^\[ +(OK|FAILED) +\] (\w+)\.(\w+) \(", re.M)


class PlantedCases(unittest.TestCase):
    def test_every_planted_start_fails_its_test_and_the_allowed_cases_pass(self):
        done = subprocess.run([PROGRAM], capture_output=True, text=True, timeout=300)
        out = done.stdout
        self.assertNotEqual(done.returncode, 0, out + done.stderr)
        blocks = re.split(r"^\[ RUN      \] ", out, flags=re.M)[1:]
        results = {}
        for block in blocks:
            name = block.split("\n", 1)[0].strip()
            outcome = RESULT.search(block)
            self.assertIsNotNone(outcome, block)
            results[name] = (outcome.group(1), block)
        self.assertEqual(sorted({name.split(".")[0] for name in results}), sorted(EXPECTED))
        for name, (outcome, block) in sorted(results.items()):
            with self.subTest(test=name):
                expected = EXPECTED[name.split(".")[0]]
                if expected is None:
                    self.assertEqual(outcome, "OK", block)
                    self.assertNotIn("This unit test started", block)
                else:
                    self.assertEqual(outcome, "FAILED", block)
                    self.assertIn(f"This unit test started {expected}", block)
                    if name in SEEN_BY_THE_COUNTS:
                        self.assertIn(SEEN_BY_THE_COUNTS[name], block)
        self.assertLessEqual(set(SEEN_BY_THE_COUNTS), set(results))


if __name__ == "__main__":
    PROGRAM = sys.argv.pop(1)
    unittest.main()

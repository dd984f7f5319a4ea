#!/usr/bin/env python3
"""The unit programs' guard (unitguard.cpp) against its planted cases
(unitguard_planted.cpp): each case of the suites Thread, Socket and Child,
and a thread started by a suite's own set-up, fails with the guard's
message naming what was started; the cases of Allowed pass.

  test_unitguard.py <planted program>"""

import subprocess
import sys
import unittest

PROGRAM = None
EXPECTED = {"Thread": "a thread", "ThreadInSuiteSetUp": "a thread", "Socket": "a socket",
            "Child": "a child program", "Allowed": None}


def cases():
    listing = subprocess.run([PROGRAM, "--gtest_list_tests"], capture_output=True, text=True, check=True).stdout
    suite, found = None, []
    for line in listing.splitlines():
        if not line.startswith(" "):
            suite = line.strip().rstrip(".")
        elif line.strip():
            found.append((suite, line.split()[0]))
    return found


class PlantedCases(unittest.TestCase):
    def test_every_planted_start_fails_its_test_and_the_allowed_cases_pass(self):
        found = cases()
        self.assertEqual(sorted({suite for suite, _ in found}), sorted(EXPECTED))
        for suite, name in found:
            with self.subTest(test=f"{suite}.{name}"):
                done = subprocess.run([PROGRAM, f"--gtest_filter={suite}.{name}"], capture_output=True, text=True,
                                      timeout=300)
                said = done.stdout + done.stderr
                expected = EXPECTED[suite]
                if expected is None:
                    self.assertEqual(done.returncode, 0, said)
                    self.assertNotIn("This unit test started", said)
                else:
                    self.assertNotEqual(done.returncode, 0, said)
                    self.assertIn(f"This unit test started {expected}", said)
                    self.assertIn(f"[  FAILED  ] {suite}.{name}", said)


if __name__ == "__main__":
    PROGRAM = sys.argv.pop(1)
    unittest.main()

#!/usr/bin/env python3
"""The layering check against small made-up trees: each offending include or
link is reported, and what points the allowed way is not.

  test_check_layering.py        (run by CTest as layering_selftest)"""

import contextlib
import io
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_layering  # noqa: E402

# A link table every case starts from: each target linking only what it may.
CLEAN_LINKS = (
    "qv_foundation: qv_ctoolkit;qv_platform;Qt5::Core\n"
    "qv_dbgui: qv_data;qv_foundation\n"
    "QuorvelServer: qv_web;qv_server;qv_foundation\n"
    "QuorvelServerController: qv_controller;qv_dbgui\n"
)


def run_check(sources, extra_links=""):
    """Writes the sources (path -> text) into a scratch tree with the link
    table, runs the check; gives its exit code and printed offences."""
    with tempfile.TemporaryDirectory() as root:
        for path, text in sources.items():
            full = os.path.join(root, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w", encoding="utf-8") as f:
                f.write(text + "\n")
        table = os.path.join(root, "links.txt")
        with open(table, "w", encoding="utf-8") as f:
            f.write(CLEAN_LINKS + extra_links)
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            code = check_layering.main(["check_layering.py", root, table])
        return code, out.getvalue().splitlines()


class IncludesTest(unittest.TestCase):
    CASES = [
        # (file, include line, offence expected)
        ("data/status.cpp", '#include "server/deviceserver.h"', True),
        ("foundation/settings.cpp", '#include "data/database.h"', True),
        ("foundation/ctoolkit/base64.h", "#include <QString>", True),
        ("web/httpd/httpd.c", "#include <QByteArray>", True),
        ("controller/mainwindow.cpp", '#include "server/qvsservice.h"', True),
        ("dbgui/form.cpp", '#include "comms/commsapi.h"', True),
        ("programs/controller/main.cpp", '#include "server/qvsservice.h"', True),
        ("programs/controller/main.cpp", '#include "web/webserverinstall.h"', True),
        ("programs/server/main.cpp", '#include "controller/mainwindow.h"', True),
        ("web/endpoints.cpp", '#include "server/deviceserver.h"', False),
        ("controller/mainwindow.cpp", '#include "dbgui/form.h"', False),
        ("programs/controller/main.cpp", '#include "controller/mainwindow.h"', False),
        ("programs/server/main.cpp", '#include "web/webserverinstall.h"', False),
        ("foundation/ctoolkit/base64.c", '#include "foundation/ctoolkit/base64.h"', False),
    ]

    def test_each_include_is_judged_by_its_folder(self):
        for path, line, offence in self.CASES:
            with self.subTest(path=path, line=line):
                code, printed = run_check({path: line})
                self.assertEqual(code, 1 if offence else 0, printed)
                if offence:
                    self.assertEqual(len(printed), 1, printed)
                    self.assertTrue(printed[0].startswith(path + ":1:"), printed)


class LinksTest(unittest.TestCase):
    CASES = [
        ("qv_data: qv_comms\n", "qv_data links qv_comms"),
        ("qv_dbgui: qv_server\n", "qv_dbgui links qv_server"),
        ("QuorvelServerController: qv_web\n", "QuorvelServerController links qv_web"),
        ("QuorvelServerController: $<LINK_ONLY:qv_notify>\n", "QuorvelServerController links qv_notify"),
        ("QuorvelServer: qv_controller\n", "QuorvelServer links qv_controller"),
    ]

    def test_clean_table_passes(self):
        self.assertEqual(run_check({}), (0, []))

    def test_each_link_against_the_direction_is_reported(self):
        for row, offence in self.CASES:
            with self.subTest(row=row):
                self.assertEqual(run_check({}, row), (1, [offence]))

    def test_a_table_without_the_foundation_row_fails(self):
        with tempfile.TemporaryDirectory() as root:
            table = os.path.join(root, "links.txt")
            open(table, "w", encoding="utf-8").close()
            with contextlib.redirect_stdout(io.StringIO()):
                self.assertEqual(check_layering.main(["check_layering.py", root, table]), 1)


if __name__ == "__main__":
    unittest.main()

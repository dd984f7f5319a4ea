#!/usr/bin/env python3
"""The layering check against small made-up trees, and against a scratch
copy of the real tree with one violation planted at a time: each offending
include or link is reported, and what points the allowed way is not.

  test_check_layering.py [<source root> <link table>]
      (run by CTest as layering_selftest; without the real tree and its
      link table only the made-up trees are checked)"""

import contextlib
import io
import os
import shutil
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
        ("web/endpoints.cpp", '#include "comms/commsapi.h"', True),
        ("data/status.cpp", '#include "../server/devicemanager.h"', True),
        ("data/status.cpp", '#include "../data/database.h"', True),
        ("foundation/ctoolkit/strbuf.c", "#include <qstring.h>", True),
        ("foundation/ctoolkit/strbuf.c", "#include <QtCore/qglobal.h>", True),
        ("web/httpd/httpd.c", "#include <QtCore>", True),
        ("notify/smtpclient.c", "#include <qbytearray.h>", True),
        ("server/deviceserver.cpp", '#include "programs/server/serveroptions.h"', True),
        ("web/webserver.cpp", '#include "programs/controller/main.h"', True),
        ("foundation/ctoolkit/strbuf.c", "#include <stdio.h>", False),
        ("foundation/ctoolkit/strbuf.c", "#include <sys/queue.h>", False),
        ("programs/controller/main.cpp", '#include "server/qvsservice.h"', True),
        ("programs/controller/main.cpp", '#include "web/webserverinstall.h"', True),
        ("programs/server/main.cpp", '#include "controller/mainwindow.h"', True),
        ("web/endpoints.cpp", '#include "server/deviceserver.h"', False),
        ("controller/mainwindow.cpp", '#include "dbgui/form.h"', False),
        ("programs/controller/main.cpp", '#include "controller/mainwindow.h"', False),
        ("programs/server/main.cpp", '#include "web/webserverinstall.h"', False),
        ("foundation/ctoolkit/base64.c", '#include "foundation/ctoolkit/base64.h"', False),
        # SQLite's own interface only inside the SQL access layer.
        ("web/cgilogquery.cpp", "#include <sqlite3.h>", True),
        ("data/database.cpp", '#include "sqlite3.h"', True),
        ("server/devicemanager.cpp", "#include <sqlite3ext.h>", True),
        ("foundation/settings.cpp", "#include <sqlite3.h>", True),
        ("programs/server/main.cpp", "#include <sqlite3.h>", True),
        ("foundation/sql/sqlite.cpp", "#include <sqlite3.h>", False),
        ("foundation/sql/sqliterows.h", "#include <sqlite3.h>", False),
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
        ("qv_web: qv_httpd;qv_comms\n", "qv_web links qv_comms"),
        ("qv_ctoolkit: Threads::Threads;Qt5::Core\n", "qv_ctoolkit (plain C) links Qt5::Core"),
        ("qv_httpd: qv_ctoolkit;$<LINK_ONLY:Qt5::Network>\n", "qv_httpd (plain C) links Qt5::Network"),
        ("qv_data: qv_foundation;$<$<CONFIG:Debug>:$<TARGET_NAME_IF_EXISTS:qv_server>>\n",
         "qv_data links qv_server"),
        ("qv_notify: $<$<BOOL:1>:qv_data;$<LINK_ONLY:qv_comms>>\n", "qv_notify links qv_comms"),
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


# The real tree and link table, when CTest passes them.
REAL_TREE = tuple(sys.argv[1:3]) if len(sys.argv) == 3 else None


def first_source(root, folder, suffixes):
    """The first source file (by name) directly in a folder of the tree."""
    names = sorted(n for n in os.listdir(os.path.join(root, folder)) if n.endswith(suffixes))
    if not names:
        raise AssertionError(f"no {suffixes} source in {folder}")
    return f"{folder}/{names[0]}"


@unittest.skipUnless(REAL_TREE, "needs the real tree and its link table")
class PlantedInRealTreeTest(unittest.TestCase):
    """Each violation planted into a scratch copy of the project's own
    sources and link table, one at a time."""

    @classmethod
    def setUpClass(cls):
        source, table = REAL_TREE
        cls.scratch = tempfile.mkdtemp(prefix="layering-")
        for top in check_layering.SOURCE_FOLDERS:
            if os.path.isdir(os.path.join(source, top)):
                shutil.copytree(os.path.join(source, top), os.path.join(cls.scratch, top),
                                ignore=shutil.ignore_patterns("www", "client", "*.png", "*.ttf"))
        with open(table, encoding="utf-8") as f:
            cls.links = f.read()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch)

    def check(self, planted_file=None, planted_line=None, links=None):
        """Runs the check on the copy with one line appended to one file and
        the link table given (or the real one); the copy is restored after."""
        path = os.path.join(self.scratch, planted_file) if planted_file else None
        original = None
        if path:
            os.makedirs(os.path.dirname(path), exist_ok=True)
            if os.path.exists(path):
                with open(path, encoding="utf-8") as f:
                    original = f.read()
            with open(path, "a", encoding="utf-8") as f:
                f.write("\n" + planted_line + "\n")
        table = os.path.join(self.scratch, "links.txt")
        with open(table, "w", encoding="utf-8") as f:
            f.write(links if links is not None else self.links)
        try:
            out = io.StringIO()
            with contextlib.redirect_stdout(out):
                code = check_layering.main(["check_layering.py", self.scratch, table])
            return code, out.getvalue().splitlines()
        finally:
            if path and original is None:
                os.remove(path)
            elif path:
                with open(path, "w", encoding="utf-8") as f:
                    f.write(original)

    def with_link(self, target, extra):
        """The real link table with one more entry on a target's row."""
        rows = self.links.splitlines()
        found = [i for i, row in enumerate(rows) if row.startswith(target + ":")]
        self.assertEqual(len(found), 1, f"no row for {target}")
        rows[found[0]] += ";" + extra
        return "\n".join(rows) + "\n"

    def test_the_real_tree_passes(self):
        self.assertEqual(self.check(), (0, []))

    def test_each_planted_include_fails(self):
        root = self.scratch
        cases = [
            (first_source(root, "data", ".cpp"), '#include "../server/devicemanager.h"',
             "relative include"),
            (first_source(root, "foundation/ctoolkit", ".c"), "#include <qstring.h>",
             "plain C includes Qt"),
            (first_source(root, "web/httpd", ".c"), "#include <QtCore/qglobal.h>",
             "plain C includes Qt"),
            (first_source(root, "server", ".cpp"), '#include "programs/server/main.cpp"',
             "includes the program folder"),
            (first_source(root, "dbgui", ".cpp"), '#include "programs/controller/main.cpp"',
             "includes the program folder"),
            (first_source(root, "web", ".cpp"), '#include "comms/commsapi.h"',
             "web includes comms"),
            (first_source(root, "data", ".cpp"), '#include "server/devicemanager.h"',
             "data includes server"),
            (first_source(root, "web", ".cpp"), "#include <sqlite3.h>",
             "web includes SQLite's <sqlite3.h> outside foundation/sql/"),
            (first_source(root, "data", ".cpp"), "#include <sqlite3.h>",
             "data includes SQLite's <sqlite3.h> outside foundation/sql/"),
        ]
        for planted_file, line, offence in cases:
            with self.subTest(file=planted_file, line=line):
                code, printed = self.check(planted_file, line)
                self.assertEqual(code, 1, printed)
                self.assertEqual(len(printed), 1, printed)
                self.assertTrue(printed[0].startswith(planted_file + ":"), printed)
                self.assertIn(offence, printed[0])

    def test_each_planted_link_fails(self):
        cases = [
            ("qv_ctoolkit", "Qt5::Core", "qv_ctoolkit (plain C) links Qt5::Core"),
            ("qv_httpd", "$<LINK_ONLY:Qt5::Network>", "qv_httpd (plain C) links Qt5::Network"),
            ("qv_data", "$<$<CONFIG:Debug>:$<TARGET_NAME_IF_EXISTS:qv_server>>",
             "qv_data links qv_server"),
            ("qv_web", "qv_comms", "qv_web links qv_comms"),
            ("QuorvelServerController", "$<$<BOOL:1>:$<LINK_ONLY:qv_web>>",
             "QuorvelServerController links qv_web"),
        ]
        for target, extra, offence in cases:
            with self.subTest(target=target, link=extra):
                self.assertEqual(self.check(links=self.with_link(target, extra)), (1, [offence]))


if __name__ == "__main__":
    del sys.argv[1:]
    unittest.main()

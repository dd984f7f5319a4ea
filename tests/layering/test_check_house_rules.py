#!/usr/bin/env python3
"""The checks of the house's rules (check_house_rules.py and
scripts/function-lengths.py) against small made-up trees: each kind of
offence planted is named by file and line, and what the rules allow passes.

  test_check_house_rules.py"""

import os
import subprocess
import sys
import tempfile
import textwrap
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
CHECK = os.path.join(HERE, "check_house_rules.py")
LENGTHS = os.path.join(HERE, "..", "..", "scripts", "function-lengths.py")


class Tree:
    def __init__(self, test, files):
        scratch = tempfile.TemporaryDirectory()
        test.addCleanup(scratch.cleanup)
        self.root = scratch.name
        for path, text in files.items():
            full = os.path.join(self.root, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w", encoding="utf-8") as f:
                text = textwrap.dedent(text)
                f.write(text[1:] if text.startswith("\n") else text)

    def run(self, *command):
        done = subprocess.run([sys.executable, *command], capture_output=True, text=True)
        return done.returncode, done.stdout

    def check(self, rule):
        return self.run(CHECK, rule, self.root)

    def lengths(self):
        return self.run(LENGTHS, "--root", self.root)


class WaitForms(unittest.TestCase):
    def test_each_wait_form_outside_the_header_is_named_and_the_allowed_ones_pass(self):
        tree = Tree(self, {
            "tests/support/waituntil.h": """
                // The wait helpers.
                inline void HoldStill(int ms) { QTest::qWait(ms); }
            """,
            "tests/x/test_waits.cpp": """
                // Planted waits.
                TEST(X, Y)
                {
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                    QvTest::WaitUntil([] { return false; }, 50);
                    QvTest::WaitUntil([&] { return done; });
                    while (!done)
                        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
                    QTRY_VERIFY(done);
                    QThread::msleep(300);
                    ASSERT_TRUE(QvTest::WaitUntil([&] { return done; }));
                    EXPECT_TRUE(
                        QvTest::WaitUntil([&] { return done; }, 100));
                    const bool ok = QvTest::WaitUntil([&] { return done; });
                    QvTest::HoldStill(50);
                    QvTest::ServePostedEvents();
                    // std::this_thread::sleep_for in a comment is no wait
                    const char *text = "QTest::qWait(5)";
                }
            """,
            "tests/web/test_slowclients.cpp": """
                // A listed peer that reads slowly, in the function the list names.
                TReceived Download(quint16 port, const std::function<bool(int)> &resumeWhen = {})
                {
                    while (!resumeWhen(fd))
                        std::this_thread::sleep_for(std::chrono::milliseconds(50));
                }
                void Other() { std::this_thread::sleep_for(std::chrono::milliseconds(51)); }
            """,
            # The listed sleep of hold.cgi, and the same call in a test body
            # and in a lambda of another function of the same file.
            "tests/web/test_httpserver.cpp": """
                #include <QEventLoop>
                void Hold(TQK_HTTPSession *s)
                {
                    std::this_thread::sleep_for(std::chrono::milliseconds(250));
                }
                TEST_F(WebServer, Planted)
                {
                    std::this_thread::sleep_for(std::chrono::milliseconds(250));
                }
                void Helper()
                {
                    auto f = [&] { std::this_thread::sleep_for(std::chrono::milliseconds(250)); };
                }
            """,
            # Event loops ended by a timer: a fixed wait however spelt.
            "tests/x/test_loops.cpp": """
                TEST(X, Loop)
                {
                    QEventLoop loop;
                    QTimer::singleShot(250, &loop, &QEventLoop::quit);
                    loop.exec();
                    QTimer::singleShot(100, [&] {
                        QCoreApplication::exit(0);
                    });
                    QCoreApplication::processEvents(QEventLoop::AllEvents);
                    QTimer::singleShot(0, [&] { step(); });
                }
            """,
        })
        code, out = tree.check("wait-forms")
        self.assertEqual(code, 1, out)
        named = sorted(line.split(": ")[0] + ": " + line.split(": ")[1] for line in out.splitlines()[:-1])
        self.assertEqual(named, sorted([
            "tests/web/test_slowclients.cpp:7: a fixed sleep",
            "tests/web/test_httpserver.cpp:8: a fixed sleep",
            "tests/web/test_httpserver.cpp:12: a fixed sleep",
            "tests/x/test_loops.cpp:3: a hand-made event loop (QEventLoop)",
            "tests/x/test_loops.cpp:4: an event loop ended by a timer (a fixed wait)",
            "tests/x/test_loops.cpp:6: an event loop ended by a timer (a fixed wait)",
            "tests/x/test_loops.cpp:9: a hand-made processEvents",
            "tests/x/test_waits.cpp:4: a fixed sleep",
            "tests/x/test_waits.cpp:5: WaitUntil on a constant waits a fixed time",
            "tests/x/test_waits.cpp:5: the result of WaitUntil is not used",
            "tests/x/test_waits.cpp:6: the result of WaitUntil is not used",
            "tests/x/test_waits.cpp:8: a hand-made processEvents",
            "tests/x/test_waits.cpp:9: a QTRY_ macro (its failure goes to Qt Test's log, and the test passes)",
            "tests/x/test_waits.cpp:10: a fixed sleep",
        ]))


class UnitFiles(unittest.TestCase):
    CMAKE = """
        # qv_test_folder(test_commented x UNIT test_threads.cpp)
        qv_test_folder(test_x x LINKS qv_x
          UNIT test_plain.cpp test_child.cpp
               test_thread.cpp test_helpers.cpp test_spawn.cpp)
        qv_test_folder(test_y y GUI LINKS qv_y)
    """

    def test_a_unit_file_that_starts_a_thread_socket_or_child_is_named_with_its_include_chain(self):
        tree = Tree(self, {
            "tests/CMakeLists.txt": self.CMAKE,
            "tests/x/test_plain.cpp": """
                // In-process only.
                #include "tests/support/plain.h"
                TEST(X, Plain) { QObject::connect(&a, &A::b, [] {}); auto *t = QThread::currentThread(); }
            """,
            "tests/support/plain.h": """
                // Nothing started here.
                #pragma once
                inline int Plain() { return 1; }
            """,
            "tests/x/test_child.cpp": """
                // Reaches a child program through two headers.
                #include "tests/x/fixture.h"
                TEST(X, Child) {}
            """,
            "tests/x/fixture.h": """
                // A fixture that brings the lock holder.
                #include "tests/support/holder.h"
            """,
            "tests/support/holder.h": """
                // Starts a child.
                #pragma once
                #include <QProcess>
                class THolder { QProcess m_process; };
            """,
            "tests/x/test_thread.cpp": """
                // Starts a thread and opens a socket.
                TEST(X, Thread)
                {
                    std::thread t([] {});
                    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
                }
            """,
            # The helpers of tests/support that start something, declared in
            # headers whose sources start it.
            "tests/x/test_helpers.cpp": """
                // Runs a program and holds a closed port through helpers.
                #include "tests/support/runprogram.h"
                #include "tests/support/ports.h"
                TEST(X, Helpers) { QvTest::RunProgram("true", {}); QvTest::TClosedPort closed; }
            """,
            "tests/support/runprogram.h": """
                // Declares a helper only.
                int RunProgram(const QString &program, const QStringList &arguments);
            """,
            "tests/support/runprogram.cpp": """
                #include "tests/support/runprogram.h"
                int RunProgram(const QString &program, const QStringList &arguments)
                {
                    return ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
                }
            """,
            "tests/support/ports.h": """
                // Declares a class only.
                class TClosedPort { public: TClosedPort(); };
            """,
            "tests/support/ports.cpp": """
                #include "tests/support/ports.h"

                TClosedPort::TClosedPort() { m_socket = ::socket(AF_INET, SOCK_STREAM, 0); }
            """,
            # The C library's child calls however qualified; members of the
            # same names are not them.
            "tests/x/test_spawn.cpp": """
                // Children.
                TEST(X, Fork) { const pid_t pid = ::fork(); }
                TEST(X, System) { runner.system("x"); TRunner::fork(1); std::system("true"); }
                TEST(X, Spawn) { posix_spawnp(&pid, "true", nullptr, nullptr, argv, environ); }
            """,
            "tests/x/test_threads.cpp": """
                // Not a unit file: may start anything.
                TEST(X, Threads) { std::thread t([] {}); }
            """,
        })
        code, out = tree.check("unit-files")
        self.assertEqual(code, 1, out)
        lines = out.splitlines()[:-1]
        self.assertEqual([line.split(" in a unit test file")[0] for line in lines], [
            "tests/support/holder.h:3: a child program (QProcess)",
            "tests/support/ports.cpp:3: a socket",
            "tests/support/runprogram.cpp:4: a child program",
            "tests/x/test_spawn.cpp:2: a child program",
            "tests/x/test_thread.cpp:4: a thread (std::thread/std::async)",
            "tests/x/test_thread.cpp:5: a socket",
        ])
        self.assertIn("reached from tests/x/test_child.cpp -> tests/x/fixture.h -> tests/support/holder.h",
                      lines[0])
        self.assertIn("reached from tests/x/test_helpers.cpp -> tests/support/ports.h -> tests/support/ports.cpp",
                      lines[1])

    def test_each_child_call_is_named_however_qualified_and_members_of_the_same_name_are_not(self):
        cases = [
            ("const pid_t pid = ::fork();", True),
            ("const pid_t pid = vfork();", True),
            ("std::system(\"true\");", True),
            ("(void)::system(\"true\");", True),
            ("posix_spawnp(&pid, \"true\", nullptr, nullptr, argv, environ);", True),
            ("::execvpe(\"true\", argv, environ);", True),
            ("clone(Child, stack, SIGCHLD, nullptr);", True),
            ("runner.system(\"x\"); runner->fork(); TRunner::fork(1); std::forked(1);", False),
        ]
        for text, named in cases:
            with self.subTest(text=text):
                tree = Tree(self, {
                    "tests/CMakeLists.txt": "qv_test_folder(test_x x UNIT test_c.cpp LINKS qv_x)\n",
                    "tests/x/test_c.cpp": "// Planted.\nTEST(X, C) { " + text + " }\n",
                })
                code, out = tree.check("unit-files")
                if named:
                    self.assertEqual(code, 1, out)
                    self.assertTrue(out.startswith("tests/x/test_c.cpp:2: a child program in a unit test file"), out)
                else:
                    self.assertEqual((code, out), (0, ""))

    def test_unit_files_that_start_nothing_pass(self):
        tree = Tree(self, {
            "tests/CMakeLists.txt": "qv_test_folder(test_x x UNIT test_plain.cpp LINKS qv_x)\n",
            "tests/x/test_plain.cpp": "// In-process only.\nTEST(X, Plain) {}\n",
        })
        self.assertEqual(tree.check("unit-files"), (0, ""))


class HeaderPurpose(unittest.TestCase):
    def test_a_header_that_does_not_open_with_a_comment_is_named(self):
        tree = Tree(self, {
            "server/watch.h": "#pragma once\n// Too late.\n",
            "server/guarded.h": "\n\n#ifndef GUARDED_H\n#define GUARDED_H\n#endif\n",
            "server/fine.h": "// The watch.\n#pragma once\n",
            "foundation/ctoolkit/fine.h": "\n\n/* A C header. */\n#ifndef FINE_H\n#endif\n",
            "tests/support/bare.h": "#include <QString>\n",
            "tools/elsewhere.h": "#pragma once\n",
            "server/source.cpp": "#include \"server/fine.h\"\n",
        })
        code, out = tree.check("header-purpose")
        self.assertEqual(code, 1, out)
        self.assertEqual([line.split(": begin")[0] for line in out.splitlines()[:-1]], [
            'server/guarded.h:2: opens with "#ifndef GUARDED_H"',
            'server/watch.h:1: opens with "#pragma once"',
            'tests/support/bare.h:1: opens with "#include <QString>"',
        ])


class GuiSupport(unittest.TestCase):
    SUPPORT = {
        "tests/support/guitestsupport.h": """
            // The one driver and the one comparison.
            class TModalDriver {
              void Poll() { QApplication::activeModalWidget(); }
            };
            inline void ExpectMatchesGolden(const QImage &i) { qgetenv("UPDATE_GOLDEN"); }
        """,
    }
    CLEAN = """
        // Answers the box through QApplication::activeModalWidget() as
        /* the driver does: UPDATE_GOLDEN, void MyGolden( */
        QvTest::TModalDriver driver;
        QvTest::ExpectMatchesGolden(&form, GoldenDir(), QStringLiteral("a // b"));
        inline QString GoldenDir() { return QStringLiteral("golden"); }
    """
    DRIVER = "a second modal-dialog driver"
    GOLDEN = "a second golden-image comparison"

    def test_a_second_driver_or_comparison_outside_the_support_folder_is_named(self):
        cases = [
            ("QTimer t; connect(&t, &QTimer::timeout, [] { QApplication::activeModalWidget()->close(); });",
             self.DRIVER),
            ("class TLocalModalDriver : public QObject {};", self.DRIVER),
            ('if (qEnvironmentVariableIntValue("UPDATE_GOLDEN") == 1) {}', self.GOLDEN),
            ('diff.save(out + ".diff.png");', self.GOLDEN),
            ("inline void CompareWithGolden(const QImage &image) {}", self.GOLDEN),
            ("void ExpectGolden(const QString &actual, const char *fixture) {}", None),
            # Timers that answer a box or close a window they find through the
            # application are drivers, however they find it.
            ("QTimer::singleShot(0, [] { for (QWidget *w : QApplication::topLevelWidgets()) "
             "if (auto *box = qobject_cast<QMessageBox *>(w)) box->accept(); });", self.DRIVER),
            ("QTimer::singleShot(100, [] { if (QWidget *w = QApplication::activeWindow()) w->close(); });",
             self.DRIVER),
            ("QObject::connect(&timer, &QTimer::timeout, [] { qApp->topLevelWidgets().first()->close(); });",
             self.DRIVER),
            ("QApplication::activeWindow()->close();", self.DRIVER),
            # A test that looks for a tooltip to grab it drives nothing.
            ("for (QWidget *top : QApplication::topLevelWidgets()) if (top->isVisible()) top->grab();", None),
            ("QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; }); EXPECT_EQ(form.focusWidget(), f);",
             None),
        ]
        for text, expected in cases:
            with self.subTest(text=text):
                tree = Tree(self, dict(self.SUPPORT, **{"tests/dbgui/test_x.cpp": self.CLEAN + text + "\n"}))
                code, out = tree.check("gui-support")
                if expected is None:
                    self.assertEqual((code, out), (0, ""))
                else:
                    self.assertEqual(code, 1, out)
                    self.assertTrue(out.startswith("tests/dbgui/test_x.cpp:6: " + expected), out)


class FunctionLengths(unittest.TestCase):
    @staticmethod
    def body(lines):
        return "".join(f"    Step({i});\n" for i in range(lines))

    def test_only_functions_over_the_limit_are_named_whatever_comes_before_a_namespace(self):
        tree = Tree(self, {
            # A macro call without a semicolon, then a namespace: the
            # namespace is no function, the functions inside it are.
            "web/search.cpp": (
                "#include \"web/search.h\"\n"
                "Q_DECLARE_METATYPE(Quorvel::TValues)\n"
                "\n"
                "namespace Quorvel {\n"
                "namespace {\n"
                "int Short(int a)\n{\n" + self.body(10) + "    return a;\n}\n"
                "} // namespace\n"
                "\n"
                "QString TSearch::Plan(const QString &words,\n"
                "                      int limit)\n"
                "{\n" + self.body(85) + "}\n"
                "} // namespace Quorvel\n"),
            # A line ending in ')' right before a namespace.
            "data/after.cpp": (
                "static_assert(sizeof(int) == 4, \"int\")\n"
                "namespace Quorvel {\n" + self.body(90) + "}\n"
                "extern \"C\" {\n" + self.body(90) + "}\n"
                "void Fits()\n{\n" + self.body(77) + "}\n"),
            "notify/table.c": (
                "static const int kTable[] = {\n" + "    1,\n" * 100 + "};\n"
                "struct TBig {\n" + "    int x;\n" * 100 + "};\n"),
        })
        code, out = tree.lengths()
        self.assertEqual(code, 1, out)
        self.assertEqual(out.splitlines()[1:], [
            "   89  web/search.cpp:22  QString TSearch::Plan(const QString &words,",
        ])

    def test_a_tree_within_the_limit_passes(self):
        tree = Tree(self, {"server/fine.cpp": "void Fine()\n{\n" + self.body(77) + "}\n"})
        self.assertEqual(tree.lengths(), (0, ""))


if __name__ == "__main__":
    unittest.main()

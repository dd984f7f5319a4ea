#!/usr/bin/env python3
"""Fails when a widget test brings its own modal-dialog driver or its own
screenshot comparison instead of the ones in tests/support/guitestsupport.h.

  check_house_rules_gui.py <source root>
  check_house_rules_gui.py --self-test

Every widget test drives its dialogs and message boxes with the one
QvTest::TModalDriver, whose time limit fails a dialog nobody answers, and
compares its screenshots with the one QvTest::ExpectMatchesGolden. A second
driver (anything outside tests/support/ that looks for the active modal
widget, or a class named like a modal driver) may block a test until CTest's
own time-out; a second comparison drifts from the first. C and C++ sources
under tests/ are read, comments left out. Exit code 0 when there is none,
1 otherwise (each offence on its own line), 2 on a usage error. --self-test
runs the check on small made-up trees, one per kind of offence."""

import os
import re
import sys
import tempfile

SOURCE_SUFFIXES = (".c", ".cc", ".cpp", ".h", ".hpp")
SUPPORT = os.path.join("tests", "support")

DRIVER = "a second modal-dialog driver (use QvTest::TModalDriver of tests/support/guitestsupport.h)"
GOLDEN = "a second golden-image comparison (use QvTest::ExpectMatchesGolden of tests/support/guitestsupport.h)"

# What only a modal-dialog driver or a screenshot comparison does, each with
# the offence it names.
PATTERNS = [
    (re.compile(r"\bactiveModalWidget\b|\bactivePopupWidget\b|\bmodalWindow\s*\("), DRIVER),
    (re.compile(r"\b(class|struct)\s+\w*Modal\w*Driver\w*\b"), DRIVER),
    (re.compile(r"\bUPDATE_GOLDEN\b|\.diff\.png\b"), GOLDEN),
    (re.compile(r"\b(void|bool)\s+\w*Golden\w*\s*\([^)]*\b(QImage|QPixmap|QWidget)\b"), GOLDEN),
]


def strip_comments(text):
    """The text with // and /* */ comments blanked, lines kept in place.
    String literals are kept whole (a "//" in a literal is no comment)."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if c == '"' or c == "'":
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            out.append(text[i:j + 1])
            i = j + 1
        elif text.startswith("//", i):
            j = text.find("\n", i)
            i = n if j < 0 else j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append("\n" * text.count("\n", i, j))
            i = j
        else:
            out.append(c)
            i += 1
    return "".join(out)


def offences(root):
    """(path relative to root, line number, offence) for every offence."""
    found = []
    tests = os.path.join(root, "tests")
    for folder, dirs, files in os.walk(tests):
        dirs.sort()
        rel_folder = os.path.relpath(folder, root)
        if rel_folder == SUPPORT or rel_folder.startswith(SUPPORT + os.sep):
            continue
        for name in sorted(files):
            if not name.endswith(SOURCE_SUFFIXES):
                continue
            path = os.path.join(folder, name)
            with open(path, encoding="utf-8", errors="replace") as f:
                text = strip_comments(f.read())
            for number, line in enumerate(text.split("\n"), 1):
                for pattern, offence in PATTERNS:
                    if pattern.search(line):
                        found.append((os.path.join(rel_folder, name), number, offence))
                        break
    return found


def check(root):
    if not os.path.isdir(os.path.join(root, "tests")):
        print("no tests/ folder under " + root, file=sys.stderr)
        return 2
    found = offences(root)
    for path, number, offence in found:
        print("%s:%d: %s" % (path, number, offence))
    return 1 if found else 0


def self_test():
    """Plants each kind of offence in a small tree: the check names it, and
    the same text in tests/support/ or in a comment passes."""
    support_text = (
        "class TModalDriver {\n"
        "  void Poll() { QApplication::activeModalWidget(); }\n"
        "};\n"
        "inline void ExpectMatchesGolden(const QImage &i) { qgetenv(\"UPDATE_GOLDEN\"); }\n")
    clean = (
        "// Answers the box through QApplication::activeModalWidget() as\n"
        "/* the driver does: UPDATE_GOLDEN, void MyGolden( */\n"
        "QvTest::TModalDriver driver;\n"
        "QvTest::ExpectMatchesGolden(&form, GoldenDir(), QStringLiteral(\"a // b\"));\n"
        "inline QString GoldenDir() { return QStringLiteral(\"golden\"); }\n")
    cases = [
        ("clean", clean, None),
        ("driver by the active modal widget",
         "QTimer t; connect(&t, &QTimer::timeout, [] { QApplication::activeModalWidget()->close(); });\n", DRIVER),
        ("driver class", "class TLocalModalDriver : public QObject {};\n", DRIVER),
        ("golden by its update switch", "if (qEnvironmentVariableIntValue(\"UPDATE_GOLDEN\") == 1) {}\n", GOLDEN),
        ("golden by its difference image", "diff.save(out + \".diff.png\");\n", GOLDEN),
        ("golden function", "inline void CompareWithGolden(const QImage &image) {}\n", GOLDEN),
        ("golden text, not an image", "void ExpectGolden(const QString &actual, const char *fixture) {}\n", None),
    ]
    failures = 0
    for label, text, expected in cases:
        with tempfile.TemporaryDirectory() as root:
            os.makedirs(os.path.join(root, SUPPORT))
            os.makedirs(os.path.join(root, "tests", "dbgui"))
            with open(os.path.join(root, SUPPORT, "guitestsupport.h"), "w") as f:
                f.write(support_text)
            with open(os.path.join(root, "tests", "dbgui", "test_x.cpp"), "w") as f:
                f.write(clean + text)
            found = [offence for _, _, offence in offences(root)]
            if found != ([expected] if expected else []):
                print("self-test %s: expected %s, found %s" % (label, expected, found))
                failures += 1
    print("self-test: %d of %d cases failed" % (failures, len(cases)))
    return 1 if failures else 0


def main(argv):
    if len(argv) == 2 and argv[1] == "--self-test":
        return self_test()
    if len(argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    return check(argv[1])


if __name__ == "__main__":
    sys.exit(main(sys.argv))

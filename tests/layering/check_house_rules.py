#!/usr/bin/env python3
"""Fails when one of the house's rules for tests and headers is broken; each
rule is its own CTest test (label unit), and each offence is named by file
and line with what to do instead.

  check_house_rules.py <rule> <source root>

Rules:
  wait-forms    tests wait only through tests/support/waituntil.h: no
                sleep, qWait, processEvents, QTRY_ or event loop of their
                own (a QEventLoop, a loop a timer ends) anywhere else in
                tests/ (the listed exceptions below: peers whose role is to
                be slow, each allowed in the one function named with its
                reason), no WaitUntil on a constant, no WaitUntil whose
                result nobody uses.
  unit-files    a test file in a UNIT list of tests/CMakeLists.txt, every
                header of tests/ it includes and the source beside each such
                header (what a helper declared there does) start no thread,
                socket or child program. Read as text, so a product object
                that starts a thread of its own is not seen here: the unit
                programs' test main fails a test that starts one at run
                time (tests/support/main/unitguard.cpp).
  header-purpose every header in the product folders and tests/ opens with a
                comment giving its purpose, before #pragma once or its guard.
  gui-support   widget tests drive their dialogs with the one modal-dialog
                driver and compare screenshots with the one golden-image
                comparison, both in tests/support/guitestsupport.h: a second
                driver (it may block a test until CTest's own time-out, where
                the one driver fails a dialog nobody answers; a timer that
                finds the open window through the application and answers or
                closes it is one) or a second comparison (it drifts from the
                first) anywhere else in tests/ is named.

The fifth rule, functions of the product within 80 lines, is
scripts/function-lengths.py (CTest test house_function_lengths).

Exit code 0 when the rule holds, 1 otherwise, 2 on a usage error."""

import importlib.util
import os
import re
import sys

PRODUCT_FOLDERS = ("foundation", "data", "comms", "notify", "server", "web", "dbgui", "controller",
                   "programs", "platform")
SOURCE_SUFFIXES = (".c", ".cpp", ".h", ".hpp")
HEADER_SUFFIXES = (".h", ".hpp")
WAIT_HEADER = "tests/support/waituntil.h"


def load_strip():
    """strip() of scripts/function-lengths.py: comments and the insides of
    string literals blanked, lines kept."""
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts",
                        "function-lengths.py")
    spec = importlib.util.spec_from_file_location("function_lengths", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module.strip


strip = load_strip()


def sources(root, folder, suffixes=SOURCE_SUFFIXES):
    """The project paths of the sources under folder, sorted."""
    found = []
    for base, dirs, files in os.walk(os.path.join(root, folder)):
        dirs[:] = sorted(d for d in dirs if not d.startswith("."))
        for name in sorted(files):
            if name.endswith(suffixes):
                found.append(os.path.relpath(os.path.join(base, name), root).replace(os.sep, "/"))
    return found


def read(root, path):
    with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
        return f.read()


def line_of(text, offset):
    return text.count("\n", 0, offset) + 1


# ---- wait-forms ----------------------------------------------------------

WAIT_FORMS = [
    (re.compile(r"\bsleep_(for|until)\s*\("), "a fixed sleep"),
    (re.compile(r"\b(msleep|usleep|nanosleep|qSleep)\s*\("), "a fixed sleep"),
    (re.compile(r"(?<![\w.>])(::)?sleep\s*\("), "a fixed sleep"),
    (re.compile(r"\bqWait(For)?\s*\("), "QTest::qWait"),
    (re.compile(r"\bprocessEvents\s*\("), "a hand-made processEvents"),
    (re.compile(r"\bQTRY_\w+"), "a QTRY_ macro (its failure goes to Qt Test's log, and the test passes)"),
    (re.compile(r"(?<![<\w])QEventLoop\b(?!\s*(::|>))"), "a hand-made event loop (QEventLoop)"),
    (re.compile(r"\bsingleShot\s*\((?:[^()]|\([^()]*\))*?\b(quit|exit)\b"),
     "an event loop ended by a timer (a fixed wait)"),
]
ADVICE = ("wait for the state through QvTest::WaitUntil and assert its result; QvTest::HoldStill only "
          "before a check that nothing more happens; QvTest::ServePostedEvents to deliver what is "
          "already posted (tests/support/waituntil.h)")

# The places that may sleep or serve events themselves: peers whose role is
# to be slow (not a test's wait), and the modal-dialog driver. Each is a
# file, the function the call is made in (a test by "Suite.Name"; a lambda
# belongs to the function it is written in) and a piece of the line, with
# its reason: the same call anywhere else, in the same file too, is named.
WAIT_EXCEPTIONS = [
    ("tests/support/tickpump.h", "Run", "sleep_for(std::chrono::milliseconds(5))",
     "the toolkit's clock advances in steps of its own period"),
    ("tests/support/guitestsupport.h", "CloseAll", "QApplication::processEvents();",
     "the modal driver closes a dialog left open: a delivery, not a wait"),
    ("tests/support/guitestsupport.h", "ExpectMatchesGolden", "QApplication::processEvents();",
     "the golden comparison delivers the posted layout before its grab: a delivery, not a wait"),
    ("tests/notify/scriptedsmtppeer.h", "SendPieces", "sleep_for(std::chrono::milliseconds(gapMs))",
     "the peer sends its reply in pieces that arrive apart"),
    ("tests/notify/test_notificationmanager.cpp", "NotificationManager.SendsItemsInSubmissionOrderWithThePauseAfterEach",
     "sleep_for(std::chrono::milliseconds(20))", "an item whose sending takes time, on the manager's worker"),
    ("tests/notify/test_notificationmanager.cpp", "NotificationManager.TwoWaitingThreadsEachGetTheirOwnResult",
     "sleep_for(std::chrono::milliseconds(30))", "an item whose sending takes time, on the manager's worker"),
    ("tests/notify/test_notificationmanager.cpp", "NotificationManager.WaitingThreadRunsItsEventLoopWithoutSpinning",
     "sleep_for(std::chrono::milliseconds(1000))",
     "an item whose sending takes a second, while the waiting thread must not spin"),
    ("tests/web/test_webconnection.cpp", "WebConnection.TlsConnectionServesEachRequestAfterIdlingWithItsBuffersGivenBack",
     "sleep_for(std::chrono::milliseconds(200))",
     "a client that idles between its requests"),
    ("tests/web/test_httpserver.cpp", "Hold", "sleep_for(std::chrono::milliseconds(2))",
     "hold.cgi stays in the handler until the expected requests are in together"),
    ("tests/web/test_httpserver.cpp", "Hold", "sleep_for(std::chrono::milliseconds(250))",
     "hold.cgi stays a quarter of a second more, so that one request too many is seen"),
    ("tests/web/test_httpserver.cpp", "Block", "sleep_for(std::chrono::milliseconds(10))",
     "block.cgi stays in the handler until the test lets it go"),
    ("tests/web/test_httpserver.cpp", "WebServer.AFullWaitingListDoesNotRefuseANewAddress",
     "sleep_for(std::chrono::milliseconds(50))",
     "a client on a slow link sends its head in pieces"),
    ("tests/web/test_slowclients.cpp", "Download", "sleep_for(std::chrono::milliseconds(50))",
     "a client that reads slowly"),
    ("tests/web/test_slowclients.cpp", "Download", "sleep_for(std::chrono::milliseconds(pauseMs))",
     "a client that looks away"),
    ("tests/web/test_slowclients.cpp", "Download", "sleep_until(start + std::chrono::milliseconds(100))",
     "a client that reads at a set rate"),
    ("tests/web/httpd/test_httpd_loopback.cpp", "EngineLoopback.RequestSentOneByteAtATimeIsAnswered",
     "sleep_for(std::chrono::milliseconds(1))", "a client that sends its request one byte at a time"),
    ("tests/foundation/test_qtnetops.cpp", "SlowReader", "sleep_for(std::chrono::milliseconds(200))",
     "a peer that takes what it is sent a little at a time"),
]

WAIT_UNTIL = re.compile(r"\bWaitUntil\s*\(")
CONSTANT_WAIT = re.compile(
    r"\bWaitUntil\s*\(\s*\[[^\]]*\]\s*(\([^)]*\))?\s*(->\s*bool\s*)?\{\s*return\s+(true|false|0|1)\s*;\s*\}")


TEST_HEAD = re.compile(r"\b(TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P)\s*\(\s*(\w+)\s*,\s*(\w+)\s*\)\s*$")
CONTROL = {"if", "for", "while", "switch", "catch", "return"}
AFTER_PARAMETERS = re.compile(r"\)\s*((const|override|final|noexcept|volatile|mutable|&&?)\s*|->\s*[\w:<>,\s*&]+)*$")


def matching_open(text, close):
    """The offset of the parenthesis that the one at close closes, or -1."""
    depth = 0
    for i in range(close, -1, -1):
        if text[i] == ")":
            depth += 1
        elif text[i] == "(":
            depth -= 1
            if depth == 0:
                return i
    return -1


def block_name(text, brace):
    """The name of the function whose body opens at brace ("Suite.Name" for
    a test), or None for any other block (a lambda, a loop, a type)."""
    start, depth = brace, 0
    while start > 0:
        c = text[start - 1]
        if c == ")":
            depth += 1
        elif c == "(":
            depth -= 1
        elif c in ";{}" and depth <= 0:
            break
        start -= 1
    head = text[start:brace].strip()
    test = TEST_HEAD.search(head)
    if test:
        return f"{test.group(2)}.{test.group(3)}"
    after = AFTER_PARAMETERS.search(head)
    if not after:
        return None
    opened = matching_open(head, after.start())
    name = re.search(r"([A-Za-z_~][\w:~]*)\s*$", head[:opened]) if opened > 0 else None
    if not name or name.group(1) in CONTROL or head[:opened].rstrip().endswith("]"):
        return None
    return name.group(1).split("::")[-1]


def enclosing_function(text, offset):
    """The innermost named function around offset in stripped text; "" at
    file scope."""
    stack = []
    for i in range(offset):
        if text[i] == "{":
            stack.append(i)
        elif text[i] == "}" and stack:
            stack.pop()
    for brace in reversed(stack):
        name = block_name(text, brace)
        if name:
            return name
    return ""


def excepted(path, function, raw_line):
    return any(path == where and function == inside and piece in raw_line
               for where, inside, piece, _ in WAIT_EXCEPTIONS)


def check_wait_forms(root):
    offences = []
    for path in sources(root, "tests"):
        if path == WAIT_HEADER:
            continue
        raw = read(root, path)
        text = strip(raw)
        raw_lines = raw.split("\n")
        for pattern, what in WAIT_FORMS:
            for match in pattern.finditer(text):
                line = line_of(text, match.start())
                if not excepted(path, enclosing_function(text, match.start()), raw_lines[line - 1]):
                    offences.append(f"{path}:{line}: {what}: {ADVICE}")
        for match in CONSTANT_WAIT.finditer(text):
            offences.append(f"{path}:{line_of(text, match.start())}: WaitUntil on a constant waits a "
                            f"fixed time: {ADVICE}")
        for match in WAIT_UNTIL.finditer(text):
            before = text[:match.start()]
            statement = before[max(before.rfind(";"), before.rfind("{"), before.rfind("}")) + 1:]
            statement = re.sub(r"(QvTest\s*::\s*)$", "", statement.strip()).strip()
            if statement == "":
                offences.append(f"{path}:{line_of(text, match.start())}: the result of WaitUntil is not "
                                f"used: assert it (ASSERT_TRUE(QvTest::WaitUntil(...)))")
    return offences


# ---- unit-files ----------------------------------------------------------

STARTS = [
    (re.compile(r"\bQThread\b(?!\s*::\s*currentThread)"), "a thread (QThread)"),
    (re.compile(r"\bstd\s*::\s*(thread|jthread|async)\b"), "a thread (std::thread/std::async)"),
    (re.compile(r"\b(QtConcurrent|QThreadPool|pthread_create)\b"), "a thread"),
    (re.compile(r"\b(QTcpSocket|QTcpServer|QUdpSocket|QSslSocket|QLocalSocket|QLocalServer|"
                r"QNetworkAccessManager|QAbstractSocket)\b"), "a socket"),
    (re.compile(r"(?<![\w:])(::)?(socket|socketpair)\s*\("), "a socket"),
    (re.compile(r"(?<![\w.>])::\s*(connect|bind|listen|accept|accept4)\s*\("), "a socket"),
    (re.compile(r"\bQProcess\b"), "a child program (QProcess)"),
    # The C library's calls, plain, from the global namespace (::fork) or
    # from std (std::system); never a member of the same name.
    (re.compile(r"(?<![\w.>:])(std\s*::\s*|::\s*)?(fork|vfork|clone|popen|system|execv|execvp|execvpe|execve|"
                r"execl|execlp|execle|fexecve|posix_spawn|posix_spawnp)\s*\("), "a child program"),
    (re.compile(r"\bTDatabaseLockHolder\b"), "a child program (the python3 lock holder)"),
]
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)
QV_TEST_FOLDER = re.compile(r"qv_test_folder\(([^)]*)\)", re.S)
KEYWORDS = {"GUI", "LINKS", "UNIT"}


def unit_files(root):
    """The project paths of the files in the UNIT lists of tests/CMakeLists.txt."""
    text = re.sub(r"#[^\n]*", "", read(root, "tests/CMakeLists.txt"))
    found = []
    for match in QV_TEST_FOLDER.finditer(text):
        words = match.group(1).split()
        folder, section = words[1], None
        for word in words[2:]:
            if word in KEYWORDS:
                section = word
            elif section == "UNIT":
                found.append(f"tests/{folder}/{word}")
    return found


def implementation(root, header):
    """The source file beside a tests/ header that defines what it declares
    (tests/support/ports.cpp for tests/support/ports.h), or None."""
    base, suffix = os.path.splitext(header)
    if suffix not in HEADER_SUFFIXES:
        return None
    source = base + ".cpp"
    return source if os.path.isfile(os.path.join(root, source)) else None


def resolve(root, including, name):
    """The tests/ file an include names, or None (product and system headers)."""
    for candidate in (name, os.path.normpath(os.path.join(os.path.dirname(including), name))):
        candidate = candidate.replace(os.sep, "/")
        if candidate.startswith("tests/") and os.path.isfile(os.path.join(root, candidate)):
            return candidate
    return None


def check_unit_files(root):
    """Each unit file, and each tests/ header it reaches through includes,
    named once for each kind of thing it starts, at its first line."""
    offences = []
    for unit in unit_files(root):
        seen, pending = set(), [[unit]]
        while pending:
            chain = pending.pop()
            path = chain[-1]
            if path in seen:
                continue
            seen.add(path)
            text = strip(read(root, path))
            via = f" (reached from {' -> '.join(chain)})" if len(chain) > 1 else ""
            named = set()
            for pattern, what in STARTS:
                match = pattern.search(text)
                if match and what not in named:
                    named.add(what)
                    offences.append(f"{path}:{line_of(text, match.start())}: {what} in a unit test file{via}: "
                                    f"move what needs it to a file of the folder's threads program (not "
                                    f"in UNIT), or the helper to a header of its own")
            for match in INCLUDE.finditer(read(root, path)):
                header = resolve(root, path, match.group(1))
                if header:
                    pending.append(chain + [header])
            # What a helper declared in a header does is in its source: a
            # unit file that includes the header reaches it.
            source = implementation(root, path)
            if source:
                pending.append(chain + [source])
    return sorted(set(offences))


# ---- header-purpose ------------------------------------------------------

def check_header_purpose(root):
    offences = []
    for folder in PRODUCT_FOLDERS + ("tests",):
        for path in sources(root, folder, HEADER_SUFFIXES):
            lines = read(root, path).split("\n")
            number, first = next(((i, l.strip()) for i, l in enumerate(lines, 1) if l.strip()), (1, ""))
            if not first.startswith(("//", "/*")):
                shown = first if len(first) <= 40 else first[:40] + "..."
                offences.append(f'{path}:{number}: opens with "{shown}": begin with a comment giving the '
                                f"header's purpose, before #pragma once or its guard")
    return offences


# ---- gui-support ---------------------------------------------------------

SUPPORT = "tests/support/"
DRIVER = "a second modal-dialog driver (use QvTest::TModalDriver of tests/support/guitestsupport.h)"
GOLDEN = "a second golden-image comparison (use QvTest::ExpectMatchesGolden of tests/support/guitestsupport.h)"
# What only a modal-dialog driver or a screenshot comparison does, each with
# the offence it names.
GUI_SUPPORT_FORMS = [
    (re.compile(r"\bactiveModalWidget\b|\bactivePopupWidget\b|\bmodalWindow\s*\("), DRIVER),
    (re.compile(r"\b(activeWindow|focusWindow)\s*\(\s*\)\s*->\s*(close|hide|reject|accept|done)\b"), DRIVER),
    (re.compile(r"\b(class|struct)\s+\w*Modal\w*Driver\w*\b"), DRIVER),
    (re.compile(r"\bUPDATE_GOLDEN\b|\.diff\.png\b"), GOLDEN),
    (re.compile(r"\b(void|bool)\s+\w*Golden\w*\s*\([^)]*\b(QImage|QPixmap|QWidget)\b"), GOLDEN),
]


# A timer (a single shot, or a connection to a timer's timeout) whose call
# finds a window through the application, as a driver does to answer
# whatever dialog is open.
TIMER = re.compile(r"\bsingleShot\s*\(|\bconnect\s*\(")
FINDS_A_WINDOW = re.compile(r"\b(topLevelWidgets|topLevelWindows|allWidgets|allWindows|activeWindow|focusWindow|"
                            r"activeModalWidget|activePopupWidget|modalWindow)\s*\(")


def call_extent(text, start):
    """The text of the call whose parenthesis opens at or after start."""
    opened = text.index("(", start)
    depth = 0
    for i in range(opened, len(text)):
        depth += {"(": 1, ")": -1}.get(text[i], 0)
        if depth == 0:
            return text[opened:i + 1]
    return text[opened:]


def timers_finding_windows(text):
    for match in TIMER.finditer(text):
        call = call_extent(text, match.start())
        if match.group(0).startswith("connect") and not re.search(r"\btimeout\b", call):
            continue
        if FINDS_A_WINDOW.search(call):
            yield line_of(text, match.start())


def check_gui_support(root):
    offences = []
    for path in sources(root, "tests"):
        if path.startswith(SUPPORT):
            continue
        text = strip(read(root, path), keep_literals=True)
        named = set()
        for number, line in enumerate(text.split("\n"), 1):
            what = next((what for pattern, what in GUI_SUPPORT_FORMS if pattern.search(line)), None)
            if what:
                named.add(number)
                offences.append(f"{path}:{number}: {what}")
        for number in timers_finding_windows(strip(read(root, path))):
            if number not in named:
                named.add(number)
                offences.append(f"{path}:{number}: {DRIVER}: a timer that finds the open window through the "
                                f"application")
    return sorted(offences, key=lambda o: (o.split(":")[0], int(o.split(":")[1])))


RULES = {
    "wait-forms": check_wait_forms,
    "unit-files": check_unit_files,
    "header-purpose": check_header_purpose,
    "gui-support": check_gui_support,
}


def main(argv):
    if len(argv) != 3 or argv[1] not in RULES:
        sys.stderr.write(f"usage: {argv[0]} {{{'|'.join(RULES)}}} <source root>\n")
        return 2
    offences = RULES[argv[1]](argv[2])
    for offence in offences:
        print(offence)
    if offences:
        print(f"{argv[1]}: {len(offences)} offence(s)")
    return 1 if offences else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

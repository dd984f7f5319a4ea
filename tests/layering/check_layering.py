#!/usr/bin/env python3
"""Fails when an include or a link points against the direction of the
targets: a lower folder reaching a higher one, a library reaching a
program's folder, plain C reaching Qt, or the controller reaching the
server or the web, or SQLite's own header included anywhere but the SQL
access layer.

  check_layering.py <source root> <link table>

The link table is written by CMake at generation (tests/CMakeLists.txt):
one line per target, "target: lib;lib;...", with every link as CMake
resolved it. Includes are read from every source of the library and
program folders. Exit code 0 when everything points the allowed way, 1
otherwise (each offence on its own line), 2 on a usage error."""

import os
import posixpath
import re
import sys

# The arrows of the design, as drawn: what each folder links and includes.
DRAWN = {
    "platform": set(),
    "ctoolkit": set(),
    "foundation": {"ctoolkit", "platform"},
    "data": {"foundation"},
    "comms": {"data", "foundation"},
    "notify": {"data", "foundation"},
    "server": {"comms", "notify", "data", "foundation", "platform"},
    "httpd": {"ctoolkit"},
    "web": {"httpd", "server", "notify", "data"},
    "dbgui": {"data", "foundation", "platform", "resources"},
    "controller": {"dbgui", "data", "foundation", "platform", "resources"},
    "resources": set(),
}

# The foundation lies under every Qt library: whoever may use it may use
# what it is built on, the toolkit and the platform layers.
FOUNDATION = {"foundation", "ctoolkit", "platform"}

ALLOWED = {layer: (uses | FOUNDATION if uses & {"foundation", "data"} else set(uses))
           for layer, uses in DRAWN.items()}

# Layers written in plain C: no Qt header, no Qt link.
PLAIN_C = {"ctoolkit", "httpd"}

# The programs: the server is the server and the web (and all below them);
# the controller never links comms, notify, server or web.
PROGRAMS = {
    "QuorvelServer": ALLOWED["web"] | ALLOWED["server"] | {"server", "web"},
    "QuorvelServerController": ALLOWED["controller"] | {"controller"},
}

TARGETS = {"qv_" + layer: layer for layer in ALLOWED}

# The folders of the programs' own sources, and the program each builds.
PROGRAM_FOLDERS = {
    ("programs", "server"): "QuorvelServer",
    ("programs", "controller"): "QuorvelServerController",
}

SOURCE_FOLDERS = ("platform", "foundation", "data", "comms", "notify", "server", "web",
                  "dbgui", "controller", "programs")
SOURCE_SUFFIXES = (".c", ".cpp", ".h", ".hpp")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]')
# A Qt header as C code might name it: <QString>, <QtCore/QString>,
# <QtCore>, or the lower-case forms <qstring.h>, <QtCore/qglobal.h>.
QT_HEADER = re.compile(r"^(Qt[A-Za-z]*/)?(Q[A-Za-z0-9_]*|q[a-z0-9_]*\.h)$")
# SQLite's C interface: only the SQL access layer (foundation/sql/) uses it;
# every other folder reads and writes through that layer.
SQLITE_HEADER = re.compile(r"^(.*/)?sqlite3(ext)?\.h$")
SQLITE_FOLDER = "foundation/sql/"
# A name in a link row, wherever generator expressions put it.
LINK_NAME = re.compile(r"[A-Za-z_][A-Za-z0-9_]*(?:::[A-Za-z0-9_]+)?")


def layer_of(path):
    """The layer a project path belongs to, or None outside the libraries."""
    parts = path.replace("\\", "/").split("/")
    if parts[0] == "foundation" and len(parts) > 1 and parts[1] == "ctoolkit":
        return "ctoolkit"
    if parts[0] == "web" and len(parts) > 1 and parts[1] == "httpd":
        return "httpd"
    if len(parts) > 2 and tuple(parts[:2]) in PROGRAM_FOLDERS:
        return PROGRAM_FOLDERS[tuple(parts[:2])]
    return parts[0] if parts[0] in ALLOWED and len(parts) > 1 else None


def allowed_for(layer):
    """The layers a library layer or a program's own sources may include."""
    return PROGRAMS[layer] if layer in PROGRAMS else ALLOWED[layer]


def is_relative(name):
    return name.startswith("./") or name.startswith("../") or "/../" in name


def judge_include(rel, own, quote, name):
    """The offence of one include line of the file rel (of layer own), or None."""
    plain_c = own in PLAIN_C or rel.endswith(".c")
    if plain_c and quote == "<" and QT_HEADER.match(name):
        return f"plain C includes Qt <{name}>"
    if SQLITE_HEADER.match(name) and not rel.startswith(SQLITE_FOLDER):
        return f"{own} includes SQLite's <{name}> outside {SQLITE_FOLDER}"
    if is_relative(name):
        # Judged where it lands, and reported either way: includes name
        # their header by its path from the source root.
        landed = posixpath.normpath(posixpath.join(posixpath.dirname(rel), name))
        return f"relative include \"{name}\" (reaches {layer_of(landed) or landed})"
    target = layer_of(name)
    if target is None or target == own:
        return None
    if target in PROGRAMS:
        return f"{own} includes the program folder of {target} (\"{name}\")"
    if target not in allowed_for(own):
        return f"{own} includes {target} (\"{name}\")"
    return None


def include_offences(root):
    offences = []
    for top in SOURCE_FOLDERS:
        for folder, dirs, files in os.walk(os.path.join(root, top)):
            dirs.sort()
            for name in sorted(files):
                if not name.endswith(SOURCE_SUFFIXES):
                    continue
                full = os.path.join(folder, name)
                rel = os.path.relpath(full, root).replace(os.sep, "/")
                own = layer_of(rel)
                if own is None:
                    continue
                with open(full, encoding="utf-8", errors="replace") as f:
                    for number, line in enumerate(f, 1):
                        m = INCLUDE.match(line)
                        if not m:
                            continue
                        offence = judge_include(rel, own, m.group(1), m.group(2))
                        if offence:
                            offences.append(f"{rel}:{number}: {offence}")
    return offences


def link_offences(table):
    offences = []
    seen = set()
    with open(table, encoding="utf-8") as f:
        for line in f:
            if ":" not in line:
                continue
            target, links = line.split(":", 1)
            target = target.strip()
            seen.add(target)
            if target in TARGETS:
                own, allowed = TARGETS[target], ALLOWED[TARGETS[target]]
            elif target in PROGRAMS:
                own, allowed = target, PROGRAMS[target]
            else:
                continue
            reported = set()
            for link in LINK_NAME.findall(links):
                if link in reported:
                    continue
                if link in TARGETS and TARGETS[link] != own and TARGETS[link] not in allowed:
                    offences.append(f"{target} links {link}")
                    reported.add(link)
                elif own in PLAIN_C and re.match(r"Qt\d*::", link):
                    offences.append(f"{target} (plain C) links {link}")
                    reported.add(link)
    if "qv_foundation" not in seen:
        offences.append(f"{table}: no link row for qv_foundation (table not written?)")
    return offences


def main(argv):
    if len(argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    offences = include_offences(argv[1]) + link_offences(argv[2])
    for offence in offences:
        print(offence)
    return 1 if offences else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

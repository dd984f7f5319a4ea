#!/usr/bin/env python3
"""Fails when an include or a link points against the direction of the
targets: a lower folder reaching a higher one, the C toolkit or the HTTP
engine reaching Qt code, or the controller reaching the server or the web.

  check_layering.py <source root> <link table>

The link table is written by CMake at generation (tests/CMakeLists.txt):
one line per target, "target: lib;lib;...", with every link as CMake
resolved it. Includes are read from every source of the library folders.
Exit code 0 when everything points the allowed way, 1 otherwise (each
offence on its own line), 2 on a usage error."""

import os
import re
import sys

# What each layer may use: the layers below it, all the way down.
ALLOWED = {
    "platform": set(),
    "ctoolkit": set(),
    "foundation": {"ctoolkit", "platform"},
    "data": {"foundation", "ctoolkit", "platform"},
    "comms": {"data", "foundation", "ctoolkit", "platform"},
    "notify": {"data", "foundation", "ctoolkit", "platform"},
    "server": {"comms", "notify", "data", "foundation", "ctoolkit", "platform"},
    "httpd": {"ctoolkit"},
    "web": {"httpd", "server", "comms", "notify", "data", "foundation", "ctoolkit", "platform"},
    "dbgui": {"data", "foundation", "ctoolkit", "platform", "resources"},
    "controller": {"dbgui", "data", "foundation", "ctoolkit", "platform", "resources"},
    "resources": set(),
}

# The programs: the server is the server and the web (and all below them);
# the controller never links comms, notify, server or web.
PROGRAMS = {
    "QuorvelServer": ALLOWED["web"] | {"server", "web"},
    "QuorvelServerController": ALLOWED["controller"] | {"controller"},
}

TARGETS = {"qv_" + layer: layer for layer in ALLOWED}

# The folders of the programs' own sources, and the program each builds.
PROGRAM_FOLDERS = {
    ("programs", "server"): "QuorvelServer",
    ("programs", "controller"): "QuorvelServerController",
}

SOURCE_SUFFIXES = (".c", ".cpp", ".h", ".hpp")
INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^">]+)[">]')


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


def include_offences(root):
    offences = []
    for top in ("platform", "foundation", "data", "comms", "notify", "server", "web",
                "dbgui", "controller", "programs"):
        for folder, _dirs, files in os.walk(os.path.join(root, top)):
            for name in sorted(files):
                if not name.endswith(SOURCE_SUFFIXES):
                    continue
                full = os.path.join(folder, name)
                rel = os.path.relpath(full, root)
                own = layer_of(rel)
                if own is None:
                    continue
                with open(full, encoding="utf-8", errors="replace") as f:
                    for number, line in enumerate(f, 1):
                        m = INCLUDE.match(line)
                        if not m:
                            continue
                        target = layer_of(m.group(1))
                        if own in ("ctoolkit", "httpd") and m.group(1).startswith("Q"):
                            offences.append(f"{rel}:{number}: plain C includes Qt <{m.group(1)}>")
                        if target is None or target == own or target in PROGRAMS:
                            continue
                        if target not in allowed_for(own):
                            offences.append(f"{rel}:{number}: {own} includes {target} "
                                            f"(\"{m.group(1)}\")")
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
            # A generator expression CMake kept as text names its target last.
            links = re.sub(r"\$<[A-Z_]+:([^>]*)>", r"\1", links)
            for link in filter(None, (l.strip() for l in links.split(";"))):
                if link in TARGETS and TARGETS[link] != own and TARGETS[link] not in allowed:
                    offences.append(f"{target} links {link}")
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

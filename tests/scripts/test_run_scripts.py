#!/usr/bin/env python3
"""The run scripts of the checkout (scripts/run-server.sh and its kin) as an
administrator uses them: ports given by option or environment reach the
settings file on every run and the server started on it, the rest of the file
stays as the programs wrote it, bad input is refused with the file untouched,
and the package step installs only when something is missing.

  test_run_scripts.py <source root> <build folder>   (run by CTest as run_scripts)

No build is started: the scripts run with --no-build on the programs of the
given build folder."""

import fcntl
import os
import random
import shutil
import socket
import stat
import subprocess
import sys
import tempfile
import unittest
import urllib.request

SOURCE_ROOT = sys.argv[1] if len(sys.argv) > 1 else ""
BUILD_DIR = sys.argv[2] if len(sys.argv) > 2 else ""
SCRIPTS = os.path.join(SOURCE_ROOT, "scripts")

# A settings file as the programs leave it: groups before and after
# [General], a profile, a user list, a protected secret.
WRITTEN_BY_PROGRAMS = """[General]
db\\type=0
devicePort=26001
deviceServerSharedKey=
webServerPort=80
webServerEnabled=true

[email]
smtpPort=465
smtpAddress=smtp.example.com

[webAuth]
authenticate=false
Users\\1\\name=admin
Users\\size=1
"""


# Ports for a server the test starts as a child program, as the C++ tests'
# TReservedPort hands them out: below the kernel's ephemeral range, so no
# other test's socket is given one automatically, each held by a lock on its
# file in the folder every test process shares.
PORT_LOCK_FOLDER = "/tmp/quorvel-test-ports"
RESERVED_SPAN = 4000
NEVER_RESERVED = {8000, 8080, 8443, 26001}


def reserved_port(case):
    """A port no other test takes while case runs, free when handed out."""
    with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
        low, high = (int(v) for v in f.read().split())
    first, last = (low - RESERVED_SPAN, low - 1) if low - RESERVED_SPAN >= 1024 else (high + 1, min(high + RESERVED_SPAN, 65535))
    os.makedirs(PORT_LOCK_FOLDER, mode=0o1777, exist_ok=True)
    count = last - first + 1
    start = random.randrange(count)
    for i in range(count):
        port = first + (start + i) % count
        if port in NEVER_RESERVED:
            continue
        lock = os.open(os.path.join(PORT_LOCK_FOLDER, "%d.lock" % port), os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o666)
        try:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
            with socket.socket() as s:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                s.bind(("0.0.0.0", port))
        except OSError:
            os.close(lock)
            continue
        case.addCleanup(os.close, lock)
        return port
    raise RuntimeError("no free port left to reserve")


def ini_sections(text):
    """{section: {key: value}} of an ini text; keys before any header belong
    to General, as the programs read them."""
    sections = {}
    current = sections.setdefault("General", {})
    for line in text.splitlines():
        line = line.strip()
        if line.startswith("[") and line.endswith("]"):
            current = sections.setdefault(line[1:-1], {})
        elif "=" in line:
            key, value = line.split("=", 1)
            current[key.strip()] = value.strip()
    return sections


class ScriptCase(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory()
        self.addCleanup(self.scratch.cleanup)
        self.run_dir = os.path.join(self.scratch.name, "run")
        self.ini = os.path.join(self.run_dir, "QuorvelServer", "QuorvelServer.ini")
        self.env = dict(os.environ)
        for name in ("QV_WEB_PORT", "QV_DEVICE_PORT", "QV_NO_START", "DISPLAY", "WAYLAND_DISPLAY"):
            self.env.pop(name, None)
        self.env.update({"QV_RUN_DIR": self.run_dir, "QV_BUILD_DIR": BUILD_DIR,
                         "QV_SKIP_DEPS": "1", "QV_SKIP_BUILD": "1"})

    def run_script(self, name, *args, env=None, timeout=60):
        return subprocess.run([os.path.join(SCRIPTS, name), *args], env=env or self.env,
                              capture_output=True, text=True, timeout=timeout)

    def prepare(self, *args, **env):
        """run-server.sh up to the start, with extra environment."""
        merged = dict(self.env, **env)
        result = self.run_script("run-server.sh", "--no-start", *args, env=merged)
        self.assertEqual(result.returncode, 0, result.stderr + result.stdout)
        return result

    def general(self):
        with open(self.ini, encoding="utf-8") as f:
            return ini_sections(f.read())["General"]

    def write_ini(self, text):
        os.makedirs(os.path.dirname(self.ini), exist_ok=True)
        with open(self.ini, "w", encoding="utf-8") as f:
            f.write(text)
        os.chmod(self.ini, 0o600)


class PortsTest(ScriptCase):
    def test_ports_reach_the_file_on_every_run_and_a_port_not_given_is_kept(self):
        # (arguments, environment, web port then, device port then)
        steps = [
            ((), {}, "8080", None),                                     # first run
            (("--web-port", "18101", "--device-port", "18102"), {}, "18101", "18102"),
            ((), {"QV_WEB_PORT": "18103"}, "18103", "18102"),
            ((), {"QV_DEVICE_PORT": "18104"}, "18103", "18104"),
            (("--web-port=18105",), {"QV_WEB_PORT": "18106"}, "18105", "18104"),  # option wins
            (("--device-port", "18107"), {"QV_DEVICE_PORT": "18108"}, "18105", "18107"),
            ((), {}, "18105", "18107"),                                 # nothing given: kept
        ]
        for args, env, web, device in steps:
            with self.subTest(args=args, env=env):
                result = self.prepare(*args, **env)
                general = self.general()
                self.assertEqual(general.get("webServerPort"), web)
                self.assertEqual(general.get("devicePort"), device)
                self.assertIn("http://localhost:%s/" % web, result.stdout)
        self.assertEqual(stat.S_IMODE(os.stat(self.ini).st_mode), 0o600)

    def test_ports_change_only_their_own_lines_of_a_file_the_programs_wrote(self):
        # (file before, what must hold after)
        layouts = {
            "general first": WRITTEN_BY_PROGRAMS,
            "general last": "[email]\nsmtpPort=465\n\n[General]\nwebServerPort=80\ninstanceName=Default\n",
            "no general section": "[email]\nsmtpPort=465\n",
            "keys before any header": "devicePort=26001\n[email]\nsmtpPort=465\n",
            "spaces around the sign": "[General]\nwebServerPort = 80\n devicePort= 26001\n",
        }
        for name, before in layouts.items():
            with self.subTest(layout=name):
                self.write_ini(before)
                self.prepare("--web-port", "18111", "--device-port", "18112")
                with open(self.ini, encoding="utf-8") as f:
                    after = f.read()
                old, new = ini_sections(before), ini_sections(after)
                self.assertEqual(new["General"].get("webServerPort"), "18111")
                self.assertEqual(new["General"].get("devicePort"), "18112")
                self.assertEqual(after.count("webServerPort"), 1, after)
                self.assertEqual(after.count("devicePort"), 1, after)
                self.assertEqual(after.count("[General]"), 1, after)
                for section, keys in old.items():
                    for key, value in keys.items():
                        if key not in ("webServerPort", "devicePort"):
                            self.assertEqual(new[section].get(key), value, (section, key))

    def test_a_bad_port_is_refused_and_the_file_is_left_as_it_was(self):
        self.write_ini(WRITTEN_BY_PROGRAMS)
        cases = [
            (("--web-port", "0"), {}, "web port"),
            (("--web-port", "65536"), {}, "web port"),
            (("--device-port", "26001x"), {}, "device port"),
            ((), {"QV_DEVICE_PORT": "-5"}, "device port"),
            ((), {"QV_WEB_PORT": "80;rm"}, "web port"),
            (("--web-port",), {}, "usage"),
            (("--webport", "1234"), {}, "unknown argument"),
        ]
        for args, env, said in cases:
            with self.subTest(args=args, env=env):
                result = self.run_script("run-server.sh", "--no-start", *args, env=dict(self.env, **env))
                self.assertEqual(result.returncode, 2)
                self.assertIn(said, result.stderr)
                with open(self.ini, encoding="utf-8") as f:
                    self.assertEqual(f.read(), WRITTEN_BY_PROGRAMS)

    def test_the_server_started_on_a_second_run_listens_on_the_new_ports(self):
        self.prepare("--web-port", str(reserved_port(self)), "--device-port", str(reserved_port(self)))
        web, device = reserved_port(self), reserved_port(self)
        server = subprocess.Popen([os.path.join(SCRIPTS, "run-server.sh"), "--web-port", str(web)],
                                  env=dict(self.env, QV_DEVICE_PORT=str(device)),
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.addCleanup(server.stdout.close)
        self.addCleanup(server.wait, 30)
        self.addCleanup(server.terminate)
        seen = []
        for line in server.stdout:
            seen.append(line)
            if "Server Started" in line or "Unable" in line:
                break
        said = "".join(seen)
        self.assertIn("Device port: %d" % device, said)
        self.assertIn("Web client: http://localhost:%d/" % web, said)
        self.assertIn("Server Started", said)
        with urllib.request.urlopen("http://127.0.0.1:%d/serverStatus.cgi" % web, timeout=10) as reply:
            self.assertEqual(reply.status, 200)
        with socket.create_connection(("127.0.0.1", device), timeout=10):
            pass
        # The settings file the server left keeps the ports it was given.
        general = self.general()
        self.assertEqual(general.get("webServerPort"), str(web))
        self.assertEqual(general.get("devicePort"), str(device))


class PackagesTest(ScriptCase):
    """The package step against stand-ins for dpkg-query, apt-get and id on
    PATH: what is installed is what FAKE_MISSING does not name."""

    FAKES = {
        "dpkg-query": """#!/bin/sh
echo "dpkg-query $*" >> "$FAKE_LOG"
shift 2
for p in "$@"; do
  case " $FAKE_MISSING " in *" $p "*) echo "dpkg-query: no packages found matching $p" >&2 ;;
  *) echo "$p ii " ;; esac
done
""",
        "apt-get": '#!/bin/sh\necho "apt-get $*" >> "$FAKE_LOG"\n',
        "id": '#!/bin/sh\necho "$FAKE_UID"\n',
    }

    def setUp(self):
        super().setUp()
        fakes = os.path.join(self.scratch.name, "fakes")
        os.makedirs(fakes)
        for name, text in self.FAKES.items():
            path = os.path.join(fakes, name)
            with open(path, "w") as f:
                f.write(text)
            os.chmod(path, 0o755)
        self.log = os.path.join(self.scratch.name, "calls.log")
        self.env.pop("QV_SKIP_DEPS")
        self.env.update({"PATH": fakes + os.pathsep + self.env["PATH"], "FAKE_LOG": self.log})

    def calls(self):
        if not os.path.exists(self.log):
            return []
        with open(self.log) as f:
            return f.read().splitlines()

    def test_packages_are_installed_only_when_some_are_missing(self):
        # (missing packages, user id, exit code, apt-get called, text said)
        cases = [
            ("", "1000", 0, False, ""),                       # second run: no root, no mirror
            ("wrk", "0", 0, True, "missing packages: wrk"),
            ("qtbase5-dev trayer", "0", 0, True, "missing packages: qtbase5-dev trayer"),
            ("trayer", "1000", 1, False, "run as root"),
        ]
        for missing, uid, code, installs, said in cases:
            with self.subTest(missing=missing, uid=uid):
                if os.path.exists(self.log):
                    os.remove(self.log)
                shutil.rmtree(self.run_dir, ignore_errors=True)
                env = dict(self.env, FAKE_MISSING=missing, FAKE_UID=uid)
                result = self.run_script("run-server.sh", "--no-start", "--web-port", "18121", env=env)
                self.assertEqual(result.returncode, code, result.stderr)
                self.assertIn(said, result.stdout + result.stderr)
                calls = self.calls()
                self.assertTrue(calls and calls[0].startswith("dpkg-query -W"), calls)
                installed = [c for c in calls if c.startswith("apt-get") and " install " in c]
                self.assertEqual(bool(installed), installs, calls)
                if installs:
                    for package in missing.split():
                        self.assertIn(" %s" % package, installed[0])
                # Refused or not, the ports come only after the packages.
                self.assertEqual(os.path.exists(self.ini), code == 0)

    def test_the_missing_list_names_exactly_what_is_not_installed(self):
        for missing in ("", "cmake", "ccache xvfb"):
            with self.subTest(missing=missing):
                result = subprocess.run([os.path.join(SCRIPTS, "install-deps.sh"), "--missing"],
                                        env=dict(self.env, FAKE_MISSING=missing, FAKE_UID="1000"),
                                        capture_output=True, text=True, timeout=60)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stdout.split(), missing.split())


class DevicesTest(ScriptCase):
    def test_the_first_line_counts_one_device_as_one_device(self):
        for count, said in (("1", "1 device from serial"), ("3", "3 devices from serial")):
            port = reserved_port(self)  # nothing listens there
            script = subprocess.Popen([os.path.join(SCRIPTS, "run-devices.sh"), "--count", count,
                                       "--device-port", str(port)], env=self.env, stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE, text=True)
            try:
                first = script.stdout.readline()
            finally:
                script.kill()
                _, errors = script.communicate()
            self.assertIn(said, first, errors)


class ControllerTest(ScriptCase):
    def test_without_a_desktop_the_controller_script_says_what_it_needs(self):
        result = self.run_script("run-controller.sh")
        self.assertEqual(result.returncode, 1)
        self.assertIn("DISPLAY is not set", result.stderr)
        self.assertIn("system tray", result.stderr)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])

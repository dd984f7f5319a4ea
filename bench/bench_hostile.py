#!/usr/bin/env python3
"""The web server under a hostile peer.

A legitimate client (127.0.0.1) fetches /serverStatus.cgi?summary once a
second on a new connection while one hostile peer (127.0.0.2) keeps up one
of four loads, reopening every connection the server closes:

  idle      1,000 connections that send nothing
  slowhead  1,000 connections that send a request head one byte a second
  noread    64 downloads of the device log whose client never reads
  tlsidle   1,000 connections to the HTTPS port that never handshake
            (the legitimate client then fetches over HTTPS)

Each load runs against a fresh host process. Printed per load: the
legitimate client's median, p99 and worst time, its failures, the host's
resident memory growth (largest during the load less the figure before it)
and the descriptors the host still holds once the peer has left, beyond
those it held before the load.

  bench/bench_hostile.py [host program] [seconds per load] [loads...]
  (default build/bench/bench/hostilebenchhost, 30 s, all four)
"""
import os
import selectors
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
HOST = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build/bench/bench/hostilebenchhost")
SECONDS = int(sys.argv[2]) if len(sys.argv) > 2 else 30
LOADS = sys.argv[3:] or ["idle", "slowhead", "noread", "tlsidle"]
ROWS = 100000
LEGIT_TIMEOUT = 30.0
ATTACKER = "127.0.0.2"


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def fd_count(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


class Attacker(threading.Thread):
    """Keeps `count` connections of one kind open from ATTACKER."""

    def __init__(self, kind, port, count):
        super().__init__(daemon=True)
        self.kind, self.port, self.count = kind, port, count
        self.stop = threading.Event()
        self.opened = 0

    def open_one(self):
        s = socket.socket()
        if self.kind == "noread":
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.bind((ATTACKER, 0))
        s.setblocking(False)
        try:
            s.connect(("127.0.0.1", self.port))
        except BlockingIOError:
            pass
        except OSError:
            s.close()
            return None
        self.opened += 1
        return {"sock": s, "sent": 0, "connected": False}

    def run(self):
        head = b"GET /serverStatus.cgi?summary HTTP/1.1\r\nHost: x\r\n\r\n"
        download = b"GET /deviceLog.cgi?downloadCSV HTTP/1.1\r\nHost: x\r\n\r\n"
        sel = selectors.DefaultSelector()
        conns = []
        last_tick = 0.0
        while not self.stop.is_set():
            while len(conns) < self.count and not self.stop.is_set():
                c = self.open_one()
                if c is None:
                    time.sleep(0.05)
                    break
                conns.append(c)
                sel.register(c["sock"], selectors.EVENT_READ if self.kind != "noread" else selectors.EVENT_WRITE, c)
            now = time.monotonic()
            tick = now - last_tick >= 1.0
            if tick:
                last_tick = now
            for key, _ in sel.select(timeout=0.1):
                c = key.data
                s = c["sock"]
                if self.kind == "noread":
                    if c["sent"] == 0:
                        try:
                            s.send(download)
                            c["sent"] = len(download)
                            sel.modify(s, selectors.EVENT_READ, c)
                        except OSError:
                            self.drop(sel, conns, c)
                        continue
                    # Readable only tells us it ended: look without taking.
                    try:
                        data = s.recv(1, socket.MSG_PEEK)
                    except OSError:
                        data = b""
                    if not data:
                        self.drop(sel, conns, c)
                    else:
                        sel.unregister(s)
                        c["parked"] = True
                    continue
                try:
                    data = s.recv(65536)
                except OSError:
                    data = b""
                if not data:
                    self.drop(sel, conns, c)
            if self.kind == "noread":
                # Parked downloads: reopened once the server ends them.
                for c in list(conns):
                    if c.get("parked") and now - c.get("checked", 0) >= 1.0:
                        c["checked"] = now
                        try:
                            err = c["sock"].getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
                            ended = err != 0
                            if not ended:
                                data = c["sock"].recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT)
                                ended = data == b""
                        except BlockingIOError:
                            ended = False
                        except OSError:
                            ended = True
                        if ended:
                            c["sock"].close()
                            conns.remove(c)
            if self.kind == "slowhead" and tick:
                for c in list(conns):
                    if c["sent"] < len(head) - 1:  # never the last byte
                        try:
                            c["sock"].send(head[c["sent"]:c["sent"] + 1])
                            c["sent"] += 1
                        except (BlockingIOError, InterruptedError):
                            pass
                        except OSError:
                            self.drop(sel, conns, c)
        for c in conns:
            c["sock"].close()

    @staticmethod
    def drop(sel, conns, c):
        try:
            sel.unregister(c["sock"])
        except (KeyError, ValueError):
            pass
        c["sock"].close()
        if c in conns:
            conns.remove(c)


def legit_get(port, tls):
    start = time.monotonic()
    try:
        raw = socket.create_connection(("127.0.0.1", port), timeout=LEGIT_TIMEOUT)
        s = raw
        if tls:
            ctx = ssl.create_default_context()
            ctx.check_hostname = False
            ctx.verify_mode = ssl.CERT_NONE
            s = ctx.wrap_socket(raw)
        s.sendall(b"GET /serverStatus.cgi?summary HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
        s.close()
        ok = data.startswith(b"HTTP/1.1 200") and b"0000\r\n\r\n" in data
    except OSError:
        ok = False
    return time.monotonic() - start, ok


def percentile(values, p):
    v = sorted(values)
    if not v:
        return float("nan")
    k = min(len(v) - 1, max(0, int(round(p / 100.0 * len(v) + 0.5)) - 1))
    return v[k]


def run_load(kind, key, cert):
    for _ in range(5):  # a free port may be taken before the host listens on it: try others
        port, tls_port = free_port(), free_port()
        work = tempfile.mkdtemp()
        env = dict(os.environ, HOME=work, XDG_CONFIG_HOME=work, QT_LOGGING_RULES="*.debug=false")
        host = subprocess.Popen([HOST, str(port), str(tls_port), key, cert, str(ROWS)], stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, env=env)
        if host.stdout.readline().strip() == b"ready":
            break
        host.wait()
    else:
        raise SystemExit("the host did not start")
    tls = kind == "tlsidle"
    target = tls_port if tls else port
    for _ in range(5):  # warm up: the figures before the load
        legit_get(target, tls)
    time.sleep(1)
    rss0, fd0 = rss_kb(host.pid), fd_count(host.pid)
    count = 64 if kind == "noread" else 1000
    attacker = Attacker(kind, target, count)
    attacker.start()
    time.sleep(3)  # let the peer open its connections
    # One request a second, each on its own thread, whatever the earlier
    # ones are doing; a request unanswered after LEGIT_TIMEOUT counts as
    # failed and as taking that long.
    results, fetchers = [], []
    rss_max, fd_max = rss0, fd0
    end = time.monotonic() + SECONDS
    while time.monotonic() < end:
        tick = time.monotonic()
        f = threading.Thread(target=lambda: results.append(legit_get(target, tls)), daemon=True)
        f.start()
        fetchers.append(f)
        rss_max = max(rss_max, rss_kb(host.pid))
        fd_max = max(fd_max, fd_count(host.pid))
        time.sleep(max(0.0, 1.0 - (time.monotonic() - tick)))
    for f in fetchers:
        f.join()
    times = [t for t, _ in results]
    failures = sum(1 for _, ok in results if not ok)
    attacker.stop.set()
    attacker.join()
    # Descriptors left behind: waited for up to 90 s after the peer left.
    deadline = time.monotonic() + 90
    while time.monotonic() < deadline and fd_count(host.pid) > fd0:
        time.sleep(0.5)
    fd_left = fd_count(host.pid) - fd0
    host.kill()
    host.wait()
    return {
        "median": percentile(times, 50), "p99": percentile(times, 99), "worst": max(times),
        "requests": len(times), "failures": failures, "rss_growth_mb": (rss_max - rss0) / 1024.0,
        "fd_peak": fd_max - fd0, "fd_left": fd_left, "opened": attacker.opened,
    }


def main():
    work = tempfile.mkdtemp()
    key, cert = os.path.join(work, "key.pem"), os.path.join(work, "cert.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                    "/CN=127.0.0.1", "-keyout", key, "-out", cert], check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    print("load       median s  p99 s   worst s  requests failed  RSS growth MB  fds peak  fds left  peer conns")
    for kind in LOADS:
        r = run_load(kind, key, cert)
        print("%-9s %8.3f %7.3f %8.3f %9d %6d %14.1f %9d %9d %11d" % (
            kind, r["median"], r["p99"], r["worst"], r["requests"], r["failures"], r["rss_growth_mb"],
            r["fd_peak"], r["fd_left"], r["opened"]), flush=True)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""The web server under hostile peers on many addresses.

Every loopback address 127.0.0.x is local, and to the server each is another
peer. Legitimate clients use 127.0.0.1; hostile peers 127.0.0.2 on, each
load spread over its own number of addresses, every connection the server
closes reopened at once. Each load runs against a fresh host process.

The legitimate side, for the whole load:
  new       a request on a new connection every 0.2 s, each on its own thread
  kept      one kept-alive connection asking every 0.2 s (reopened if lost)
  slow      every 2 s a slow honest client whose head arrives over 2 s in
            10 pieces (a phone on a slow link)
A request unanswered after 10 s counts as failed and as taking 10 s. With
authentication on (the loads marked auth) they send the right credentials.

Loads (name: connections, kind, addresses):
  idle          1,000 that send nothing, 20 addresses
  slowhead      1,000 sending a request head a byte a second, 20 addresses
  noread        2 x 64 downloads of the device log never read
  tlsidle       1,000 to the HTTPS port that never handshake, 20 addresses
  keep2         2 x 64 kept-alive, a whole request every 2 s each
  keep3         3 x 30 of the same
  keep2auth     keep2 with authentication on, no credentials and the device
                keep-alive token (each 401 keeps its connection)
  keepslow2     2 x 64 kept-alive, each next head a byte a second
  fillwait      one address: 60 kept-alive plus 1,050 that send one
                complete head and then nothing
  slowbody3     3 x 30 POST heads with Content-Length 1000, the body a byte
                a second
  flood22       22 addresses, 550 idle and 550 byte-a-second connections
  tlssilent20   1,000 TLS connections that complete the handshake and send
                nothing, 20 addresses
  tlshello      1,000 TLS clients that send a ClientHello and close at once,
                20 addresses
  abandon       64 HTTPS downloads of the device log, each closed after its
                first 2 KB, 8 addresses
  refused3      3,000 heads announcing a 100,000-byte body (413), each kept
                open by its peer, 3 addresses
  longhead80    160 heads of 16,600 bytes of header lines that never end,
                80 addresses
  noread70      70 downloads of the device log never read, one an address
  noread200     200 of the same
  noreadmanual  70 downloads of the 4 MB manual never read (4 KB receive
                buffers), one an address; the host's manuals folder gets
                a 4 MB manual when it has none
  reqclose      48 connections that send a whole request and close, one
                address
  tlsstall      1,000 TLS handshakes stalled inside a ClientHello that
                announces 131,396 bytes, 20 addresses
  tlsstall512   1,000 TLS handshakes stalled inside a ClientHello of a
                size real clients send (508 bytes), 20 addresses
The legitimate clients use HTTPS for the TLS loads.

Loads with downloads checked byte for byte (the server program as host
only; its log then holds 620,000 rows, a 47 MB whole-log CSV, and the loads
above ask for their first 100,000 rows as before). A download counts whole
when it has its head, every chunk and row of its CSV and an orderly end
after them; a reset counts as a visible cut, allowed only after the write
give-up (60 s without a byte taken), which no reader here reaches:
  halfclose     10 readers, each from its own address, of a 19 MB download
                (limit=247000) that send their request and end their
                sending side with it (shutdown), then read 1.5 s later:
                2 each over HTTP/1.0, HTTP/1.1 with Connection: close,
                HTTP/1.1 kept alive, TLS HTTP/1.0 and TLS HTTP/1.1 kept
                alive
  fsize         the server under prlimit --fsize=8388608: 2 readers of
                the 19 MB download at 500 KB/s and one of the same rows
                sorted by result (descending), read at once, each from
                its own address
  noread8one    8 unread whole-log downloads from one address (reopened
                when the server ends them) while another address downloads
                9,000 rows (0.7 MB) again and again
  noread8many   the same with the 8 unread downloads from 8 addresses
  flood413      heads announcing a 100,000-byte body (413) on connections
                opened without pause from 3 addresses, each closed by its
                peer as soon as its head is sent, without waiting for the
                answer, and opened again at once, for 60 s at least

Printed per load, with the machine's load average: each legitimate client's
median, p99 and worst time and its failures, the slow clients served, the
host's resident memory growth (largest during the load less the figure
before it), and once the peers have left: the seconds until descriptors and
threads were back at their figures before the load (at most 60), the
descriptors and threads still above them (the database's files apart, in
db+: SQLite keeps those a closed connection had open for the next one to
open the file), the processor the host then takes over 2 s (cpu%), and the
memory then.

With the server program as host (a path ending in QuorvelServer), each load
runs against a fresh server started as the README starts it
(scripts/run-server.sh --no-build, that program's build folder, its own data
folder copied from one prepared with the same device log; SIGPIPE left at
its default), serving HTTPS too. A device probe connects to the device port
every second and counts the connections the server takes up (its first
request arrives within 10 s); at the end the server gets SIGTERM and its exit
code is printed (60 s at most). The loads marked auth need a web user and
are left out there.

QV_BENCH_SERVER_LOG=FILE keeps what the servers print.

  bench/bench_hostile.py [host program] [seconds per load] [loads...]
  (default build/bench/bench/hostilebenchhost, 30 s, all loads)
  bench/bench_hostile.py build/release/bin/QuorvelServer 30 tlshello ...
"""
import base64
import collections
import os
import selectors
import shutil
import signal
import sqlite3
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
ROWS = 100000
LEGIT_TIMEOUT = 10.0
LEGIT = "127.0.0.1"
CREDENTIALS = b"Authorization: Basic " + base64.b64encode(b"bench:secret") + b"\r\n"
SUMMARY = b"GET /serverStatus.cgi?summary HTTP/1.1\r\nHost: x\r\n"

# name: ([(kind, connections, addresses)], tls, authentication)
LOADS = {
    "idle": ([("idle", 1000, 20)], False, False),
    "slowhead": ([("slowhead", 1000, 20)], False, False),
    "noread": ([("noread", 128, 2)], False, False),
    "tlsidle": ([("idle", 1000, 20)], True, False),
    "keep2": ([("keep", 128, 2)], False, False),
    "keep3": ([("keep", 90, 3)], False, False),
    "keep2auth": ([("keeptoken", 128, 2)], False, True),
    "keepslow2": ([("keepslow", 128, 2)], False, False),
    "fillwait": ([("keep", 60, 1), ("headonly", 1050, 1)], False, False),
    "slowbody3": ([("slowbody", 90, 3)], False, False),
    "flood22": ([("idle", 550, 22), ("slowhead", 550, 22)], False, False),
    "tlssilent20": ([("tlssilent", 1000, 20)], True, False),
    "tlshello": ([("hello", 1000, 20)], True, False),
    "abandon": ([("abandon", 64, 8)], True, False),
    "refused3": ([("big413", 3000, 3)], False, False),
    "longhead80": ([("longhead", 160, 80)], False, False),
    "noread70": ([("noread", 70, 70)], False, False),
    "noread200": ([("noread", 200, 200)], False, False),
    "noreadmanual": ([("noreadmanual", 70, 70)], False, False),
    "reqclose": ([("reqclose", 48, 1)], False, False),
    "tlsstall": ([("tlsstall", 1000, 20)], True, False),
    "tlsstall512": ([("tlsstall512", 1000, 20)], True, False),
    "halfclose": ([], False, False),
    "fsize": ([], False, False),
    "noread8one": ([("noreadall", 8, 1)], False, False),
    "noread8many": ([("noreadall", 8, 8)], False, False),
    "flood413": ([("flood413", 9000, 3)], False, False),
}
# Loads that need the server program and its large log, with their
# downloads checked byte for byte (name: [(readers, kind, address count)]).
CHECKED = {
    "halfclose": [(2, "h10", 2), (2, "h11close", 2), (2, "h11keep", 2), (2, "tls10", 2), (2, "tls11keep", 2)],
    "fsize": [(2, "slow", 2), (1, "sorted", 1)],
    "noread8one": [(1, "small", 1)],
    "noread8many": [(1, "small", 1)],
    "flood413": [],
}
# The loads that run for a minute at least.
LONG_LOADS = ("flood413",)
# Rows of the server's log for the checked loads, and what each download
# asks for.
BIG_ROWS = 620000
HALF_ROWS = 247000
SMALL_ROWS = 9000
# Peers that ask for a download and never read it.
NOREAD = ("noread", "noreadmanual", "noreadall")
# Loads whose peers speak raw bytes on the TLS port instead of TLS.
RAW_ON_TLS = ("idle", "hello", "tlsstall", "tlsstall512")
# The whole server as host, started by the README's script.
SERVER = os.path.basename(HOST) == "QuorvelServer"
CHOSEN = [name for name in (sys.argv[3:] or list(LOADS))
          if not (SERVER and LOADS[name][2]) and (SERVER or name not in CHECKED)]


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def proc_status(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def fd_counts(pid):
    """(descriptors other than the database's, the database's files). SQLite
    keeps the descriptor of a database file a connection closed while others
    of the process hold locks on it, and gives it to the next connection
    that opens the file: those stay after a load, at most one for each web
    thread that had the database open, and are counted apart."""
    other = db = 0
    folder = "/proc/%d/fd" % pid
    for name in os.listdir(folder):
        try:
            target = os.readlink(os.path.join(folder, name))
        except OSError:
            continue
        if target.endswith((".db", ".db-wal", ".db-shm")):
            db += 1
        else:
            other += 1
    return other, db


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def client_hello():
    """The first flight of a real TLS client: its ClientHello record."""
    ctx = client_context()
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = ctx.wrap_bio(incoming, outgoing)
    try:
        tls.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return outgoing.read()


def stalled_hello(announced=131396, record=16384):
    """A handshake record whose ClientHello announces `announced` bytes; the
    rest never comes."""
    body = bytes([1]) + announced.to_bytes(3, "big") + b"\x03\x03" + os.urandom(32)
    return b"\x16\x03\x01" + record.to_bytes(2, "big") + body


def client_context():
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx


class Peers(threading.Thread):
    """Keeps the load's connections open from their addresses, reopening
    each one the server closes."""

    def __init__(self, groups, port, tls):
        super().__init__(daemon=True)
        self.port, self.tls = port, tls
        self.stop = threading.Event()
        self.opened = 0
        self.ctx = client_context()
        # One slot per connection: (kind, source address); every group
        # starts at 127.0.0.2, so groups of one load share their addresses.
        self.slots = []
        for kind, count, addresses in groups:
            for i in range(count):
                self.slots.append((kind, "127.0.0.%d" % (2 + i % addresses)))

    def open_one(self, slot):
        kind, source = self.slots[slot]
        s = socket.socket()
        if kind in NOREAD:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        try:
            s.bind((source, 0))
        except OSError:
            s.close()
            return None
        s.setblocking(False)
        try:
            s.connect(("127.0.0.1", self.port))
        except BlockingIOError:
            pass
        except OSError:
            s.close()
            return None
        self.opened += 1
        return {"slot": slot, "kind": kind, "sock": s, "raw": s, "sent": 0, "connected": False,
                "handshaken": False, "next": 0.0, "out": b""}

    def request_for(self, c):
        kind = c["kind"]
        if kind in ("keep", "keepslow", "headonly"):
            return SUMMARY + b"\r\n"
        if kind == "keeptoken":
            return SUMMARY + b"Connection: qvu-keep-alive\r\n\r\n"
        if kind == "slowhead":
            return SUMMARY + b"\r\n"
        if kind == "slowbody":
            return b"POST /serverStatus.cgi?summary HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n"
        if kind in ("noread", "abandon"):
            return b"GET /deviceLog.cgi?downloadCSV&limit=100000 HTTP/1.1\r\nHost: x\r\n\r\n"
        if kind == "noreadall":
            return b"GET /deviceLog.cgi?downloadCSV HTTP/1.1\r\nHost: x\r\n\r\n"
        if kind == "noreadmanual":
            return b"GET /docs.cgi?manual HTTP/1.1\r\nHost: x\r\n\r\n"
        if kind == "reqclose":
            return SUMMARY + b"\r\n"
        if kind in ("big413", "flood413"):
            return b"POST /serverStatus.cgi?summary HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n"
        if kind == "longhead":
            head = SUMMARY
            while len(head) < 16600:
                head += b"X-Filler: " + b"a" * 60 + b"\r\n"
            return head  # never the empty line
        if kind == "hello":
            return HELLO
        if kind == "tlsstall":
            return STALLED
        if kind == "tlsstall512":
            return STALLED_512
        return b""

    def send(self, c, data):
        """Bytes sent; 0 when the socket takes none now; -1 when the server
        has ended the connection (a reset as it was accepted included)."""
        try:
            return c["sock"].send(data)
        except (BlockingIOError, InterruptedError, ssl.SSLWantReadError, ssl.SSLWantWriteError):
            return 0
        except OSError:
            return -1

    def on_connected(self, c, now):
        c["connected"] = True
        kind = c["kind"]
        if kind == "tlssilent" or (self.tls and kind not in RAW_ON_TLS):
            c["sock"] = self.ctx.wrap_socket(c["raw"], do_handshake_on_connect=False)
            self.handshake(c)
        if kind in ("keep", "keeptoken", "headonly", "noread", "noreadmanual", "noreadall", "abandon", "reqclose",
                    "big413", "flood413", "longhead", "hello", "tlsstall", "tlsstall512"):
            c["out"] = self.request_for(c)
        elif kind == "slowbody":
            c["out"] = self.request_for(c)
            c["body"] = 1000
        c["next"] = now + 1.0

    def handshake(self, c):
        try:
            c["sock"].do_handshake()
            c["handshaken"] = True
        except (ssl.SSLWantReadError, ssl.SSLWantWriteError):
            pass

    def run(self):
        sel = selectors.DefaultSelector()
        conns = {}
        missing = list(range(len(self.slots)))
        while not self.stop.is_set():
            # Reopen what the server closed, as fast as the machine allows.
            while missing and not self.stop.is_set():
                c = self.open_one(missing[-1])
                if c is None:
                    break
                missing.pop()
                conns[c["slot"]] = c
                sel.register(c["raw"], selectors.EVENT_WRITE, c)
            now = time.monotonic()
            for key, events in sel.select(timeout=0.05):
                c = key.data
                if not c["connected"]:
                    if c["raw"].getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) != 0:
                        self.drop(sel, conns, missing, c)
                        continue
                    try:
                        self.on_connected(c, now)
                    except (ssl.SSLError, OSError):
                        self.drop(sel, conns, missing, c)
                        continue
                    sel.modify(c["raw"], selectors.EVENT_READ, c)
                    continue
                if c["sock"] is not c["raw"] and not c["handshaken"]:
                    try:
                        self.handshake(c)
                    except (ssl.SSLError, OSError):
                        self.drop(sel, conns, missing, c)
                    continue
                if c["kind"] in NOREAD:
                    # Readable only tells us it ended: look without taking.
                    try:
                        ended = c["raw"].recv(1, socket.MSG_PEEK) == b""
                    except BlockingIOError:
                        ended = False
                    except OSError:
                        ended = True
                    if ended:
                        self.drop(sel, conns, missing, c)
                    else:
                        sel.unregister(c["raw"])
                        c["parked"] = now
                    continue
                try:
                    data = c["sock"].recv(65536)
                except (BlockingIOError, ssl.SSLWantReadError, ssl.SSLWantWriteError):
                    continue
                except OSError:
                    data = b""
                if not data:
                    self.drop(sel, conns, missing, c)
                elif c["kind"] == "abandon":
                    c["got"] = c.get("got", 0) + len(data)
                    if c["got"] >= 2048:
                        self.drop(sel, conns, missing, c)  # walks away mid-download
                elif c["kind"] in ("keep", "keeptoken") and data.endswith(b"\r\n\r\n"):
                    c["due"] = now + 2.0  # a reply ended: the next request in 2 s
                elif c["kind"] == "keepslow" and data.endswith(b"\r\n\r\n"):
                    c["sent"] = 0
            tick = now - getattr(self, "last_tick", 0.0) >= 1.0
            if tick:
                self.last_tick = now
            for c in list(conns.values()):
                if not c["connected"] or (c["sock"] is not c["raw"] and not c["handshaken"]):
                    continue
                kind = c["kind"]
                if c["out"]:
                    n = self.send(c, c["out"])
                    if n < 0:
                        self.drop(sel, conns, missing, c)  # opened again next turn
                        continue
                    c["out"] = c["out"][n:] if n else c["out"]
                    if not c["out"] and kind in ("hello", "reqclose"):
                        # Gone as soon as it has asked: reopened next turn.
                        self.drop(sel, conns, missing, c)
                elif kind in ("keep", "keeptoken") and c.get("due") and now >= c["due"]:
                    c["due"] = None
                    c["out"] = self.request_for(c)
                elif tick and kind in ("slowhead", "keepslow"):
                    request = self.request_for(c)
                    last = len(request) - 1 if kind == "slowhead" else len(request)  # slowhead: never the end
                    n = self.send(c, request[c["sent"]:c["sent"] + 1]) if c["sent"] < last else 0
                    if n < 0:
                        self.drop(sel, conns, missing, c)
                    elif n:
                        c["sent"] += 1
                elif tick and kind == "slowbody" and c.get("body", 0) > 0:
                    n = self.send(c, b"x")
                    if n < 0:
                        self.drop(sel, conns, missing, c)
                    elif n:
                        c["body"] -= 1
                elif kind in NOREAD and c.get("parked") and now - c["parked"] >= 1.0:
                    c["parked"] = now
                    try:
                        ended = c["raw"].getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) != 0 or \
                            c["raw"].recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT) == b""
                    except BlockingIOError:
                        ended = False
                    except OSError:
                        ended = True
                    if ended:
                        c["sock"].close()
                        del conns[c["slot"]]
                        missing.append(c["slot"])
        for c in conns.values():
            c["sock"].close()

    @staticmethod
    def drop(sel, conns, missing, c):
        try:
            sel.unregister(c["raw"])
        except (KeyError, ValueError):
            pass
        # A TLS socket took the descriptor over (the raw one is detached and
        # closes nothing): closing that one is what ends the connection.
        c["sock"].close()
        if conns.pop(c["slot"], None) is not None:
            missing.append(c["slot"])


def read_reply(s, deadline):
    """Reads one reply (chunked or with a length); True when it is a whole
    200 reply."""
    data = b""
    while True:
        end = data.find(b"\r\n\r\n")
        if end >= 0:
            head = data[:end].lower()
            body = data[end + 4:]
            if b"transfer-encoding: chunked" in head:
                if body.endswith(b"0000\r\n\r\n") or body.endswith(b"\r\n0\r\n\r\n"):
                    return data.startswith(b"HTTP/1.1 200")
            else:
                length = 0
                for line in head.split(b"\r\n"):
                    if line.startswith(b"content-length:"):
                        length = int(line.split(b":")[1])
                if len(body) >= length:
                    return data.startswith(b"HTTP/1.1 200")
        s.settimeout(max(0.01, deadline - time.monotonic()))
        chunk = s.recv(65536)
        if not chunk:
            return False
        data += chunk


def legit_connect(port, tls, deadline):
    raw = socket.create_connection(("127.0.0.1", port), timeout=max(0.01, deadline - time.monotonic()),
                                   source_address=(LEGIT, 0))
    return client_context().wrap_socket(raw) if tls else raw


# Why legitimate requests failed during the current load: error -> count.
LEGIT_ERRORS = collections.Counter()


def legit_failed(error):
    LEGIT_ERRORS[type(error).__name__ + (": " + os.strerror(error.errno) if getattr(error, "errno", None) else "")] += 1


def legit_new(port, tls, auth, pieces=1, over=0.0):
    start = time.monotonic()
    deadline = start + LEGIT_TIMEOUT + over
    request = SUMMARY + (CREDENTIALS if auth else b"") + b"Connection: close\r\n\r\n"
    try:
        s = legit_connect(port, tls, deadline)
        step = (len(request) + pieces - 1) // pieces
        for i in range(0, len(request), step):
            if i:
                time.sleep(over / pieces)
            s.sendall(request[i:i + step])
        ok = read_reply(s, deadline)
        s.close()
        if not ok:
            LEGIT_ERRORS["no whole 200 reply"] += 1
    except (OSError, ValueError) as error:
        legit_failed(error)
        ok = False
    return min(time.monotonic() - start - over, LEGIT_TIMEOUT), ok


class KeptClient(threading.Thread):
    def __init__(self, port, tls, auth, stop):
        super().__init__(daemon=True)
        self.port, self.tls, self.auth, self.stop = port, tls, auth, stop
        self.results = []

    def run(self):
        request = SUMMARY + (CREDENTIALS if self.auth else b"") + b"\r\n"
        s = None
        while not self.stop.is_set():
            tick = time.monotonic()
            deadline = tick + LEGIT_TIMEOUT
            try:
                if s is None:
                    s = legit_connect(self.port, self.tls, deadline)
                s.sendall(request)
                ok = read_reply(s, deadline)
                if not ok:
                    LEGIT_ERRORS["no whole 200 reply"] += 1
            except (OSError, ValueError) as error:
                legit_failed(error)
                ok = False
            self.results.append((min(time.monotonic() - tick, LEGIT_TIMEOUT), ok))
            if not ok and s is not None:
                s.close()
                s = None
            time.sleep(max(0.0, 0.2 - (time.monotonic() - tick)))
        if s is not None:
            s.close()


def dechunk(body):
    """The data of a chunked body and whether its last chunk came."""
    data, at = [], 0
    while True:
        eol = body.find(b"\r\n", at)
        if eol < 0:
            return b"".join(data), False
        try:
            size = int(body[at:eol], 16)
        except ValueError:
            return b"".join(data), False
        if size == 0:
            return b"".join(data), body[eol:] == b"\r\n\r\n"
        if len(body) < eol + 2 + size + 2:
            return b"".join(data), False
        data.append(body[eol + 2:eol + 2 + size])
        at = eol + 2 + size + 2


def download_request(kind):
    """(request, rows it asks for, TLS, the reader ends its sending side,
    bytes a second it reads at (0: at once))."""
    def get(query, version):
        head = b"GET /deviceLog.cgi?downloadCSV&" + query + b" HTTP/" + version + b"\r\nHost: x\r\n"
        return head + (b"Connection: close\r\n" if kind == "h11close" or kind in ("slow", "sorted") else b"") + b"\r\n"
    half = b"limit=%d" % HALF_ROWS
    table = {
        "h10": (get(half, b"1.0"), HALF_ROWS, False, True, 0),
        "h11close": (get(half, b"1.1"), HALF_ROWS, False, True, 0),
        "h11keep": (get(half, b"1.1"), HALF_ROWS, False, True, 0),
        "tls10": (get(half, b"1.0"), HALF_ROWS, True, True, 0),
        "tls11keep": (get(half, b"1.1"), HALF_ROWS, True, True, 0),
        "slow": (get(half, b"1.1"), HALF_ROWS, False, False, 500 * 1024),
        "sorted": (get(b"qOrderByStart&orderby=result%20DESC&qOrderByEnd&" + half, b"1.1"), HALF_ROWS, False,
                   False, 0),
        "small": (get(b"limit=%d" % SMALL_ROWS, b"1.1"), SMALL_ROWS, False, False, 0),
    }
    return table[kind]


class Downloader(threading.Thread):
    """Downloads part of the device log again and again from its own
    address until stopped, and checks every byte of each download."""

    def __init__(self, kind, source, port, tls_port, stop):
        super().__init__(daemon=True)
        self.kind, self.source, self.stop = kind, source, stop
        self.request, self.rows, self.tls, self.half_close, self.rate = download_request(kind)
        self.port = tls_port if self.tls else port
        self.whole, self.total, self.faults = 0, 0, collections.Counter()

    def run(self):
        while not self.stop.is_set():
            self.total += 1
            try:
                fault = self.download()
            except (OSError, ValueError) as error:
                fault = type(error).__name__
            if fault:
                self.faults[self.kind + ": " + fault] += 1
            else:
                self.whole += 1
            time.sleep(0.5)

    def download(self):
        raw = socket.create_connection(("127.0.0.1", self.port), timeout=LEGIT_TIMEOUT,
                                       source_address=(self.source, 0))
        s = client_context().wrap_socket(raw) if self.tls else raw
        try:
            s.sendall(self.request)
            if self.half_close:
                socket.socket.shutdown(s, socket.SHUT_WR)  # the descriptor's end of sending alone
                time.sleep(1.5)
            s.settimeout(90)  # far past the write give-up: a stall shows as a fault
            data, clean, start = [], False, time.monotonic()
            got = 0
            while True:
                try:
                    piece = s.recv(65536)
                except ssl.SSLEOFError:
                    break
                except ConnectionResetError:
                    return "reset (a visible cut) after %d bytes" % got
                if not piece:
                    clean = True
                    break
                data.append(piece)
                got += len(piece)
                if self.rate:
                    ahead = got / self.rate - (time.monotonic() - start)
                    if ahead > 0:
                        time.sleep(ahead)
                if not self.half_close and got > 4 and b"".join(data[-2:]).endswith(b"\r\n0000\r\n\r\n"):
                    clean = True  # a whole reply; the close follows
                    break
        finally:
            s.close()
        reply = b"".join(data)
        end = reply.find(b"\r\n\r\n")
        if not reply.startswith(b"HTTP/1.1 200") or end < 0:
            return "no 200 reply: " + reply[:40].decode("latin-1").split("\r\n")[0]
        body, last = dechunk(reply[end + 4:])
        if not last:
            return "cut after %d bytes (%s end)" % (len(reply), "clean" if clean else "unclean")
        rows = body.count(b"\n") + 1 if body else 0
        if rows != self.rows:
            return "%d rows of %d" % (rows, self.rows)
        return None if clean else "no orderly end"


def percentile(values, p):
    v = sorted(values)
    if not v:
        return float("nan")
    k = min(len(v) - 1, max(0, int(round(p / 100.0 * len(v) + 0.5)) - 1))
    return v[k]


def answers(port):
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=2)
        s.sendall(SUMMARY + b"Connection: close\r\n\r\n")
        ok = read_reply(s, time.monotonic() + 2)
        s.close()
        return ok
    except OSError:
        return False


def listens(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=2).close()
        return True
    except OSError:
        return False


def start_server(data, key, cert, prefix=()):
    """The server as the README starts it, on fresh ports in its own copy of
    the prepared data folder, under `prefix` (a command that runs it);
    (process, web port, HTTPS port, device port)."""
    for _ in range(5):
        port, tls_port, device_port = free_port(), free_port(), free_port()
        ini = os.path.join(data, "QuorvelServer", "QuorvelServer.ini")
        os.makedirs(os.path.dirname(ini), exist_ok=True)
        settings = {"webServerEnabled": "true", "webServerEncryptedEnabled": "true",
                    "webServerEncryptedPort": str(tls_port), "webServerPrivateKeyPath": key,
                    "webServerCertificatePath": cert}
        lines = open(ini).read().splitlines() if os.path.exists(ini) else ["[General]"]
        lines = [l for l in lines if l.split("=", 1)[0] not in settings]
        at = lines.index("[General]") + 1 if "[General]" in lines else 0
        if not at:
            lines.insert(0, "[General]")
            at = 1
        lines[at:at] = ["%s=%s" % kv for kv in settings.items()]
        with open(ini, "w") as f:
            f.write("\n".join(lines) + "\n")
        env = dict(os.environ, QV_RUN_DIR=data, QV_SKIP_DEPS="1", QV_BUILD_DIR=os.path.dirname(os.path.dirname(HOST)),
                   QT_LOGGING_RULES="*.debug=false")
        # QV_BENCH_SERVER_LOG names a file that keeps what the servers print.
        log_name = os.environ.get("QV_BENCH_SERVER_LOG")
        log = open(log_name, "ab") if log_name else subprocess.DEVNULL
        server = subprocess.Popen(list(prefix) + [os.path.join(ROOT, "scripts/run-server.sh"), "--no-build",
                                                  "--web-port", str(port), "--device-port", str(device_port)],
                                  stdout=log, stderr=subprocess.STDOUT, env=env)
        if log_name:
            log.close()
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and server.poll() is None and not answers(port):
            time.sleep(0.2)
        # A port another program took between free_port and the server's
        # bind leaves the server without that listener: started again on
        # other ports.
        if server.poll() is None and answers(port) and listens(tls_port) and listens(device_port):
            return server, port, tls_port, device_port
        server.kill()
        server.wait()
    raise SystemExit("the server did not start")


def stop_server(server):
    """SIGTERM and the exit code, or None when it outlasts 60 s."""
    server.send_signal(signal.SIGTERM)
    try:
        return server.wait(60)
    except subprocess.TimeoutExpired:
        server.kill()
        server.wait()
        return None


def prepare_server_data(key, cert, rows=ROWS):
    """A data folder whose database holds `rows` rows of the device log: the
    server makes the database, then the rows go in while it is stopped."""
    data = tempfile.mkdtemp()
    server = start_server(data, key, cert)[0]
    stop_server(server)
    db = os.path.join(data, "QuorvelServer", "qvs.db")
    if not os.path.exists(db):
        raise SystemExit("no database in %s" % data)
    con = sqlite3.connect(db)
    con.executemany("INSERT INTO DeviceLogs (DevicesID, recordNo, date, time, serial, type, outcome, result, "
                    "firstName, lastName, offsetFromUTC) VALUES (1, ?, '2024-03-05', '03:04:05', '00000001', "
                    "'Normal Test', 'Test Successful', ?, 'Ann', 'Lee', 19800)",
                    ((i, str(i)) for i in range(rows)))
    con.commit()
    con.close()
    return data


class DeviceProbe(threading.Thread):
    """Connects to the device port every second: taken up when the server's
    first request comes within 10 s."""

    def __init__(self, port, stop):
        super().__init__(daemon=True)
        self.port, self.stop = port, stop
        self.taken, self.tried = 0, 0

    def run(self):
        while not self.stop.is_set():
            tick = time.monotonic()
            self.tried += 1
            try:
                s = socket.create_connection(("127.0.0.1", self.port), timeout=10)
                s.settimeout(10)
                if s.recv(4).startswith(b"GET"):
                    self.taken += 1
                s.close()
            except OSError:
                pass
            time.sleep(max(0.0, 1.0 - (time.monotonic() - tick)))


def start_host(key, cert, auth):
    for _ in range(5):  # a free port may be taken before the host listens on it: try others
        port, tls_port = free_port(), free_port()
        work = tempfile.mkdtemp()
        env = dict(os.environ, HOME=work, XDG_CONFIG_HOME=work, QT_LOGGING_RULES="*.debug=false")
        args = [HOST, str(port), str(tls_port), key, cert, str(ROWS)] + (["auth"] if auth else [])
        host = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
        if host.stdout.readline().strip() == b"ready":
            return host, port, tls_port
        host.wait()
    raise SystemExit("the host did not start")


HELLO = b""
STALLED = b""
STALLED_512 = b""


def run_load(name, key, cert, server_data=None):
    groups, tls, auth = LOADS[name]
    probe = None
    downloaders = []
    if server_data:
        data = tempfile.mkdtemp()
        shutil.copytree(server_data, data, dirs_exist_ok=True)
        prefix = ("prlimit", "--fsize=8388608", "--") if name == "fsize" else ()
        host, port, tls_port, device_port = start_server(data, key, cert, prefix)
        probe = DeviceProbe(device_port, threading.Event())
        # The checked downloads come from addresses of their own.
        source = 100
        for count, kind, addresses in CHECKED.get(name, []):
            for i in range(count):
                downloaders.append(Downloader(kind, "127.0.0.%d" % (source + i % addresses), port, tls_port,
                                              threading.Event()))
            source += addresses
    else:
        host, port, tls_port = start_host(key, cert, auth)
    target = tls_port if tls else port
    for _ in range(5):  # warm up: the figures before the load
        legit_new(target, tls, auth)
    time.sleep(1)
    rss0, (fd0, db0), th0 = proc_status(host.pid, "VmRSS"), fd_counts(host.pid), proc_status(host.pid, "Threads")
    peers = Peers(groups, target, tls)
    peers.start()
    time.sleep(3)  # let the peers open their connections
    stop = threading.Event()
    kept = KeptClient(target, tls, auth, stop)
    kept.start()
    if probe:
        probe.start()
    for d in downloaders:
        d.start()
    new_results, slow_results, fetchers = [], [], []
    rss_max = rss0
    end = time.monotonic() + (max(SECONDS, 60) if name in LONG_LOADS else SECONDS)
    n = 0
    while time.monotonic() < end:
        tick = time.monotonic()
        f = threading.Thread(target=lambda: new_results.append(legit_new(target, tls, auth)), daemon=True)
        f.start()
        fetchers.append(f)
        if n % 10 == 0:
            f = threading.Thread(target=lambda: slow_results.append(legit_new(target, tls, auth, 10, 2.0)),
                                 daemon=True)
            f.start()
            fetchers.append(f)
        n += 1
        if host.poll() is None:
            rss_max = max(rss_max, proc_status(host.pid, "VmRSS"))
        time.sleep(max(0.0, 0.2 - (time.monotonic() - tick)))
    for f in fetchers:
        f.join()
    for d in downloaders:
        d.stop.set()
    for d in downloaders:
        d.join()  # each ends with the download it is at
    stop.set()
    kept.join()
    if probe:
        probe.stop.set()
        probe.join()
    peers.stop.set()
    peers.join()
    # Back to the figures before the load: waited for up to 60 s.
    left_at = time.monotonic()
    deadline = left_at + 60
    while time.monotonic() < deadline and host.poll() is None and \
            (fd_counts(host.pid)[0] > fd0 or proc_status(host.pid, "Threads") > th0):
        time.sleep(0.5)
    back_s = time.monotonic() - left_at
    # The processor the host takes at rest then, over 2 s.
    cpu_pct = -1.0
    if host.poll() is None:
        before = cpu_seconds(host.pid)
        time.sleep(2.0)
        if host.poll() is None:
            cpu_pct = (cpu_seconds(host.pid) - before) * 50.0
    ended = host.poll() is not None
    fd_left = -1 if ended else fd_counts(host.pid)[0] - fd0
    db_left = -1 if ended else fd_counts(host.pid)[1] - db0
    th_left = -1 if ended else proc_status(host.pid, "Threads") - th0
    alive = host.poll() is None  # a peer must never end it (a signal, an abort)
    rss_after = proc_status(host.pid, "VmRSS") if alive else 0
    if probe:
        exit_code = stop_server(host) if alive else host.returncode
        shutil.rmtree(data, ignore_errors=True)
    else:
        host.kill()
        host.wait()
        exit_code = None

    def figures(results):
        times = [t for t, _ in results]
        return (percentile(times, 50), percentile(times, 99), max(times) if times else float("nan"), len(times),
                sum(1 for _, ok in results if not ok))

    return {"new": figures(new_results), "kept": figures(kept.results),
            "slow": (sum(1 for _, ok in slow_results if ok), len(slow_results)),
            "rss_growth_mb": (rss_max - rss0) / 1024.0, "rss_after_mb": (rss_after - rss0) / 1024.0,
            "back_s": back_s, "fd_left": fd_left, "db_left": db_left, "cpu_pct": cpu_pct, "threads_left": th_left, "opened": peers.opened,
            "alive": alive, "devices": "%d/%d" % (probe.taken, probe.tried) if probe else "-",
            "downloads": "%d/%d" % (sum(d.whole for d in downloaders), sum(d.total for d in downloaders))
            if downloaders else "-",
            "download_faults": sum((d.faults for d in downloaders), collections.Counter()),
            "exit": "-" if not probe else ("hung" if exit_code is None else str(exit_code))}


def main():
    work = tempfile.mkdtemp()
    key, cert = os.path.join(work, "key.pem"), os.path.join(work, "cert.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                    "/CN=127.0.0.1", "-keyout", key, "-out", cert], check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    global HELLO, STALLED, STALLED_512
    HELLO, STALLED, STALLED_512 = client_hello(), stalled_hello(), stalled_hello(508, 512)
    manuals = os.path.join(os.path.dirname(os.path.abspath(HOST)), "manuals")
    if not os.path.isdir(manuals):
        os.makedirs(manuals)
        with open(os.path.join(manuals, "Quorvel Server Manual V1.pdf"), "wb") as f:
            f.write(os.urandom(4 * 1024 * 1024))
    server_data = prepare_server_data(key, cert) if SERVER and any(n not in CHECKED for n in CHOSEN) else None
    big_data = prepare_server_data(key, cert, BIG_ROWS) if SERVER and any(n in CHECKED for n in CHOSEN) else None
    print("%ds per load; times in s: median/p99/worst (requests, failed)%s" % (
        SECONDS, "; the server started as the README starts it" if SERVER else ""))
    print("%-11s %-34s %-34s %6s %8s %8s %6s %6s %5s %6s %5s %7s %5s %7s %4s %9s  %s" % (
        "load", "new connection", "kept-alive", "slow", "RSS+ MB", "after MB", "back s", "fds+", "db+", "thr+",
        "cpu%", "opened", "alive", "devices", "exit", "downloads", "load average"))
    for name in CHOSEN:
        LEGIT_ERRORS.clear()
        r = run_load(name, key, cert, big_data if name in CHECKED else server_data)
        cell = lambda f: "%.3f/%.3f/%.3f (%d, %d)" % f
        print("%-11s %-34s %-34s %6s %8.1f %8.1f %6.1f %6d %5d %6d %5.1f %7d %5s %7s %4s %9s  %s" % (
            name, cell(r["new"]), cell(r["kept"]), "%d/%d" % r["slow"], r["rss_growth_mb"], r["rss_after_mb"],
            r["back_s"], r["fd_left"], r["db_left"], r["threads_left"], r["cpu_pct"], r["opened"],
            "yes" if r["alive"] else "NO",
            r["devices"], r["exit"], r["downloads"], " ".join("%.2f" % v for v in os.getloadavg())), flush=True)
        if LEGIT_ERRORS:
            print("            legitimate requests failed: " + ", ".join(
                "%s x%d" % item for item in LEGIT_ERRORS.most_common()), flush=True)
        if r["download_faults"]:
            print("            downloads not whole: " + ", ".join(
                "%s x%d" % item for item in r["download_faults"].most_common()), flush=True)


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Device fleet benchmarks of the server program against the simulated device.

Two measurements, each started from scratch (temporary data folder, free
ports, the built QuorvelServer and qv_simdevice of a Release build):

  accept  N devices connect at once; connections accepted and identified per
          second (time until every device row shows Online), and resident
          memory per connected idle device. Beside it, in the same run and
          alternated with it, the simulator's own connect rate against a plain
          accept-and-close listener (the floor of the connection path).
  fleet   for each size, N devices with logs of R records each: the drain
          (from the fleet connecting until every record the simulator
          served is stored, or at most SECONDS), then a rest of REST seconds
          (at least 60) in which the devices only answer polls. One
          browser-like client asks for the device list (deviceList.cgi)
          every 2 s and the status badge (serverStatus.cgi?summary) every
          second, each on a kept-alive connection of its own, as the web
          client's Devices page does. Reported: the drain's time, the
          largest resident memory per device over all samples, CPU, threads,
          the device list's and the badge's p50 / p99 / worst during the
          drain and at rest, the server's CPU and wake-ups per second at
          rest (voluntary and involuntary context switches of all its
          threads), the largest age of a device's last update as the web
          shows it (the live one) and as the database holds it (written
          coalesced, at most about 30 s behind), the server's open files per
          connected device, requests that failed, and records stored
          against the records the simulator itself counts as served (equal,
          none twice), and the seconds the server takes to exit after
          SIGTERM with every device still connected. A size of "max" is the
          largest fleet this machine's hard open-file limit allows at the
          files per device measured on the sizes before it (two when it
          comes first).

QV_BENCH_DRAIN_HOOK and QV_BENCH_REST_HOOK, when set, are shell commands
started (in the background) as the fleet connects and as the rest begins,
with {pid} replaced by the server's process id: for a profiler, say
"perf record -g -p {pid} -o rest.data -- sleep 20".

Usage: bench/bench_device_fleet.py BUILD_DIR accept [N] [SAMPLES]
       bench/bench_device_fleet.py BUILD_DIR fleet [SIZES] [RECORDS] [SECONDS] [REST]
Example: bench/bench_device_fleet.py build/release accept 1000 3
         bench/bench_device_fleet.py build/release fleet 1000,4000,max 200 600 60
"""
import glob
import http.client
import json
import math
import os
import resource
import shutil
import socket
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from datetime import datetime, timezone


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def raise_open_files():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def proc_status(pid):
    fields = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            fields[key] = value.strip()
    return fields


def rss_kib(pid):
    return int(proc_status(pid)["VmRSS"].split()[0])


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        parts = f.read().rsplit(")", 1)[1].split()
    return (int(parts[11]) + int(parts[12])) / os.sysconf("SC_CLK_TCK")


class Server:
    def __init__(self, build, folder, device_port, web_port=None):
        self.folder = folder
        data = os.path.join(folder, "QuorvelServer")
        os.makedirs(data, exist_ok=True)
        self.db = os.path.join(data, "qvs.db")
        with open(os.path.join(data, "QuorvelServer.ini"), "w") as ini:
            ini.write("[General]\n")
            ini.write(f"devicePort={device_port}\n")
            if web_port:
                ini.write(f"webServerPort={web_port}\n")
                ini.write("webServerEnabled=true\n")
                ini.write("webServerEncryptedEnabled=false\n")
                ini.write("[webAuth]\nauthenticate=false\n")
            else:
                ini.write("webServerEnabled=false\n")
        env = dict(os.environ, PROGRAMDATA=folder, QUORVEL_KEY_FILE=os.path.join(folder, "machine.key"))
        self.log = open(os.path.join(folder, "server.log"), "w")
        self.proc = subprocess.Popen([os.path.join(build, "bin", "QuorvelServer"), "-e"], env=env,
                                     stdout=self.log, stderr=subprocess.STDOUT)
        deadline = time.time() + 60
        while time.time() < deadline:
            with open(os.path.join(folder, "server.log")) as f:
                if "Server Started" in f.read():
                    return
            time.sleep(0.1)
        raise RuntimeError("server did not start")

    def query(self, sql):
        con = sqlite3.connect(f"file:{self.db}?mode=ro", uri=True, timeout=30)
        try:
            return con.execute(sql).fetchall()
        finally:
            con.close()

    def stop(self, limit=120):
        """SIGTERM; False (and the process killed) when it has not exited
        within limit seconds."""
        self.proc.terminate()
        try:
            self.proc.wait(limit)
            return True
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            return False
        finally:
            self.log.close()


class Fleet:
    def __init__(self, build, port, count, extra=(), first_serial=10000001):
        self.proc = subprocess.Popen(
            [os.path.join(build, "tools", "simdevice", "qv_simdevice"), "--connect", f"127.0.0.1:{port}",
             "--count", str(count), "--serial", str(first_serial), "--reconnect-ms", "600000", *extra],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        ready = self.proc.stdout.readline()
        if not ready.startswith("ready"):
            raise RuntimeError("simulator not ready: " + ready)

    def command(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        return self.proc.stdout.readline().strip()

    def stop(self):
        try:
            self.command("quit")
        except BrokenPipeError:
            pass
        self.proc.wait(60)


class ShardedFleet:
    """A large fleet split over several simulator processes: one event loop
    serves a few thousand devices before it, not the server, sets the pace."""

    SHARD = 2000

    def __init__(self, build, port, count, extra=()):
        self.shards = []
        for first in range(0, count, self.SHARD):
            size = min(self.SHARD, count - first)
            self.shards.append(Fleet(build, port, size, extra, first_serial=10000001 + first))

    def command(self, line):
        return [shard.command(line) for shard in self.shards]

    def stats(self):
        """The simulators' own counts summed: devices, connected, requests,
        served (records sent at least once)."""
        total = {}
        for answer in self.command("stats"):
            for pair in answer.split()[1:]:
                key, _, value = pair.partition("=")
                total[key] = total.get(key, 0) + int(value)
        return total

    def stop(self):
        for shard in self.shards:
            shard.stop()


# Open files the server needs per connected device when none has been
# measured yet: its socket and its thread's event descriptor (the sessions
# share the store's connections).
FILES_PER_DEVICE = 2


# The server keeps a twentieth of its limit (at least 32) for everything but
# device connections.
def largest_fleet(hard, files_per_device):
    return (hard - max(32, hard // 20) - 100) // files_per_device


def open_files(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def parse_time(text):
    try:
        moment = datetime.fromisoformat(text.replace("Z", "+00:00"))
    except ValueError:
        return None
    return moment if moment.tzinfo else moment.astimezone()


def wakeups(pid):
    """Context switches of all the process's threads so far: each time one
    of them went to sleep or was put off the processor."""
    total = 0
    for path in glob.glob(f"/proc/{pid}/task/*/status"):
        try:
            with open(path) as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        total += int(line.split()[1])
        except OSError:
            pass  # a thread that ended meanwhile
    return total


def oldest_update(devices):
    """The oldest last update of a connected device in a device list."""
    times = [parse_time(d.get("LastUpdated", "")) for d in devices
             if d.get("DeviceState") in ("Online", "Online, Syncing Log", "Comms Error")]
    times = [t for t in times if t is not None]
    return min(times) if times else None


class Asker:
    """Asks for one page at a fixed pace on a kept-alive connection of its
    own, as a browser tab does, and keeps each request's time under the
    phase it started in."""

    def __init__(self, port, path, period, phase):
        self.port, self.path, self.period, self.phase = port, path, period, phase
        self.times = {}
        self.failures = 0
        self.last_body = None
        self.running = True
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        connection = None
        while self.running:
            start = time.monotonic()
            phase = self.phase()
            try:
                if connection is None:
                    connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
                connection.request("GET", self.path)
                reply = connection.getresponse()
                body = reply.read()
                if reply.status != 200:
                    raise OSError(f"status {reply.status}")
                self.times.setdefault(phase, []).append(time.monotonic() - start)
                self.last_body = body
            except (OSError, http.client.HTTPException):
                self.failures += 1
                if connection is not None:
                    connection.close()
                connection = None
            time.sleep(max(0.0, start + self.period - time.monotonic()))
        if connection is not None:
            connection.close()

    def stop(self):
        self.running = False
        self.thread.join(90)

    def figures(self, phase):
        """p50 / p99 / worst in ms of the requests started in a phase."""
        ordered = sorted(self.times.get(phase, []))
        if not ordered:
            return (float("nan"),) * 3
        pick = lambda q: ordered[min(len(ordered) - 1, int(q * len(ordered)))] * 1000
        return pick(0.5), pick(0.99), ordered[-1] * 1000


class Browser:
    """The web client's Devices page left open: the device list every 2 s
    and the status badge every second."""

    def __init__(self, port):
        self.phase = "drain"
        self.devices = Asker(port, "/deviceList.cgi", 2.0, lambda: self.phase)
        self.badge = Asker(port, "/serverStatus.cgi?summary", 1.0, lambda: self.phase)

    def stop(self):
        self.devices.stop()
        self.badge.stop()

    def failures(self):
        return self.devices.failures + self.badge.failures

    def oldest_update(self):
        body = self.devices.last_body
        return oldest_update(json.loads(body)) if body else None


def accept_and_close_rate(build, count):
    """Seconds for the simulator to open `count` connections to a listener
    that accepts and closes each one."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(4096)
    port = listener.getsockname()[1]
    done = threading.Event()
    first = []

    def serve():
        accepted = 0
        while accepted < count:
            conn, _ = listener.accept()
            if not first:
                first.append(time.monotonic())
            conn.close()
            accepted += 1
        done.set()

    thread = threading.Thread(target=serve, daemon=True)
    thread.start()
    start = time.monotonic()
    fleet = Fleet(build, port, count)
    done.wait(300)
    elapsed = time.monotonic() - start
    fleet.stop()
    listener.close()
    return elapsed


def server_accept_rate(build, count):
    with tempfile.TemporaryDirectory() as folder:
        port = free_port()
        server = Server(build, folder, port)
        base_rss = rss_kib(server.proc.pid)
        start = time.monotonic()
        # A device whose session is dropped (a poll timed out under the
        # load) connects again a second later, as devices in the field do.
        fleet = Fleet(build, port, count, ("--reconnect-ms", "1000"))
        while server.query("SELECT count(*) FROM Devices WHERE State IN (1, 2)")[0][0] < count:
            if time.monotonic() - start > 600:
                raise RuntimeError("not every device identified within 600 s")
            time.sleep(0.05)
        elapsed = time.monotonic() - start
        time.sleep(15)  # idle: status and diagnostics polls only
        per_device = (rss_kib(server.proc.pid) - base_rss) / count
        threads = int(proc_status(server.proc.pid)["Threads"])
        fleet.stop()
        server.stop()
        return elapsed, per_device, threads


def run_accept(build, count, samples):
    server_times, reference_times, memory = [], [], []
    for _ in range(samples):  # alternated, so load drifts hit both alike
        t, per_device, threads = server_accept_rate(build, count)
        server_times.append(t)
        memory.append(per_device)
        reference_times.append(accept_and_close_rate(build, count))
    st, rt = statistics.median(server_times), statistics.median(reference_times)
    print(f"devices connecting at once: {count}, samples: {samples} (medians)")
    print(f"server: accepted and identified {count / st:9.1f} devices/s ({st:.2f} s)")
    print(f"plain accept-and-close listener: {count / rt:9.1f} connections/s ({rt:.2f} s)")
    print(f"ratio reference/server (time): {st / rt:.2f}x slower than accept-and-close")
    print(f"resident memory per connected idle device: {statistics.median(memory):.1f} KiB "
          f"(threads at the end: {threads})")


def figures_text(figures):
    return "/".join("nan" if math.isnan(v) else f"{v:.0f}" for v in figures)


def run_fleet(build, sizes, records, seconds, rest):
    print(f"{'devices':>8} {'stored s':>9} {'KiB/dev':>8} {'CPU %':>7} {'threads':>8} "
          f"{'list drain ms':>15} {'badge drain ms':>15} {'rest CPU %':>10} {'wakeups/s':>10} "
          f"{'list rest ms':>15} {'badge rest ms':>15} "
          f"{'max age s':>10} {'db age s':>9} {'fd/dev':>7} {'failed':>7} {'served':>9} {'stored':>9} "
          f"{'twice':>6} {'stop s':>7}")
    print(f"{'':>8} {'':>9} {'':>8} {'':>7} {'':>8} {'p50/p99/worst':>15} {'p50/p99/worst':>15} "
          f"{'':>10} {'':>10} {'p50/p99/worst':>15} {'p50/p99/worst':>15}")
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    files_per_device = FILES_PER_DEVICE
    for count in sizes:
        if count == "max":
            count = largest_fleet(hard, files_per_device)
        needed = count * files_per_device + max(32, hard // 20) + 100
        if hard != resource.RLIM_INFINITY and needed > hard:
            print(f"{count:>8} not run: needs about {needed} open files, this machine's hard limit is {hard}")
            continue
        with tempfile.TemporaryDirectory() as folder:
            port, web_port = free_port(), free_port()
            server = Server(build, folder, port, web_port)
            pid = server.proc.pid
            base_rss = rss_kib(pid)
            base_files = open_files(pid)
            connecting = time.monotonic()
            # Devices whose connection fails or is reset connect again after
            # 10 s, as real ones do; the threads column shows how many are
            # connected at the end.
            fleet = ShardedFleet(build, port, count, extra=["--reconnect-ms", "10000"])
            fleet.command(f"log all add {records}")
            browser = Browser(web_port)
            cpu0, t0 = cpu_seconds(pid), time.monotonic()
            hook = os.environ.get("QV_BENCH_DRAIN_HOOK")
            if hook:  # a look inside the drain, e.g. a profiler given {pid}
                subprocess.Popen(hook.replace("{pid}", str(pid)), shell=True)
            max_age = 0.0
            max_db_age = 0.0
            peak_files = 0
            peak_rss = 0
            stored_after = None
            rest_start = rest_end = None
            rest_cpu = rest_wakeups = None
            end = t0 + seconds
            while True:
                time.sleep(5)
                now = time.monotonic()
                peak_rss = max(peak_rss, rss_kib(pid))
                peak_files = max(peak_files, open_files(pid))
                oldest = browser.oldest_update()
                if oldest is not None:
                    max_age = max(max_age, (datetime.now(timezone.utc) - oldest).total_seconds())
                rows = server.query("SELECT lastUpdated FROM Devices WHERE State IN (1, 2, 4)")
                stored_times = [t for t in (parse_time(r[0]) for r in rows if r[0]) if t is not None]
                if stored_times:
                    age = (datetime.now(timezone.utc) - min(stored_times)).total_seconds()
                    max_db_age = max(max_db_age, age)
                if rest_start is None:
                    drained = False
                    if stored_after is None:
                        stored = server.query("SELECT count(*) FROM DeviceLogs")[0][0]
                        if stored >= count * records:
                            stored_after = now - connecting
                            drained = True
                    if drained or now >= end:
                        # The last batches' writes settle, then the rest.
                        browser.phase = "settle"
                        time.sleep(10)
                        browser.phase = "rest"
                        rest_start = time.monotonic()
                        rest_end = rest_start + rest
                        rest_cpu, rest_wakeups = cpu_seconds(pid), wakeups(pid)
                        hook = os.environ.get("QV_BENCH_REST_HOOK")
                        if hook:  # a look inside the rest, e.g. a profiler given {pid}
                            subprocess.Popen(hook.replace("{pid}", str(pid)), shell=True)
                elif now >= rest_end:
                    elapsed = time.monotonic() - rest_start
                    rest_cpu = (cpu_seconds(pid) - rest_cpu) / elapsed * 100
                    rest_wakeups = (wakeups(pid) - rest_wakeups) / elapsed
                    break
            browser.stop()
            cpu = (cpu_seconds(pid) - cpu0) / (time.monotonic() - t0) * 100
            rss = (peak_rss - base_rss) / count
            threads = int(proc_status(pid)["Threads"])
            connected = fleet.stats().get("connected", 0)
            fd_per_device = (peak_files - base_files) / max(1, connected)
            if connected:  # the sizes after this one are planned with it
                files_per_device = max(files_per_device, math.ceil(fd_per_device - 0.05))
            served = fleet.stats().get("served", 0)
            stored = server.query("SELECT count(*) FROM DeviceLogs")[0][0]
            twice = server.query("SELECT count(*) FROM (SELECT DevicesID, recordNo, date, time FROM DeviceLogs "
                                 "GROUP BY DevicesID, recordNo, date, time HAVING count(*) > 1)")[0][0]
            stopping = time.monotonic()
            stopped = server.stop()
            stop_seconds = time.monotonic() - stopping
            fleet.stop()
            keep = os.environ.get("QV_BENCH_KEEP_LOGS")
            if keep:  # the server's log of each size, for a look afterwards
                shutil.copy(os.path.join(folder, "server.log"), os.path.join(keep, f"fleet-{count}-server.log"))
            stored_text = f"{stored_after:9.0f}" if stored_after is not None else f"{'>' + str(seconds):>9}"
            print(f"{count:>8} {stored_text} {rss:>8.0f} {cpu:>7.1f} {threads:>8} "
                  f"{figures_text(browser.devices.figures('drain')):>15} "
                  f"{figures_text(browser.badge.figures('drain')):>15} "
                  f"{rest_cpu:>10.1f} {rest_wakeups:>10.0f} "
                  f"{figures_text(browser.devices.figures('rest')):>15} "
                  f"{figures_text(browser.badge.figures('rest')):>15} "
                  f"{max_age:>10.1f} {max_db_age:>9.1f} {fd_per_device:>7.2f} {browser.failures():>7} "
                  f"{served:>9} {stored:>9} {twice:>6} {stop_seconds if stopped else float('inf'):>7.1f}", flush=True)


def main():
    raise_open_files()
    build, mode = sys.argv[1], sys.argv[2]
    if mode == "accept":
        run_accept(build, int(sys.argv[3]) if len(sys.argv) > 3 else 1000,
                   int(sys.argv[4]) if len(sys.argv) > 4 else 3)
    elif mode == "fleet":
        sizes = [s if s == "max" else int(s) for s in (sys.argv[3] if len(sys.argv) > 3 else "1000,4000,max").split(",")]
        run_fleet(build, sizes, int(sys.argv[4]) if len(sys.argv) > 4 else 200,
                  int(sys.argv[5]) if len(sys.argv) > 5 else 600,
                  max(60, int(sys.argv[6]) if len(sys.argv) > 6 else 60))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""The server program's stop against its limit while another program holds
the database.

Each sample starts the built QuorvelServer (temporary data folder, free
port, QUORVEL_STOP_LIMIT_MS=LIMIT_MS) with DEVICES simulated devices, waits
until every device is stored Online, then takes the database's write lock
from this process (an immediate transaction, as another program would),
drops the devices and waits until the server counts none connected (their
leaving waits for the file), then sends SIGTERM: the seconds until the
program has exited. Beside it, alternated with it, the
same stop with the database free: the floor of the stop. Reported: median
and range of both, and the locked stop's median over the limit. The tests
check the stop with a margin a loaded machine keeps; this is its exact
figure.

Usage: bench/bench_stop_limit.py BUILD_DIR [SAMPLES] [LIMIT_MS] [DEVICES]
Example: bench/bench_stop_limit.py build/release 5 6000 3
"""
import http.client
import json
import os
import sqlite3
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_device_fleet import Fleet, Server, free_port, raise_open_files  # noqa: E402


def wait_for(condition, what, limit=300):
    deadline = time.monotonic() + limit
    while not condition():
        if time.monotonic() > deadline:
            raise RuntimeError(what + " did not happen within %d s" % limit)
        time.sleep(0.05)


def connected(web_port):
    """The server's own count of connected devices."""
    connection = http.client.HTTPConnection("127.0.0.1", web_port, timeout=30)
    try:
        connection.request("GET", "/serverStatus.cgi?summary")
        return json.loads(connection.getresponse().read()).get("ConnectedDeviceCount", -1)
    finally:
        connection.close()


def one_stop(build, devices, locked):
    """Seconds from SIGTERM until the program has exited."""
    with tempfile.TemporaryDirectory() as folder:
        port, web_port = free_port(), free_port()
        server = Server(build, folder, port, web_port)
        fleet = Fleet(build, port, devices)
        wait_for(lambda: server.query("SELECT count(*) FROM Devices WHERE state = 1")[0][0] == devices,
                 "every device stored Online")
        holder = None
        if locked:
            holder = sqlite3.connect(server.db, timeout=60, isolation_level=None)
            holder.execute("BEGIN IMMEDIATE")
            holder.execute("UPDATE Info SET heartbeat = heartbeat")
        fleet.command("drop all")
        wait_for(lambda: connected(web_port) == 0, "every session ended")  # their leaving waits for the file
        start = time.monotonic()
        if not server.stop(limit=300):
            raise RuntimeError("the server did not exit within 300 s")
        elapsed = time.monotonic() - start
        if holder:
            holder.execute("COMMIT")
            holder.close()
        fleet.stop()
        return elapsed


def figures(samples):
    return "median %.2f s, range %.2f to %.2f s" % (statistics.median(samples), min(samples), max(samples))


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    build = sys.argv[1]
    samples = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    limit_ms = int(sys.argv[3]) if len(sys.argv) > 3 else 6000
    devices = int(sys.argv[4]) if len(sys.argv) > 4 else 3
    raise_open_files()
    os.environ["QUORVEL_STOP_LIMIT_MS"] = str(limit_ms)
    locked, free = [], []
    for _ in range(samples):  # alternated, so load drifts hit both alike
        locked.append(one_stop(build, devices, True))
        free.append(one_stop(build, devices, False))
    print("stop limit %d ms, %d devices, %d samples each" % (limit_ms, devices, samples))
    print("  database held by another program: " + figures(locked))
    print("  database free:                    " + figures(free))
    print("  held stop over the limit: %+.2f s (median)" % (statistics.median(locked) - limit_ms / 1000))


if __name__ == "__main__":
    main()

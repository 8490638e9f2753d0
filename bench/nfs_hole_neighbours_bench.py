#!/usr/bin/env python3
"""What one NFS client's huge holes cost the server's other clients.

A server runs in a process of its own (SQLite and a local store in a temporary directory).

writes: --holes connections loop CREATE, a one-byte FILE_SYNC WRITE at --hole-gib, REMOVE, while
an honest connection makes 4 KiB FILE_SYNC WRITEs into a file of --file-gib (sparse: one byte at
its end) for --seconds. Printed: the honest calls made, their median and slowest time (goal: near
the quiet median, printed first), the hole rounds made, and the server's peak resident memory.

reads: one byte is written at --hole-gib into one file, then --readers connections READ 4 KiB of
it (at 0 and halfway) twice each, at once. Printed: the slowest and median READ and the server's
peak memory growth (goal: a few MiB per reader, not the manifest's size).
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "python"))
import nfs_wire  # noqa: E402

# The server process and a free port, as the single-client hole bench starts them.
from nfs_hole_bench import SERVER, free_port  # noqa: E402

GIB = 1 << 30


def status_kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def honest_writes(port, name, size, seconds, stop=None):
    c = nfs_wire.Client(port)
    fh = c.create(name)
    c.write(fh, size - 1, b"x", stable=nfs_wire.FILE_SYNC)
    times, k = [], 0
    until = time.monotonic() + seconds
    while time.monotonic() < until:
        t = time.monotonic()
        c.write(fh, (k * 4096 * 257) % (size - 4096), os.urandom(4096), stable=nfs_wire.FILE_SYNC)
        times.append(time.monotonic() - t)
        k += 1
    c.close()
    return times


def bench_writes(port, pid, args):
    quiet = honest_writes(port, "quiet", int(args.file_gib * GIB), 3)
    stop = threading.Event()
    rounds = [0]

    def holes(k):
        c = nfs_wire.Client(port)
        n = 0
        while not stop.is_set():
            name = f"hole-{k}-{n}"
            fh = c.create(name)
            try:
                c.write(fh, int(args.hole_gib * GIB), b"x", stable=nfs_wire.FILE_SYNC)
            except nfs_wire.NfsError:
                pass
            c.remove(name)
            rounds[0] += 1
            n += 1
        c.close()

    before = status_kib(pid, "VmHWM")
    threads = [threading.Thread(target=holes, args=(k,)) for k in range(args.holes)]
    for t in threads:
        t.start()
    time.sleep(1)
    busy = honest_writes(port, "honest", int(args.file_gib * GIB), args.seconds)
    stop.set()
    for t in threads:
        t.join()
    print(f"writes: quiet median {statistics.median(quiet) * 1000:.0f} ms; beside {args.holes} "
          f"hole makers: {len(busy)} calls in {args.seconds} s, median "
          f"{statistics.median(busy) * 1000:.0f} ms, slowest {max(busy) * 1000:.0f} ms; "
          f"{rounds[0]} hole rounds; server peak {before // 1024} -> "
          f"{status_kib(pid, 'VmHWM') // 1024} MiB")


def bench_reads(port, pid, args):
    c = nfs_wire.Client(port)
    fh = c.create("sparse")
    at = int(args.hole_gib * GIB)
    c.write(fh, at, b"x", stable=nfs_wire.FILE_SYNC)
    c.close()
    before = status_kib(pid, "VmRSS")
    peak_before = status_kib(pid, "VmHWM")
    times = []

    def reader():
        r = nfs_wire.Client(port)
        h = r.lookup("sparse")
        for _ in range(2):
            for off in (0, at // 2):
                t = time.monotonic()
                got = r.read(h, off, 4096)
                times.append(time.monotonic() - t)
                assert got == bytes(4096)
        r.close()

    threads = [threading.Thread(target=reader) for _ in range(args.readers)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print(f"reads: {args.readers} readers x 4 READs of 4 KiB: median "
          f"{statistics.median(times) * 1000:.0f} ms, slowest {max(times) * 1000:.0f} ms; server "
          f"resident {before // 1024} MiB, peak {peak_before // 1024} -> "
          f"{status_kib(pid, 'VmHWM') // 1024} MiB")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("what", choices=["writes", "reads"])
    ap.add_argument("--holes", type=int, default=3)
    ap.add_argument("--hole-gib", type=float, default=1024.0)
    ap.add_argument("--file-gib", type=float, default=40.0)
    ap.add_argument("--seconds", type=float, default=20.0)
    ap.add_argument("--readers", type=int, default=6)
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        port = free_port()
        proc = subprocess.Popen([sys.executable, "-c", SERVER, os.path.join(tmp, "ws.db"),
                                 os.path.join(tmp, "cas"), f"127.0.0.1:{port}"],
                                stdout=subprocess.PIPE)
        try:
            assert proc.stdout.readline().strip() == b"ready"
            (bench_writes if args.what == "writes" else bench_reads)(port, proc.pid, args)
        finally:
            proc.kill()
            proc.wait()


if __name__ == "__main__":
    main()

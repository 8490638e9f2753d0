#!/usr/bin/env python3
"""What a hole costs the NFS server: one-byte FILE_SYNC WRITEs far past the end of empty files.

A server runs in a process of its own (SQLite and a local store in a temporary directory). For each
--offsets value (in GiB) a fresh file gets one byte there, from --clients connections at once (one
file each); printed are the slowest call's time and the server's peak resident memory (VmHWM)
after the calls, against its peak before them. With --inside, each file then gets one more byte
halfway into its hole, from every connection at once: what a write into a sparse file costs.
"""

import argparse
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "python"))
import nfs_wire  # noqa: E402

SERVER = r'''
import asyncio, socket, sys
from vantrel import Workspace
async def main():
    ws = await Workspace.open_local(sys.argv[1], sys.argv[2])
    server = asyncio.ensure_future(ws.serve_nfs(sys.argv[3]))
    host, port = sys.argv[3].split(":")
    while True:
        with socket.socket() as s:
            if s.connect_ex((host, int(port))) == 0:
                break
        await asyncio.sleep(0.01)
    print("ready", flush=True)
    await server
asyncio.run(main())
'''


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def peak_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--offsets", type=float, nargs="+", default=[1024.0])
    ap.add_argument("--clients", type=int, default=1)
    ap.add_argument("--inside", action="store_true")
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        port = free_port()
        proc = subprocess.Popen([sys.executable, "-c", SERVER, os.path.join(tmp, "ws.db"),
                                 os.path.join(tmp, "cas"), f"127.0.0.1:{port}"],
                                stdout=subprocess.PIPE)
        try:
            assert proc.stdout.readline().strip() == b"ready"
            for n, gib in enumerate(args.offsets):
                before = peak_kib(proc.pid)
                times, statuses = [], []

                def one(k, at):
                    c = nfs_wire.Client(port)
                    fh = c.create(f"f{n}-{k}")
                    t = time.monotonic()
                    try:
                        c.write(fh, at, b"x", stable=nfs_wire.FILE_SYNC)
                        statuses.append(0)
                    except nfs_wire.NfsError as e:
                        statuses.append(e.status)
                    times.append(time.monotonic() - t)
                    c.close()

                def run(what, at):
                    threads = [threading.Thread(target=one, args=(k, at))
                               for k in range(args.clients)]
                    for t in threads:
                        t.start()
                    for t in threads:
                        t.join()
                    print(f"{what} {gib:8.1f} GiB x{args.clients}: slowest {max(times):.2f} s, "
                          f"statuses {sorted(statuses)}, server peak {before / 1024:.0f} -> "
                          f"{peak_kib(proc.pid) / 1024:.0f} MiB")

                run("past the end", int(gib * (1 << 30)))
                if args.inside:
                    before = peak_kib(proc.pid)
                    times.clear()
                    statuses.clear()
                    run("inside the hole", int(gib * (1 << 29)))
        finally:
            proc.kill()
            proc.wait()


if __name__ == "__main__":
    main()

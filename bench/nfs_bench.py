#!/usr/bin/env python3
"""NFS write throughput (nfs-cp into a served workspace) beside Workspace.write_path, one run.

Each round copies one file of --size MiB with the libnfs client `nfs-cp` into a fresh store served
by Workspace.serve_nfs, timed until the copy has ended and the server has stopped (so every byte is
durable), then gives the same file to Workspace.write_path of another fresh store. Medians of
--rounds rounds are printed in MB/s with their ratio (goal: NFS >= 0.5 of write_path).

Then, for each count of --scattered, that many 4 KiB UNSTABLE WRITEs at distinct random places of
a --scattered-file MiB file (64 in flight) followed by one COMMIT, beside Workspace.write of the
whole file: the COMMIT should cost about what one write of the file costs.

With --hostile, hostile clients beside an honest one instead: the GETATTR rate and worst latency
of one client alone, beside two that stream empty record-marking fragments and beside two that
stream one-byte fragments; then the growth of this process's memory (the server runs in it) with
--stalled clients that each send 32 READs of 1 MiB and never read the replies.

With --listings, paged READDIRPLUS listings of a directory of --listing-entries files (whole
listings per second, small and large pages), then the GETATTR rate of one client alone and beside
--flooders connections that each keep 32 READDIRPLUS of that directory in flight.
"""

import argparse
import asyncio
import os
import random
import shutil
import socket
import statistics
import tempfile
import struct
import sys
import threading
import time
from pathlib import Path

from vantrel import Workspace

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "python"))
import nfs_wire  # noqa: E402  (the raw NFSv3 client of the tests)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


async def open_store(root):
    root.mkdir(parents=True)
    return await Workspace.open_local(str(root / "ws.db"), str(root / "cas"))


async def start_server(ws):
    """Serves ws over NFS on a free port; returns the port, the event that stops the server and
    the server's task, once the port accepts connections."""
    port = free_port()
    stop = asyncio.Event()
    server = asyncio.ensure_future(ws.serve_nfs(f"127.0.0.1:{port}", stop.wait()))
    for _ in range(500):
        with socket.socket() as s:
            if s.connect_ex(("127.0.0.1", port)) == 0:
                break
        await asyncio.sleep(0.01)
    return port, stop, server


async def timed_nfs_copy(root, src):
    ws = await open_store(root)
    port, stop, server = await start_server(ws)
    url = f"nfs://127.0.0.1//big?nfsport={port}&mountport={port}&autoreconnect=0"
    t0 = time.perf_counter()
    proc = await asyncio.create_subprocess_exec("nfs-cp", str(src), url,
                                                stdout=asyncio.subprocess.DEVNULL,
                                                stderr=asyncio.subprocess.PIPE)
    _, err = await proc.communicate()
    stop.set()
    await server
    elapsed = time.perf_counter() - t0
    if proc.returncode != 0:
        raise SystemExit(f"nfs-cp failed: {err.decode(errors='replace')}")
    if (await ws.stat("/big"))["size"] != src.stat().st_size:
        raise SystemExit("nfs-cp left a file of the wrong size")
    return elapsed


async def timed_write_path(root, src):
    ws = await open_store(root)
    t0 = time.perf_counter()
    await ws.write_path("/big", str(src))
    return time.perf_counter() - t0


async def write_then_commit(port, open_file, writes):
    """On a raw client of the server at port: open_file(client) gives the handle, then the
    (offset, bytes) writes go UNSTABLE and one COMMIT follows; returns the seconds the writes and
    the COMMIT took."""

    def drive():
        client = nfs_wire.Client(port)
        fh = open_file(client)
        t0 = time.perf_counter()
        client.write_many(fh, writes)
        t1 = time.perf_counter()
        client.commit(fh)
        t2 = time.perf_counter()
        client.close()
        return t1 - t0, t2 - t1

    return await asyncio.to_thread(drive)


async def timed_scattered_commit(root, count, file_mib):
    ws = await open_store(root)
    body = os.urandom(file_mib << 20)
    t0 = time.perf_counter()
    await ws.write("/scattered", body)
    whole = time.perf_counter() - t0
    port, stop, server = await start_server(ws)
    rng = random.Random(count)
    slots = rng.sample(range((file_mib << 20) // 4096), count)
    writes = [(slot * 4096, rng.randbytes(4096)) for slot in slots]

    wrote, committed = await write_then_commit(port, lambda c: c.lookup("scattered"), writes)
    stop.set()
    await server
    got = await ws.read("/scattered")
    for offset, data in writes[:50]:
        if got[offset:offset + 4096] != data:
            raise SystemExit("scattered writes did not land")
    return wrote, committed, whole


def getattr_rate(port, seconds):
    """GETATTRs of the root one after another for seconds: (calls per second, worst seconds)."""
    client = nfs_wire.Client(port)
    count, worst = 0, 0.0
    end = time.perf_counter() + seconds
    while (t0 := time.perf_counter()) < end:
        client.getattr(client.root)
        worst = max(worst, time.perf_counter() - t0)
        count += 1
    client.close()
    return count / seconds, worst


def flood(port, chunk, stop, closed):
    """Sends chunk over and over until stop is set; appends True to closed when the server
    closed the connection first."""
    with socket.create_connection(("127.0.0.1", port)) as s:
        s.settimeout(0.2)
        while not stop.is_set():
            try:
                s.sendall(chunk)
            except socket.timeout:
                continue
            except OSError:
                closed.append(True)
                return


def beside_flooders(port, seconds, chunk, n=2):
    stop, closed = threading.Event(), []
    threads = [threading.Thread(target=flood, args=(port, chunk, stop, closed)) for _ in range(n)]
    for t in threads:
        t.start()
    time.sleep(0.2)
    rate, worst = getattr_rate(port, seconds)
    stop.set()
    for t in threads:
        t.join()
    return rate, worst, len(closed)


def rss_bytes():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    return 0


def stall_readers(port, fh, count, calls=32):
    """count connections that each send calls READs of 1 MiB and never read a reply."""
    socks = []
    for c in range(count):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.connect(("127.0.0.1", port))
        out = b""
        for i in range(calls):
            call = (struct.pack(">IIIIII", c * 1000 + i + 1, 0, 2, nfs_wire.NFS_PROG, 3, 6) +
                    b"\0" * 16 + struct.pack(">I", len(fh)) + fh + b"\0" * (-len(fh) % 4) +
                    struct.pack(">QI", 0, 1 << 20))
            out += struct.pack(">I", 0x80000000 | len(call)) + call
        s.sendall(out)
        socks.append(s)
    return socks


async def hostile(root, seconds, stalled):
    ws = await open_store(root)
    await ws.write("/big", os.urandom(1 << 20))
    port, stop, server = await start_server(ws)

    def drive():
        print(f"GETATTR of one client, {seconds} s each (calls/s, worst latency)")
        rate, worst = getattr_rate(port, seconds)
        print(f"  alone                          {rate:9.0f}/s  {worst * 1e3:8.1f} ms")
        for label, chunk in [("empty fragments", b"\0" * 65536),
                             ("one-byte fragments", b"\0\0\0\x01x" * 13107)]:
            rate, worst, closed = beside_flooders(port, seconds, chunk)
            print(f"  beside 2 streaming {label:19s} {rate:9.0f}/s  {worst * 1e3:8.1f} ms"
                  f"  (flooders closed by the server: {closed} of 2)")
        fh = nfs_wire.Client(port).lookup("big")
        print("Memory of the serving process with clients that never read their READ replies")
        for count in stalled:
            base = rss_bytes()
            socks = stall_readers(port, fh, count)
            time.sleep(3)
            grown = rss_bytes() - base
            rate, worst = getattr_rate(port, 1)
            print(f"  {count:4d} stalled clients: +{grown / 1e6:8.1f} MB; an honest client beside "
                  f"them: {rate:7.0f} GETATTR/s, worst {worst * 1e3:6.1f} ms")
            for s in socks:
                s.close()
            time.sleep(1)

    await asyncio.to_thread(drive)
    stop.set()
    await server


def list_all(client, d, count, plus=True):
    """One whole listing of d, page by page: (entries, pages)."""
    cookie, verf, n, pages = 0, b"\0" * 8, 0, 0
    while True:
        entries, verf, eof = client.readdir(d, cookie, verf, count=count, plus=plus)
        n += len(entries)
        pages += 1
        if eof:
            return n, pages
        cookie = entries[-1][2]


def pipeline_listings(port, stop, in_flight=32):
    """Keeps in_flight READDIRPLUS of the directory "big" (as much of it as one reply holds) in
    flight on one connection until stop is set."""
    client = nfs_wire.Client(port)
    d = client.lookup("big")
    for _ in range(in_flight):
        client.send_readdir(d, count=1 << 20, plus=True)
    while not stop.is_set():
        client._reply()
        client.send_readdir(d, count=1 << 20, plus=True)
    client.close()


async def listings(root, seconds, entries, flooders):
    ws = await open_store(root)
    await ws.mkdir_p("/big")
    for i in range(entries):
        await ws.write(f"/big/f{i:05}", b"")
    port, stop, server = await start_server(ws)

    def drive():
        client = nfs_wire.Client(port)
        d = client.lookup("big")
        for count, label in [(4096, "pages of ~140 entries"), (1 << 20, "pages of ~1,800")]:
            done, t0 = 0, time.perf_counter()
            while time.perf_counter() - t0 < seconds:
                n, pages = list_all(client, d, count)
                assert n == entries, n
                done += 1
            rate = done / (time.perf_counter() - t0)
            print(f"READDIRPLUS of {entries} entries, {label:22s} {rate:8.1f} listings/s "
                  f"({pages} pages each)")
        client.close()
        print(f"GETATTR of one client beside connections each keeping 32 READDIRPLUS in flight, "
              f"{seconds} s each")
        rate, worst = getattr_rate(port, seconds)
        print(f"  alone                 {rate:9.0f}/s  worst {worst * 1e3:8.1f} ms")
        for n in flooders:
            halt = threading.Event()
            threads = [threading.Thread(target=pipeline_listings, args=(port, halt))
                       for _ in range(n)]
            for t in threads:
                t.start()
            time.sleep(0.5)
            rate, worst = getattr_rate(port, seconds)
            halt.set()
            for t in threads:
                t.join()
            print(f"  beside {n} such client{'s' if n > 1 else ' '} {rate:9.0f}/s  "
                  f"worst {worst * 1e3:8.1f} ms")

    await asyncio.to_thread(drive)
    stop.set()
    await server


def drop(path):
    shutil.rmtree(path, ignore_errors=True)
    os.sync()


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--size", type=int, default=256, help="file size in MiB (default 256)")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--dir", help="where the stores live (default: a fresh temporary directory)")
    ap.add_argument("--scattered", default="2000,8000,16000",
                    help="counts of scattered 4 KiB writes before one COMMIT ('' for none)")
    ap.add_argument("--scattered-file", type=int, default=128, help="their file's size in MiB")
    ap.add_argument("--skip-copy", action="store_true", help="only the scattered writes")
    ap.add_argument("--hostile", action="store_true", help="only the hostile clients (see above)")
    ap.add_argument("--hostile-seconds", type=float, default=3.0)
    ap.add_argument("--stalled", default="10,40", help="counts of clients that never read")
    ap.add_argument("--listings", action="store_true",
                    help="only paged listings and an honest client beside pipelined listings")
    ap.add_argument("--listing-entries", type=int, default=3000)
    ap.add_argument("--flooders", default="1,8", help="counts of pipelining listing clients")
    args = ap.parse_args()
    if args.listings:
        work = Path(tempfile.mkdtemp(prefix="vantrel-nfs-bench-", dir=args.dir))
        try:
            asyncio.run(listings(work / "l", args.hostile_seconds, args.listing_entries,
                                 [int(c) for c in args.flooders.split(",") if c]))
        finally:
            shutil.rmtree(work, ignore_errors=True)
        return
    if args.hostile:
        work = Path(tempfile.mkdtemp(prefix="vantrel-nfs-bench-", dir=args.dir))
        try:
            asyncio.run(hostile(work / "h", args.hostile_seconds,
                                [int(c) for c in args.stalled.split(",") if c]))
        finally:
            shutil.rmtree(work, ignore_errors=True)
        return
    if shutil.which("nfs-cp") is None:
        raise SystemExit("nfs-cp (libnfs-utils) is missing")
    work = Path(tempfile.mkdtemp(prefix="vantrel-nfs-bench-", dir=args.dir))
    try:
        src = work / "src.bin"
        size = args.size << 20
        with open(src, "wb") as f:
            left = size
            while left:
                n = min(left, 8 << 20)
                f.write(os.urandom(n))
                left -= n
        counts = [int(c) for c in args.scattered.split(",") if c]
        if counts:
            print(f"Scattered 4 KiB UNSTABLE WRITEs into a {args.scattered_file} MiB file, "
                  "then one COMMIT")
        for c in counts:
            wrote, committed, whole = asyncio.run(
                timed_scattered_commit(work / f"s{c}", c, args.scattered_file))
            drop(work / f"s{c}")
            print(f"  {c:6d} writes: sent in {wrote:6.2f} s, COMMIT {committed:6.2f} s "
                  f"(Workspace.write of the file: {whole:5.2f} s)")
        if args.skip_copy:
            return
        nfs, path = [], []
        for r in range(args.rounds):
            nfs.append(asyncio.run(timed_nfs_copy(work / f"n{r}", src)))
            drop(work / f"n{r}")
            path.append(asyncio.run(timed_write_path(work / f"p{r}", src)))
            drop(work / f"p{r}")
        mb = size / 1e6
        ratio = statistics.median([p / n for n, p in zip(nfs, path)])
        print(f"NFS write of {args.size} MiB ({args.rounds} rounds, medians)")
        print(f"  nfs-cp into serve_nfs      {mb / statistics.median(nfs):8.1f} MB/s")
        print(f"  write_path                 {mb / statistics.median(path):8.1f} MB/s")
        print(f"  ratio                      {ratio:8.2f}   (goal >= 0.5)")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()

"""Reads into Python and the pack store, each measured side by side with its yardstick.

    python3 bench/read_bench.py [--size-mib N] [--pack-size-mib M] [--rounds R] [--only NAME ...]

One body of N MiB (default 1024) of random bytes is written to a host file and imported into a
local workspace; the pack comparisons import a body of M MiB (default N) into fresh loose and
packed workspaces each round. Then, with every file warm in the page cache, each
comparison runs its two sides in turn (A B A B ...) for R rounds and prints the medians and the
median of the paired ratios A/B:

  read         ws.read of the whole body         vs  open(host file).read()
  range-1m     read_range in 1 MiB pieces         vs  os.pread in 1 MiB pieces     (goal <= 3)
  range-4k     one 4 KiB read_range (latency)     vs  one 4 KiB os.pread
  to-path      read_to_path of the body           vs  cp of the host file          (goal <= 1.5)
  nfs-read     nfs-cp of the body from serve_nfs  vs  read_to_path (throughput;    goal >= 0.7)
  stat         await ws.stat (per call)           vs  await run_in_executor(os.stat) (goal <= 1.2)
  pack-ingest  write_path into the packed store   vs  write_path into the loose store
  pack-read    ws.read from the packed store      vs  ws.read from the loose store

Range and NFS reads start each round on a fresh handle, so the chunk cache is cold at the start
while the page cache is warm.

Run it with the module on the path: PYTHONPATH=build/python:python python3 bench/read_bench.py
"""

import argparse
import asyncio
import os
import random
import shutil
import socket
import statistics
import tempfile
import time

from vantrel import Workspace

MIB = 1 << 20


def write_host_file(path, size):
    rng = random.Random(7)
    with open(path, "wb") as f:
        left = size
        while left:
            n = min(left, 8 * MIB)
            f.write(rng.randbytes(n))
            left -= n


def median(xs):
    return statistics.median(xs)


class Pairs:
    """Paired timings of two sides: the ratio is taken round by round."""

    def __init__(self, name, a_label, b_label, unit="s"):
        self.name, self.a_label, self.b_label, self.unit = name, a_label, b_label, unit
        self.a, self.b = [], []

    def add(self, a, b):
        self.a.append(a)
        self.b.append(b)

    def ratio(self):
        return median([x / y for x, y in zip(self.a, self.b)])

    def show(self, extra=""):
        scale = 1e6 if self.unit == "us" else 1.0
        print(
            f"{self.name:12s} A {self.a_label}: {median(self.a) * scale:10.4f} {self.unit}   "
            f"B {self.b_label}: {median(self.b) * scale:10.4f} {self.unit}   "
            f"A/B {self.ratio():6.2f}{extra}",
            flush=True,
        )


async def timed(coro_fn):
    t = time.perf_counter()
    out = await coro_fn()
    return time.perf_counter() - t, out


async def bench_read(ws, host, size, rounds):
    p = Pairs("read", "ws.read", "open().read()")

    async def ours():
        return await ws.read("/big")

    async def theirs():
        with open(host, "rb") as f:
            return f.read()

    for _ in range(rounds):
        a, got = await timed(ours)
        assert len(got) == size
        del got
        b, got = await timed(theirs)
        del got
        p.add(a, b)
    p.show(f"   ({size / median(p.a) / MIB:.0f} MiB/s)")


async def bench_range_1m(open_fresh, host, size, rounds):
    p = Pairs("range-1m", "read_range", "os.pread")
    fd = os.open(host, os.O_RDONLY)
    try:

        async def ours(ws):
            for off in range(0, size, MIB):
                await ws.read_range("/big", off, MIB)

        async def theirs():
            for off in range(0, size, MIB):
                os.pread(fd, MIB, off)

        await ours(await open_fresh())  # warm: the chunk files in the page cache
        for _ in range(rounds):
            ws = await open_fresh()  # a cold chunk cache
            await ws.read_range("/big", 0, 0)  # the manifest
            a, _ = await timed(lambda: ours(ws))
            del ws
            b, _ = await timed(theirs)
            p.add(a, b)
    finally:
        os.close(fd)
    n = size // MIB
    p.show(f"   (per piece {median(p.a) / n * 1e6:.0f} us vs {median(p.b) / n * 1e6:.0f} us;"
           " goal A/B <= 3)")


async def bench_range_4k(ws, host, size, rounds):
    p = Pairs("range-4k", "read_range", "os.pread", unit="us")
    fd = os.open(host, os.O_RDONLY)
    rng = random.Random(11)
    calls = 200
    try:
        offsets = [rng.randrange(0, size - 4096) for _ in range(calls)]
        for off in offsets:  # warm
            await ws.read_range("/big", off, 4096)
        for _ in range(rounds):
            ta = []
            for off in offsets:
                t = time.perf_counter()
                got = await ws.read_range("/big", off, 4096)
                ta.append(time.perf_counter() - t)
                assert len(got) == 4096
            tb = []
            for off in offsets:
                t = time.perf_counter()
                os.pread(fd, 4096, off)
                tb.append(time.perf_counter() - t)
            p.add(median(ta), median(tb))
    finally:
        os.close(fd)
    p.show("   (goal: A under 100 us)")


async def run_tool(*args):
    proc = await asyncio.create_subprocess_exec(
        *args, stdout=asyncio.subprocess.DEVNULL, stderr=asyncio.subprocess.PIPE
    )
    _, err = await proc.communicate()
    if proc.returncode != 0:
        raise RuntimeError(f"{args[0]} failed: {err.decode(errors='replace')}")


async def bench_to_path(open_fresh, tmp, host, size, rounds):
    p = Pairs("to-path", "read_to_path", "cp")
    dest = os.path.join(tmp, "out.bin")
    for _ in range(rounds):
        ws = await open_fresh()
        a, n = await timed(lambda: ws.read_to_path("/big", dest))
        assert n == size
        os.unlink(dest)
        b, _ = await timed(lambda: run_tool("cp", host, dest))
        os.unlink(dest)
        p.add(a, b)
    p.show(f"   ({size / median(p.a) / MIB:.0f} vs {size / median(p.b) / MIB:.0f} MiB/s;"
           " goal A/B <= 1.5)")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


async def wait_listening(port, server):
    for _ in range(500):
        if server.done():
            server.result()  # raises the server's error
        with socket.socket() as s:
            if s.connect_ex(("127.0.0.1", port)) == 0:
                return
        await asyncio.sleep(0.02)
    raise RuntimeError(f"nothing listens on port {port}")


async def bench_nfs_read(open_fresh, tmp, size, rounds):
    if shutil.which("nfs-cp") is None:
        print("nfs-read     skipped: nfs-cp is not installed (libnfs-utils)", flush=True)
        return
    # Throughputs, so the ratio is NFS's share of read_to_path's speed.
    p = Pairs("nfs-read", "nfs-cp MiB/s", "read_to_path MiB/s", unit="MiB/s")
    dest = os.path.join(tmp, "out.bin")
    # The client mounts the file's directory: the body gets a second name under one.
    linked = await open_fresh()
    await linked.mkdir_p("/nfs")
    await linked.link("/big", "/nfs/big")
    del linked
    for _ in range(rounds):
        ws = await open_fresh()
        port = free_port()
        stop = asyncio.Event()
        server = asyncio.ensure_future(ws.serve_nfs(f"127.0.0.1:{port}", stop.wait()))
        url = f"nfs://127.0.0.1/nfs/big?nfsport={port}&mountport={port}&autoreconnect=0"
        try:
            await wait_listening(port, server)
            a, _ = await timed(lambda: run_tool("nfs-cp", url, dest))
            assert os.path.getsize(dest) == size
            os.unlink(dest)
        finally:
            stop.set()
            await server
        ws = await open_fresh()
        b, _ = await timed(lambda: ws.read_to_path("/big", dest))
        os.unlink(dest)
        p.add(size / a / MIB, size / b / MIB)
    p.show("   (goal A/B >= 0.7)")


async def bench_stat(ws, host, rounds):
    p = Pairs("stat", "await ws.stat", "await run_in_executor(os.stat)", unit="us")
    loop = asyncio.get_running_loop()
    calls = 2000
    for _ in range(50):  # warm both roads
        await ws.stat("/big")
        await loop.run_in_executor(None, os.stat, host)
    for _ in range(rounds):
        ta = []
        for _ in range(calls):
            t = time.perf_counter()
            await ws.stat("/big")
            ta.append(time.perf_counter() - t)
        tb = []
        for _ in range(calls):
            t = time.perf_counter()
            await loop.run_in_executor(None, os.stat, host)
            tb.append(time.perf_counter() - t)
        p.add(median(ta), median(tb))
    p.show("   (goal A/B <= 1.2)")


async def bench_pack(tmp, host, size, rounds):
    ingest = Pairs("pack-ingest", "packed", "loose")
    read = Pairs("pack-read", "packed", "loose")
    for r in range(rounds):
        loose_dir = os.path.join(tmp, f"loose{r}")
        packed_dir = os.path.join(tmp, f"packed{r}")
        os.makedirs(loose_dir)
        os.makedirs(packed_dir)
        loose = await Workspace.open_local(
            os.path.join(loose_dir, "m.db"), os.path.join(loose_dir, "cas")
        )
        packed = await Workspace.open_local_packed(
            os.path.join(packed_dir, "m.db"),
            os.path.join(packed_dir, "data"),
            os.path.join(packed_dir, "index"),
        )
        a, _ = await timed(lambda: packed.write_path("/big", host))
        b, _ = await timed(lambda: loose.write_path("/big", host))
        ingest.add(a, b)
        await packed.read("/big")  # warm both
        await loose.read("/big")
        a, got = await timed(lambda: packed.read("/big"))
        assert len(got) == size
        del got
        b, got = await timed(lambda: loose.read("/big"))
        del got
        read.add(a, b)
        del loose, packed
        shutil.rmtree(loose_dir)
        shutil.rmtree(packed_dir)
    ingest.show()
    read.show(
        f"   ({size / median(read.a) / MIB:.0f} vs {size / median(read.b) / MIB:.0f} MiB/s)"
    )


async def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--size-mib", type=int, default=1024)
    ap.add_argument("--pack-size-mib", type=int, default=None)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--only", nargs="*", action="extend", default=None)
    ap.add_argument("--dir", default=None, help="scratch directory (default: a new temporary one)")
    args = ap.parse_args()
    size = args.size_mib * MIB
    only = set(args.only) if args.only else None

    def wanted(name):
        return only is None or name in only

    tmp = tempfile.mkdtemp(prefix="vantrel-read-bench-", dir=args.dir)
    try:
        host = os.path.join(tmp, "big.bin")
        write_host_file(host, size)
        print(f"body {args.size_mib} MiB, {args.rounds} rounds, medians", flush=True)
        single = ["read", "range-1m", "range-4k", "to-path", "nfs-read", "stat"]
        if any(wanted(n) for n in single):

            async def open_fresh():
                return await Workspace.open_local(
                    os.path.join(tmp, "m.db"), os.path.join(tmp, "cas")
                )

            ws = await open_fresh()
            await ws.write_path("/big", host)
            await ws.read("/big")  # warm the chunk files
            with open(host, "rb") as f:
                f.read()
            if wanted("read"):
                await bench_read(ws, host, size, args.rounds)
            if wanted("range-1m"):
                await bench_range_1m(open_fresh, host, size, args.rounds)
            if wanted("range-4k"):
                await bench_range_4k(ws, host, size, args.rounds)
            if wanted("to-path"):
                await bench_to_path(open_fresh, tmp, host, size, args.rounds)
            if wanted("nfs-read"):
                await bench_nfs_read(open_fresh, tmp, size, args.rounds)
            if wanted("stat"):
                await bench_stat(ws, host, args.rounds)
            del ws
        if wanted("pack-ingest") or wanted("pack-read"):
            pack_size = size
            if args.pack_size_mib is not None and args.pack_size_mib != args.size_mib:
                pack_size = args.pack_size_mib * MIB
                os.unlink(host)
                host = os.path.join(tmp, "pack.bin")
                write_host_file(host, pack_size)
            print(f"pack body {pack_size // MIB} MiB", flush=True)
            await bench_pack(tmp, host, pack_size, args.rounds)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    asyncio.run(main())

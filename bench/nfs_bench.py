#!/usr/bin/env python3
"""NFS write throughput (nfs-cp into a served workspace) beside Workspace.write_path, one run.

Each round copies one file of --size MiB with the libnfs client `nfs-cp` into a fresh store served
by Workspace.serve_nfs, timed until the copy has ended and the server has stopped (so every byte is
durable), then gives the same file to Workspace.write_path of another fresh store. Medians of
--rounds rounds are printed in MB/s with their ratio (goal: NFS >= 0.5 of write_path).
"""

import argparse
import asyncio
import os
import shutil
import socket
import statistics
import tempfile
import time
from pathlib import Path

from vantrel import Workspace


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


async def open_store(root):
    root.mkdir(parents=True)
    return await Workspace.open_local(str(root / "ws.db"), str(root / "cas"))


async def timed_nfs_copy(root, src):
    ws = await open_store(root)
    port = free_port()
    stop = asyncio.Event()
    server = asyncio.ensure_future(ws.serve_nfs(f"127.0.0.1:{port}", stop.wait()))
    for _ in range(500):
        with socket.socket() as s:
            if s.connect_ex(("127.0.0.1", port)) == 0:
                break
        await asyncio.sleep(0.01)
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


def drop(path):
    shutil.rmtree(path, ignore_errors=True)
    os.sync()


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--size", type=int, default=256, help="file size in MiB (default 256)")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--dir", help="where the stores live (default: a fresh temporary directory)")
    args = ap.parse_args()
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

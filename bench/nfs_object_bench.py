#!/usr/bin/env python3
"""NFS append and COMMIT on an object store with a fixed latency per request, beside Workspace.write.

Needs the S3 emulator of scripts/services (VANTREL_TEST_S3_ENDPOINT, _BUCKET, _REGION). Every
request to it goes through a local proxy that holds each request --latency-ms before passing it on,
so the numbers count round trips rather than the emulator's speed. Each round, in a fresh prefix:
Workspace.write of --size MiB of new bytes; then, in another fresh prefix, the same bytes appended
to an empty file over NFS in 1 MiB UNSTABLE WRITEs (64 in flight, staged by the server as they
come) and one COMMIT. Medians of --rounds rounds; the goal is COMMIT (and WRITEs plus COMMIT) at
most 2x the Workspace.write.
"""

import argparse
import asyncio
import os
import statistics
import sys
import tempfile
import time
import uuid
from pathlib import Path

from vantrel import Workspace

sys.path.insert(0, str(Path(__file__).resolve().parent))
from nfs_bench import start_server, write_then_commit  # noqa: E402
from object_bench_support import s3_config, s3_proxy  # noqa: E402


async def timed_write(work, proxy, body):
    ws = await Workspace.open_s3(str(work / f"w-{uuid.uuid4().hex}.db"), s3_config(proxy))
    t0 = time.perf_counter()
    await ws.write("/big", body)
    return time.perf_counter() - t0


async def timed_nfs_append(work, proxy, body):
    ws = await Workspace.open_s3(str(work / f"n-{uuid.uuid4().hex}.db"), s3_config(proxy))
    port, stop, server = await start_server(ws)
    step = 1 << 20
    writes = [(o, body[o:o + step]) for o in range(0, len(body), step)]

    wrote, committed = await write_then_commit(port, lambda c: c.create("big"), writes)
    stop.set()
    await server
    if await ws.read("/big") != body:
        raise SystemExit("the append did not land")
    return wrote, committed


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--size", type=int, default=128, help="append size in MiB (default 128)")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--latency-ms", type=float, default=10.0, help="added per request (default 10)")
    args = ap.parse_args()
    proxy = s3_proxy(args.latency_ms)
    work = Path(tempfile.mkdtemp(prefix="vantrel-nfs-object-bench-"))
    whole, wrote, committed = [], [], []
    for r in range(args.rounds):
        body = os.urandom(args.size << 20)
        whole.append(asyncio.run(timed_write(work, proxy, body)))
        w, c = asyncio.run(timed_nfs_append(work, proxy, os.urandom(args.size << 20)))
        wrote.append(w)
        committed.append(c)
    w, s, c = (statistics.median(x) for x in (whole, wrote, committed))
    print(f"{args.size} MiB of new bytes, {args.latency_ms:g} ms per request, "
          f"{args.rounds} rounds, medians")
    print(f"  Workspace.write             {w:8.2f} s")
    print(f"  NFS UNSTABLE WRITEs         {s:8.2f} s")
    print(f"  NFS COMMIT                  {c:8.2f} s   ({c / w:5.2f}x the write; goal <= 2)")
    print(f"  WRITEs + COMMIT             {s + c:8.2f} s   ({(s + c) / w:5.2f}x the write)")


if __name__ == "__main__":
    main()

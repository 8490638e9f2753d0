#!/usr/bin/env python3
"""A commit of many directories and a push of one commit onto a long history, on S3 with a fixed
latency per request.

Needs the S3 emulator of scripts/services (VANTREL_TEST_S3_ENDPOINT, _BUCKET, _REGION). Every
request goes through a local proxy that tallies it by method and, while a case is measured, holds
it --latency-ms. Each round, in a fresh prefix and workspace:
  commit    --dirs directories of one small file each, written without added latency and left
            --wait seconds (past the 20 s reuse margin), then committed while a second handle on
            the same SQLite file and bucket, in another process, writes a small file every 50 ms;
            the commit's time and requests (the writer's among them), and the longest of that
            writer's writes (a transaction that holds SQLite's write lock holds it);
  push      a destination on S3 whose main has --history commits, and one new commit on top of
            it pushed from a local workspace (its requests grow with the history when the
            transfer reads it).
Medians of --rounds rounds, and the requests of the last round.
"""

import argparse
import asyncio
import json
import os
import tempfile
import time
import uuid
from pathlib import Path
import sys

from vantrel import Workspace

sys.path.insert(0, str(Path(__file__).resolve().parent))
from object_bench_support import report, s3_config, s3_proxy  # noqa: E402


async def measured(proxy, latency, call):
    proxy.counts.clear()
    proxy.latency = latency
    t0 = time.perf_counter()
    try:
        await call()
    finally:
        proxy.latency = 0
    return time.perf_counter() - t0, dict(proxy.counts)


WRITER = r"""
import asyncio, json, os, sys, time
sys.path.insert(0, sys.argv[4])
from object_bench_support import s3_config
from vantrel import Workspace

class Proxy:
    port = int(sys.argv[2])

async def main():
    ws = await Workspace.open_s3(sys.argv[1], s3_config(Proxy, sys.argv[3]))
    stop = sys.argv[5]
    waits, failures, n = [], [], 0
    print("ready", flush=True)
    while not os.path.exists(stop):
        t0 = time.perf_counter()
        try:
            await ws.write(f"/w{n % 10}", f"small {n}\n".encode())
        except Exception as e:
            failures.append(str(e))
        waits.append(time.perf_counter() - t0)
        n += 1
        await asyncio.sleep(0.05)
    print(json.dumps({"waits": waits, "failures": failures}), flush=True)

asyncio.run(main())
"""


async def commit_round(work, proxy, latency, dirs, wait):
    db = str(work / f"c-{uuid.uuid4().hex}.db")
    prefix = f"bench-{uuid.uuid4().hex}"
    ws = await Workspace.open_s3(db, s3_config(proxy, prefix))
    for i in range(dirs):
        await ws.mkdir_p(f"/d{i // 50}/e{i % 50}")
        await ws.write(f"/d{i // 50}/e{i % 50}/f", f"file {i}\n".encode())
    await asyncio.sleep(wait)
    # Another process writes small files into the same workspace beside the commit, as a
    # process sharing the SQLite file would: its writes wait while the commit holds the lock.
    stop = str(work / f"stop-{uuid.uuid4().hex}")
    writer = await asyncio.create_subprocess_exec(
        sys.executable, "-c", WRITER, db, str(proxy.port), prefix,
        str(Path(__file__).resolve().parent), stop,
        stdout=asyncio.subprocess.PIPE, env=dict(os.environ))
    await writer.stdout.readline()
    await asyncio.sleep(0.5)
    try:
        took = await measured(proxy, latency, lambda: ws.commit("bench", "many dirs"))
    finally:
        Path(stop).touch()
        out = json.loads((await writer.stdout.readline()).decode())
        await writer.wait()
    waits, failures = out["waits"], out["failures"]
    longest = max(waits) if waits else 0.0
    print(f"    writer beside the commit: {len(waits)} writes, longest {longest * 1000:.0f} ms, "
          f"{len(failures)} failed{': ' + failures[0] if failures else ''}")
    return {f"commit {dirs} dirs": took}


async def push_round(work, proxy, latency, history):
    src = await Workspace.open_local(str(work / f"s-{uuid.uuid4().hex}.db"),
                                     str(work / f"s-{uuid.uuid4().hex}"))
    dst = await Workspace.open_s3(str(work / f"d-{uuid.uuid4().hex}.db"), s3_config(proxy))
    await dst.mkdir_p("/h")
    for i in range(history):
        await dst.write(f"/h/{i % 10}", f"v{i}\n".encode())
        await dst.commit("bench", f"c{i}")
    await src.resync(dst, "main", "bench", "sync")
    await src.write("/one", b"one more\n")
    head = await src.commit("bench", "one")
    return {f"push 1 onto {history}": await measured(
        proxy, latency, lambda: src.push_objects(dst, head))}


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--dirs", type=int, default=1500)
    ap.add_argument("--history", type=int, default=300)
    ap.add_argument("--wait", type=float, default=25.0, help="seconds before the commit (25)")
    ap.add_argument("--rounds", type=int, default=1)
    ap.add_argument("--latency-ms", type=float, nargs="+", default=[0.0, 30.0],
                    help="added per measured request, one run each (default 0 30)")
    ap.add_argument("--only", choices=["commit", "push"])
    args = ap.parse_args()
    proxy = s3_proxy(0)
    work = Path(tempfile.mkdtemp(prefix="vantrel-landing-bench-"))
    for ms in args.latency_ms:
        print(f"{ms:g} ms per request, {args.rounds} rounds, medians; requests of the last")
        if args.only != "push":
            report(f"S3 commit, {args.dirs} directories",
                   [asyncio.run(commit_round(work, proxy, ms / 1000, args.dirs, args.wait))
                    for _ in range(args.rounds)], width=26)
        if args.only != "commit":
            report(f"S3 push onto {args.history} commits",
                   [asyncio.run(push_round(work, proxy, ms / 1000, args.history))
                    for _ in range(args.rounds)], width=26)


if __name__ == "__main__":
    main()

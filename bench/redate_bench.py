#!/usr/bin/env python3
"""Merges and transfers over objects older than the reuse margin, on S3 with a fixed latency per request.

Needs the S3 emulator of scripts/services (VANTREL_TEST_S3_ENDPOINT, _BUCKET, _REGION). Every
request goes through a local proxy that holds it --latency-ms and tallies it by method. Each
round, in a fresh prefix and workspace:
  merge     a branch adds --files files of --kib KiB under /f, main moves on with /b, and
            main merges the branch --wait seconds later (past the 20 s reuse margin) and,
            in another workspace, at once;
  push      a commit of the same files pushed from a local workspace to the S3 one, and the same
            commit pushed again --wait seconds later (the destination holds every object), then
            main there moved to it and two more commits of one changed file each pushed on top
            of it --wait seconds later.
Medians of --rounds rounds, and the requests of the last round.
"""

import argparse
import asyncio
import os
import sys
import tempfile
import time
import uuid
from pathlib import Path

from vantrel import Workspace

sys.path.insert(0, str(Path(__file__).resolve().parent))
from object_bench_support import report, s3_config, s3_proxy  # noqa: E402


async def timed(proxy, call):
    proxy.counts.clear()
    t0 = time.perf_counter()
    await call()
    return time.perf_counter() - t0, dict(proxy.counts)


async def files_on(ws, files, kib, seed):
    await ws.mkdir_p("/f")
    for i in range(files):
        await ws.write(f"/f/{i}", os.urandom(kib << 10) if seed is None else seed[i])


async def merge_round(work, proxy, files, kib, wait):
    out = {}
    bodies = [os.urandom(kib << 10) for _ in range(files)]
    for label, pause in ((f"merge {wait:g} s later", wait), ("merge at once", 0)):
        ws = await Workspace.open_s3(str(work / f"m-{uuid.uuid4().hex}.db"),
                                     s3_config(proxy, f"bench-{uuid.uuid4().hex}"))
        await ws.write("/a", b"a\n")
        await ws.commit("bench", "base")
        await ws.create_branch("feature")
        await ws.checkout("feature")
        await files_on(ws, files, kib, bodies)
        await ws.commit("bench", "feature")
        await ws.checkout("main")
        await ws.write("/b", b"b\n")
        await ws.commit("bench", "main")
        await asyncio.sleep(pause)
        out[label] = await timed(proxy, lambda: ws.merge_branch("feature", "bench", "merge"))
        if await ws.read("/f/0") != bodies[0]:
            raise SystemExit("the merge did not land")
    return out


async def push_round(work, proxy, files, kib, wait):
    src = await Workspace.open_local(str(work / f"s-{uuid.uuid4().hex}.db"),
                                     str(work / f"s-{uuid.uuid4().hex}"))
    await files_on(src, files, kib, None)
    head = await src.commit("bench", "files")
    dst = await Workspace.open_s3(str(work / f"d-{uuid.uuid4().hex}.db"),
                                  s3_config(proxy, f"bench-{uuid.uuid4().hex}"))
    first = await timed(proxy, lambda: src.push_objects(dst, head))
    await asyncio.sleep(wait)
    again = await timed(proxy, lambda: src.push_objects(dst, head))
    # The destination's main moves to it; two more commits, one file each, follow it there, and
    # the head's parent is new to the destination too.
    await src.resync(dst, "main", "bench", "sync")
    await asyncio.sleep(wait)
    for i in range(2):
        await src.write(f"/f/{i}", os.urandom(kib << 10))
        chain = await src.commit("bench", f"chain {i}")
    onto = await timed(proxy, lambda: src.push_objects(dst, chain))
    return {
        "push new": first,
        f"push again {wait:g} s later": again,
        f"push 2 commits {wait:g} s later": onto,
    }


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--files", type=int, default=20)
    ap.add_argument("--kib", type=int, default=512)
    ap.add_argument("--wait", type=float, default=25.0, help="seconds before the late call (25)")
    ap.add_argument("--rounds", type=int, default=1)
    ap.add_argument("--latency-ms", type=float, default=20.0, help="added per request (default 20)")
    args = ap.parse_args()
    proxy = s3_proxy(args.latency_ms)
    work = Path(tempfile.mkdtemp(prefix="vantrel-redate-bench-"))
    print(f"{args.latency_ms:g} ms per request, {args.rounds} rounds, medians; requests of the last")

    report(f"S3 merge, {args.files} files of {args.kib} KiB",
           [asyncio.run(merge_round(work, proxy, args.files, args.kib, args.wait))
            for _ in range(args.rounds)], width=26)
    report(f"S3 push, {args.files} files of {args.kib} KiB",
           [asyncio.run(push_round(work, proxy, args.files, args.kib, args.wait))
            for _ in range(args.rounds)], width=26)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Checkpoints of a large co-edited file beside a plain writer in another process.

A file of --lines lines (about 34 bytes each) is opened as a co-editing document; a second
process on the same SQLite file rewrites it whole every --pause seconds (the body it read plus a
line). The document then types a character and checkpoints, --rounds times, while a typist task
on the same document types a character every 20 ms. Reported: each checkpoint's time and answer
(landed or refused), the writer's writes landed and refused meanwhile (its refusals are its
compare-and-set meeting a landing), and the typist's median and longest wait: a checkpoint holds
its document for the whole call, every attempt included.
"""

import argparse
import asyncio
import json
import re
import resource
import statistics
import subprocess
import sys
import tempfile
import time

from vantrel import Workspace, WriteCtx

WRITER = r"""
import asyncio, sys
from vantrel import Workspace, WriteCtx

async def main():
    ws = await Workspace.open_local(sys.argv[1] + "/meta.db", sys.argv[1] + "/cas")
    ctx = WriteCtx.actor(int(sys.argv[2]))
    n, landed, refused = 0, 0, 0
    while True:
        n += 1
        body = await ws.read("/big.md")
        try:
            await ws.write_as(ctx, "/big.md", body + b"w%d\n" % n)
            landed += 1
        except Exception:
            refused += 1
        print(landed, refused, flush=True)
        await asyncio.sleep(float(sys.argv[3]))

asyncio.run(main())
"""


async def main(args):
    d = tempfile.mkdtemp(prefix="busy-writer-")
    ws = await Workspace.open_local(d + "/meta.db", d + "/cas")
    alice = await ws.create_human("alice")
    bob = await ws.create_human("bob")
    a = WriteCtx.actor(alice)
    await ws.write_as(
        a, "/big.md", b"".join(b"line %07d of the large document\n" % i for i in range(args.lines))
    )
    doc = await ws.open_coedit(a, "/big.md")
    writer = subprocess.Popen(
        [sys.executable, "-c", WRITER, d, str(bob), str(args.pause)],
        stdout=subprocess.PIPE,
        text=True,
    )
    await asyncio.sleep(1.0)
    waits, checkpoints, stop = [], [], False

    async def typist():
        while not stop:
            t0 = time.perf_counter()
            await doc.insert(a, 0, "t")
            waits.append((time.perf_counter() - t0) * 1000)
            await asyncio.sleep(0.02)

    typing = asyncio.create_task(typist())
    try:
        for _ in range(args.rounds):
            await doc.insert(a, 0, "x")
            t0 = time.perf_counter()
            try:
                await ws.checkpoint_coedit(a, "/big.md", doc)
                answer = "landed"
            except Exception as e:  # the refusal's kind and its first words
                answer = type(e).__name__ + ": " + re.sub(r"\d+", "N", str(e)[:70])
            checkpoints.append({"ms": round((time.perf_counter() - t0) * 1000), "answer": answer})
    finally:
        writer.kill()
        tally = writer.communicate()[0].split()
        writes = [int(tally[-2]), int(tally[-1])] if len(tally) >= 2 else [0, 0]
        stop = True
        await typing
    times = [c["ms"] for c in checkpoints]
    print(
        json.dumps(
            {
                "lines": args.lines,
                "pause_s": args.pause,
                "checkpoint_ms_median": statistics.median(times),
                "checkpoint_ms_max": max(times),
                "refused": sum(c["answer"] != "landed" for c in checkpoints),
                "writer_writes_landed_refused": writes,
                "typist_wait_ms_median": round(statistics.median(waits), 1),
                "typist_wait_ms_max": round(max(waits)),
                "maxrss_mb": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss // 1024,
                "checkpoints": checkpoints,
            },
            indent=1,
        )
    )


if __name__ == "__main__":
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--lines", type=int, default=300_000)
    p.add_argument("--pause", type=float, default=0.05)
    p.add_argument("--rounds", type=int, default=8)
    asyncio.run(main(p.parse_args()))

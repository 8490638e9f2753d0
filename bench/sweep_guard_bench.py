#!/usr/bin/env python3
"""What a call costs on S3 in requests while no collection runs: the marker read that keeps a
collection's deletions off what the call names, and everything else it asks.

Needs the S3 emulator of scripts/services (VANTREL_TEST_S3_ENDPOINT, _BUCKET, _REGION). Requests
go through a local proxy that tallies them by method (and adds --latency-ms each). In a fresh
prefix and workspace, after one warm-up write: --count writes of new small files, --count writes
of new --size-kib KiB files (several chunks), --count writes of bytes written just before, and
--count commits. Prints the requests per call of each case.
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
from object_bench_support import s3_config, s3_proxy  # noqa: E402


async def run(args):
    proxy = s3_proxy(args.latency_ms)
    work = Path(tempfile.mkdtemp(prefix="vantrel-sweep-guard-bench-"))
    ws = await Workspace.open_s3(str(work / "w.db"), s3_config(proxy, f"bench-{uuid.uuid4().hex}"))
    await ws.write("/warm", b"warm-up")
    small = [os.urandom(600) for _ in range(args.count)]
    large = [os.urandom(args.size_kib << 10) for _ in range(args.count)]

    async def case(name, calls):
        proxy.counts.clear()
        t0 = time.perf_counter()
        for call in calls:
            await call()
        secs = time.perf_counter() - t0
        shown = ", ".join(f"{n / len(calls):.2f} {m}" for m, n in sorted(proxy.counts.items()))
        print(f"  {name:26s} {secs * 1000 / len(calls):8.1f} ms/call   {shown}")

    print(f"S3, {args.latency_ms:g} ms per request, requests per call (mean of {args.count})")
    await case("new small file", [lambda i=i: ws.write(f"/s{i}", small[i])
                                  for i in range(args.count)])
    await case(f"new {args.size_kib} KiB file", [lambda i=i: ws.write(f"/l{i}", large[i])
                                               for i in range(args.count)])
    await case("same small bytes again", [lambda i=i: ws.write(f"/t{i}", small[i])
                                          for i in range(args.count)])

    async def commit(i):
        await ws.write(f"/c{i}", os.urandom(100))
        await ws.commit("bench", f"c{i}")

    proxy.counts.clear()
    await case("write + commit", [lambda i=i: commit(i) for i in range(args.count)])


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--count", type=int, default=20)
    ap.add_argument("--size-kib", type=int, default=1024)
    ap.add_argument("--latency-ms", type=float, default=0.0)
    asyncio.run(run(ap.parse_args()))


if __name__ == "__main__":
    main()

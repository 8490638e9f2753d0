#!/usr/bin/env python3
"""Writes that name objects a store holds already, on object stores with a fixed latency per request.

Needs the emulators of scripts/services (VANTREL_TEST_S3_ENDPOINT, _BUCKET, _REGION; for GCS
VANTREL_TEST_GCS_EMULATOR). Every request goes through a local proxy that holds it --latency-ms
before passing it on, so the times count round trips, and the proxy tallies the requests by method.
Each round, in a fresh prefix and workspace:
  flat      (S3, and GCS) Workspace.write of --size MiB of new bytes to /a, the same
            bytes to /b at once, and, --wait seconds later (past the 20 s reuse margin, within the
            60 s refresh floor), to /c;
  packed    (S3 with a local index) a new --small-kib KiB file to /a, the same bytes to /b at once,
            and the same bytes to /c from a workspace opened again over the same stores.
Medians of --rounds rounds, and the requests of the last round. The GCS emulator slows down as it
fills (restart it between runs that are compared).
"""

import argparse
import asyncio
import os
import sys
import tempfile
import time
import uuid
from pathlib import Path

from vantrel import GcsConfig, Workspace

sys.path.insert(0, str(Path(__file__).resolve().parent))
from object_bench_support import (  # noqa: E402
    LatencyProxy, report, s3_config, s3_proxy)


def gcs_config(prefix):
    return GcsConfig(os.environ.get("VANTREL_TEST_GCS_BUCKET", "vantrel-test"), prefix=prefix,
                     allow_http=True)


async def timed(proxy, ws, path, body):
    proxy.counts.clear()
    t0 = time.perf_counter()
    await ws.write(path, body)
    return time.perf_counter() - t0, dict(proxy.counts)


async def flat_round(work, proxy, open_ws, size, wait):
    body = os.urandom(size << 20)
    ws = await open_ws(str(work / f"f-{uuid.uuid4().hex}.db"), f"bench-{uuid.uuid4().hex}")
    new = await timed(proxy, ws, "/a", body)
    again = await timed(proxy, ws, "/b", body)
    await asyncio.sleep(wait)
    later = await timed(proxy, ws, "/c", body)
    if await ws.read("/c") != body:
        raise SystemExit("the write did not land")
    return {"new": new, "again at once": again, f"again {wait:g} s later": later}


async def packed_round(work, proxy, small):
    body = os.urandom(small << 10)
    db, index = str(work / f"p-{uuid.uuid4().hex}.db"), str(work / f"i-{uuid.uuid4().hex}")
    cfg = s3_config(proxy, f"bench-{uuid.uuid4().hex}")
    ws = await Workspace.open_s3_packed(db, cfg, index)
    new = await timed(proxy, ws, "/a", body)
    again = await timed(proxy, ws, "/b", body)
    del ws
    ws = await Workspace.open_s3_packed(db, cfg, index)
    reopened = await timed(proxy, ws, "/c", body)
    if await ws.read("/c") != body:
        raise SystemExit("the write did not land")
    return {"new small file": new, "same bytes again": again,
            "same bytes, reopened": reopened}


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--size", type=int, default=8, help="flat write size in MiB (default 8)")
    ap.add_argument("--small-kib", type=int, default=1, help="packed file size in KiB (default 1)")
    ap.add_argument("--wait", type=float, default=25.0, help="seconds before the late write (25)")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--latency-ms", type=float, default=20.0, help="added per request (default 20)")
    ap.add_argument("--only", action="append", choices=["s3", "packed", "gcs"],
                    help="run only these (repeatable; all by default)")
    args = ap.parse_args()
    latency = args.latency_ms / 1000
    s3 = s3_proxy(args.latency_ms)
    work = Path(tempfile.mkdtemp(prefix="vantrel-reuse-bench-"))
    print(f"{args.latency_ms:g} ms per request, {args.rounds} rounds, medians; requests of the last")

    async def open_s3(db, prefix):
        return await Workspace.open_s3(db, s3_config(s3, prefix))

    only = set(args.only or ["s3", "packed", "gcs"])
    if "s3" in only:
        report(f"S3, {args.size} MiB",
               [asyncio.run(flat_round(work, s3, open_s3, args.size, args.wait))
                for _ in range(args.rounds)])
    if "packed" in only:
        report(f"S3 packed, {args.small_kib} KiB",
               [asyncio.run(packed_round(work, s3, args.small_kib)) for _ in range(args.rounds)])

    gcs_host = os.environ.get("VANTREL_TEST_GCS_EMULATOR")
    if "gcs" not in only or not gcs_host:
        return
    ghost, gport = gcs_host.rsplit(":", 1)
    gcs = LatencyProxy(ghost, int(gport), latency)
    os.environ["STORAGE_EMULATOR_HOST"] = f"127.0.0.1:{gcs.port}"

    async def open_gcs(db, prefix):
        return await Workspace.open_gcs(db, gcs_config(prefix))

    report(f"GCS, {args.size} MiB",
           [asyncio.run(flat_round(work, gcs, open_gcs, args.size, args.wait))
            for _ in range(args.rounds)])


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Workspace.load of a dump whose files' bodies the local content store holds, dated back.

A load takes back into use every body its rows name (and, for a branch, its commit's closure)
before it imports them. Bodies written moments before are within the reuse margin and cost
nothing; a real restore meets old ones, which are re-dated one by one. For each --files count,
a store with that many distinct small files under 100 directories is written (committed on main
with --committed, else left in the working tree), dumped, and loaded into a fresh metadata store
over the same content store, --rounds times each:
  fresh     the objects as written (dated within the margin);
  aged      every object file dated back --age seconds first (os.utime), past the 20 s margin.
Each load runs in a child process of its own, so its peak resident memory is its own. With
--syscalls one more load of each kind runs under `strace -f -c`, and the system calls the aged
one makes beyond the fresh one are reported per file (futex left out: the pools' thread hand-offs
vary from run to run).
Medians of the rounds.
"""

import argparse
import asyncio
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from statistics import median

CHILD = r"""
import asyncio, json, resource, sys, time
from vantrel import Workspace

async def main(db, cas, dump):
    ws = await Workspace.open_local(db, cas)
    t0 = time.perf_counter()
    report = await ws.load(dump)
    secs = time.perf_counter() - t0
    print(json.dumps({"secs": secs, "rows": report["total_rows"],
                      "peak_kib": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss}))

asyncio.run(main(*sys.argv[1:4]))
"""


async def make_store(root, files, committed):
    from vantrel import Workspace, WriteCtx

    ws = await Workspace.open_local(str(root / "src.db"), str(root / "cas"))
    admin = await ws.create_human("admin", "sub:admin")
    await ws.grant(admin, "/", ["read", "write"])
    for d in range(100):
        await ws.mkdir_p(f"/d{d}")
    for i in range(files):
        await ws.write(f"/d{i % 100}/f{i}", f"body of file {i}\n".encode() * 4)
    if committed:
        await ws.commit("bench", f"{files} files")
    dump = root / "store.jsonl"
    rows = await ws.dump_as(WriteCtx.actor(admin), str(dump))
    return dump, rows


def date_back(cas, secs):
    when = time.time() - secs
    n = 0
    for dirpath, _, names in os.walk(cas / "objects"):
        for name in names:
            os.utime(os.path.join(dirpath, name), (when, when))
            n += 1
    return n


def load_once(root, dump, n, strace):
    db = root / f"target-{n}.db"
    env = dict(os.environ)
    cmd = [sys.executable, "-c", CHILD, str(db), str(root / "cas"), str(dump)]
    calls = None
    if strace:
        out = root / f"strace-{n}.txt"
        cmd = ["strace", "-f", "-c", "-o", str(out)] + cmd
    done = subprocess.run(cmd, env=env, check=True, capture_output=True, text=True)
    result = json.loads(done.stdout.strip().splitlines()[-1])
    if strace:
        # Every call but futex: how many thread hand-offs the pools make varies from run to run.
        calls = 0
        for line in out.read_text().splitlines():
            cols = re.split(r"\s+", line.strip())
            if len(cols) >= 5 and cols[-1] not in ("total", "futex", "syscall") and cols[3].isdigit():
                calls += int(cols[3])
    for p in root.glob(f"target-{n}.db*"):
        p.unlink()
    result["calls"] = calls
    return result


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--files", type=int, nargs="+", default=[5000, 20000])
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--age", type=float, default=25.0, help="seconds the objects are dated back")
    ap.add_argument("--committed", action="store_true", help="commit the files on main first")
    ap.add_argument("--syscalls", action="store_true", help="count system calls with strace")
    args = ap.parse_args()

    results = {}
    for files in args.files:
        root = Path(tempfile.mkdtemp(prefix="load-bench-"))
        try:
            dump, rows = asyncio.run(make_store(root, files, args.committed))
            objects = date_back(root / "cas", 0)
            runs = {"fresh": [], "aged": []}
            n = 0
            for _ in range(args.rounds):
                for label in ("fresh", "aged"):
                    # Loading re-dates what it takes back: each round sets the dates again.
                    date_back(root / "cas", args.age if label == "aged" else 0)
                    runs[label].append(load_once(root, dump, n, False))
                    n += 1
            calls = {}
            if args.syscalls:
                for label in ("fresh", "aged"):
                    date_back(root / "cas", args.age if label == "aged" else 0)
                    calls[label] = load_once(root, dump, n, True)["calls"]
                    n += 1
            print(f"load of {files} files ({rows} rows, {objects} objects"
                  f"{', committed' if args.committed else ''}; {args.rounds} rounds, medians)")
            for label, rs in runs.items():
                secs = median(r["secs"] for r in rs)
                peak = median(r["peak_kib"] for r in rs) / 1024
                print(f"  {label:6} {secs:8.3f} s   peak {peak:7.1f} MiB")
                results[f"{files}_{label}_secs"] = secs
                results[f"{files}_{label}_peak_mib"] = peak
            if calls:
                extra = (calls["aged"] - calls["fresh"]) / files
                print(f"  system calls but futex: fresh {calls['fresh'] / files:.1f} per file, aged "
                      f"{calls['aged'] / files:.1f} per file ({extra:.1f} more)")
                results[f"{files}_aged_calls_per_file"] = calls["aged"] / files
                results[f"{files}_aged_extra_calls_per_file"] = extra
        finally:
            shutil.rmtree(root, ignore_errors=True)
    print(json.dumps(results))


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""The first open of a large file nobody co-edited yet: its time and peak memory.

    python3 bench/coedit_first_open_bench.py [--mb 19] [--rounds 3]

Each round writes a text file of --mb megabytes in a fresh SQLite workspace, then, in a child
process of its own, opens the workspace and opens the file for co-editing once. Printed: the open's
time, the child's peak resident size (VmHWM) and its resident size just before the open, the bytes
the open kept beside the file (its configuration row) and the workspace's usage before and after.
Medians of the rounds.
"""

import argparse
import asyncio
import json
import os
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

CHILD = r"""
import asyncio, json, sqlite3, sys, time
from vantrel import Workspace, WriteCtx

def vm(field):
    for line in open('/proc/self/status'):
        if line.startswith(field):
            return int(line.split()[1]) * 1024
    return 0

async def main():
    ws = await Workspace.open_local(sys.argv[1], sys.argv[2])
    ada = [a for a in await ws.list_actors() if a["display_name"] == "ada"][0]["id"]
    before_usage = (await ws.usage())["bytes"]
    rss = vm('VmRSS:')
    t0 = time.perf_counter()
    doc = await ws.open_coedit(WriteCtx.actor(ada), '/big.md')
    seconds = time.perf_counter() - t0
    peak = vm('VmHWM:')
    assert len(await doc.text()) > 0
    after_usage = (await ws.usage())["bytes"]
    row = sqlite3.connect(sys.argv[1]).execute(
        "SELECT coalesce(sum(length(value)), 0) FROM config WHERE key LIKE 'coedit.opened:%'"
    ).fetchone()[0]
    print(json.dumps({'seconds': seconds, 'peak': peak, 'rss_before': rss, 'row_bytes': row,
                      'usage_before': before_usage, 'usage_after': after_usage}))

asyncio.run(main())
"""


async def prepare(db, cas, mb):
    from vantrel import Workspace, WriteCtx

    ws = await Workspace.open_local(db, cas)
    ada = await ws.create_human("ada")
    lines, size, i = [], mb * 1048576, 0
    total = 0
    while total < size:
        line = f"line {i} of the shared text, with a few more words on it\n"
        lines.append(line)
        total += len(line)
        i += 1
    await ws.write_as(WriteCtx.actor(ada), "/big.md", "".join(lines).encode())


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--mb", type=int, default=19)
    p.add_argument("--rounds", type=int, default=3)
    a = p.parse_args()
    results = []
    for _ in range(a.rounds):
        with tempfile.TemporaryDirectory() as tmp:
            db, cas = str(Path(tmp) / "meta.db"), str(Path(tmp) / "cas")
            asyncio.run(prepare(db, cas, a.mb))
            out = subprocess.run([sys.executable, "-c", CHILD, db, cas], check=True,
                                 capture_output=True, text=True, env=os.environ)
            results.append(json.loads(out.stdout))
    med = {k: statistics.median(r[k] for r in results) for k in results[0]}
    print(f"first open of {a.mb} MB: {med['seconds']:.2f} s, peak {med['peak'] / 2**20:.0f} MiB "
          f"(resident before {med['rss_before'] / 2**20:.0f} MiB), row {med['row_bytes']:,} bytes, "
          f"usage {med['usage_before']:,} -> {med['usage_after']:,} bytes")


if __name__ == "__main__":
    main()

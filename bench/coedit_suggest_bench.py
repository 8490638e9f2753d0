#!/usr/bin/env python3
"""A proposal made from a live document of a large co-edited file: the time of `suggest_coedit`.

    python3 bench/coedit_suggest_bench.py [--mb 5] [--rounds 9] [--kb N] [--pending N --summary-kb S]

Writes a text file of --mb megabytes (--kb kilobytes, when given) in a fresh SQLite workspace, opens it for co-editing and
checkpoints it (so that its state is stored beside it), then, each round, an agent loads the
document to propose, inserts a line and proposes it; then a reviewer rejects all but the last
proposal and accepts that one. Printed: the median, smallest and largest time of the proposal call
(the load to propose is not counted), the median time of a rejection, the acceptance's time, and
the proposals' note rows left in the store (count and bytes) after the review.

With --pending, another agent first leaves that many proposals of its own pending on the file, each
with a summary of --summary-kb kilobytes: what the review of the measured proposals pays for the
queue beside them.
"""

import argparse
import asyncio
import json
import sqlite3
import statistics
import tempfile
import time
from pathlib import Path


async def run(kb, rounds, pending=0, summary_kb=0):
    from vantrel import CoeditDoc, Workspace, WriteCtx

    with tempfile.TemporaryDirectory() as tmp:
        ws = await Workspace.open_local(str(Path(tmp) / "meta.db"), str(Path(tmp) / "cas"))
        ada = await ws.create_human("ada")
        bot = await ws.create_agent("bot", "m")
        lines, size, i = [], kb * 1024, 0
        while size > 0:
            line = f"line {i} of the large file, with some words to make it longer\n"
            lines.append(line)
            size -= len(line)
            i += 1
        await ws.write_as(WriteCtx.actor(ada), "/big.md", "".join(lines).encode())
        live = await ws.open_coedit(WriteCtx.actor(ada), "/big.md")
        await live.insert(WriteCtx.actor(ada), 0, "# title\n")
        await ws.checkpoint_coedit(WriteCtx.actor(ada), "/big.md", live)
        if pending:
            eve = WriteCtx.actor(await ws.create_agent("eve", "m"))
            summary = "s" * (summary_kb * 1024)
            for i in range(pending):
                other = CoeditDoc()
                await other.insert(eve, 0, f"queued {i}\n")
                await ws.suggest_coedit_update(eve, "/big.md", b"", await other.state_update(),
                                               summary=summary)
        times, ids = [], []
        for r in range(rounds):
            mine = await ws.load_coedit_as(WriteCtx.actor(bot), "/big.md")
            await mine.insert(WriteCtx.actor(bot), 8, f"proposed line {r}\n")
            t0 = time.perf_counter()
            ids.append(await ws.suggest_coedit(WriteCtx.actor(bot), "/big.md", mine,
                                               summary=f"round {r}"))
            times.append((time.perf_counter() - t0) * 1000)
        rejects = []
        for sid in ids[:-1]:
            t0 = time.perf_counter()
            await ws.reject_suggestion(sid, WriteCtx.actor(ada))
            rejects.append((time.perf_counter() - t0) * 1000)
        t0 = time.perf_counter()
        await ws.accept_suggestion(ids[-1], WriteCtx.actor(ada))
        accept_ms = (time.perf_counter() - t0) * 1000
        rows, row_bytes = sqlite3.connect(str(Path(tmp) / "meta.db")).execute(
            "SELECT count(*), coalesce(sum(length(key) + length(value)), 0) FROM config "
            "WHERE key LIKE 'coedit.brought:%'").fetchone()
        return {"kb": kb, "rounds": rounds, "pending": pending, "summary_kb": summary_kb, "median_ms": round(statistics.median(times), 1),
                "min_ms": round(min(times), 1), "max_ms": round(max(times), 1),
                "reject_median_ms": round(statistics.median(rejects), 2),
                "accept_ms": round(accept_ms, 1), "note_rows": rows, "note_row_bytes": row_bytes}


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--mb", type=int, default=5)
    p.add_argument("--rounds", type=int, default=9)
    p.add_argument("--kb", type=int, default=None)
    p.add_argument("--pending", type=int, default=0)
    p.add_argument("--summary-kb", type=int, default=0)
    a = p.parse_args()
    kb = a.kb if a.kb is not None else a.mb * 1024
    print(json.dumps(asyncio.run(run(kb, a.rounds, a.pending, a.summary_kb))))


if __name__ == "__main__":
    main()

"""What a sender's own message costs and brings back: a paste, a message of many structs, keystrokes.

    PYTHONPATH=build/python python3 bench/coedit_own_reply_bench.py [--runs 8] [--structs 100000]

A real yjs client (node) sends, in one update message, a 1 MB paste or N letters each typed at the
start of the text in one transaction (N structs, about 8 bytes each), into a fresh document; then
3,000 keystrokes one message each. Prints, per shape, the bytes of the message, of the reply to its
sender and of the broadcast, and the least and median time handle_sync takes (the keystrokes: the
last 2,000). The sender holds its own structs: the reply should stay small, and taking them out of
it should cost little beside the message's own landing.
"""

import argparse
import asyncio
import os
import statistics
import tempfile
import time

from coedit_peer_support import Node, join, typed
from vantrel import Workspace, WriteCtx


async def fresh(tmp, name):
    ws = await Workspace.open_local(os.path.join(tmp, f"{name}.db"), os.path.join(tmp, name))
    ctx = WriteCtx.actor(await ws.create_human("u"))
    await ws.write_as(ctx, "/s.md", b"start\n")
    return ctx, await ws.open_coedit(ctx, "/s.md")


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=8)
    ap.add_argument("--structs", type=int, default=100_000)
    a = ap.parse_args()
    node = Node()
    tmp = tempfile.mkdtemp(prefix="own-reply-")
    rows = []
    for shape in ("paste 1 MB", f"{a.structs} structs"):
        times = []
        for run in range(a.runs):
            ctx, doc = await fresh(tmp, f"{shape.split()[0]}{run}")
            await join(doc, ctx, node, "w", 500 + run)
            if shape.startswith("paste"):
                node(op="insert", id="w", name="content", index=0, text="x" * 1_000_000)
            else:
                ops = [{"op": "insert", "index": 0, "text": "k"}] * a.structs
                node(op="transact", id="w", name="content", ops=ops)
            payload = typed(node, "w")
            t0 = time.perf_counter()
            answer = await doc.handle_sync(ctx, payload)
            times.append(time.perf_counter() - t0)
            node(op="sync_read", id="w", frame=answer.reply.hex())
            assert node(op="text", id="w", name="content")["text"] == await doc.text()
        rows.append((shape, len(payload), len(answer.reply), len(answer.broadcast),
                     min(times) * 1e3, statistics.median(times) * 1e3, "ms"))
    ctx, doc = await fresh(tmp, "keys")
    await join(doc, ctx, node, "w", 77)
    times, sent, replies, broadcasts = [], [], [], []
    for k in range(3000):
        node(op="insert", id="w", name="content", index=k, text="k")
        payload = typed(node, "w")
        t0 = time.perf_counter()
        answer = await doc.handle_sync(ctx, payload)
        times.append(time.perf_counter() - t0)
        sent.append(len(payload))
        replies.append(len(answer.reply))
        broadcasts.append(len(answer.broadcast))
        if answer.reply:
            node(op="sync_read", id="w", frame=answer.reply.hex())
    assert node(op="text", id="w", name="content")["text"] == await doc.text()
    rows.append(("keystroke", statistics.fmean(sent), statistics.fmean(replies),
                 statistics.fmean(broadcasts), min(times[1000:]) * 1e6,
                 statistics.median(times[1000:]) * 1e6, "us"))
    print(f"{'shape':18} {'sent B':>10} {'reply B':>10} {'broadcast B':>12} {'min':>9} {'median':>9}")
    for shape, s, r, b, lo, med, unit in rows:
        print(f"{shape:18} {s:10.0f} {r:10.0f} {b:12.0f} {lo:7.2f}{unit} {med:7.2f}{unit}")
    node.close()


if __name__ == "__main__":
    asyncio.run(main())

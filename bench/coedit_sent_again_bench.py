"""Update messages bringing again, as many small items, text a document holds as one long run.

    PYTHONPATH=build/python python3 bench/coedit_sent_again_bench.py [--runs 3]

A client's update message may bring items the document already holds (a client sending again what
it sent before, or its whole state): the server compares them with what it holds under that
client id before it takes the message. Here one client's run of N letters is held as one item,
and a message brings M one-letter items at its clocks, each after the one before (about 7 bytes
each), then that client types one letter. Prints the median time handle_sync takes for the message
and for the keystroke after it, on a local workspace. The time should follow the message's size,
not M times the run's length.
"""

import argparse
import asyncio
import os
import statistics
import tempfile
import time

from coedit_peer_support import update_message, varstring, varuint
from vantrel import Workspace, WriteCtx

CLIENT = 500


def items(clock, count, text, first_in_root):
    """`count` items of `text` under CLIENT from `clock`, each after the one before."""
    body = b""
    for i in range(count):
        at = clock + i * len(text)
        if i == 0 and first_in_root:
            body += bytes([0x04]) + varuint(1) + varstring("content")
        else:
            body += bytes([0x84]) + varuint(CLIENT) + varuint(at - 1)
        body += varstring(text)
    return varuint(1) + varuint(count) + varuint(CLIENT) + varuint(clock) + body + varuint(0)


async def once(held, sent):
    with tempfile.TemporaryDirectory() as d:
        ws = await Workspace.open_local(os.path.join(d, "ws.db"), os.path.join(d, "cas"))
        typist = WriteCtx.actor(await ws.create_human("typist"))
        await ws.write_as(typist, "/f.txt", b"")
        doc = await ws.open_coedit(typist, "/f.txt")
        await doc.handle_sync(typist, update_message(items(0, 1, "x" * held, True)))
        message = update_message(items(0, sent, "x", True))
        t0 = time.perf_counter()
        await doc.handle_sync(typist, message)
        t1 = time.perf_counter()
        await doc.handle_sync(typist, update_message(items(held, 1, "y", False)))
        t2 = time.perf_counter()
        return len(message), t1 - t0, t2 - t1


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--runs", type=int, default=3)
    args = ap.parse_args()
    print(f"{'held run':>10} {'items sent':>10} {'message':>10} {'sent again':>12} {'keystroke':>10}")
    for held, sent in [(100_000, 1_000), (100_000, 10_000), (1_000_000, 10_000)]:
        rows = [asyncio.run(once(held, sent)) for _ in range(args.runs)]
        size = rows[0][0]
        again = statistics.median(r[1] for r in rows) * 1000
        key = statistics.median(r[2] for r in rows) * 1000
        print(f"{held:>10,} {sent:>10,} {size:>9,}B {again:>10.1f}ms {key:>8.2f}ms")


if __name__ == "__main__":
    main()

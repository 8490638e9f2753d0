#!/usr/bin/env python3
"""A yjs client reconnecting after typing offline: what the handshake costs the server.

    PYTHONPATH=build/python python3 bench/coedit_reconnect_bench.py [--typists 200] [--offline 2000]

A text file of about 20 KB is opened; --typists yjs clients (node, tests/peers) each join and type
50 letters at random places, one update each. Client W holds all of it, goes offline and types
--offline letters at random places (deleting one letter in ten); meanwhile each typist types two
letters more. W then reconnects as a provider does: its step 1 first, then its answers to what the
server sends, then its answer to the server's step 1. Prints, as the median of --runs: the time
handle_sync takes for W's step 1, for W's answers to the step 1 in that reply (if any), and for W's
answer to the server's own step 1, with the bytes of each, and W's text landing whole.

With --ids N, a client holding all of a document of N client ids (one letter each, from one
actor; --contested of them also got a letter from a second actor) reconnects: the bytes each side
sends and the time handle_sync takes over the whole handshake.
"""

import argparse
import asyncio
import os
import random
import statistics
import tempfile
import time

from coedit_peer_support import Node, join, typed, update_message, varstring, varuint
from vantrel import Workspace, WriteCtx


def type_at_random(node, rng, cid, n, deletes=False):
    length = node(op="text", id=cid, name="content")["length"]
    for i in range(n):
        if deletes and i % 10 == 9 and length:
            node(op="delete", id=cid, name="content", index=rng.randrange(length), length=1)
            length -= 1
        else:
            node(op="insert", id=cid, name="content", index=rng.randint(0, length), text="w")
            length += 1


async def answers(doc, ctx, node, cid, frame):
    """Client `cid` reads `frame` and the server takes its answers: (seconds, bytes) of them."""
    taken, size = 0.0, 0
    for r in node(op="sync_read", id=cid, frame=frame.hex())["replies"]:
        r = bytes.fromhex(r)
        t0 = time.perf_counter()
        await doc.handle_sync(ctx, r)
        taken += time.perf_counter() - t0
        size += len(r)
    return taken, size


async def once(typists, offline, seed):
    rng = random.Random(seed)
    node = Node()
    with tempfile.TemporaryDirectory() as d:
        ws = await Workspace.open_local(os.path.join(d, "ws.db"), os.path.join(d, "cas"))
        host = WriteCtx.actor(await ws.create_human("host"))
        body = "".join(f"line {i} of the file as it was written\n" for i in range(500))
        await ws.write_as(host, "/f.txt", body.encode())
        doc = await ws.open_coedit(host, "/f.txt")
        ctxs = [WriteCtx.actor(await ws.create_human(f"t{i}")) for i in range(typists)]
        for i, ctx in enumerate(ctxs):
            await join(doc, ctx, node, f"t{i}", 1000 + i)
            type_at_random(node, rng, f"t{i}", 50)
            # one update for the typist's letters: applied to W and the others below
            await doc.handle_sync(ctx, typed(node, f"t{i}"))
        w = WriteCtx.actor(await ws.create_human("w"))
        await join(doc, w, node, "w", 999)
        type_at_random(node, rng, "w", offline, deletes=True)
        node(op="take_local", id="w")  # offline: never sent
        for i, ctx in enumerate(ctxs):
            node(op="apply", id=f"t{i}", update=(await doc.state_update()).hex())
            node(op="take_local", id=f"t{i}")
            type_at_random(node, rng, f"t{i}", 2)
            await doc.handle_sync(ctx, typed(node, f"t{i}"))

        out = {}
        step1 = bytes.fromhex(node(op="sync_step1", id="w")["frame"])
        start = await doc.sync_start()
        t0 = time.perf_counter()
        answer = await doc.handle_sync(w, step1)
        out["step 1"] = (time.perf_counter() - t0, len(step1))
        out["asked"] = await answers(doc, w, node, "w", answer.reply)
        out["step 2"] = await answers(doc, w, node, "w", start)
        assert await doc.text() == node(op="text", id="w", name="content")["text"]
    node.close()
    return out


def letters_under(clients, clock, after):
    """One letter under each client id at `clock`: after the id's own letter at clock - 1, or, with
    `after` (an id, or 0 for the text's start), each after the one before it, from `after`."""
    out = varuint(len(clients))
    for c in clients:
        out += varuint(1) + varuint(c) + varuint(clock)
        if after is None:
            out += bytes([0x80 | 4]) + varuint(c) + varuint(clock - 1)
        elif after == 0:
            out += bytes([4]) + varuint(1) + varstring("content")
        else:
            out += bytes([0x80 | 4]) + varuint(after) + varuint(0)
        after = c if after is not None else None
        out += varstring("x")
    return out + varuint(0)


async def ids_once(n, contested):
    node = Node()
    with tempfile.TemporaryDirectory() as d:
        ws = await Workspace.open_local(os.path.join(d, "ws.db"), os.path.join(d, "cas"))
        host = WriteCtx.actor(await ws.create_human("host"))
        await ws.write_as(host, "/f.txt", b"hello\n")
        doc = await ws.open_coedit(host, "/f.txt")
        a = WriteCtx.actor(await ws.create_human("a"))
        m = WriteCtx.actor(await ws.create_human("m"))
        ids = list(range(1000, 1000 + n))
        for i in range(0, n, 200):
            after = ids[i - 1] if i else 0
            await doc.handle_sync(a, update_message(letters_under(ids[i:i + 200], 0, after)))
        if contested:
            await doc.handle_sync(m, update_message(letters_under(ids[:contested], 1, None)))
        r = WriteCtx.actor(await ws.create_human("r"))
        await join(doc, r, node, "r", 7)
        sizes = {"client step 1": 0, "client answers": 0, "server step 1": 0, "server replies": 0}
        taken = 0.0

        async def handle(frame, what):
            nonlocal taken
            sizes[what] += len(frame)
            t0 = time.perf_counter()
            answer = await doc.handle_sync(r, frame)
            taken += time.perf_counter() - t0
            sizes["server replies"] += len(answer.reply)
            return answer.reply

        reply = await handle(bytes.fromhex(node(op="sync_step1", id="r")["frame"]), "client step 1")
        start = await doc.sync_start()
        sizes["server step 1"] = len(start)
        pending = [reply, start]
        while pending:
            frame = pending.pop(0)
            for up in node(op="sync_read", id="r", frame=frame.hex())["replies"]:
                pending.append(await handle(bytes.fromhex(up), "client answers"))
        assert await doc.text() == node(op="text", id="r", name="content")["text"]
    node.close()
    return {**{k: (0.0, v) for k, v in sizes.items()}, "handle_sync": (taken, 0)}


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--typists", type=int, default=200)
    ap.add_argument("--offline", type=int, default=2000)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--ids", type=int)
    ap.add_argument("--contested", type=int, default=0)
    args = ap.parse_args()
    if args.ids:
        rows = [asyncio.run(ids_once(args.ids, args.contested)) for _ in range(args.runs)]
        for stage in rows[0]:
            ms = statistics.median(r[stage][0] for r in rows) * 1000
            size = statistics.median(r[stage][1] for r in rows)
            print(f"{stage:>12}: {ms:8.2f} ms {int(size):>9,} B")
        return
    rows = [asyncio.run(once(args.typists, args.offline, seed)) for seed in range(args.runs)]
    for stage in ("step 1", "asked", "step 2"):
        ms = statistics.median(r[stage][0] for r in rows) * 1000
        size = statistics.median(r[stage][1] for r in rows)
        print(f"{stage:>8}: {ms:8.2f} ms {int(size):>9,} B")


if __name__ == "__main__":
    main()

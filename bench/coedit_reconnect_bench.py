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
"""

import argparse
import asyncio
import json
import os
import random
import statistics
import subprocess
import tempfile
import time

from vantrel import Workspace, WriteCtx

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PEER = os.path.join(ROOT, "tests", "peers", "yjs_peer.mjs")


class Node:
    def __init__(self):
        self.p = subprocess.Popen(["node", PEER], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  text=True)

    def __call__(self, **cmd):
        self.p.stdin.write(json.dumps(cmd) + "\n")
        self.p.stdin.flush()
        line = self.p.stdout.readline()
        while line and not line.startswith("{"):
            line = self.p.stdout.readline()
        answer = json.loads(line)
        assert "error" not in answer, (cmd, answer)
        return answer

    def close(self):
        self.p.stdin.close()
        self.p.wait()


def varuint(n):
    out = bytearray()
    while True:
        b, n = n & 0x7F, n >> 7
        out.append(b | 0x80 if n else b)
        if not n:
            return bytes(out)


def update_message(u):
    return varuint(0) + varuint(2) + varuint(len(u)) + u


def typed(node, cid):
    return b"".join(update_message(bytes.fromhex(u))
                    for u in node(op="take_local", id=cid)["updates"])


async def join(doc, ctx, node, cid, client):
    node(op="new", id=cid, client=client)
    for r in node(op="sync_read", id=cid, frame=(await doc.sync_start()).hex())["replies"]:
        await doc.handle_sync(ctx, bytes.fromhex(r))
    step1 = bytes.fromhex(node(op="sync_step1", id=cid)["frame"])
    node(op="sync_read", id=cid, frame=(await doc.handle_sync(ctx, step1)).reply.hex())
    node(op="take_local", id=cid)


def type_at_random(node, rng, cid, n, deletes=False):
    length = node(op="text", id=cid, name="content")["length"]
    for i in range(n):
        if deletes and i % 10 == 9 and length:
            node(op="delete", id=cid, name="content", index=rng.randrange(length), length=1)
            length -= 1
        else:
            node(op="insert", id=cid, name="content", index=rng.randint(0, length), text="w")
            length += 1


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
        replies = [bytes.fromhex(r) for r in
                   node(op="sync_read", id="w", frame=answer.reply.hex())["replies"]]
        taken, size = 0.0, 0
        for r in replies:
            t0 = time.perf_counter()
            await doc.handle_sync(w, r)
            taken += time.perf_counter() - t0
            size += len(r)
        out["asked"] = (taken, size)
        replies = [bytes.fromhex(r) for r in
                   node(op="sync_read", id="w", frame=start.hex())["replies"]]
        taken, size = 0.0, 0
        for r in replies:
            t0 = time.perf_counter()
            await doc.handle_sync(w, r)
            taken += time.perf_counter() - t0
            size += len(r)
        out["step 2"] = (taken, size)
        assert await doc.text() == node(op="text", id="w", name="content")["text"]
    node.close()
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--typists", type=int, default=200)
    ap.add_argument("--offline", type=int, default=2000)
    ap.add_argument("--runs", type=int, default=3)
    args = ap.parse_args()
    rows = [asyncio.run(once(args.typists, args.offline, seed)) for seed in range(args.runs)]
    for stage in ("step 1", "asked", "step 2"):
        ms = statistics.median(r[stage][0] for r in rows) * 1000
        size = statistics.median(r[stage][1] for r in rows)
        print(f"{stage:>8}: {ms:8.2f} ms {int(size):>9,} B")


if __name__ == "__main__":
    main()

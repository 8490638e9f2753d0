"""What a keystroke right after another client's letter still on its way through the relay costs,
through the Python module: the request for the typist's state asked at once, or put off until the
host comes back after its next relay read (handle_sync(put_off=True), ask_put_off).

    python3 bench/coedit_put_off_bench.py [--pg URL]

Two workers A and B (handles on one local workspace) host one text; yjs clients (node,
tests/peers) type. W typed and deleted N = 30 / 300 / 1,000 times on A (its delete set grows),
each relayed to B. Then, 40 times: D types a letter on B; W holds it (another road, as a client
that moved from B does) before A does and types right after it on A; the relay brings D's frame
to A (or never does); the host comes back. Printed per keystroke: the bytes A sends W and W sends
back (requests, answers and what A replies to them; the relayed frame itself is not counted).
A build without put_off asks at once, as put_off=False does.

With --pg (a PostgreSQL URL whose server may create a database), the relay's own latency: the
time from B's publish to A's subscription handing the note over, over 200 letters; a host that
comes back after that read leaves the note that long, and an idle typist whose letter never
comes is asked after the host's poll bound.
"""

import argparse
import asyncio
import random
import statistics
import tempfile
import time
import urllib.parse

from coedit_peer_support import Node, join, typed, update_message
from vantrel import Workspace, WriteCtx

PATH = "/f.txt"


async def handle(doc, ctx, payload, put_off):
    try:
        return await doc.handle_sync(ctx, payload, put_off=put_off)
    except TypeError:  # the build before: asked at once
        return await doc.handle_sync(ctx, payload)


async def road(node, n, relayed, put_off, rounds=40):
    rng = random.Random(n)
    root = tempfile.mkdtemp()
    hs = [await Workspace.open_local(f"{root}/meta.db", f"{root}/content") for _ in range(2)]
    host = await hs[0].create_human("Host")
    w, d = [WriteCtx.actor(await hs[0].create_human(x)) for x in ("W", "D")]
    await hs[0].write_as(WriteCtx.actor(host), PATH, b"hello\n")
    a, b = [await h.open_coedit(WriteCtx.actor(host), PATH) for h in hs]
    sfx = f"{n}{relayed}{put_off}"
    wid, did = "w" + sfx, "d" + sfx

    await join(b, d, node, did, 10)
    await join(a, w, node, wid, 11)

    for k in range(n):
        length = node(op="text", id=wid, name="content")["length"]
        if k % 3 == 2 and length > 1:
            node(op="delete", id=wid, name="content", index=rng.randrange(length - 1), length=1)
        else:
            node(op="insert", id=wid, name="content", index=rng.randint(0, length - 1), text="x")
        r = await a.handle_sync(w, typed(node, wid))
        node(op="sync_read", id=wid, frame=r.reply.hex())
        if r.broadcast:
            await b.apply_relayed(r.broadcast)
            node(op="sync_read", id=did, frame=r.broadcast.hex())
    node(op="take_local", id=did)

    down = up = 0

    async def answer(frame):
        nonlocal down, up
        down += len(frame)
        for r in node(op="sync_read", id=wid, frame=frame.hex())["replies"]:
            up += len(r) // 2
            more = await a.handle_sync(w, bytes.fromhex(r))
            down += len(more.reply)
            node(op="sync_read", id=wid, frame=more.reply.hex())

    for _ in range(rounds):
        at = rng.randint(0, node(op="text", id=did, name="content")["length"] - 1)
        node(op="insert", id=did, name="content", index=at, text="D")
        letter = typed(node, did)
        frame = (await b.handle_sync(d, letter)).broadcast
        node(op="sync_read", id=wid, frame=letter.hex())
        node(op="take_local", id=wid)
        node(op="insert", id=wid, name="content", index=at + 1, text="k")
        key = typed(node, wid)
        r = await handle(a, w, key, put_off)
        await answer(r.reply)
        if relayed:
            node(op="sync_read", id=wid, frame=(await a.apply_relayed(frame)).hex())
        if getattr(r, "put_off", 0):
            await answer(await a.ask_put_off(r.put_off))
        # B and D catch up with A and W (uncounted), as the relay and B's broadcasts bring it.
        await b.apply_relayed(update_message(await a.state_update()))
        node(op="apply", id=did, update=node(op="state", id=wid)["update"])
        node(op="take_local", id=did)
    ta, tw = await a.text(), node(op="text", id=wid, name="content")["text"]
    assert ta == tw, (ta, tw)
    return down / rounds, up / rounds


async def relay_latency(url):
    import psycopg

    name = "vantrel_put_off_bench"
    with psycopg.connect(url, autocommit=True) as c:
        c.execute(f"DROP DATABASE IF EXISTS {name}")
        c.execute(f"CREATE DATABASE {name}")
    parts = urllib.parse.urlsplit(url)
    db = urllib.parse.urlunsplit(parts._replace(path="/" + name))
    root = tempfile.mkdtemp()
    hs = [await Workspace.open_pg(db, f"{root}/content") for _ in range(2)]
    await hs[0].coedit_relay_init()
    sub = await hs[0].coedit_subscribe()
    waits = []
    for i in range(200):
        t = time.perf_counter()
        await hs[1].coedit_publish(PATH, "b", bytes([i % 256]))
        while True:
            notes = await sub.recv()
            if any(n.origin == "b" for n in notes):
                break
        waits.append((time.perf_counter() - t) * 1e3)
    waits.sort()
    print(f"relay publish -> read: median {statistics.median(waits):.2f} ms, "
          f"p90 {waits[len(waits) * 9 // 10]:.2f} ms, worst {waits[-1]:.2f} ms")


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--pg", default=None)
    args = ap.parse_args()
    node = Node()
    for n in (30, 300, 1000):
        for relayed in (True, False):
            for put_off in (False, True):
                down, up = await road(node, n, relayed, put_off)
                print(f"history {n:5}, {'relayed' if relayed else 'never relayed':13}, "
                      f"{'put off' if put_off else 'at once':7}: to W {down:7.1f} B, "
                      f"from W {up:7.1f} B per keystroke")
    node.close()
    if args.pg:
        await relay_latency(args.pg)


asyncio.run(main())

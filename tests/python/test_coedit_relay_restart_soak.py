"""A long run of random sessions of three workers on the PostgreSQL relay: clients typing and
deleting, moving between workers and carrying each other's state, hosts losing repairs (some
published late), workers checkpointing, and workers started again from what landed (some applying
their old notes as another worker's). At the end every worker gets a client that types a letter
(what a worker owes goes out with its next broadcast), the workers settle, and all of them and every
client must read the same. Off unless VANTREL_RESTART_SOAK is set, to "first:count" seeds (e.g.
"0:150"); VANTREL_RESTART_SOAK_STEPS the steps of a session (60), VANTREL_RESTART_SOAK_OUT a file
that gets one JSON line per session: its seed, whether the workers and clients agree (and, if not,
what each read and the steps), and the frames and bytes the workers published."""

import json
import os
import random

import pytest

from test_coedit_relay_lost_repairs import PATH, Relay, checkpoint
from vantrel import Workspace

SOAK = os.environ.get("VANTREL_RESTART_SOAK")
pytestmark = pytest.mark.skipif(not SOAK, reason="a long run: set VANTREL_RESTART_SOAK=first:count")
LETTERS = "abcdefghijklmnopqrstuvwxyz"


def seeds():
    first, count = (SOAK or "0:0").split(":")
    return range(int(first), int(first) + int(count))


class Hosts(Relay):
    """The relay of the lost-repair tests, whose workers also send each frame they publish to
    their own clients, as a host does."""

    async def publish(self, w, frame):
        await super().publish(w, frame)
        if frame:
            for cid, (at, _) in list(self.clients.items()):
                if at == w:
                    await self.down(cid, frame)

    async def connect(self, cid, w):
        """Client `cid` (re)connects to worker w."""
        self.clients[cid] = (w, self.clients[cid][1])
        await self.down(cid, await self.docs[w].sync_start())
        step1 = bytes.fromhex(self.node(op="sync_step1", id=cid)["frame"])
        await self.down(cid, (await self.docs[w].handle_sync(self.clients[cid][1], step1)).reply)

    async def restart(self, w, root, as_anothers, lose):
        """Worker w starts again from what landed and replays every note held."""
        self.hs[w] = await Workspace.open_pg(self.pg, str(root / "cas"))
        self.subs[w] = await self.hs[w].coedit_subscribe()
        self.docs[w] = await (self.hs[w].open_coedit_tree(self.host, self.path, "content")
                              if self.tree else self.hs[w].open_coedit(self.host, PATH))
        self.seen[w] = 0
        self.own_as_anothers = as_anothers
        try:
            for repair in await self.take(w):
                if not lose():
                    await self.publish(w, repair)
        finally:
            self.own_as_anothers = False


async def session(node, pg, root, seed, tree, steps):
    rnd = random.Random(seed * 2 + tree)
    r = await Hosts.open(node, pg, root, tree, workers=3)
    cids = ["a", "b", "c"]
    for i, cid in enumerate(cids):
        await r.join(cid, 1111 * (i + 1), i % 2, cid.upper())
    asked, late, log = {}, [], []
    lose = lambda: rnd.random() < 0.4  # noqa: E731
    for _ in range(steps):
        x = rnd.random()
        cid = rnd.choice(cids)
        w = r.clients[cid][0]
        if x < 0.35:
            n = len(r.text(cid))
            if n > 3 and rnd.random() < 0.3:
                at = rnd.randrange(n - 1)
                length = rnd.randint(1, min(2, n - at))
                await r.edit(cid, at, length)
                log.append(f"{cid}@w{w} deletes {at}+{length}")
            else:
                at = rnd.randint(0, n)
                s = "".join(rnd.choice(LETTERS) for _ in range(rnd.randint(1, 3)))
                await r.edit(cid, at, s)
                log.append(f"{cid}@w{w} types {s!r} at {at}")
            if rnd.random() < 0.2:
                reply = await r.send(cid, answer=False)
                if reply:
                    asked[cid] = (w, reply)
            else:
                await r.send(cid)
        elif x < 0.42 and cid in asked:
            at, reply = asked.pop(cid)
            if at == w:
                await r.down(cid, reply)
        elif x < 0.65:
            tw = rnd.randrange(3)
            for repair in await r.take(tw):
                if repair and lose():
                    if rnd.random() < 0.3:
                        late.append((tw, repair))
                    log.append(f"w{tw} loses a repair")
                else:
                    await r.publish(tw, repair)
        elif x < 0.70:
            other = rnd.choice([c for c in cids if c != cid])
            node(op="apply", id=cid, update=node(op="state", id=other)["update"])
            node(op="take_local", id=cid)
            log.append(f"{cid} gets {other}'s state")
        elif x < 0.78:
            to = rnd.choice([v for v in range(3) if v != w])
            asked.pop(cid, None)
            await r.connect(cid, to)
            log.append(f"{cid} moves to w{to}")
        elif x < 0.85:
            cw = rnd.randrange(3)
            await checkpoint(r, cw)
            log.append(f"w{cw} checkpoints")
        elif x < 0.90:
            kw = rnd.randrange(3)
            as_anothers = rnd.random() < 0.3
            await r.restart(kw, root, as_anothers, lose)
            for c in cids:
                if r.clients[c][0] == kw:
                    asked.pop(c, None)
                    await r.connect(c, kw)
            log.append(f"w{kw} starts again" + (" under another name" if as_anothers else ""))
        elif late:
            lw, repair = late.pop(0)
            await r.publish(lw, repair)
            log.append(f"w{lw} publishes a lost repair late")
    for cid, (at, reply) in asked.items():
        if r.clients[cid][0] == at:
            await r.down(cid, reply)
    for w in range(3):
        await r.join(f"z{w}", 9000 + w, w, f"Z{w}")
        await r.edit(f"z{w}", 0, "Z")
        await r.send(f"z{w}")
        cids.append(f"z{w}")
    for _ in range(4):
        await r.settle()
    states = [await r.state(w) for w in range(3)]
    row = dict(agree=states[0] == states[1] == states[2] and all(
        r.text(c) == states[r.clients[c][0]][0] for c in cids))
    if not row["agree"]:
        row.update(workers=[s[0] for s in states], clients={c: r.text(c) for c in cids}, log=log)
    row.update(frames=r.published, bytes=sum(len(f) for f in r.frames))
    return row


@pytest.mark.parametrize("seed", seeds())
@pytest.mark.parametrize("tree", [False, True], ids=["text", "tree"])
async def test_three_workers_restarting_and_losing_repairs_end_alike(node, pg, tmp_path, tree,
                                                                    seed):
    # A database of its own per session: a relay holding another session's notes of the path
    # would be replayed by a worker that starts again.
    row = dict(tree=tree, seed=seed)
    row.update(await session(node, pg, tmp_path, seed, tree,
                             int(os.environ.get("VANTREL_RESTART_SOAK_STEPS", "60"))))
    if out := os.environ.get("VANTREL_RESTART_SOAK_OUT"):
        with open(out, "a") as f:
            f.write(json.dumps(row) + "\n")
    assert row["agree"], row

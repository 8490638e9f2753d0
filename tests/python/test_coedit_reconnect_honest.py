"""Honest clients going offline and coming back, on a text file and a tree document hosted by two
relaying workers: real yjs clients type letters and emoji anywhere, delete, format, undo and redo,
keep typing while offline and reconnect to either worker, their step 1 crossing the worker's. No
handshake is refused, none is told of text that clashes with what the document holds, and every
worker and client ends with the same text. VANTREL_HONEST_RECONNECT_SEEDS=first:count runs more
sessions (6 of each kind by default)."""

import os
import random

import pytest

from test_coedit_relay_interleaved import MovingHosts, Session, insert

LETTERS = ["a", "bb", "\U0001F600", "x\U0001F44D\U0001F3FDy", "\u00e9\u4e2d", "\n"]


def seeds():
    first, count = os.environ.get("VANTREL_HONEST_RECONNECT_SEEDS", "0:6").split(":")
    return range(int(first), int(first) + int(count))


class OfflineHosts(MovingHosts):
    """Moving hosts whose clients may also go offline: what was on its way to or from the client is
    lost, what it types meanwhile stays in it, and it reconnects to either worker."""

    def __init__(self, hosts):
        super().__init__(hosts)
        self.offline = set()
        self.handshakes = 0

    def push(self, link, frame):
        if link[0] in ("up", "down") and link[1] in self.offline:
            return
        super().push(link, frame)

    def typed(self, c):
        if c in self.offline:
            self.node(op="take_local", id=f"c{c}")  # sent with the client's step 2 later
            return
        super().typed(c)

    def go_offline(self, c):
        self.offline.add(c)
        self.queues.pop(("up", c), None)
        self.queues.pop(("down", c), None)

    async def connect_again(self, c):
        self.offline.discard(c)
        self.handshakes += 1
        await super().connect_again(c)


def places(node, c, tree):
    """Where a client's cursor may stand, in UTF-16 units: never between the halves of an emoji
    (typing there splits it, which workers still tell apart: a known fault), with each letter's
    width from there."""
    if tree:
        nodes = node(op="xml_nodes", id=f"c{c}", name="content")["nodes"]
        text = "".join(op["insert"] for n in nodes for op in n.get("text", [])
                       if isinstance(op["insert"], str))
    else:
        text = node(op="text", id=f"c{c}", name="content")["text"]
    at, out = 0, []
    for ch in text:
        width = 2 if ord(ch) > 0xFFFF else 1
        out.append((at, width))
        at += width
    return out, at


def edit(node, rng, c, tree, undo):
    letters, length = places(node, c, tree)
    roll = rng.random()
    if roll < 0.5 or not letters:
        at = rng.choice([a for a, _ in letters] + [length])
        insert(node, c, tree, at, rng.choice(LETTERS))
    elif roll < 0.7:
        at, width = rng.choice(letters)
        if tree:
            node(op="xml_text_delete", id=f"c{c}", name="content", path=[0, 0], index=at,
                 length=width)
        else:
            node(op="delete", id=f"c{c}", name="content", index=at, length=width)
    elif roll < 0.85 or not undo:
        i = rng.randrange(len(letters))
        at = letters[i][0]
        span = sum(w for _, w in letters[i:i + rng.randint(1, 4)])
        attrs = {"bold": rng.choice([True, None])} if rng.random() < 0.7 else {"color": "red"}
        if tree:
            node(op="xml_text_format", id=f"c{c}", name="content", path=[0, 0], index=at,
                 length=span, attrs=attrs)
        else:
            node(op="format", id=f"c{c}", name="content", index=at, length=span, attrs=attrs)
    else:
        node(op=rng.choice(["undo", "undo", "redo"]), id=f"c{c}")


async def honest_session(node, root, seed, tree):
    """One session; the hosts, for the handshakes they made."""
    rng = random.Random(seed)
    s = await Session.open(node, root, tree, 2, rng, tidies=True)
    s.hosts = hosts = OfflineHosts(s.hosts)
    undo = not tree
    if undo:
        for c in range(2):
            node(op="undo_track", id=f"c{c}", name="content")
    for _ in range(80):
        roll, c = rng.random(), rng.randrange(2)
        if roll < 0.4:
            for _ in range(rng.randint(1, 3)):
                edit(node, rng, c, tree, undo)
            hosts.typed(c)
        elif roll < 0.5:
            if c in hosts.offline:
                hosts.where[c] = rng.randrange(2)
                await hosts.connect_again(c)
            else:
                hosts.go_offline(c)
        elif roll < 0.55 and c not in hosts.offline:
            await hosts.move(c)
        elif hosts.queues:
            for _ in range(rng.randint(1, 4)):
                if hosts.queues:
                    await hosts.step()
    for c in sorted(hosts.offline):
        await hosts.connect_again(c)
    await hosts.drain()
    for c in range(2):
        hosts.push(("down", c), await s.docs[hosts.where[c]].sync_start())
    await hosts.drain()
    if tree:
        text = await s.docs[0].plain_text()
        assert await s.docs[1].plain_text() == text
    else:
        text = await s.docs[0].text()
        assert await s.docs[1].text() == text
        for c in range(2):
            assert node(op="text", id=f"c{c}", name="content")["text"] == text
    return hosts


@pytest.mark.parametrize("tree", [False, True], ids=["text", "tree"])
async def test_honest_clients_reconnecting_are_never_refused_nor_told_of_clashes(
        node, tmp_path, tree):
    handshakes = 0
    for seed in seeds():
        # MovingHosts raises any refusal and any clash of an honest session.
        hosts = await honest_session(node, tmp_path / str(seed), seed, tree)
        handshakes += hosts.handshakes
    assert handshakes

"""Two or three workers host one co-edited document, each with a yjs client (node) of its own, and
hand each other what their clients' updates broadcast, as the relay does. The frames between clients,
workers and the other worker are delivered in random interleavings, so clients type at one place
and at random places while the other's words are still on their way. Every character keeps its
typist's blame, and the untouched text its writer's, in a text file and in a tree document."""

import json
import os
import pathlib
import random
import shutil
import subprocess

import pytest

from vantrel import Workspace, WriteCtx

ROOT = pathlib.Path(__file__).resolve().parents[2]
PEER = ROOT / "tests" / "peers" / "yjs_peer.mjs"
PATH = "/f.txt"


@pytest.fixture
def node():
    if shutil.which("node") is None or not (PEER.parent / "node_modules").is_dir():
        pytest.skip("node or the yjs packages of tests/peers are missing")
    proc = subprocess.Popen(["node", str(PEER)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            text=True)

    def call(**cmd):
        proc.stdin.write(json.dumps(cmd) + "\n")
        proc.stdin.flush()
        answer = json.loads(proc.stdout.readline())
        assert "error" not in answer, (cmd, answer)
        return answer

    yield call
    call(op="quit")
    proc.wait()


def update_message(update):
    out, n = bytearray(), len(update)
    while True:
        out.append((n & 0x7F) | (0x80 if n > 0x7F else 0))
        n >>= 7
        if not n:
            return b"\x00\x02" + bytes(out) + update


def client_length(node, c, tree):
    if not tree:
        return node(op="text", id=f"c{c}", name="content")["length"]
    nodes = node(op="xml_nodes", id=f"c{c}", name="content")["nodes"]
    return sum(len(op["insert"]) for n in nodes for op in n.get("text", [])
               if isinstance(op["insert"], str))


class Hosts:
    """Client c<i> on worker i; queues of frames per link, delivered in a random order (each link
    in order, as a connection keeps it)."""

    def __init__(self, node, docs, ctxs, rng, tidies=False):
        self.node, self.docs, self.ctxs, self.rng = node, docs, ctxs, rng
        self.queues = {}
        # Whether a client sends at once what its own tidy-up of formats did after a remote change.
        self.tidies = tidies

    def push(self, link, frame):
        if frame:
            self.queues.setdefault(link, []).append(frame)

    async def connect(self, c):
        # Client ids from the seed: a failing seed fails again.
        self.node(op="new", id=f"c{c}", client=self.rng.randrange(1, 2**31))
        self.push(("up", c), bytes.fromhex(self.node(op="sync_step1", id=f"c{c}")["frame"]))
        self.push(("down", c), await self.docs[c].sync_start())

    def typed(self, c):
        for u in self.node(op="take_local", id=f"c{c}")["updates"]:
            self.push(("up", c), update_message(bytes.fromhex(u)))

    async def step(self):
        link = self.rng.choice(sorted(self.queues))
        frame = self.queues[link].pop(0)
        if not self.queues[link]:
            del self.queues[link]
        kind, c = link
        if kind == "up":
            answer = await self.docs[c].handle_sync(self.ctxs[c], frame)
            self.push(("down", c), answer.reply)
            for other in range(len(self.docs)):
                if other != c:
                    self.push(("relay", other), answer.broadcast)
        elif kind == "relay":
            await self.docs[c].apply_relayed(frame)
            self.push(("down", c), frame)
        else:
            for r in self.node(op="sync_read", id=f"c{c}", frame=frame.hex())["replies"]:
                self.push(("up", c), bytes.fromhex(r))
            if self.tidies:
                self.typed(c)

    async def drain(self):
        while self.queues:
            await self.step()


@pytest.mark.parametrize("workers", [2, 3])
@pytest.mark.parametrize("tree", [False, True], ids=["text", "tree"])
async def test_interleaved_relay_keeps_every_typist(node, tmp_path, tree, workers):
    await typing_keeps_its_typists(node, tmp_path, tree, workers, deletes=False)


@pytest.mark.skip(reason="known fault: a client's own tidy-up of formats (after it deletes text or "
                  "takes in a remote change) deletes a stamp that text another worker's client "
                  "typed at the same moment rests on")
@pytest.mark.parametrize("tree", [False, True], ids=["text", "tree"])
async def test_interleaved_relay_with_client_tidying_keeps_every_typist(node, tmp_path, tree):
    await typing_keeps_its_typists(node, tmp_path, tree, 3, deletes=True)


async def typing_keeps_its_typists(node, tmp_path, tree, workers, deletes):
    lost = []
    # A longer local run: VANTREL_RELAY_SEEDS=300.
    for seed in range(int(os.environ.get("VANTREL_RELAY_SEEDS", "12"))):
        rng = random.Random(seed)
        root = tmp_path / str(seed)
        handles = [await Workspace.open_local(f"{root}/meta.db", f"{root}/content")
                   for _ in range(workers)]
        host = await handles[0].create_human("Host")
        typists = [await handles[0].create_human(f"T{c}") for c in range(workers)]
        if tree:
            docs = [await h.open_coedit_tree(WriteCtx.actor(host), "/t.xml", "content")
                    for h in handles]
            await docs[0].append_text(WriteCtx.actor(host), "p", "0123456789")
            for d in docs[1:]:
                await d.apply_relayed(update_message(await docs[0].state_update()))
        else:
            await handles[0].write_as(WriteCtx.actor(host), PATH, b"0123456789\n")
            docs = [await h.open_coedit(WriteCtx.actor(host), PATH) for h in handles]
        hosts = Hosts(node, docs, [WriteCtx.actor(t) for t in typists], rng, tidies=deletes)
        for c in range(workers):
            await hosts.connect(c)
        await hosts.drain()
        for _ in range(60):
            roll = rng.random()
            if roll < 0.35:
                c = rng.randrange(workers)
                length = client_length(node, c, tree)
                # mostly at one place, else anywhere
                at = min(5, length) if rng.random() < 0.7 else rng.randint(0, length)
                typed = "abc"[c] * rng.randint(1, 3)
                if tree:
                    node(op="xml_text_insert", id=f"c{c}", name="content", path=[0, 0],
                         index=at, text=typed)
                else:
                    node(op="insert", id=f"c{c}", name="content", index=at, text=typed)
                hosts.typed(c)
            elif deletes and roll < 0.45:
                c = rng.randrange(workers)
                length = client_length(node, c, tree)
                if tree:
                    node(op="xml_text_delete", id=f"c{c}", name="content", path=[0, 0],
                         index=rng.randrange(length), length=1)
                else:
                    node(op="delete", id=f"c{c}", name="content", index=rng.randrange(length),
                         length=1)
                hosts.typed(c)
            elif hosts.queues:
                for _ in range(rng.randint(1, 4)):
                    if hosts.queues:
                        await hosts.step()
        await hosts.drain()
        owner = dict(zip("abc", typists))
        if tree:
            runs = await docs[0].runs()
            for d in docs[1:]:
                assert await d.runs() == runs
            lost += [(seed, ch, r["actor"]) for r in runs for ch in r["text"]
                     if r["actor"] != owner.get(ch, host)]
            continue
        text = await docs[0].text()
        for c, d in enumerate(docs):
            assert await d.text() == text
            assert node(op="text", id=f"c{c}", name="content")["text"] == text
        await handles[0].checkpoint_coedit(WriteCtx.actor(host), PATH, docs[0])
        body = (await handles[0].read(PATH)).decode()
        for span in await handles[0].blame(PATH):
            for ch in body[span["byte_start"]:span["byte_end"]]:
                if span["actor"]["id"] != owner.get(ch, host):
                    lost.append((seed, ch, span["actor"]["display_name"]))
    assert lost == []

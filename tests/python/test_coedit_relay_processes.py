"""Two worker processes host one co-edited document through the PostgreSQL relay, as the guide
says: each has one yjs client (node) typing words at one place, publishes what its client's
updates broadcast, and applies and hands its client what the other worker published. Every word
keeps its typist's blame."""

import asyncio
import json
import multiprocessing
import os
import pathlib
import queue
import random
import re
import shutil
import signal
import subprocess
import time
import uuid

import pytest

from conftest import update_message, varuint
from vantrel import S3Config, Workspace, WriteCtx

ROOT = pathlib.Path(__file__).resolve().parents[2]
PEER = ROOT / "tests" / "peers" / "yjs_peer.mjs"
PATH = "/doc.md"
WORDS = 30  # per typist
PATIENCE = 60  # seconds; only reached when something is wrong


@pytest.fixture
def pg(pg):
    if shutil.which("node") is None or not (PEER.parent / "node_modules").is_dir():
        pytest.skip("node or the yjs packages of tests/peers are missing")
    return pg


class Client:
    """A yjs document under node, driven one JSON command a line."""

    def __init__(self):
        self.node = subprocess.Popen(["node", str(PEER)], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        self.call(op="new", id="c")

    def call(self, **cmd):
        self.node.stdin.write(json.dumps(cmd) + "\n")
        self.node.stdin.flush()
        answer = json.loads(self.node.stdout.readline())
        assert answer.get("ok", True), (cmd, answer)
        return answer

    def read(self, frame):
        answer = self.call(op="sync_read", id="c", frame=frame.hex())
        return [bytes.fromhex(r) for r in answer["replies"]]

    async def join(self, doc, ctx):
        """Joins doc as ctx: the server's step 1 and the client's, each answered."""
        for reply in self.read(await doc.sync_start()):
            await doc.handle_sync(ctx, reply)
        step1 = bytes.fromhex(self.call(op="sync_step1", id="c")["frame"])
        self.read((await doc.handle_sync(ctx, step1)).reply)

    def close(self):
        self.call(op="quit")
        self.node.wait()


def worker(db, cas, origin, actor, tag, seed, out, tally):
    """tally holds, per worker i, at 3i the frames it published (counted before each goes out), at
    3i+1 the other's notes it handled (counted once their repair went out) and at 3i+2 whether
    it has typed and seen every word."""
    me = int(origin[1:])
    other = 1 - me

    async def main():
        pace = random.Random(seed)
        ws = await Workspace.open_pg(db, cas)
        ctx = WriteCtx.actor(actor)
        doc = await ws.open_coedit(ctx, PATH)
        relay = await ws.coedit_subscribe()
        client = Client()
        await client.join(doc, ctx)
        client.call(op="take_local", id="c")

        async def take_relayed():
            while True:
                for note in await relay.recv():
                    if note.origin != origin and note.path == PATH:
                        repair = await doc.apply_relayed(note.delta)
                        client.read(note.delta)
                        # Stamps the frame took from text only this worker held, given back.
                        if repair:
                            client.read(repair)
                            tally[3 * me] += 1
                            await ws.coedit_publish(PATH, origin, repair)
                        tally[3 * me + 1] += 1

        relaying = asyncio.create_task(take_relayed())
        mine = [f"{tag}{i} " for i in range(WORDS)]
        last = None
        for word in mine:
            text = client.call(op="text", id="c", name="content")["text"]
            at = 5 if last is None else text.index(last) + len(last)
            client.call(op="insert", id="c", name="content", index=at, text=word)
            last = word
            taken = client.call(op="take_local", id="c")["updates"]
            sent = b"".join(update_message(bytes.fromhex(u)) for u in taken)
            r = await doc.handle_sync(ctx, sent)
            if r.reply:
                client.read(r.reply)
            if r.broadcast:
                tally[3 * me] += 1
                await ws.coedit_publish(PATH, origin, r.broadcast)
            await asyncio.sleep(pace.random() * 0.004)
        theirs = [f"{'B' if tag == 'A' else 'A'}{i} " for i in range(WORDS)]
        deadline = time.monotonic() + PATIENCE
        while time.monotonic() < deadline:
            text = await doc.text()
            if all(w in text for w in mine + theirs):
                break
            await asyncio.sleep(0.05)
        tally[3 * me + 2] = 1

        def settled():
            # Past typing, a worker publishes only a repair of a note of the other's. So once
            # each has typed and handled every note the other published, nothing is on its way
            # any more. The other's handled count is read before its published count: a repair
            # is counted as published before the note that caused it is counted as handled.
            if not tally[3 * other + 2] or tally[3 * other + 1] != tally[3 * me]:
                return False
            return tally[3 * other] == tally[3 * me + 1]

        while not settled() and time.monotonic() < deadline:
            await asyncio.sleep(0.02)
        relaying.cancel()
        client.close()
        out.put((origin, await doc.text(), await doc.state_update(), settled()))

    asyncio.run(main())


def run_worker_processes(target, pg, cas, typists, tags, round_, tallied=False):
    """Runs one worker process per tag (worker "w<i>" typing as typists[tag]) and returns what each
    put on the queue, in the order they finished. tallied passes the workers a shared tally."""
    spawn = multiprocessing.get_context("spawn")
    out = spawn.Queue()
    extra = (spawn.Array("q", 3 * len(tags)),) if tallied else ()
    workers = [spawn.Process(target=target, args=(pg, cas, f"w{i}", typists[tag], tag,
                                                  round_ * 2 + i, out, *extra))
               for i, tag in enumerate(tags)]
    for w in workers:
        w.start()
    results = [out.get(timeout=2 * PATIENCE) for _ in workers]
    for w in workers:
        w.join()
    return results


async def land_state(ws, author, state):
    """Lands a worker's state as the path's checkpoint: its blame is what the stamps say."""
    await land_frames(ws, author, [dict(frame=state_frame(state))])


async def land_frames(ws, author, frames):
    """Lands what a document opened now holds once it applied frames (apply_relayed's
    arguments): its blame is what the stamps say."""
    doc = await ws.open_coedit(WriteCtx.actor(author), PATH)
    for f in frames:
        await doc.apply_relayed(**f)
    await ws.checkpoint_coedit(WriteCtx.actor(author), PATH, doc)


@pytest.mark.parametrize("round_", range(12))
async def test_words_typed_at_one_place_on_two_worker_processes_keep_their_typists(
        pg, tmp_path, round_):
    cas = str(tmp_path / "cas")
    ws = await Workspace.open_pg(pg, cas)
    seed_author = await ws.create_human("seed")
    typists = {"A": await ws.create_human("a"), "B": await ws.create_human("b")}
    await ws.write_as(WriteCtx.actor(seed_author), PATH, b"hello\n")
    await ws.coedit_relay_init()

    results = run_worker_processes(worker, pg, cas, typists, "AB", round_, tallied=True)
    assert [r[3] for r in results] == [True, True], "the workers never settled"
    assert results[0][1] == results[1][1]

    # The state one worker holds, landed: its blame is what the stamps say.
    await land_state(ws, seed_author, results[0][2])
    body = await ws.read(PATH)
    owner = [None] * len(body)
    for span in await ws.blame(PATH):
        owner[span["byte_start"]:span["byte_end"]] = \
            [span["actor"]["id"]] * (span["byte_end"] - span["byte_start"])
    wrong = [m.group(0).decode() for m in re.finditer(rb"([AB])\d+ ", body)
             if set(owner[m.start():m.end()]) != {typists[m.group(1).decode()]}]
    assert wrong == [], body.decode()


async def open_store(db, store):
    """A workspace on the database db whose content is in store: ("local", dir) or ("s3",
    S3Config fields)."""
    kind, where = store
    if kind == "s3":
        return await Workspace.open_pg_s3(db, S3Config(**where))
    return await Workspace.open_pg(db, where)


def deleting_worker(db, store, origin, actor, letter, seed, out, kill=None, together=None):
    """A worker whose client types runs of its letter, mostly at one place, and deletes a character
    anywhere now and then; the client's tidy-ups after what arrives go to the worker at once. Each
    frame goes out with what the document had applied, and each note is applied with its place.
    With kill=(point, n) the worker SIGKILLs itself the n-th time it reaches point: "relayed"
    (a note applied, its repair not yet sent), "handled" (its client's update taken, not yet
    published) or "published". With together (a barrier) the workers start typing at once, once
    each has its client joined."""
    async def main():
        rng = random.Random(seed)
        ws = await open_store(db, store)
        ctx = WriteCtx.actor(actor)
        doc = await ws.open_coedit(ctx, PATH)
        relay = await ws.coedit_subscribe()
        client = Client()
        await client.join(doc, ctx)
        if together is not None:
            await asyncio.get_running_loop().run_in_executor(None, together.wait, 2 * PATIENCE)
        lock = asyncio.Lock()
        reached = {}

        def point(name):
            reached[name] = reached.get(name, 0) + 1
            if kill == (name, reached[name]):
                os.kill(os.getpid(), signal.SIGKILL)

        async def publish(frame):
            await ws.coedit_publish(PATH, origin, frame, applied=await doc.relayed_seq())
            point("published")

        async def send_local():
            taken = client.call(op="take_local", id="c")["updates"]
            if taken:
                sent = b"".join(update_message(bytes.fromhex(u)) for u in taken)
                r = await doc.handle_sync(ctx, sent)
                client.read(r.reply)
                if r.broadcast:
                    point("handled")
                    await publish(r.broadcast)

        async def take_relayed():
            while True:
                for note in await relay.recv():
                    if note.origin != origin and note.path == PATH:
                        async with lock:
                            repair = await doc.apply_relayed(note.delta, seq=note.seq,
                                                             origin=note.origin,
                                                             applied=note.applied)
                            point("relayed")
                            client.read(note.delta)
                            if repair:
                                client.read(repair)
                                await publish(repair)
                            await send_local()
                    elif note.path == PATH:
                        # The worker's own note: its document learns the seq it went out with.
                        async with lock:
                            fresh = await doc.relayed_own(note.delta, note.seq)
                            if fresh:
                                client.read(fresh)
                                await publish(fresh)

        relaying = asyncio.create_task(take_relayed())
        for _ in range(150):
            async with lock:
                text = client.call(op="text", id="c", name="content")["text"]
                if len(text) > 3 and rng.random() < 0.3:
                    client.call(op="delete", id="c", name="content",
                                index=rng.randrange(len(text) - 1), length=1)
                else:
                    at = min(5, len(text)) if rng.random() < 0.7 else rng.randint(0, len(text))
                    client.call(op="insert", id="c", name="content", index=at,
                                text=letter * rng.randint(1, 3))
                await send_local()
            await asyncio.sleep(rng.random() * 0.004)
        await asyncio.sleep(3)  # what is still on its way arrives
        relaying.cancel()
        client.close()
        out.put((origin, await doc.state_update()))

    asyncio.run(main())


async def misblamed(ws, author, frames, typists):
    """The letters not blamed on their typist once a document that applied frames is landed."""
    await land_frames(ws, author, frames)
    body = (await ws.read(PATH)).decode()
    return [(ch, span["actor"]["display_name"]) for span in await ws.blame(PATH)
            for ch in body[span["byte_start"]:span["byte_end"]]
            if span["actor"]["id"] != typists.get(ch, author)]


# A few rounds by default. Each round's timing is the processes' own, and an order that misplaces
# a stamp may come once in many rounds: a soak runs more with VANTREL_RELAY_DELETE_ROUNDS=N
# (locally, in parallel copies).
@pytest.mark.parametrize("round_", range(int(os.environ.get("VANTREL_RELAY_DELETE_ROUNDS", "2"))))
async def test_typing_and_deleting_on_two_worker_processes_keeps_every_typist(pg, tmp_path, round_):
    ws, seed_author, typists = await deleting_setup(pg, ("local", str(tmp_path / "cas")))
    states = dict(run_worker_processes(deleting_worker, pg, ("local", str(tmp_path / "cas")),
                                       typists, "ab", round_))
    wrong = await misblamed(ws, seed_author, [dict(frame=state_frame(states["w0"]))], typists)
    assert wrong == []


async def deleting_setup(pg, store):
    ws = await open_store(pg, store)
    seed_author = await ws.create_human("seed")
    typists = {"a": await ws.create_human("a"), "b": await ws.create_human("b")}
    await ws.write_as(WriteCtx.actor(seed_author), PATH, b"0123456789\n")
    await ws.coedit_relay_init()
    return ws, seed_author, typists


def state_frame(state):
    return bytes([0, 1]) + varuint(len(state)) + state


KILL_POINTS = ["relayed", "handled", "published"]


KILL_ROUNDS = range(int(os.environ.get("VANTREL_RELAY_KILL_ROUNDS", "3")))


@pytest.mark.skipif("VANTREL_RELAY_KILL_ROUNDS" not in os.environ,
                    reason="a soak of worker processes killed at each step, run locally with "
                           "VANTREL_RELAY_KILL_ROUNDS=N")
@pytest.mark.parametrize("store", ["local", "s3"])
@pytest.mark.parametrize("round_", KILL_ROUNDS)
async def test_a_worker_killed_at_any_step_leaves_every_typist_to_the_survivor(
        pg, tmp_path, store, round_):
    # Worker w0 dies (SIGKILL) at a step chosen by the round; w1 goes on. What w1 holds blames
    # every letter on its typist: a repair w0 owed is made by w1.
    ws, seed_author, typists, kill, states = await killed_round(pg, tmp_path, store, round_)
    wrong = await misblamed(ws, seed_author, [dict(frame=state_frame(states["w1"]))], typists)
    assert wrong == [], kill


@pytest.mark.parametrize("store", ["local", "s3"])
@pytest.mark.parametrize("round_", KILL_ROUNDS)
async def test_a_worker_that_starts_hosting_after_a_kill_rebuilds_every_typist(
        pg, tmp_path, store, round_):
    ws, seed_author, typists, kill, _ = await killed_round(pg, tmp_path, store, round_)
    replay = [dict(frame=n.delta, seq=n.seq, origin=n.origin, applied=n.applied)
              for n in await ws.coedit_replay(PATH)]
    assert await misblamed(ws, seed_author, replay, typists) == [], kill


async def killed_round(pg, tmp_path, store, round_):
    """Runs two deleting workers, w0 killed at a step the round chooses; the workspace, its
    writer, the typists, the kill and the states of the workers that finished."""
    if store == "s3":
        endpoint = os.environ.get("VANTREL_TEST_S3_ENDPOINT")
        if not endpoint:
            pytest.skip("VANTREL_TEST_S3_ENDPOINT unset (scripts/services)")
        where = dict(bucket=os.environ.get("VANTREL_TEST_S3_BUCKET", "vantrel-test"),
                     region=os.environ.get("VANTREL_TEST_S3_REGION", "us-east-1"),
                     endpoint=endpoint, allow_http=True, access_key_id="testing",
                     secret_access_key="testing", prefix=f"t-{uuid.uuid4().hex}")
    else:
        where = str(tmp_path / "cas")
    ws, seed_author, typists = await deleting_setup(pg, (store, where))
    rng = random.Random(round_)
    kill = (KILL_POINTS[round_ % len(KILL_POINTS)], rng.randint(1, 40))
    spawn = multiprocessing.get_context("spawn")
    out = spawn.Queue()
    # Both type while the other does: a worker that starts typing alone for long is the fault
    # the test above names, not what this one is about.
    together = spawn.Barrier(2)
    workers = [spawn.Process(target=deleting_worker,
                             args=(pg, (store, where), f"w{i}", typists[letter], letter,
                                   round_ * 2 + i, out, kill if i == 0 else None, together))
               for i, letter in enumerate("ab")]
    for w in workers:
        w.start()
    states = {}
    deadline = time.monotonic() + 2 * PATIENCE
    while "w1" not in states and time.monotonic() < deadline:
        try:
            origin, state = out.get(timeout=0.5)
            states[origin] = state
        except queue.Empty:
            pass
    for w in workers:
        w.join(timeout=PATIENCE)
    assert "w1" in states
    return ws, seed_author, typists, kill, states

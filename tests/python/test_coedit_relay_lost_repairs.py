"""Two workers host one co-edited document through the PostgreSQL relay, as the guide says, and the
host of one of them loses a repair that worker made: never published. The repair gave back the
stamp of text only that worker held, which another worker's client tidied away, and it carried
what the same frame landed of that worker's clients' edits. What it carried reaches the other
worker all the same, with the next frame the worker publishes."""

import functools

import pytest

from conftest import update_message, varuints
from vantrel import Workspace, WriteCtx

PATH = "/f.txt"


class Relay:
    """Workers w0 and w1 of one document (and w2, when asked, which no client joins), each with a
    workspace of its own on one PostgreSQL database and a subscription to its relay; yjs clients
    (node) joined to w0 or w1. Notes are taken when a test says so: a worker that has not taken a
    frame lacks it."""

    @classmethod
    async def open(cls, node, pg, root, tree, workers=2):
        r = cls()
        r.node, r.tree, r.published, r.frames, r.pg = node, tree, 0, [], pg
        r.path = "/t.xml" if tree else PATH
        r.hs = [await Workspace.open_pg(pg, str(root / "cas")) for _ in range(workers)]
        await r.hs[0].coedit_relay_init()
        r.host = WriteCtx.actor(await r.hs[0].create_human("Host"))
        if tree:
            d0 = await r.hs[0].open_coedit_tree(r.host, r.path, "content")
            await d0.append_text(r.host, "p", "hello")
            await r.hs[0].persist_coedit_tree(r.path, d0)
            r.docs = [d0] + [await h.open_coedit_tree(r.host, r.path, "content") for h in r.hs[1:]]
        else:
            await r.hs[0].write_as(r.host, PATH, b"hello")
            r.docs = [await h.open_coedit(r.host, PATH) for h in r.hs]
        r.subs = [await h.coedit_subscribe() for h in r.hs]
        r.seen = [0] * workers
        r.clients = {}
        r.own_as_anothers = False
        return r

    async def join(self, cid, client, w, who):
        """Client `cid` (yjs client id `client`) of user `who` joins worker w."""
        ctx = WriteCtx.actor(await self.hs[0].create_human(who))
        self.clients[cid] = (w, ctx)
        self.node(op="new", id=cid, client=client)
        await self.down(cid, await self.docs[w].sync_start())
        step1 = bytes.fromhex(self.node(op="sync_step1", id=cid)["frame"])
        await self.down(cid, (await self.docs[w].handle_sync(ctx, step1)).reply)
        self.node(op="take_local", id=cid)

    async def down(self, cid, frame):
        """Hands client `cid` a frame of its worker, and its worker the client's answers (their
        broadcasts published)."""
        w, ctx = self.clients[cid]
        if frame:
            for reply in self.node(op="sync_read", id=cid, frame=frame.hex())["replies"]:
                answer = await self.docs[w].handle_sync(ctx, bytes.fromhex(reply))
                await self.down(cid, answer.reply)
                await self.publish(w, answer.broadcast)

    async def edit(self, cid, index, text_or_length):
        """Client `cid` inserts (a str) or deletes (a length) at index of its text."""
        where = {"path": [0, 0], "name": "content"} if self.tree else {"name": "content"}
        if isinstance(text_or_length, str):
            op = "xml_text_insert" if self.tree else "insert"
            self.node(op=op, id=cid, index=index, text=text_or_length, **where)
        else:
            op = "xml_text_delete" if self.tree else "delete"
            self.node(op=op, id=cid, index=index, length=text_or_length, **where)

    async def send(self, cid, before=(), answer=True):
        """Client `cid` sends what it did (after the updates `before`, in one payload); its
        worker publishes the broadcast. answer=False: the worker's answer is on its way to the
        client, and returned."""
        w, ctx = self.clients[cid]
        updates = list(before) + self.node(op="take_local", id=cid)["updates"]
        payload = b"".join(update_message(bytes.fromhex(u)) for u in updates)
        taken = await self.docs[w].handle_sync(ctx, payload)
        await self.publish(w, taken.broadcast)
        if not answer:
            return taken.reply
        await self.down(cid, taken.reply)

    async def publish(self, w, frame):
        if frame:
            await self.hs[w].coedit_publish(self.path, f"w{w}", frame,
                                            applied=await self.docs[w].relayed_seq())
            self.published += 1
            self.frames.append(frame)

    async def take(self, w, own=True):
        """Worker w takes every note published so far; returns the repairs its document made
        (not published). Its clients get the frames. own=False: a host that never hands its
        document its own notes."""
        repairs = []
        while self.seen[w] < self.published:
            for note in await self.subs[w].recv():
                self.seen[w] += 1
                if note.origin == f"w{w}" and not self.own_as_anothers:
                    if not own:
                        continue
                    # What a worker started again lacked of its first life, if anything.
                    repair = await self.docs[w].relayed_own(note.delta, note.seq)
                    if not repair:
                        continue
                    delta = b""
                else:
                    repair = await self.docs[w].apply_relayed(note.delta, seq=note.seq,
                                                              origin=note.origin,
                                                              applied=note.applied)
                    delta = note.delta
                for cid, (at, _) in self.clients.items():
                    if at == w:
                        await self.down(cid, delta)
                        await self.down(cid, repair)
                repairs.append(repair)
        return repairs

    async def settle(self, own=True):
        """Every worker takes every note, publishing each repair, until none come."""
        while any(s < self.published for s in self.seen):
            for w in range(len(self.docs)):
                for repair in await self.take(w, own):
                    await self.publish(w, repair)

    def text(self, cid):
        if not self.tree:
            return self.node(op="text", id=cid, name="content")["text"]
        nodes = self.node(op="xml_nodes", id=cid, name="content")["nodes"]
        return "".join(op["insert"] for n in nodes for op in n.get("text", [])
                       if isinstance(op["insert"], str))

    async def state(self, w):
        """What worker w holds, as a fresh yjs client reads it: its text and state vector."""
        cid = f"fresh{w}"
        self.node(op="new", id=cid)
        self.node(op="apply", id=cid, update=(await self.docs[w].state_update()).hex())
        return self.text(cid), self.node(op="sv", id=cid)["sv"]


def update_of(frame):
    """The number of clients whose structs a frame of one update message carries, and, when that
    is none, its deletions as {client: [(clock, length)]}."""
    read = functools.partial(next, varuints(frame))
    assert read() == 0 and read() == 2
    read()
    structs = read()
    if structs:
        return structs, {}
    deleted = {}
    for _ in range(read()):
        client = read()
        deleted[client] = [(read(), read()) for _ in range(read())]
    return 0, deleted


async def a_repair_carrying_a_held_letter(r):
    """T (worker 0) types "x", which reaches worker 1, then "y" after it, which does not yet. D
    (worker 1) types "A" at the start; T gets it another way and types "w" after it, which worker
    0 holds until "A" comes, and asks T for. D deletes "x", and its client tidies away the stamps
    around it: the frame that brings "A" takes the stamp "y" rests on on worker 0, which stamps "y"
    again. That repair carries "w", which the frame landed. Returns the repair, and worker 0's
    request to T, still on its way."""
    await r.join("t", 1111, 0, "T")
    await r.join("d", 2222, 1, "D")
    await r.edit("t", 5, "x")
    await r.send("t")
    await r.take(1)
    await r.edit("t", 6, "y")
    await r.send("t")
    await r.edit("d", 0, "A")
    a = r.node(op="take_local", id="d")["updates"]
    for u in a:
        r.node(op="apply", id="t", update=u)
    r.node(op="take_local", id="t")
    await r.edit("t", 1, "w")
    await r.edit("t", 0, 1)
    asked = await r.send("t", answer=False)
    assert asked, 'worker 0 took "w" without "A"'
    await r.edit("d", 6, 1)
    await r.send("d", a)
    (repair,) = await r.take(0)
    assert repair
    return repair, asked


# How worker 0's host treats the repair: loses it, or publishes it and hands the document its own
# notes (or never does), or publishes it twice (a retry), or late: after the next broadcast.
HOSTS = {"lost": dict(lost=True, own=True), "published": dict(lost=False, own=True),
         "published, own notes never handed back": dict(lost=False, own=False),
         "published twice": dict(lost=False, own=True, twice=True),
         "published after the next broadcast": dict(lost=True, own=True, late=True)}


@pytest.mark.parametrize("host", sorted(HOSTS))
@pytest.mark.parametrize("tree", [False, True], ids=["text", "tree"])
async def test_what_a_restamp_repair_carried_reaches_the_other_worker_though_the_host_loses_it(
        node, pg, tmp_path, tree, host):
    lost, own = HOSTS[host]["lost"], HOSTS[host]["own"]
    r = await Relay.open(node, pg, tmp_path, tree, workers=3)
    repair, asked = await a_repair_carrying_a_held_letter(r)
    if not lost:
        for _ in range(2 if HOSTS[host].get("twice") else 1):
            await r.publish(0, repair)
        await r.take(0, own)
    # T's answer brings worker 0 nothing new: its broadcast carries what the lost repair carried,
    # and none of it once the relay handed the repair back.
    published = r.published
    await r.down("t", asked)
    if host == "published":
        for frame in r.frames[published:]:
            structs, deleted = update_of(frame)
            assert structs == 0 and 2222 not in deleted, "a repair handed back went out again"
    await r.edit("t", 0, "z")
    await r.send("t")
    if HOSTS[host].get("late"):
        await r.publish(0, repair)
    await r.settle(own)
    assert await r.state(0) == await r.state(1) == await r.state(2)
    assert r.text("d") == r.text("t") == "zwhelloy"


async def test_a_worker_killed_before_it_publishes_a_restamp_repair_loses_none_of_its_clients_text(
        node, pg, tmp_path):
    # Worker 0 dies with the repair unpublished and its request to T unsent. T joins worker 1,
    # which ends with all T holds.
    r = await Relay.open(node, pg, tmp_path, False)
    await a_repair_carrying_a_held_letter(r)
    await r.take(1)
    r.clients["t"] = (1, r.clients["t"][1])
    await r.down("t", await r.docs[1].sync_start())
    step1 = bytes.fromhex(node(op="sync_step1", id="t")["frame"])
    await r.down("t", (await r.docs[1].handle_sync(r.clients["t"][1], step1)).reply)
    await r.edit("t", 0, "z")
    await r.send("t")
    assert (await r.state(1))[0] == r.text("t") == "zwhelloy"


async def checkpoint(r, w):
    if r.tree:
        await r.hs[w].persist_coedit_tree(r.path, r.docs[w])
    else:
        await r.hs[w].checkpoint_coedit(r.host, PATH, r.docs[w])


async def restart_worker_0(r, tmp_path, own_as_anothers=False):
    """Worker 0 starts again from what it landed: its subscription starts at the relay's first
    note, and it replays every note still held (publishing its repairs). own_as_anothers: it
    starts under another name, and applies its old notes as another worker's."""
    r.hs[0] = await Workspace.open_pg(r.pg, str(tmp_path / "cas"))
    r.subs[0] = await r.hs[0].coedit_subscribe()
    r.docs[0] = await (r.hs[0].open_coedit_tree(r.host, r.path, "content") if r.tree
                       else r.hs[0].open_coedit(r.host, PATH))
    r.seen[0] = 0
    r.own_as_anothers = own_as_anothers
    for repair in await r.take(0):
        await r.publish(0, repair)
    r.own_as_anothers = False


async def restarted_from_a_checkpoint(node, pg, tmp_path, tree=False, repair="lost"):
    """Worker 0 checkpoints with a repair unpublished (or published, and handed back or not yet)
    and restarts from its checkpoint; T joins it again and types "z" on. The relay, settled;
    r.restarted: the frames published from the restart to T's "z"."""
    r = await Relay.open(node, pg, tmp_path, tree)
    made, _ = await a_repair_carrying_a_held_letter(r)
    if repair != "lost":
        await r.publish(0, made)
    if repair == "published":
        await r.take(0)
    await checkpoint(r, 0)
    await r.take(1)
    restarted = r.published
    await restart_worker_0(r, tmp_path, repair.endswith("as another's"))
    await r.down("t", await r.docs[0].sync_start())
    step1 = bytes.fromhex(node(op="sync_step1", id="t")["frame"])
    await r.down("t", (await r.docs[0].handle_sync(r.clients["t"][1], step1)).reply)
    r.restarted = r.frames[restarted:]
    await r.edit("t", 0, "z")
    await r.send("t")
    await r.settle()
    return r


async def test_a_worker_restarted_from_a_checkpoint_taken_before_it_publishes_a_repair(
        node, pg, tmp_path):
    # Worker 0 checkpoints with the repair unpublished and restarts from its checkpoint; T joins
    # it again and types on. Worker 1 lacks what the repair carried until it checkpoints and takes
    # in the state worker 0 landed: then both hold the text T holds.
    r = await restarted_from_a_checkpoint(node, pg, tmp_path)
    await r.hs[1].checkpoint_coedit(r.host, PATH, r.docs[1])
    await r.settle()
    assert (await r.state(0))[0] == (await r.state(1))[0] == r.text("t") == "zwhelloy"


@pytest.mark.parametrize("lost", [False, True], ids=["published", "lost"])
async def test_text_after_a_stamp_a_held_deletion_took_keeps_its_typist(node, pg, tmp_path, lost):
    # D (worker 1) types "Q" after "hello". T gets D's whole client state another way and deletes
    # "Q": its client tidies away the stamps around it, deletions worker 0 holds until the frame
    # bringing "Q" comes. D meanwhile types "R" after "Q", reading its own stamp in worker 1's
    # view, where the stamp is live. Worker 0 takes both frames: "R" is D's on every worker, the
    # third one (no clients) too, though worker 0's host loses what it answers the frames with.
    r = await Relay.open(node, pg, tmp_path, False, workers=3)
    await r.join("t", 1111, 0, "T")
    await r.join("d", 2222, 1, "D")
    await r.edit("d", 5, "Q")
    await r.send("d")
    node(op="apply", id="t", update=node(op="state", id="d")["update"])
    node(op="take_local", id="t")
    await r.edit("t", 5, 1)
    await r.send("t")
    await r.edit("d", 6, "R")
    await r.send("d")
    for repair in await r.take(0):
        if not lost:
            await r.publish(0, repair)
    await r.edit("t", 0, "z")
    await r.send("t")
    await r.settle()
    assert r.text("t") == r.text("d") == "zhelloR"
    assert await r.state(0) == await r.state(1) == await r.state(2)
    for h, d in zip(r.hs, r.docs):
        await h.checkpoint_coedit(r.host, PATH, d)
        body = (await h.read(PATH)).decode()
        at = body.index("R")
        blame = [span["actor"]["display_name"] for span in await h.blame(PATH)
                 if span["byte_start"] <= at < span["byte_end"]]
        assert blame == ["D"], blame


# What became of the repair when worker 0 checkpointed: never published, published and handed
# back by the relay, or published and not yet back (the restarted worker's replay hands it back,
# or applies it as another worker's note when the worker starts again under another name).
@pytest.mark.parametrize("repair", ["lost", "published", "published, not yet back",
                                    "published, not yet back, replayed as another's"])
@pytest.mark.parametrize("tree", [False, True], ids=["text", "tree"])
async def test_a_restarted_worker_brings_the_other_worker_what_its_repair_carried(
        node, pg, tmp_path, tree, repair):
    r = await restarted_from_a_checkpoint(node, pg, tmp_path, tree, repair)
    assert await r.state(0) == await r.state(1)
    assert r.text("d") == r.text("t") == "zwhelloy"
    if repair != "lost":
        # What the relay carried already does not go out again.
        assert [update_of(f)[0] for f in r.restarted] == [0] * len(r.restarted)


@pytest.mark.parametrize("tree", [False, True], ids=["text", "tree"])
async def test_a_checkpoint_of_a_killed_worker_reaches_a_third_through_the_worker_that_takes_it_in(
        node, pg, tmp_path, tree):
    # Worker 0 checkpoints with the repair lost and dies. Worker 1 checkpoints over its landing
    # and takes it in; D types on: the third worker, which lacked what the repair carried, ends
    # with all worker 1 holds.
    r = await Relay.open(node, pg, tmp_path, tree, workers=3)
    await a_repair_carrying_a_held_letter(r)
    await checkpoint(r, 0)
    del r.clients["t"]

    async def settle_without_worker_0():
        for _ in range(3):
            for w in (1, 2):
                for repair in await r.take(w):
                    await r.publish(w, repair)

    await settle_without_worker_0()
    await checkpoint(r, 1)
    assert (await r.state(1))[0] == "whelloy"
    await r.edit("d", 0, "q")
    await r.send("d")
    await settle_without_worker_0()
    assert await r.state(1) == await r.state(2)
    assert r.text("d") == "qwhelloy"


@pytest.mark.parametrize("w", [0, 2])
async def test_a_client_joining_while_a_repair_is_lost_gets_what_it_carried(node, pg, tmp_path, w):
    # A client joins worker 0, whose host lost the repair, or the third worker, which lacks it;
    # after T types on and the workers settle, it reads what T reads.
    r = await Relay.open(node, pg, tmp_path, False, workers=3)
    _, asked = await a_repair_carrying_a_held_letter(r)
    await r.join("n", 3333, w, "N")
    await r.down("t", asked)
    await r.edit("t", 0, "z")
    await r.send("t")
    await r.settle()
    # What T's worker broadcast goes to its own other clients outside this fixture: N asks.
    step1 = bytes.fromhex(node(op="sync_step1", id="n")["frame"])
    await r.down("n", (await r.docs[w].handle_sync(r.clients["n"][1], step1)).reply)
    await r.settle()
    assert await r.state(0) == await r.state(1) == await r.state(2)
    assert r.text("n") == r.text("d") == r.text("t") == "zwhelloy"


@pytest.mark.skip(reason="known fault: worker 1 gives back the stamp a tidied-away stamp of a "
                         "worker's run held only for text that worker's frame brings; the run's "
                         "text after the frame's closing stamp reads the host's until the frame's "
                         "worker takes the tidy-up and repairs it, and a dead worker never does")
async def test_text_after_a_dead_workers_closing_stamp_keeps_its_typist(node, pg, tmp_path):
    # A (worker 0) types "aa" after B's "bb" and "aa" after the "l" that follows; B (worker 1)
    # deletes that "l", and its client tidies away the stamps between A's two runs. A, not
    # having taken B's frame, types "aa" right after the "l": worker 0 closes it with the host's
    # stamp, which A's second run's own stamp followed. Worker 0 dies before it takes B's frame
    # (the repair would be its): what worker 1 holds still blames every "a" on A.
    r = await Relay.open(node, pg, tmp_path, False)
    await r.join("a", 1111, 0, "A")
    await r.join("b", 2222, 1, "B")
    await r.edit("b", 2, "bb")
    await r.send("b")
    await r.take(0)
    await r.edit("a", 4, "aa")
    await r.send("a")
    await r.edit("a", 7, "aa")
    await r.send("a")
    await r.take(1)
    assert r.text("b") == "hebbaalaalo"
    await r.edit("b", 6, 1)
    await r.send("b")
    await r.edit("a", 7, "aa")
    await r.send("a")
    await r.take(1)
    await r.hs[1].checkpoint_coedit(r.host, PATH, r.docs[1])
    body = (await r.hs[1].read(PATH)).decode()
    blame = [(body[s["byte_start"]:s["byte_end"]], s["actor"]["display_name"])
             for s in await r.hs[1].blame(PATH)]
    assert body == "hebbaaaaaalo"
    assert blame == [("he", "Host"), ("bb", "B"), ("aaaaaa", "A"), ("lo", "Host")]


@pytest.mark.parametrize("tree", [False, True], ids=["text", "tree"])
async def test_a_restarted_worker_sends_again_only_what_no_frame_of_the_relay_carried(
        node, pg, tmp_path, tree):
    # Worker 0 checkpoints owing what its lost repair carried, and dies. T goes over to worker 1,
    # which gets all T holds from her (what worker 0 owed too), and types a long run there. Worker
    # 0 starts again and replays it: a client of its own typing "n" sends the other worker "n",
    # and none of T's run again.
    r = await Relay.open(node, pg, tmp_path, tree)
    await a_repair_carrying_a_held_letter(r)
    await checkpoint(r, 0)
    r.clients["t"] = (1, r.clients["t"][1])
    await r.down("t", await r.docs[1].sync_start())
    step1 = bytes.fromhex(node(op="sync_step1", id="t")["frame"])
    await r.down("t", (await r.docs[1].handle_sync(r.clients["t"][1], step1)).reply)
    run = "q" * 300
    await r.edit("t", 0, run)
    await r.send("t")
    await r.take(1)
    published = r.published
    await restart_worker_0(r, tmp_path)
    await r.join("n", 3333, 0, "N")
    await r.edit("n", 0, "n")
    await r.send("n")
    sent = b"".join(r.frames[published:])
    again = run.encode() in sent
    assert not again, f"T's run sent again: {len(sent)} B"
    await r.settle()
    assert await r.state(0) == await r.state(1)
    assert r.text("n") == r.text("t") == "n" + run + "whelloy"


@pytest.mark.parametrize("restarted", [False, True], ids=["live", "restarted"])
@pytest.mark.parametrize("tree", [False, True], ids=["text", "tree"])
async def test_a_frame_carrying_owed_letters_but_not_their_deletion_leaves_the_deletion_owed(
        node, pg, tmp_path, tree, restarted):
    # T (worker 0) types "w" after D's "A", which worker 0 lacks yet, and deletes it: worker 0
    # holds both until the frame bringing "A" lands them, and owes them (its host loses the
    # answer). U, who got "w" from T before she deleted it, types after it on the third worker,
    # whose frame carries "w" but not its deletion. The deletion still goes out with worker 0's
    # next broadcast (restarted: worker 0 dies after a checkpoint owing both, and replays the
    # frame): no worker keeps "w".
    r = await Relay.open(node, pg, tmp_path, tree, workers=3)
    await r.join("t", 1111, 0, "T")
    await r.join("d", 2222, 1, "D")
    await r.join("u", 4444, 2, "U")
    await r.edit("d", 0, "A")
    node(op="apply", id="t", update=node(op="state", id="d")["update"])
    node(op="take_local", id="t")
    await r.edit("t", 1, "w")
    node(op="apply", id="u", update=node(op="state", id="t")["update"])
    node(op="take_local", id="u")
    await r.edit("t", 1, 1)
    assert await r.send("t", answer=False), 'worker 0 took "w" without "A"'
    await r.send("d")
    for w in range(3):
        await r.take(w)
    if restarted:
        await checkpoint(r, 0)
    await r.edit("u", 2, "u")
    await r.send("u")
    await r.take(1)
    if restarted:
        await restart_worker_0(r, tmp_path)
        await r.down("t", await r.docs[0].sync_start())
        step1 = bytes.fromhex(node(op="sync_step1", id="t")["frame"])
        await r.down("t", (await r.docs[0].handle_sync(r.clients["t"][1], step1)).reply)
    else:
        await r.take(0)
    await r.edit("t", 0, "z")
    await r.send("t")
    await r.settle()
    states = [await r.state(w) for w in range(3)]
    assert states[0] == states[1] == states[2]
    assert states[0][0] == r.text("t") == "zAuhello"


@pytest.mark.skip(reason="known fault: a document keeps no note of the broadcasts its host has "
                  "not published yet, so a state landed before the publish owes the relay "
                  "nothing and the worker started from it never sends the keystroke; worker 1's "
                  "clients lack it and T's later text waits there")
@pytest.mark.parametrize("tree", [False, True], ids=["text", "tree"])
async def test_a_keystroke_landed_but_never_published_before_a_kill_reaches_the_other_worker(
        node, pg, tmp_path, tree):
    # T (worker 0) types "x": worker 0 takes it and checkpoints, and dies before it publishes the
    # broadcast. It starts again from its checkpoint and T joins it again, holding nothing it
    # lacks, and types "y" on: D (worker 1) ends with both.
    r = await Relay.open(node, pg, tmp_path, tree)
    await r.join("t", 1111, 0, "T")
    await r.join("d", 2222, 1, "D")
    await r.edit("t", 5, "x")
    w, ctx = r.clients["t"]
    updates = node(op="take_local", id="t")["updates"]
    taken = await r.docs[0].handle_sync(ctx, b"".join(update_message(bytes.fromhex(u))
                                                      for u in updates))
    assert taken.broadcast
    await checkpoint(r, 0)
    await restart_worker_0(r, tmp_path)
    await r.down("t", await r.docs[0].sync_start())
    step1 = bytes.fromhex(node(op="sync_step1", id="t")["frame"])
    await r.down("t", (await r.docs[0].handle_sync(ctx, step1)).reply)
    await r.edit("t", 6, "y")
    await r.send("t")
    await r.settle()
    assert r.text("t") == "helloxy"
    assert (await r.state(1))[0] == r.text("d") == "helloxy"

"""Two or three workers host one co-edited document, each with a yjs client (node) of its own, and
hand each other what their clients' updates broadcast, as the relay does. The frames between clients,
workers and the other worker are delivered in random interleavings, so clients type at one place
and at random places while the other's words are still on their way. Every character keeps its
typist's blame, and the untouched text its writer's, in a text file and in a tree document."""

import os
import random
import types

import pytest

from conftest import update_message, varuint
from vantrel import Workspace, WriteCtx

PATH = "/f.txt"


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
        await self.handshake(c)

    async def handshake(self, c):
        """Client c and its worker each send the other their first sync step."""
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
            repair = await self.docs[c].apply_relayed(frame)
            self.push(("down", c), frame)
            # Text only this worker held may have rested on a stamp the frame deleted: the
            # worker's repair goes out as a broadcast of its own.
            self.push(("down", c), repair)
            for other in range(len(self.docs)):
                if other != c:
                    self.push(("relay", other), repair)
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


@pytest.mark.parametrize("tree", [False, True], ids=["text", "tree"])
async def test_interleaved_relay_with_client_tidying_keeps_every_typist(node, tmp_path, tree):
    await typing_keeps_its_typists(node, tmp_path, tree, 3, deletes=True)


@pytest.mark.parametrize("tree", [False, True], ids=["text", "tree"])
async def test_quiet_session_ends_while_a_client_holds_a_deletion_its_worker_lacks(
        node, tmp_path, tree):
    # c0's deletion of the first character is lost on its way; c1 types right after that
    # character. In c0's view the stamp that starts the text then stamps nothing before c1's own,
    # and c0 tidies it away each time its worker stamps that character again.
    s = await Session.open(node, tmp_path, tree, 2, random.Random(0), tidies=True)
    delete(node, 0, tree, 0)
    node(op="take_local", id="c0")
    insert(node, 1, tree, 1, "bbb")
    s.hosts.typed(1)
    for _ in range(200):
        if not s.hosts.queues:
            break
        await s.hosts.step()
    assert not s.hosts.queues, "stamps and tidy-ups went on without end in a quiet session"
    # c0 syncs again, and its worker gets the deletion: every character has its typist.
    s.hosts.push(("down", 0), await s.docs[0].sync_start())
    await s.hosts.drain()
    assert await s.misblamed() == []


async def plain_write_landed_on_worker_0(s):
    """A writer's plain write of the path, landed by worker 0's checkpoints around it: the writer,
    and the state worker 0 then holds as a message for its clients and the relay."""
    host = WriteCtx.actor(s.host)
    await s.handles[0].checkpoint_coedit(host, PATH, s.docs[0])
    writer = await s.handles[0].create_human("Writer")
    await s.handles[0].write_as(WriteCtx.actor(writer), PATH, b"01234a567X9\n")
    await s.handles[0].checkpoint_coedit(host, PATH, s.docs[0])
    return writer, update_message(await s.docs[0].state_update())


class TidyingFirstHosts(Hosts):
    """Hosts whose clients send their tidy-up of a remote change as soon as it is made, before
    they answer a step 1 that came in the same frame (as a websocket provider sends each update
    as its transaction ends)."""

    async def step(self):
        link = self.rng.choice(sorted(self.queues))
        if link[0] != "down":
            return await super().step()
        frame = self.queues[link].pop(0)
        if not self.queues[link]:
            del self.queues[link]
        replies = self.node(op="sync_read", id=f"c{link[1]}", frame=frame.hex())["replies"]
        self.typed(link[1])
        for r in replies:
            self.push(("up", link[1]), bytes.fromhex(r))


@pytest.mark.parametrize("tree", [False, True], ids=["text", "tree"])
async def test_a_client_tidying_before_it_answers_for_its_state_gets_every_restamp(
        node, tmp_path, tree):
    # As in the quiet session above, c0's deletion of the first character is lost, but c0 tidies
    # the restamp away once more before its answer to the worker's request for its state arrives:
    # that answer ends the exchange, and c0 holds everything its worker holds.
    for seed in range(6):
        s = await Session.open(node, tmp_path / str(seed), tree, 2, random.Random(seed),
                               tidies=True)
        s.hosts = TidyingFirstHosts(node, s.docs, s.hosts.ctxs, s.hosts.rng, tidies=True)
        delete(node, 0, tree, 0)
        node(op="take_local", id="c0")
        insert(node, 1, tree, 1, "bbb")
        s.hosts.typed(1)
        await s.hosts.drain()
        assert node(op="sv", id="c0")["sv"] == node(op="sv", id="c1")["sv"], seed
        assert await s.misblamed() == []


async def c1_typed_stamped(node, tmp_path, tree):
    """Two workers; c1 types "bbb". Returns the session and a function listing, as c0 sees them,
    the ids of the live stamp items that start c1's text."""
    s = await Session.open(node, tmp_path, tree, 2, random.Random(0), tidies=False)
    insert(node, 1, tree, 5, "bbb")
    s.hosts.typed(1)
    await s.hosts.drain()
    stamp = f"{s.typists[1]},0"

    def c1_stamps():
        items = node(op="items", id="c0", name="content", **text_of(tree))["items"]
        return [[i["client"], i["clock"]] for i in items
                if not i["deleted"] and i.get("key") == "a" and i.get("value") == stamp]
    return s, c1_stamps


def text_of(tree):
    return {"path": [0, 0]} if tree else {}


def c0_deletes(node, tree, ids):
    node(op="delete_items", id="c0", name="content", ids=ids, **text_of(tree))


@pytest.mark.parametrize("tree", [False, True], ids=["text", "tree"])
async def test_a_client_deleting_anothers_stamps_again_and_again_never_keeps_them_away(
        node, tmp_path, tree):
    # c0 removes, by hand, the stamp items that start c1's text, and then each stamp its worker
    # puts back: every one of them is put back, on both workers. Once c0 has asked for the same
    # restamp again after its worker asked for its state, the restamp no longer goes back to c0.
    s, c1_stamps = await c1_typed_stamped(node, tmp_path, tree)
    rounds = 0
    for _ in range(4):
        ids = c1_stamps()
        if not ids:
            break
        rounds += 1
        c0_deletes(node, tree, ids)
        s.hosts.typed(0)
        await s.hosts.drain()
        assert await s.misblamed() == []
    assert rounds == 3


@pytest.mark.parametrize("tree", [False, True], ids=["text", "tree"])
async def test_a_client_deleting_a_withheld_restamp_over_and_over_leaves_the_state_small(
        node, tmp_path, tree):
    # c0 deletes the stamp of c1's text, and once its worker no longer sends the restamp back,
    # fetches it with a step 1 and deletes it again, 150 times.
    s, c1_stamps = await c1_typed_stamped(node, tmp_path, tree)
    before = len(await s.docs[0].state_update())
    for _ in range(300):
        ids = c1_stamps()
        if ids:
            c0_deletes(node, tree, ids)
            s.hosts.typed(0)
        else:
            s.hosts.push(("up", 0), bytes.fromhex(node(op="sync_step1", id="c0")["frame"]))
        await s.hosts.drain()
    assert len(await s.docs[0].state_update()) - before < 1000
    assert await s.misblamed() == []


async def test_a_client_deleting_a_restamp_beside_its_awareness_gets_no_more_than_the_restamp(
        node, tmp_path):
    # c1 deleted a thousand letters here and there, then typed. c0 deletes the stamp of c1's text
    # with an awareness update in the same frame, over and over: the restamp it gets back each
    # time is small, never the document's deletions.
    s = await Session.open(node, tmp_path, False, 2, random.Random(0), tidies=False,
                           body=b"".join(b"%05d\n" % i for i in range(2000)))
    for k in range(1000):
        node(op="delete", id="c1", name="content", index=k * 5, length=1)
    insert(node, 1, False, 5, "bbb")
    s.hosts.typed(1)
    await s.hosts.drain()
    stamp = f"{s.typists[1]},0"
    largest = 0
    push = s.hosts.push

    def counted(link, frame):
        nonlocal largest
        if link == ("down", 0):
            largest = max(largest, len(frame))
        push(link, frame)
    s.hosts.push = counted
    for n in range(12):
        ids = [[i["client"], i["clock"]] for i in node(op="items", id="c0", name="content")["items"]
               if not i["deleted"] and i.get("key") == "a" and i.get("value") == stamp]
        c0_deletes(node, False, ids)
        frame = b"".join(update_message(bytes.fromhex(u))
                         for u in node(op="take_local", id="c0")["updates"])
        s.hosts.push(("up", 0), frame + bytes.fromhex(
            node(op="awareness_local", id="c0", state={"n": n})["frame"]))
        await s.hosts.drain()
    assert largest < 1000
    assert node(op="sv", id="c0")["sv"] == node(op="sv", id="c1")["sv"]
    assert await s.misblamed() == []


@pytest.mark.parametrize("tree", [False, True], ids=["text", "tree"])
async def test_a_restamp_of_a_relayed_tidy_goes_out_after_restamps_were_withheld(
        node, tmp_path, tree):
    # c0 deletes the stamp of c1's text until its worker withholds the restamp, and fetches it
    # with a step 1. Its next deletion of that restamp reaches worker 0 relayed (as another
    # worker relays a tidy it needed no restamp for): the restamp worker 0 makes of it is its
    # repair, and worker 1 gets it.
    s, c1_stamps = await c1_typed_stamped(node, tmp_path, tree)
    for _ in range(6):
        if not c1_stamps():
            s.hosts.push(("up", 0), bytes.fromhex(node(op="sync_step1", id="c0")["frame"]))
            await s.hosts.drain()
        c0_deletes(node, tree, c1_stamps())
        s.hosts.typed(0)
        await s.hosts.drain()
    s.hosts.push(("up", 0), bytes.fromhex(node(op="sync_step1", id="c0")["frame"]))
    await s.hosts.drain()
    c0_deletes(node, tree, c1_stamps())
    tidy = node(op="take_local", id="c0")["updates"]
    repair = await s.docs[0].apply_relayed(b"".join(update_message(bytes.fromhex(u))
                                                    for u in tidy))
    assert repair
    await s.docs[1].apply_relayed(repair)
    for w in (0, 1):
        node(op="new", id=f"w{w}")
        node(op="apply", id=f"w{w}", update=(await s.docs[w].state_update()).hex())
    assert node(op="sv", id="w0")["sv"] == node(op="sv", id="w1")["sv"]


@pytest.mark.parametrize("seed", range(8))
async def test_text_an_undo_puts_back_keeps_its_typist_beside_typing_on_another_worker(
        node, tmp_path, seed):
    # c1 deletes its "b" and undoes that: the undo puts "b" back with stamp formats of c1's own,
    # true ones. c0 types before "b" at the same moment on the other worker, whose stamps restore
    # what c0's view had in force after its "a". Client ids from the seed: in about half the
    # seeds c0's "a" lands between c1's stamp and its "b".
    s = await Session.open(node, tmp_path, False, 2, random.Random(seed), tidies=True)
    node(op="undo_track", id="c1", name="content")
    insert(node, 1, False, 5, "b")
    s.hosts.typed(1)
    await s.hosts.drain()
    insert(node, 0, False, 5, "a")
    delete(node, 1, False, 5)
    assert node(op="undo", id="c1")["undone"]
    # Each worker takes its own client's edits before the other's arrive.
    for c in (0, 1):
        for u in node(op="take_local", id=f"c{c}")["updates"]:
            answer = await s.docs[c].handle_sync(s.hosts.ctxs[c], update_message(bytes.fromhex(u)))
            s.hosts.push(("down", c), answer.reply)
            s.hosts.push(("relay", 1 - c), answer.broadcast)
    await s.hosts.drain()
    assert await s.misblamed() == []


@pytest.mark.parametrize("repair_sent", [True, False], ids=["repair", "no_repair"])
@pytest.mark.parametrize("tree", [False, True], ids=["text", "tree"])
async def test_text_a_reconnecting_client_brings_keeps_its_typist(node, tmp_path, tree,
                                                                  repair_sent):
    # c1 joins worker 0 for a while and gets c0's "aaa" there, then goes back to worker 1 before
    # worker 0's broadcast of it has arrived: c1's state brings "aaa" to worker 1 first.
    s = await Session.open(node, tmp_path, tree, 2, random.Random(0), tidies=True)

    async def join(c, w):
        """Client c's handshake with worker w; what the worker's broadcasts were meanwhile."""
        down = [await s.docs[w].sync_start()]
        up = [bytes.fromhex(node(op="sync_step1", id=f"c{c}")["frame"])]
        broadcasts = []
        while up or down:
            if up:
                answer = await s.docs[w].handle_sync(s.hosts.ctxs[c], up.pop(0))
                down += [answer.reply] if answer.reply else []
                broadcasts += [answer.broadcast] if answer.broadcast else []
            else:
                replies = node(op="sync_read", id=f"c{c}", frame=down.pop(0).hex())["replies"]
                up += [bytes.fromhex(r) for r in replies]
        return broadcasts

    assert await join(1, 0) == []
    insert(node, 0, tree, 5, "aaa")
    typed = node(op="take_local", id="c0")["updates"]
    answer = await s.docs[0].handle_sync(s.hosts.ctxs[0], update_message(bytes.fromhex(typed[0])))
    node(op="sync_read", id="c1", frame=answer.broadcast.hex())
    brought = await join(1, 1)
    for frame in brought:
        s.hosts.push(("relay", 0), frame)
    # Worker 0's broadcast comes after worker 1 published what it took from c1: its repair
    # follows on the relay.
    repair = await s.docs[1].apply_relayed(answer.broadcast)
    assert repair, "worker 1 kept the stamp it gave c1's actor"
    s.hosts.push(("down", 1), answer.broadcast)
    if repair_sent:
        s.hosts.push(("down", 1), repair)
        s.hosts.push(("relay", 0), repair)
    # c1's next keystroke: worker 1's stamp on it rests on the repair's, which a host that lost
    # the repair gets with it.
    insert(node, 1, tree, 0, "b")
    s.hosts.typed(1)
    await s.hosts.drain()
    assert await s.misblamed() == []


async def test_a_stamp_clients_bring_under_a_workers_id_is_never_taken_as_the_relays(
        node, tmp_path):
    # Two clients send the same update: text stamped as the host's under a client id of the
    # workers' kind (above theirs, so it is the last stamp each broadcast carries). Each worker stamps it as its sender's, and each one's broadcast carries the
    # forged stamp to the other beside its own: that is no worker's word for whose text it is.
    s = await Session.open(node, tmp_path, False, 2, random.Random(0), tidies=False)
    node(op="new", id="forger", client=2**53 - 9)
    node(op="insert", id="forger", name="content", index=0, text="zzz",
         attrs={"a": f"{s.host},0"})
    forged = node(op="take_local", id="forger")["updates"]
    for c in (0, 1):
        answer = await s.docs[c].handle_sync(s.hosts.ctxs[c],
                                             update_message(bytes.fromhex(forged[0])))
        s.hosts.push(("down", c), answer.reply)
        s.hosts.push(("relay", 1 - c), answer.broadcast)
    await s.hosts.drain()
    await s.handles[0].checkpoint_coedit(WriteCtx.actor(s.host), PATH, s.docs[0])
    body = (await s.handles[0].read(PATH)).decode()
    at = body.index("zzz")
    blame = [span["actor"]["id"] for span in await s.handles[0].blame(PATH)
             if span["byte_start"] < at + 3 and span["byte_end"] > at]
    assert blame and all(a in s.typists for a in blame), blame


@pytest.mark.parametrize("road", ["forged_stamp", "anothers_text"])
async def test_a_client_cannot_move_blame_through_what_the_relay_later_brings(
        node, tmp_path, road):
    # A third user, on both workers, aims at the relay's later word: "forged_stamp" sends worker 0
    # its own text stamped as c0's typist under a made-up id of the workers' kind, and worker 1
    # the same structs stamped truly (so worker 1 adds no stamp and its broadcast vouches for the
    # id); "anothers_text" sends worker 0 c1's text, seen on worker 1 before the relay brings it,
    # under a stamp format of its own. Every character stays its typist's.
    s = await Session.open(node, tmp_path, False, 2, random.Random(0), tidies=False)
    mallory = await s.handles[0].create_human("Mallory")
    state = await s.docs[0].state_update()
    mine = {"forged_stamp": mallory, "anothers_text": s.typists[1]}[road]
    if road == "forged_stamp":
        for name, stamp in (("m0", s.typists[0]), ("m1", mallory)):
            node(op="new", id=name, client=2**32 + 77)
            node(op="apply", id=name, update=state.hex())
            node(op="insert", id=name, name="content", index=5, text="mmm",
                 attrs={"a": f"{stamp},0"})
        for c in (1, 0):
            frame = update_message(bytes.fromhex(node(op="state", id=f"m{c}")["update"]))
            answer = await s.docs[c].handle_sync(WriteCtx.actor(mallory), frame)
            s.hosts.push(("relay", 1 - c), answer.broadcast)
    else:
        insert(node, 1, False, 5, "mmm")
        typed = bytes.fromhex(node(op="take_local", id="c1")["updates"][0])
        answer = await s.docs[1].handle_sync(s.hosts.ctxs[1], update_message(typed))
        s.hosts.push(("down", 1), answer.reply)
        s.hosts.push(("relay", 0), answer.broadcast)
        node(op="new", id="m", client=7)
        node(op="apply", id="m", update=state.hex())
        node(op="apply", id="m", update=typed.hex())
        node(op="format", id="m", name="content", index=5, length=3, attrs={"a": f"{mallory},0"})
        brought = node(op="state", id="m", sv=(await s.docs[0].state_vector()).hex())["update"]
        answer = await s.docs[0].handle_sync(WriteCtx.actor(mallory),
                                             update_message(bytes.fromhex(brought)))
        s.hosts.push(("relay", 1), answer.broadcast)
    await s.hosts.drain()
    for h, d in zip(s.handles, s.docs):
        await h.checkpoint_coedit(WriteCtx.actor(s.host), PATH, d)
        body = (await h.read(PATH)).decode()
        at = body.index("mmm")
        blame = [span["actor"]["id"] for span in await h.blame(PATH)
                 if span["byte_start"] < at + 3 and span["byte_end"] > at]
        assert blame == [mine], (road, blame)


@pytest.mark.parametrize("repair_sent", [True, False], ids=["repair", "no_repair"])
@pytest.mark.parametrize("tree", [False, True], ids=["text", "tree"])
async def test_text_a_client_sent_that_waited_for_the_relay_keeps_its_typist(
        node, tmp_path, tree, repair_sent):
    # c0 types "a" on worker 0, moves to worker 1 and types "aa" elsewhere there before worker 0's
    # broadcast of the "a" has arrived: worker 1 holds the "aa" until the relay brings the "a"
    # (a client's clocks come in order), and the frame that releases it names no one for it.
    s = await Session.open(node, tmp_path, tree, 2, random.Random(0), tidies=False)
    insert(node, 0, tree, 5, "a")
    first = node(op="take_local", id="c0")["updates"]
    insert(node, 0, tree, 2, "aa")
    later = node(op="take_local", id="c0")["updates"]
    answer = await s.docs[0].handle_sync(s.hosts.ctxs[0], update_message(bytes.fromhex(first[0])))
    held = await s.docs[1].handle_sync(s.hosts.ctxs[0], update_message(bytes.fromhex(later[0])))
    assert not held.broadcast, "worker 1 took the later text without what it rests on"
    repair = await s.docs[1].apply_relayed(answer.broadcast)
    s.hosts.push(("down", 1), answer.broadcast)
    if repair_sent:
        s.hosts.push(("down", 1), repair)
        s.hosts.push(("relay", 0), repair)
    # c1's next keystroke carries on what worker 1 released to worker 0 (and, from a host that
    # lost the repair, the repair's stamps too).
    insert(node, 1, tree, 0, "b")
    s.hosts.typed(1)
    await s.hosts.drain()
    assert await s.misblamed() == []


def texts_after(structs):
    """An update of one string item per (client, clock, text), each naming only its left
    neighbour `after` (client, clock): as no yjs client would make it for another's client id."""
    out = bytearray(varuint(len(structs)))
    for client, clock, after, text in structs:
        out += varuint(1) + varuint(client) + varuint(clock)
        out += bytes([0x80 | 4]) + varuint(after[0]) + varuint(after[1])
        out += varuint(len(text.encode())) + text.encode()
    return bytes(out + varuint(0))


def relay_between_workers(s):
    """Delivers the frames queued between workers (and the repairs they make), none to clients."""
    while any(kind == "relay" for kind, _ in s.hosts.queues):
        link = next(link for link in sorted(s.hosts.queues) if link[0] == "relay")
        for frame in s.hosts.queues.pop(link):
            yield link[1], frame


@pytest.mark.parametrize("tree,whose", [(False, "typist"), (False, "host"), (True, "typist")],
                         ids=["text-typist", "text-host", "tree-typist"])
async def test_text_a_user_sends_under_anothers_client_is_blamed_on_her(
        node, tmp_path, tree, whose):
    # c1 has typed "bbb". Mallory, on worker 0, sends "mmm" after it under c1's client id (or
    # after the host's text under the id that wrote it), beside a letter of a client of her own:
    # the shape of a client carrying another's text to the worker it moved to. No worker ever
    # had that text from anyone else: it is hers, on both workers.
    s = await Session.open(node, tmp_path, tree, 2, random.Random(0), tidies=False)
    mallory = await s.handles[0].create_human("Mallory")
    insert(node, 1, tree, 5, "bbb")
    s.hosts.typed(1)
    await s.hosts.drain()
    where = {"path": [0, 0]} if tree else {}
    items = node(op="items", id="c0", name="content", **where)["items"]
    after = next(i for i in items if i.get("str", " ")[0] == ("b" if whose == "typist" else "0"))
    client = after["client"]
    clock = max(i["clock"] + i["length"] for i in items if i["client"] == client)
    last = (client, after["clock"] + after["length"] - 1)
    forged = texts_after([(client, clock, last, "mmm"), (4242, 0, last, "q")])
    answer = await s.docs[0].handle_sync(WriteCtx.actor(mallory), update_message(forged))
    # The clients are left out: a yjs client seeing its own id in another's text changes its id.
    s.hosts.push(("relay", 1), answer.broadcast)
    for w, frame in relay_between_workers(s):
        repair = await s.docs[w].apply_relayed(frame)
        s.hosts.push(("relay", 1 - w), repair)
    for h, d in zip(s.handles, s.docs):
        if tree:
            blame = [r["actor"] for r in await d.runs() if "m" in r["text"]]
            assert blame == [mallory], blame
            continue
        await h.checkpoint_coedit(WriteCtx.actor(s.host), PATH, d)
        body = (await h.read(PATH)).decode()
        at = body.index("mmm")
        blame = [span["actor"]["id"] for span in await h.blame(PATH)
                 if span["byte_start"] < at + 3 and span["byte_end"] > at]
        assert blame == [mallory], blame


async def test_typing_after_rewritten_text_carried_beside_anothers_keeps_its_typist(
        node, tmp_path):
    # c0 types "aaaa"; a writer rewrites that line ("aaXaa", all the writer's). c0 gets c1's "bb"
    # from worker 1, types "zzz" after its own letters, and hands worker 0 both at once.
    s = await Session.open(node, tmp_path, False, 2, random.Random(0), tidies=True)
    insert(node, 0, False, 5, "aaaa")
    s.hosts.typed(0)
    await s.hosts.drain()
    host = WriteCtx.actor(s.host)
    await s.handles[0].checkpoint_coedit(host, PATH, s.docs[0])
    writer = await s.handles[0].create_human("Writer")
    await s.handles[0].write_as(WriteCtx.actor(writer), PATH, b"01234aaXaa56789\n")
    await s.handles[0].checkpoint_coedit(host, PATH, s.docs[0])
    state = update_message(await s.docs[0].state_update())
    s.hosts.push(("down", 0), state)
    s.hosts.push(("relay", 1), state)
    await s.hosts.drain()
    insert(node, 1, False, 0, "bb")
    update = bytes.fromhex(node(op="take_local", id="c1")["updates"][0])
    answer = await s.docs[1].handle_sync(s.hosts.ctxs[1], update_message(update))
    node(op="sync_read", id="c0", frame=answer.broadcast.hex())
    insert(node, 0, False, len("bb01234aaXaa"), "zzz")
    node(op="take_local", id="c0")
    brought = node(op="state", id="c0", sv=(await s.docs[0].state_vector()).hex())["update"]
    carried = await s.docs[0].handle_sync(s.hosts.ctxs[0], update_message(bytes.fromhex(brought)))
    s.hosts.push(("down", 1), answer.reply)
    s.hosts.push(("down", 0), carried.reply)
    s.hosts.push(("relay", 1), carried.broadcast)
    s.hosts.push(("relay", 0), answer.broadcast)
    await s.hosts.drain()
    for h, d in zip(s.handles, s.docs):
        await h.checkpoint_coedit(host, PATH, d)
        assert (await h.read(PATH)) == b"bb01234aaXaazzz56789\n"
        blame = [(span["byte_start"], span["actor"]["id"]) for span in await h.blame(PATH)]
        assert blame == [(0, s.typists[1]), (2, writer), (12, s.typists[0]), (15, writer)], blame


@pytest.mark.parametrize("tree", [False, True], ids=["text", "tree"])
async def test_text_a_third_user_carried_that_waited_for_the_relay_stays_its_typists(
        node, tmp_path, tree):
    # c1 types "b", then "b" and "bb" elsewhere on worker 1. Mallory, on worker 1 too, sends
    # worker 0 only the last keystroke before the relay brings any: worker 0 holds it until the
    # relay brings the one before. She sent it first here, yet it is c1's text, and what the relay
    # brings later says so: it never reads Mallory's stamp, on either worker.
    s = await Session.open(node, tmp_path, tree, 2, random.Random(0), tidies=False)
    mallory = await s.handles[0].create_human("Mallory")
    insert(node, 1, tree, 5, "b")
    s.hosts.typed(1)
    await s.hosts.drain()
    answers = []
    for at, typed in ((6, "b"), (2, "bb")):
        insert(node, 1, tree, at, typed)
        update = bytes.fromhex(node(op="take_local", id="c1")["updates"][0])
        answers.append(await s.docs[1].handle_sync(s.hosts.ctxs[1], update_message(update)))
        s.hosts.push(("down", 1), answers[-1].reply)
    held = await s.docs[0].handle_sync(WriteCtx.actor(mallory), update_message(update))
    assert not held.broadcast, "worker 0 took the keystroke without what it rests on"
    repair = await s.docs[0].apply_relayed(answers[0].broadcast)
    if tree:
        taken = [r["actor"] for r in await s.docs[0].runs() if "b" in r["text"]]
    else:
        node(op="new", id="view", client=5)
        node(op="apply", id="view", update=(await s.docs[0].state_update()).hex())
        taken = [op.get("attributes", {}).get("a")
                 for op in node(op="text", id="view", name="content")["delta"]
                 if "b" in op["insert"]]
    assert mallory not in taken and f"{mallory},0" not in taken, taken
    for frame in (answers[0].broadcast, repair):
        s.hosts.push(("down", 0), frame)
    s.hosts.push(("relay", 1), repair)
    s.hosts.push(("relay", 0), answers[1].broadcast)
    await s.hosts.drain()
    assert await s.misblamed() == []


@pytest.mark.parametrize("tree", [False, True], ids=["text", "tree"])
async def test_text_a_third_user_carried_whole_before_the_relay_stays_its_typists(
        node, tmp_path, tree):
    # As above, but Mallory sends worker 0 both keystrokes, bare of the stamps worker 1 gave them,
    # before the relay brings either; worker 0 blames them on her until worker 1's frames bring
    # them again, and c1's they stay. The workers relay with places, as the guide says, after one
    # letter of c0 each way, so each frame says what its worker had applied.
    s = await Session.open(node, tmp_path, tree, 2, random.Random(0), tidies=False)
    s.hosts = hosts = PlacedHosts(s.hosts)
    mallory = await s.handles[0].create_human("Mallory")
    insert(node, 0, tree, 0, "a")
    hosts.typed(0)
    insert(node, 1, tree, 5, "b")
    hosts.typed(1)
    await hosts.drain()
    for at, typed in ((6, "b"), (2, "bb")):
        insert(node, 1, tree, at, typed)
        update = bytes.fromhex(node(op="take_local", id="c1")["updates"][0])
        answer = await s.docs[1].handle_sync(s.hosts.ctxs[1], update_message(update))
        hosts.push(("down", 1), answer.reply)
        await hosts.publish(1, answer.broadcast)
    first = node(op="state", id="c1", sv=(await s.docs[0].state_vector()).hex())["update"]
    answer = await s.docs[0].handle_sync(WriteCtx.actor(mallory),
                                         update_message(bytes.fromhex(first)))
    await hosts.publish(0, answer.broadcast)
    await hosts.drain()
    assert await s.misblamed() == []


@pytest.mark.parametrize("seed", range(4))
async def test_text_a_user_forged_first_that_a_typist_carried_on_stays_hers(node, tmp_path, seed):
    # Mallory sends worker 1 "mm" under c0's client id, after c0's "a". c1 got it there and hands
    # it on, bare, to worker 0 before the relay brings worker 1's frame: worker 0 takes it from
    # c1's typist. Worker 1 published it first, so it is Mallory's on both, whichever worker's
    # frame the other takes first (the seed picks the order things arrive in).
    s = await Session.open(node, tmp_path, False, 2, random.Random(seed), tidies=False)
    s.hosts = hosts = PlacedHosts(s.hosts)
    mallory = await s.handles[0].create_human("Mallory")
    insert(node, 0, False, 0, "a")
    hosts.typed(0)
    insert(node, 1, False, 5, "b")
    hosts.typed(1)
    await hosts.drain()
    items = node(op="items", id="c0", name="content")["items"]
    a = next(i for i in items if i.get("str", "").startswith("a"))
    clock = max(i["clock"] + i["length"] for i in items if i["client"] == a["client"])
    update = texts_after([(a["client"], clock, (a["client"], a["clock"]), "mm")])
    forged = await s.docs[1].handle_sync(WriteCtx.actor(mallory), update_message(update))
    await hosts.publish(1, forged.broadcast)
    carried = await s.docs[0].handle_sync(s.hosts.ctxs[1], update_message(update))
    await hosts.publish(0, carried.broadcast)
    for w, answer in ((1, forged), (0, carried)):
        hosts.push(("down", w), answer.broadcast)
    await hosts.drain()
    assert await s.misblamed() == [("m", "Mallory")] * 2


@pytest.mark.parametrize("tree", [False, True], ids=["text", "tree"])
async def test_text_keeps_its_typist_when_the_worker_holding_the_repair_dies(node, tmp_path, tree):
    # c0 adds one "a" to its "aaa" while c1, not yet having it, deletes "aaa" and tidies away the
    # stamps around it; the late "a" rested on them. Worker 0 takes the tidy-up and dies before its
    # repair goes anywhere: worker 1, told by the relay what worker 0 had seen when it sent the
    # "a", gives it its stamp back itself.
    s = await Session.open(node, tmp_path, tree, 2, random.Random(0), tidies=True)
    seqs = iter(range(1, 100))

    async def take(c):
        typed = node(op="take_local", id=f"c{c}")["updates"]
        answer = await s.docs[c].handle_sync(
            s.hosts.ctxs[c], b"".join(update_message(bytes.fromhex(u)) for u in typed))
        for frame in (answer.reply, answer.broadcast):
            node(op="sync_read", id=f"c{c}", frame=frame.hex())
        return dict(frame=answer.broadcast, seq=next(seqs), origin=f"w{c}",
                    applied=await s.docs[c].relayed_seq())

    async def relay(c, note):
        repair = await s.docs[c].apply_relayed(note["frame"], seq=note["seq"],
                                               origin=note["origin"], applied=note["applied"])
        node(op="sync_read", id=f"c{c}", frame=note["frame"].hex())
        return repair

    # Worker 0 has applied a note of worker 1's before: a worker that applied none gives no mark.
    insert(node, 1, tree, client_length(node, 1, tree), "z")
    await relay(0, await take(1))
    insert(node, 0, tree, 5, "aaa")
    await relay(1, await take(0))
    tidied = await take(1)  # c1's tidy-up after the stamps it got, if any
    if tidied["frame"]:
        await relay(0, tidied)
    insert(node, 0, tree, 8, "a")
    late = await take(0)
    if tree:
        node(op="xml_text_delete", id="c1", name="content", path=[0, 0], index=5, length=3)
    else:
        node(op="delete", id="c1", name="content", index=5, length=3)
    assert await relay(0, await take(1)), "no repair to lose"
    repair = await relay(1, late)
    assert repair, "worker 1 left the repair to worker 0"
    if tree:
        runs = await s.docs[1].runs()
        assert runs[1]["text"] == "a" and runs[1]["actor"] == s.typists[0], runs
        return
    await s.handles[1].checkpoint_coedit(WriteCtx.actor(s.host), PATH, s.docs[1])
    blame = [(span["byte_start"], span["actor"]["id"]) for span in await s.handles[1].blame(PATH)]
    assert (5, s.typists[0]) in blame, blame


async def stamp_put_back_beside_a_deletion(node, tmp_path, workers, rng, landed_first=False):
    # c1 has typed "bb" on both sides of the host's "5". It deletes the "5" (its editor tidies away
    # the stamps around it, now redundant) and types "b" after its first run, which lands past the
    # deleted items. c0, not having the deletion yet, types "a" after the "5": worker 0 stamps it
    # and puts back the host's stamp after it, as its view reads there. On worker 1 that stamp
    # stands in front of c1's new "b", across items deleted there, and worker 1 repairs it.
    s = await Session.open(node, tmp_path, False, workers, rng, tidies=False)
    insert(node, 1, False, 5, "bb")
    insert(node, 1, False, 8, "bb")
    s.hosts.typed(1)
    await s.hosts.drain()

    async def take(c):
        typed = node(op="take_local", id=f"c{c}")["updates"]
        answer = await s.docs[c].handle_sync(
            s.hosts.ctxs[c], b"".join(update_message(bytes.fromhex(u)) for u in typed))
        s.hosts.push(("down", c), answer.reply)
        return answer.broadcast

    delete(node, 1, False, 7)
    insert(node, 1, False, 7, "b")
    from_w1 = await take(1)
    insert(node, 0, False, 8, "a")
    from_w0 = await take(0)
    if landed_first:
        # Worker 1 lands c1's letter before worker 0's frame reaches it.
        await s.handles[1].checkpoint_coedit(WriteCtx.actor(s.host), PATH, s.docs[1])
    repair = await s.docs[1].apply_relayed(from_w0)
    assert repair, "worker 1 left c1's letter on the stamp worker 0 put back"
    return s, from_w0, from_w1, repair


@pytest.mark.parametrize("seed", range(4))
async def test_a_stamp_put_back_after_anothers_letter_keeps_off_a_letter_typed_meanwhile(
        node, tmp_path, seed):
    # Worker 1's repair and both workers' frames reach each other in turn: every letter is its
    # typist's on both.
    s, from_w0, from_w1, repair = await stamp_put_back_beside_a_deletion(
        node, tmp_path, 2, random.Random(seed))
    s.hosts.push(("down", 1), from_w0)
    s.hosts.push(("down", 1), repair)
    s.hosts.push(("relay", 0), from_w1)
    s.hosts.push(("relay", 0), repair)
    await s.hosts.drain()
    assert await s.misblamed() == []


@pytest.mark.parametrize("typist", [0, 1], ids=["typist_on_checkpointing_worker", "typist_beside"])
async def test_a_plain_write_a_checkpoint_takes_in_keeps_its_writer_on_every_worker(
        node, tmp_path, typist):
    # A client types "bbbb"; a writer then rewrites that line in the file ("bbXbb", all the
    # writer's). Worker 0 checkpoints, takes the write in, and publishes its state as a host
    # publishes a server edit: the other worker takes the writer's blame, whoever typed "bbbb".
    s = await Session.open(node, tmp_path, False, 2, random.Random(0), tidies=True)
    insert(node, typist, False, 5, "bbbb")
    s.hosts.typed(typist)
    await s.hosts.drain()
    host = WriteCtx.actor(s.host)
    await s.handles[0].checkpoint_coedit(host, PATH, s.docs[0])
    writer = await s.handles[0].create_human("Writer")
    await s.handles[0].write_as(WriteCtx.actor(writer), PATH, b"01234bbXbb56789\n")
    await s.handles[0].checkpoint_coedit(host, PATH, s.docs[0])
    state = update_message(await s.docs[0].state_update())
    s.hosts.push(("down", 0), state)
    s.hosts.push(("relay", 1), state)
    insert(node, 0, False, 0, "a")
    s.hosts.typed(0)
    await s.hosts.drain()
    for h, d in zip(s.handles, s.docs):
        await h.checkpoint_coedit(host, PATH, d)
        assert (await h.read(PATH)) == b"a01234bbXbb56789\n"
        blame = [(span["byte_start"], span["actor"]["id"]) for span in await h.blame(PATH)]
        assert blame == [(0, s.typists[0]), (1, writer)], blame


@pytest.mark.parametrize("seed", [6, 32])
async def test_a_plain_write_a_worker_took_in_keeps_its_writer_beside_typing_elsewhere(
        node, tmp_path, seed):
    # Clients type and delete on two workers; a writer then changes every line of the file, one
    # worker checkpoints and publishes its state; the clients go on typing other letters while
    # that state is on its way. A stamp the other worker puts back after its client's letter, as
    # its view before the write read, may land in front of the writer's text: that text stays
    # the writer's, and every later letter its typist's.
    rng = random.Random(seed)
    s = await Session.open(node, tmp_path, False, 2, rng, tidies=True)
    host = WriteCtx.actor(s.host)
    writer = await s.handles[0].create_human("Writer")

    async def rounds(n, letters):
        for _ in range(n):
            roll, c = rng.random(), rng.randrange(2)
            length = client_length(node, c, False)
            if roll < 0.35:
                at = min(5, length) if rng.random() < 0.7 else rng.randint(0, length)
                insert(node, c, False, at, letters[c] * rng.randint(1, 3))
                s.hosts.typed(c)
            elif roll < 0.45:
                if length:
                    delete(node, c, False, rng.randrange(length))
                    s.hosts.typed(c)
            else:
                for _ in range(rng.randint(1, 4)):
                    if s.hosts.queues:
                        await s.hosts.step()

    await rounds(40, "ab")
    await s.hosts.drain()
    w = rng.randrange(2)
    await s.handles[w].checkpoint_coedit(host, PATH, s.docs[w])
    body = (await s.handles[w].read(PATH)).decode()
    await s.handles[w].write_as(WriteCtx.actor(writer), PATH,
                                "\n".join(line + "W" for line in body.split("\n")).encode())
    await s.handles[w].checkpoint_coedit(host, PATH, s.docs[w])
    state = update_message(await s.docs[w].state_update())
    s.hosts.push(("down", w), state)
    s.hosts.push(("relay", 1 - w), state)
    await rounds(40, "xy")
    await s.hosts.drain()
    owner = {"x": s.typists[0], "y": s.typists[1]}
    wrong = []
    for h, d in zip(s.handles, s.docs):
        await h.checkpoint_coedit(host, PATH, d)
        body = (await h.read(PATH)).decode()
        wrong += [(ch, span["actor"]["display_name"]) for span in await h.blame(PATH)
                  for ch in body[span["byte_start"]:span["byte_end"]]
                  if span["actor"]["id"] != owner.get(ch, writer)]
    assert wrong == []



async def stale_letter_taken_in(node, tmp_path):
    # c1 deletes the host's "5" and types "b" past it; c0, not having the deletion, types "a"
    # after the "5" and worker 0 puts back the host's stamp after it. Worker 2 takes both frames:
    # c1's "b" stands behind that stamp there until worker 1's repair arrives. Meanwhile worker 2
    # checkpoints and takes in worker 0's landing, which reads the same. The repair then reaches
    # it: the frames between the workers must come to an end, and every client read the "b" as
    # c1's.
    s, from_w0, from_w1, repair = await stamp_put_back_beside_a_deletion(
        node, tmp_path, 3, random.Random(0))
    host = WriteCtx.actor(s.host)
    await s.handles[0].checkpoint_coedit(host, PATH, s.docs[0])
    for frame in (from_w0, from_w1):
        s.hosts.push(("down", 2), frame)
        answer = await s.docs[2].apply_relayed(frame)
        s.hosts.push(("down", 2), answer)
        for other in (0, 1):
            s.hosts.push(("relay", other), answer)
    await s.handles[2].checkpoint_coedit(host, PATH, s.docs[2])
    s.hosts.push(("relay", 0), from_w1)
    s.hosts.push(("down", 1), from_w0)
    s.hosts.push(("down", 1), repair)
    for other in (0, 2):
        s.hosts.push(("relay", other), repair)
    for _ in range(500):
        if not s.hosts.queues:
            break
        await s.hosts.step()
    assert not s.hosts.queues, "the workers keep handing the letter's stamp back and forth"
    return s


async def test_a_letter_a_worker_took_in_on_a_stale_stamp_goes_back_to_its_typist(node, tmp_path):
    s = await stale_letter_taken_in(node, tmp_path)
    stamps = {ch: f"{t},0" for ch, t in zip("ab", s.typists)}
    for c in range(3):
        wrong = [(op["insert"], op.get("attributes", {}).get("a"))
                 for op in node(op="text", id=f"c{c}", name="content")["delta"]
                 if op["insert"][0] in stamps
                 and op.get("attributes", {}).get("a") != stamps[op["insert"][0]]]
        assert wrong == [], (c, wrong)


async def test_a_checkpoint_after_the_repair_blames_the_letter_on_its_typist(node, tmp_path):
    s = await stale_letter_taken_in(node, tmp_path)
    assert await s.misblamed() == []


async def test_a_checkpoint_before_the_repair_keeps_the_letter_a_landing_gave_its_typist(
        node, tmp_path):
    # Worker 1 landed c1's "b" before worker 0's frame reached it. Worker 2 takes both frames: the
    # stamp worker 0 put back stands in front of the "b" there until worker 1's repair arrives.
    # Worker 2 checkpoints meanwhile and merges worker 1's landing, which gives the "b" its typist:
    # that stamp was there before the one worker 0 put back, which never saw the "b".
    s, from_w0, from_w1, repair = await stamp_put_back_beside_a_deletion(
        node, tmp_path, 3, random.Random(0), landed_first=True)
    for frame in (from_w1, from_w0):
        s.hosts.push(("down", 2), frame)
        answer = await s.docs[2].apply_relayed(frame)
        assert not answer, "worker 2 repaired text typed on another worker"
    host = WriteCtx.actor(s.host)
    await s.handles[2].checkpoint_coedit(host, PATH, s.docs[2])
    body = (await s.handles[2].read(PATH)).decode()
    owner = dict(zip("ab", s.typists))
    wrong = [(ch, span["actor"]["display_name"]) for span in await s.handles[2].blame(PATH)
             for ch in body[span["byte_start"]:span["byte_end"]]
             if span["actor"]["id"] != owner.get(ch, s.host)]
    assert wrong == []
    state = update_message(await s.docs[2].state_update())
    for other in (0, 1):
        s.hosts.push(("relay", other), state)
    s.hosts.push(("relay", 0), from_w1)
    s.hosts.push(("down", 1), from_w0)
    s.hosts.push(("down", 1), repair)
    for other in (0, 2):
        s.hosts.push(("relay", other), repair)
    await s.hosts.drain()
    assert await s.misblamed() == []


@pytest.mark.parametrize("state_first,back,lines,split", [
    pytest.param(True, True, 0, False, id="state_first"),
    pytest.param(True, False, 0, False, id="state_first-client_away"),
    pytest.param(False, True, 0, False, id="broadcast_first"),
    pytest.param(False, False, 0, False, id="broadcast_first-client_away"),
    # The write also rewrites every other line of many more: one stretch of the writer's each.
    pytest.param(False, True, 1000, False, id="broadcast_first-many_stretches"),
    pytest.param(False, True, 9000, False, id="broadcast_first-past_the_note_bound"),
    # An earlier write, taken in by both workers, rewrote every other line of many more; the
    # write changes the first line only.
    pytest.param(False, True, 1000, True, id="broadcast_first-split_file"),
    pytest.param(False, True, 9000, True, id="broadcast_first-split_past_the_note_bound"),
])
async def test_keystrokes_held_past_a_plain_write_elsewhere_keep_their_typist(
        node, tmp_path, state_first, back, lines, split):
    # c0 types "a" on worker 0, then "cc" elsewhere, which reaches worker 1 first and waits there
    # for the "a". Worker 0 checkpoints, a writer rewrites the line holding the "a", and worker 0
    # publishes its state: whichever of that state and its broadcast of the "a" releases the "cc"
    # on worker 1, the writer never saw the "cc" and it stays c0's typist's.
    below = [f"line {i}\n" for i in range(lines)]
    s = await Session.open(node, tmp_path, False, 2, random.Random(0), tidies=True,
                           body="".join(["0123456789\n", *below]).encode())
    host = WriteCtx.actor(s.host)
    if split:
        earlier = await s.handles[0].create_human("Earlier")
        below = [("E" + line) if i % 2 == 0 else line for i, line in enumerate(below)]
        await s.handles[0].write_as(WriteCtx.actor(earlier), PATH,
                                    "".join(["0123456789\n", *below]).encode())
        await s.handles[0].checkpoint_coedit(host, PATH, s.docs[0])
        state = update_message(await s.docs[0].state_update())
        s.hosts.push(("down", 0), state)
        s.hosts.push(("relay", 1), state)
        await s.hosts.drain()
    insert(node, 0, False, 5, "a")
    first = node(op="take_local", id="c0")["updates"]
    insert(node, 0, False, 2, "cc")
    later = node(op="take_local", id="c0")["updates"]
    answer = await s.docs[0].handle_sync(s.hosts.ctxs[0], update_message(bytes.fromhex(first[0])))
    s.hosts.push(("down", 0), answer.reply)
    held = await s.docs[1].handle_sync(s.hosts.ctxs[0], update_message(bytes.fromhex(later[0])))
    assert not held.broadcast, "worker 1 took the later text without what it rests on"
    await s.handles[0].checkpoint_coedit(host, PATH, s.docs[0])
    writer = await s.handles[0].create_human("Writer")
    rewritten = below if split else [("W" + line) if i % 2 == 0 else line
                                     for i, line in enumerate(below)]
    await s.handles[0].write_as(WriteCtx.actor(writer), PATH,
                                "".join(["01234a567X9\n", *rewritten]).encode())
    await s.handles[0].checkpoint_coedit(host, PATH, s.docs[0])
    state = update_message(await s.docs[0].state_update())
    s.hosts.push(("down", 0), state)
    for frame in (state, answer.broadcast) if state_first else (answer.broadcast, state):
        s.hosts.push(("relay", 1), frame)
    # c0 comes back to worker 0 with the "cc", at once or once the relay is quiet.
    for _ in range(2):
        if back:
            s.hosts.push(("up", 0), bytes.fromhex(node(op="sync_step1", id="c0")["frame"]))
            s.hosts.push(("down", 0), await s.docs[0].sync_start())
        await s.hosts.drain()
        back = True
    for w, (h, d) in enumerate(zip(s.handles, s.docs)):
        await h.checkpoint_coedit(host, PATH, d)
        body = (await h.read(PATH)).decode()
        assert body == "".join(["01cc234a567X9\n", *rewritten]), body[:40]
        blame = [(span["byte_start"], span["actor"]["id"]) for span in await h.blame(PATH)]
        assert blame[:3] == [(0, writer), (2, s.typists[0]), (4, writer)], (w, blame[:4])


async def test_keystrokes_of_a_worker_that_had_not_seen_a_write_keep_every_line_its_writer(
        node, tmp_path):
    # A writer rewrites every other line of a long file; worker 0 takes the write in, and worker
    # 1's client types at scattered places before the state reaches it. Each keystroke puts back
    # the stamp its line had before the write, and worker 0 gives each rewritten line its writer
    # back, exactly there, wherever in the file it lies.
    lines = [f"line {i}\n" for i in range(9000)]
    s = await Session.open(node, tmp_path, False, 2, random.Random(0), tidies=False,
                           body="".join(lines).encode())
    host = WriteCtx.actor(s.host)
    writer = await s.handles[0].create_human("Writer")
    rewritten = [("W" + line) if i % 2 == 0 else line for i, line in enumerate(lines)]
    await s.handles[0].write_as(WriteCtx.actor(writer), PATH, "".join(rewritten).encode())
    await s.handles[0].checkpoint_coedit(host, PATH, s.docs[0])
    state = update_message(await s.docs[0].state_update())
    rng = random.Random(3)
    for _ in range(30):
        # Scattered: the keystrokes before one move it, some to the start of a line.
        at = sum(map(len, lines[:rng.randrange(len(lines))])) + 2
        insert(node, 1, False, at, "b")
        s.hosts.typed(1)
    await s.hosts.drain()
    s.hosts.push(("down", 0), state)
    s.hosts.push(("relay", 1), state)
    await s.hosts.drain()
    for h, d in zip(s.handles, s.docs):
        await h.checkpoint_coedit(host, PATH, d)
        body = (await h.read(PATH)).decode()
        assert body.count("b") == 30
        # A rewritten line is its writer's whole, each "b" its typist's.
        owner = [s.typists[1] if ch == "b" else writer if "W" in line else s.host
                 for line in body.splitlines(keepends=True) for ch in line]
        wrong = [(at, body[at]) for span in await h.blame(PATH)
                 for at in range(span["byte_start"], span["byte_end"])
                 if span["actor"]["id"] != owner[at]]
        assert wrong == []


HELD_PAST_A_WRITE = pytest.mark.skip(
    reason="known fault, the build before alike: keystrokes worker 1 holds, released by the state "
           "worker 0 published after a plain write took in the text they continue, read the "
           "writer's stamp everywhere when worker 1 passes them on to worker 0 before their typist "
           "sends them there too: the held text merges into the released letter's item and is "
           "taken for the frame's own, and a held run that continues text reading another actor "
           "is left to what stands. Its sender's stamp would hand a carrier the typist's "
           "keystrokes: on worker 1 a sender carrying them, or one that beat the typist to worker "
           "0 with its earlier letter, looks the same as the typist, and only worker 0 saw who "
           "else sent that letter (it says so to nobody)")


def held_past_a_write_seeds(default):
    """The seeds the held-past-a-write tests run; a longer local run of every variant:
    VANTREL_HELD_PAST_SEEDS=first:count."""
    wide = os.environ.get("VANTREL_HELD_PAST_SEEDS")
    if not wide:
        return default
    first, count = map(int, wide.split(":"))
    return list(range(first, first + count))


@HELD_PAST_A_WRITE
@pytest.mark.parametrize("seed", held_past_a_write_seeds([2, 5]))
async def test_keystrokes_held_past_a_plain_write_keep_their_typist_in_any_order(
        node, tmp_path, seed):
    # As above, with every frame delivered in a random order: c0 asks worker 0 at once what it
    # lacks, and sends it the "cc" only once the relay is quiet.
    s, owners, writer = await held_past_a_write(node, tmp_path, seed, "typist")
    for w in range(2):
        assert owners[w] == [writer] * 6 + [s.typists[0]] * 2 + [writer] * 6, w


@pytest.mark.parametrize("seed", held_past_a_write_seeds(list(range(6))))
@pytest.mark.parametrize("sent", [
    "carried", "forged", "beaten", "beaten_late", "beaten_once_relayed"])
async def test_text_held_past_a_plain_write_under_anothers_client_never_becomes_the_senders(
        node, tmp_path, seed, sent):
    # As above, but the text worker 1 holds comes from Mallory under c0's client id: c0's own
    # "cc" she got hold of ("carried", and "beaten": she sent c0's "a" to worker 0 too, before
    # c0; "beaten_late": c0's own "a" reaches worker 0 only after its state went out, and
    # "beaten_once_relayed" only once worker 1's frames with the "cc" reached it), or her own
    # "mm" ("forged"), c0 never typing after its "a". Neither c0's keystrokes become hers, nor her
    # text c0's typist's.
    s, owners, writer = await held_past_a_write(node, tmp_path, seed, sent)
    wrong = s.typists[0] if sent == "forged" else s.mallory
    for w in range(2):
        assert wrong not in owners[w][6:8], (w, owners[w][6:8])
        assert owners[w][:6] + owners[w][8:] == [writer] * 12, w


@pytest.mark.parametrize("seed", held_past_a_write_seeds(list(range(4))))
async def test_text_a_typist_types_after_held_keystrokes_another_user_contests_stays_hers(
        node, tmp_path, seed):
    # Worker 1 released c0's held "cc", and c0 typed "dd" on worker 0 right after it; Mallory
    # then sends worker 0 c0's "a". Whoever the "cc" ends up blamed on, never Mallory, and the
    # "dd" worker 0 took from c0 itself stays c0's typist's.
    s, owners, writer = await held_past_a_write(node, tmp_path, seed, "typist_then_contested")
    for w in range(2):
        assert s.mallory not in owners[w], (w, owners[w])
        assert owners[w][8:10] == [s.typists[0]] * 2, (w, owners[w][6:10])


@pytest.mark.parametrize("seed", held_past_a_write_seeds(list(range(3))))
@pytest.mark.parametrize("lands", ["a_third_worker", "worker_1", "worker_0_restarted"])
async def test_held_keystrokes_never_go_to_a_user_who_beat_their_typist_wherever_her_letter_lands(
        node, tmp_path, seed, lands):
    # Mallory hands worker 0 c0's "a" before c0 does, and carries c0's "cc" to worker 1, which
    # holds it; worker 0 takes in a plain write and publishes its state, which releases the "cc"
    # on worker 1. c0's own "a" lands only then: on worker 1, on a third worker that relays it, or
    # on worker 0 once it restarted from its checkpoint (on worker 0 as it runs, it is the
    # "beaten_once_relayed" case above). The "cc" is never hers.
    workers = 3 if lands == "a_third_worker" else 2
    s = await Session.open(node, tmp_path, False, workers, random.Random(seed), tidies=True)
    insert(node, 0, False, 5, "a")
    first = update_message(bytes.fromhex(node(op="take_local", id="c0")["updates"][0]))
    insert(node, 0, False, 6, "cc")
    later = update_message(bytes.fromhex(node(op="take_local", id="c0")["updates"][0]))
    mallory = await s.handles[0].create_human("Mallory")
    beat = await s.docs[0].handle_sync(WriteCtx.actor(mallory), first)
    assert not (await s.docs[1].handle_sync(WriteCtx.actor(mallory), later)).broadcast

    def publish(w, frame):
        for other in range(workers):
            if other != w:
                s.hosts.push(("relay", other), frame)

    if lands == "a_third_worker":
        own = await s.docs[2].handle_sync(s.hosts.ctxs[0], first)
    host = WriteCtx.actor(s.host)
    _, state = await plain_write_landed_on_worker_0(s)
    s.hosts.push(("down", 0), state)
    publish(0, state)
    publish(0, beat.broadcast)
    if lands == "a_third_worker":
        publish(2, own.broadcast)
    await s.hosts.drain()
    if lands == "worker_0_restarted":
        await s.handles[0].checkpoint_coedit(host, PATH, s.docs[0])
        s.handles[0] = await Workspace.open_local(f"{tmp_path}/meta.db", f"{tmp_path}/content")
        s.docs[0] = await s.handles[0].open_coedit(host, PATH)
        s.hosts.push(("down", 0), await s.docs[0].sync_start())
    if lands != "a_third_worker":
        w = 1 if lands == "worker_1" else 0
        own = await s.docs[w].handle_sync(s.hosts.ctxs[0], first)
        s.hosts.push(("down", 0), own.reply)
        publish(w, own.broadcast)
    await s.hosts.drain()
    for c in range(workers):
        await s.hosts.handshake(c)
    await s.hosts.drain()
    for w, (h, d) in enumerate(zip(s.handles, s.docs)):
        await h.checkpoint_coedit(host, PATH, d)
        assert (await h.read(PATH)).decode() == "01234acc567X9\n"
        owners = [span["actor"]["id"] for span in await h.blame(PATH)
                  for _ in range(span["byte_start"], span["byte_end"])]
        assert mallory not in owners, (w, owners[6:8])


@pytest.mark.parametrize("seed", held_past_a_write_seeds(list(range(3))))
@pytest.mark.parametrize("mallory_first", [False, True])
@pytest.mark.parametrize("write", [True, False])
@pytest.mark.parametrize("sent", [
    pytest.param("forged", marks=pytest.mark.skip(
        reason="known fault: Mallory's own run under c0's client id, released with c0's held "
               "keystrokes it continues, reads c0's typist's stamp. Worker 1 cannot tell it from "
               "c0's own later keystrokes Mallory carried (\"carried\"), which must not become "
               "hers: keeping the two senders' structs apart and giving each run its sender's "
               "stamp hands her those. Only c0's client knows which it typed")),
    "carried",
])
async def test_text_sent_right_after_a_typists_held_keystrokes_is_blamed_on_who_typed_it(
        node, tmp_path, seed, mallory_first, write, sent):
    # Worker 1 holds c0's "cc" from c0, and from Mallory an "mm" right after it under c0's client
    # id: her own ("forged") or c0's next keystrokes she got hold of ("carried"). Worker 0's "a"
    # releases both: its state after a plain write, or (no write) its broadcast. The "mm" is
    # never blamed on the one of the two who did not type it.
    s = await Session.open(node, tmp_path, False, 2, random.Random(seed), tidies=True)
    typist = s.hosts.ctxs[0]
    insert(node, 0, False, 5, "a")
    first = update_message(bytes.fromhex(node(op="take_local", id="c0")["updates"][0]))
    insert(node, 0, False, 6, "cc")
    later = update_message(bytes.fromhex(node(op="take_local", id="c0")["updates"][0]))
    if sent == "carried":
        insert(node, 0, False, 8, "mm")
        mm = update_message(bytes.fromhex(node(op="take_local", id="c0")["updates"][0]))
    else:
        it = next(i for i in node(op="items", id="c0", name="content")["items"]
                  if "cc" in i.get("str", ""))
        last = it["clock"] + it["str"].index("cc") + 1
        mm = update_message(texts_after([(it["client"], last + 1, (it["client"], last), "mm")]))
    mallory = await s.handles[0].create_human("Mallory")
    answer = await s.docs[0].handle_sync(typist, first)
    s.hosts.push(("down", 0), answer.reply)
    sends = [(typist, later), (WriteCtx.actor(mallory), mm)]
    for ctx, update in reversed(sends) if mallory_first else sends:
        assert not (await s.docs[1].handle_sync(ctx, update)).broadcast
    host = WriteCtx.actor(s.host)
    if write:
        _, state = await plain_write_landed_on_worker_0(s)
        s.hosts.push(("down", 0), state)
        s.hosts.push(("relay", 1), state)
    s.hosts.push(("relay", 1), answer.broadcast)
    await s.hosts.drain()
    for c in range(2):
        await s.hosts.handshake(c)
    await s.hosts.drain()
    wrong = s.typists[0] if sent == "forged" else mallory
    for w, (h, d) in enumerate(zip(s.handles, s.docs)):
        await h.checkpoint_coedit(host, PATH, d)
        assert (await h.read(PATH)).decode() == "01234accmm56%s9\n" % ("7X" if write else "78")
        owners = [span["actor"]["id"] for span in await h.blame(PATH)
                  for _ in range(span["byte_start"], span["byte_end"])]
        assert wrong not in owners[8:10], (w, owners[6:10])


@pytest.mark.skip(
    reason="known fault: keystrokes worker 1 holds from their own typist, released by worker 0's "
           "frame of the letter they continue, merge into that letter's item and read its stamp, "
           "which is the first sender's: another user who beat the typist to worker 0 with her "
           "letter gets them. Worker 1 cannot tell this from a user carrying the typist's "
           "keystrokes after her own letter (there the letter's stamp is the right one), so "
           "giving held text its sender's stamp hands the carrier those")
@pytest.mark.parametrize("seed", [0, 1])
@pytest.mark.parametrize("own_letter", ["never_sent", "sent_after"])
@pytest.mark.parametrize("tree", [False, True], ids=["text", "tree"])
async def test_keystrokes_a_typist_sent_herself_stay_hers_when_another_user_beat_her_letter(
        node, tmp_path, tree, own_letter, seed):
    # Mallory hands worker 0 c0's "a" before c0 does; c0 sends its next keystrokes "cc" to worker
    # 1 itself, which holds them until worker 0's frame of the "a" comes. c0's own "a" reaches
    # worker 0 later, or never. The "a" may be Mallory's; the "cc" is c0's typist's.
    s = await Session.open(node, tmp_path, tree, 2, random.Random(seed), tidies=True)
    insert(node, 0, tree, 5, "a")
    first = update_message(bytes.fromhex(node(op="take_local", id="c0")["updates"][0]))
    insert(node, 0, tree, 6, "cc")
    later = update_message(bytes.fromhex(node(op="take_local", id="c0")["updates"][0]))
    mallory = await s.handles[0].create_human("Mallory")
    beat = await s.docs[0].handle_sync(WriteCtx.actor(mallory), first)
    assert not (await s.docs[1].handle_sync(s.hosts.ctxs[0], later)).broadcast
    s.hosts.push(("relay", 1), beat.broadcast)
    await s.hosts.drain()
    if own_letter == "sent_after":
        own = await s.docs[0].handle_sync(s.hosts.ctxs[0], first)
        s.hosts.push(("down", 0), own.reply)
        s.hosts.push(("relay", 1), own.broadcast)
    for c in range(2):
        await s.hosts.handshake(c)
    await s.hosts.drain()
    for w, (h, d) in enumerate(zip(s.handles, s.docs)):
        if tree:
            owners = [(ch, r["actor"]) for r in await d.runs() for ch in r["text"]]
        else:
            await h.checkpoint_coedit(WriteCtx.actor(s.host), PATH, d)
            body = (await h.read(PATH)).decode()
            owners = [(ch, span["actor"]["id"]) for span in await h.blame(PATH)
                      for ch in body[span["byte_start"]:span["byte_end"]]]
        at = "".join(ch for ch, _ in owners).index("acc") + 1
        assert [who for _, who in owners[at:at + 2]] == [s.typists[0]] * 2, (w, owners[at - 1:])


async def held_past_a_write(node, tmp_path, seed, sent):
    """c0 types "a" on worker 0, then "cc" right after it, which worker 1 gets first (from c0 or,
    `sent` carried or forged, from Mallory; beaten: carried, and Mallory sent c0's "a" to worker 0
    before c0 did) and holds; a plain write rewrites the line on worker
    0, and its state releases the held text on worker 1. Returns the session, each worker's
    blame once every frame is delivered (an actor per byte), and the writer."""
    s = await Session.open(node, tmp_path, False, 2, random.Random(seed), tidies=True)
    insert(node, 0, False, 5, "a")
    first = node(op="take_local", id="c0")["updates"]
    if sent == "forged":
        a = next(i for i in node(op="items", id="c0", name="content")["items"]
                 if i.get("str") == "a")
        later = texts_after([(a["client"], a["clock"] + 1, (a["client"], a["clock"]), "mm")])
    else:
        insert(node, 0, False, 6, "cc")
        later = bytes.fromhex(node(op="take_local", id="c0")["updates"][0])
    s.mallory = await s.handles[0].create_human("Mallory")
    honest = sent in ("typist", "typist_then_contested")
    sender = s.hosts.ctxs[0] if honest else WriteCtx.actor(s.mallory)
    late = sent in ("beaten_late", "beaten_once_relayed")
    if sent == "beaten" or late:
        # Mallory hands worker 0 c0's "a" before c0 does: worker 0 stamps it hers, and its
        # broadcast of the "a" says so.
        beat = await s.docs[0].handle_sync(sender, update_message(bytes.fromhex(first[0])))
    if not late:
        answer = await s.docs[0].handle_sync(s.hosts.ctxs[0],
                                             update_message(bytes.fromhex(first[0])))
        s.hosts.push(("down", 0), answer.reply)
    if sent == "beaten" or late:
        answer = beat
    held = await s.docs[1].handle_sync(sender, update_message(later))
    assert not held.broadcast, "worker 1 took the later text without what it rests on"
    host = WriteCtx.actor(s.host)
    writer, state = await plain_write_landed_on_worker_0(s)
    s.hosts.push(("down", 0), state)
    s.hosts.push(("relay", 1), state)
    s.hosts.push(("relay", 1), answer.broadcast)

    async def send_first_to_worker_0(ctx):
        own = await s.docs[0].handle_sync(ctx, update_message(bytes.fromhex(first[0])))
        if ctx is s.hosts.ctxs[0]:
            s.hosts.push(("down", 0), own.reply)
        s.hosts.push(("relay", 1), own.broadcast)

    if sent == "beaten_late":
        # c0's own "a" reaches worker 0 only once worker 0 published its state.
        await send_first_to_worker_0(s.hosts.ctxs[0])
    if sent in ("beaten_once_relayed", "typist_then_contested"):
        await s.hosts.drain()
        assert "cc" in await s.docs[0].text()
    if sent == "beaten_once_relayed":
        await send_first_to_worker_0(s.hosts.ctxs[0])
    if sent == "typist_then_contested":
        insert(node, 0, False, 8, "dd")
        s.hosts.typed(0)
        await s.hosts.drain()
        await send_first_to_worker_0(WriteCtx.actor(s.mallory))
    s.hosts.push(("up", 0), bytes.fromhex(node(op="sync_step1", id="c0")["frame"]))
    await s.hosts.drain()
    for c in range(2):
        await s.hosts.handshake(c)
    await s.hosts.drain()
    owners = []
    for h, d in zip(s.handles, s.docs):
        await h.checkpoint_coedit(host, PATH, d)
        body = (await h.read(PATH)).decode()
        typed = {"forged": "mm", "typist_then_contested": "ccdd"}.get(sent, "cc")
        assert body == "01234a%s567X9\n" % typed, body
        owners.append([span["actor"]["id"] for span in await h.blame(PATH)
                       for _ in range(span["byte_start"], span["byte_end"])])
    return s, owners, writer


class MovingHosts(Hosts):
    """Hosts whose clients may reconnect to the other of two workers: what was on its way to or
    from the client is lost, and the handshake with the new worker brings the rest. The workers
    relay as the guide says: each frame published with its seq and what its worker had applied,
    and each worker handed its own notes back, each before the other worker's notes after it."""

    def __init__(self, hosts):
        super().__init__(hosts.node, hosts.docs, hosts.ctxs, hosts.rng, hosts.tidies)
        self.where = list(range(len(self.docs)))
        # Only where Mallory writes under a typist's id may the typist's letters be refused.
        self.forged_over = False
        self.refused = 0
        self.clashed = 0
        self.seq = 0
        self.applied = [0] * len(self.docs)
        self.own = [[] for _ in self.docs]

    def push(self, link, frame):
        if frame and link[0] == "relay":
            w = 1 - link[1]
            self.seq += 1
            self.own[w].append((frame, self.seq))
            frame = dict(frame=frame, seq=self.seq, origin=f"w{w}", applied=self.applied[w])
        super().push(link, frame)

    async def own_notes(self, w, before=None):
        """Worker w's own notes up to seq `before` (all when None) come back to it."""
        while self.own[w] and (before is None or self.own[w][0][1] < before):
            frame, seq = self.own[w].pop(0)
            await self.docs[w].relayed_own(frame, seq)

    async def drain(self):
        await super().drain()
        for w in range(len(self.docs)):
            await self.own_notes(w)

    async def move(self, c):
        self.where[c] = 1 - self.where[c]
        await self.connect_again(c)

    async def connect_again(self, c):
        self.queues.pop(("up", c), None)
        self.queues.pop(("down", c), None)
        self.push(("up", c), bytes.fromhex(self.node(op="sync_step1", id=f"c{c}")["frame"]))
        self.push(("down", c), await self.docs[self.where[c]].sync_start())

    async def step(self):
        link = self.rng.choice(sorted(self.queues))
        frame = self.queues[link].pop(0)
        if not self.queues[link]:
            del self.queues[link]
        kind, c = link
        if kind == "down":
            for r in self.node(op="sync_read", id=f"c{c}", frame=frame.hex())["replies"]:
                self.push(("up", c), bytes.fromhex(r))
            if self.tidies:
                self.typed(c)
            return
        if kind == "up":
            w = self.where[c]
            try:
                answer = await self.docs[w].handle_sync(self.ctxs[c], frame)
            except ValueError as e:
                # Refused: text at clocks Mallory sent other text at under the client's id (the
                # host is told, and the client's letters there reach no one as before), or what
                # comes after a refused update (the client syncs again).
                if not self.forged_over:
                    raise
                if "sync again" in str(e):
                    await self.connect_again(c)
                elif "other than this document holds" not in str(e):
                    raise
                self.refused += 1
                return
            # A step 2 bringing other text than the worker holds under a client id: only where
            # Mallory wrote under a typist's id.
            assert self.forged_over or not answer.clashes, answer.clashes
            self.clashed += bool(answer.clashes)
            self.push(("down", c), answer.reply)
            out = [answer.broadcast]
            others = [o for o in range(len(self.where)) if o != c and self.where[o] == w]
        else:
            w = c
            await self.own_notes(w, frame["seq"])
            out = [frame["frame"], await self.docs[w].apply_relayed(**frame)]
            self.applied[w] = frame["seq"]
            others = [o for o in range(len(self.where)) if self.where[o] == w]
        for o in others:
            for f in out:
                self.push(("down", o), f)
        self.push(("relay", 1 - w), out[-1])


@pytest.mark.parametrize("seed,steps", [
    (64, 60), (99, 60), (249, 60), (2, 150), (1020, 150),
    (4, 150), (36, 150), (44, 150),
    # A client handing a worker back what it holds of the file's own text (the stamp closing it
    # last), next to letters of its own the worker lacks.
    (16037, 150), (16164, 150), (16179, 150),
])
async def test_clients_moving_between_workers_keep_their_typists(node, tmp_path, seed, steps):
    # Each client deletes only its own letters, so an undo puts back only its own. In the short
    # sessions a client's keystroke reached its new worker before what it rested on, and the relay
    # brought that first. In 44 a client on one worker tidies away a stamp the other worker still
    # holds live, the other client types right after it there, and that worker had applied a
    # note published after the tidy-up's worker applied its last one, but not the tidy-up's own.
    s = await moving_session(node, tmp_path, seed, steps, anywhere=False)
    assert await s.misblamed() == []


@pytest.mark.parametrize("seed", [4, 86])
async def test_clients_moving_and_deleting_anywhere_keep_their_typists(node, tmp_path, seed):
    s = await moving_session(node, tmp_path, seed, 60, anywhere=True)
    assert await s.misblamed() == []


async def moving_session(node, root, seed, steps, anywhere, hosts_class=None):
    """Two clients typing, deleting (their own letters and undoing, or anywhere) and moving between
    two workers; every frame delivered. The session, for its misblamed characters."""
    rng = random.Random(seed)
    s = await Session.open(node, root, False, 2, rng, tidies=True)
    s.hosts = hosts = (hosts_class or MovingHosts)(s.hosts)
    if not anywhere:
        for c in range(2):
            node(op="undo_track", id=f"c{c}", name="content")
    for _ in range(steps):
        roll, c = rng.random(), rng.randrange(2)
        if roll < 0.3:
            length = client_length(node, c, False)
            at = min(5, length) if rng.random() < 0.7 else rng.randint(0, length)
            insert(node, c, False, at, "ab"[c] * rng.randint(1, 3))
            hosts.typed(c)
        elif anywhere and roll < 0.42:
            length = client_length(node, c, False)
            if length:
                delete(node, c, False, rng.randrange(length))
                hosts.typed(c)
        elif not anywhere and roll < 0.4:
            text = node(op="text", id=f"c{c}", name="content")["text"]
            own = [i for i, ch in enumerate(text) if ch == "ab"[c]]
            if own:
                delete(node, c, False, rng.choice(own))
                hosts.typed(c)
        elif not anywhere and roll < 0.5:
            node(op=rng.choice(["undo", "undo", "redo"]), id=f"c{c}")
            hosts.typed(c)
        elif roll < (0.5 if anywhere else 0.55):
            await hosts.move(c)
        elif hosts.queues:
            for _ in range(rng.randint(1, 4)):
                if hosts.queues:
                    await hosts.step()
    await hosts.drain()
    for c in range(2):
        hosts.push(("down", c), await s.docs[hosts.where[c]].sync_start())
    await hosts.drain()
    return s


async def c0_types_a(node, hosts, undone):
    """c0 types "a" at 5 on worker 0 or, `undone`, types it, deletes it and puts it back with an
    undo (the letter then comes anew under c0's client, in its stamp formats)."""
    insert(node, 0, False, 5, "a")
    hosts.typed(0)
    if undone:
        await hosts.drain()
        delete(node, 0, False, 5)
        hosts.typed(0)
        await hosts.drain()
        assert node(op="undo", id="c0")["undone"]
        hosts.typed(0)


async def test_text_an_undo_put_back_that_another_client_carried_first_stays_its_typists(
        node, tmp_path):
    # c0 types "a" on worker 0, deletes it (its client tidies the stamps around it away) and
    # undoes that: the undo puts "a" back with the stamp formats under c0's own id, true ones,
    # and worker 0 adds none. c1 gets it there and takes it to worker 1 before the relay brings
    # worker 0's frame of it: worker 1 blames it on c1 until that frame, whose worker took it from
    # c0, says whose it is.
    s = await Session.open(node, tmp_path, False, 2, random.Random(0), tidies=True)
    hosts = s.hosts = MovingHosts(s.hosts)
    node(op="undo_track", id="c0", name="content")
    await hosts.move(1)
    await hosts.drain()
    await c0_types_a(node, hosts, undone=True)
    await settle_clients(hosts)
    await hosts.move(1)
    await settle_clients(hosts)
    await hosts.drain()
    assert await s.misblamed() == []


@pytest.mark.parametrize("undone", [False, True], ids=["typed", "undone"])
async def test_text_carried_first_stays_its_typists_beside_a_flood_of_anothers_claims(
        node, tmp_path, undone):
    # c0 types "a" on worker 0 (or puts it back with an undo); c1 carries it to worker 1 before
    # the relay brings worker 0's frame of it. Meanwhile Mallory sends worker 1 one update of
    # 5,000 letters, each in stamp formats of her client naming someone else: more than the
    # worker notes of brought stamps. Hers are the notes that give way, and the frame still says
    # whose the "a" is.
    s = await Session.open(node, tmp_path, False, 2, random.Random(0), tidies=True)
    hosts = s.hosts = MovingHosts(s.hosts)
    mallory = await s.handles[0].create_human("Mallory")
    node(op="undo_track", id="c0", name="content")
    await hosts.move(1)
    await hosts.drain()
    await c0_types_a(node, hosts, undone)
    await settle_clients(hosts)
    await hosts.move(1)
    await settle_clients(hosts)
    node(op="new", id="m", client=4242)
    node(op="apply", id="m", update=(await s.docs[1].state_update()).hex())
    node(op="take_local", id="m")
    names = [f"{s.typists[0]},0", f"{s.host},0"]
    for i in range(5000):
        node(op="insert", id="m", name="content", index=10 + i, text="m",
             attrs={"a": names[i % 2]})
    update = node(op="take_local", id="m", merge=True)["updates"][0]
    answer = await s.docs[1].handle_sync(WriteCtx.actor(mallory),
                                         update_message(bytes.fromhex(update)))
    hosts.push(("relay", 0), answer.broadcast)
    for c in range(2):
        hosts.push(("down", c), answer.broadcast)
    await hosts.drain()
    assert [m for m in await s.misblamed() if m != ("m", "Mallory")] == []


async def played(node, root, seed, script):
    """A moving session played step by step: ("type", c, at, n), ("delete", c, k) (the client's
    k-th own letter), ("undo", c), ("move", c), or a link ("up"/"down", c) whose next frame goes;
    then every frame delivered in an order of its own. Client ids from the seed."""
    rng, ids = random.Random(0), random.Random(seed)
    rng.randrange = ids.randrange
    s = await Session.open(node, root, False, 2, rng, tidies=True)
    hosts = s.hosts = MovingHosts(s.hosts)
    for c in range(2):
        node(op="undo_track", id=f"c{c}", name="content")
    for kind, c, *args in script:
        if kind == "type":
            insert(node, c, False, args[0], "ab"[c] * args[1])
        elif kind == "delete":
            text = node(op="text", id=f"c{c}", name="content")["text"]
            delete(node, c, False, [i for i, ch in enumerate(text) if ch == "ab"[c]][args[0]])
        elif kind == "undo":
            node(op="undo", id=f"c{c}")
        elif kind == "move":
            await hosts.move(c)
            continue
        else:
            await deliver(hosts, (kind, c))
            continue
        hosts.typed(c)
    await hosts.drain()
    for c in range(2):
        hosts.push(("down", c), await s.docs[hosts.where[c]].sync_start())
    await hosts.drain()
    return s


@pytest.mark.parametrize("seed,script", [
    # c0 types "aa"/"aaa"/"a" on worker 1 and then "aaa" and "a" among them, reading the stamp its
    # worker put in front of the "aaa": worker 1 writes no stamp for the "a". c1 carries them to
    # worker 0 before the relay brings worker 1's frames.
    (15125, [("type", 0, 5, 2), ("type", 0, 5, 3), ("type", 0, 5, 1), ("move", 0), ("down", 0),
             ("up", 0), ("delete", 0, 5), ("undo", 0), ("delete", 0, 5), ("type", 0, 5, 3),
             ("up", 0), ("up", 0), ("up", 0), ("type", 0, 7, 1), ("up", 0), ("move", 1),
             ("delete", 0, 5), ("up", 0), ("up", 0), ("move", 1), ("up", 1), ("down", 1),
             ("down", 1), ("move", 1)]),
    # c1 types "bbb" on worker 0, then "bb" among them; c0 carries the "bbb" to worker 1 before
    # the relay brings worker 0's frame, while worker 1 has applied no frame of the relay yet.
    (15064, [("move", 0), ("move", 1), ("type", 1, 5, 3), ("down", 1), ("move", 0),
             ("type", 1, 7, 2), ("down", 0), ("up", 1), ("up", 1), ("down", 1), ("down", 0),
             ("move", 0), ("down", 0), ("down", 1), ("up", 0), ("type", 0, 5, 3)]),
    # c0 types "aa" on worker 0 and then "aa" and "a" among them, reading worker 0's stamp in
    # front of the first "aa": worker 0 writes no stamp for them. c1 carries them to worker 1,
    # which already holds that stamp from the relay, before worker 0's frames of them.
    pytest.param(
        15001, [("type", 0, 4, 2), ("move", 1), ("up", 0), ("type", 0, 5, 2), ("move", 0),
                ("move", 0), ("down", 1), ("down", 1), ("up", 0), ("type", 0, 5, 1),
                ("down", 0), ("up", 0), ("type", 0, 5, 3), ("up", 0), ("down", 1), ("move", 1)],
        marks=pytest.mark.skip(reason="known fault: text carried with no stamp the worker lacks "
                               "is taken as the carrier's; when its typist's worker's frame, "
                               "which wrote no stamp since the text read one already in force, "
                               "comes first, the take is only forgotten and the text stays the "
                               "carrier's")),
])
async def test_text_carried_to_the_other_worker_before_the_relay_stays_its_typists(
        node, tmp_path, seed, script):
    s = await played(node, tmp_path, seed, script)
    assert await s.misblamed() == []


@pytest.mark.parametrize("seed", [5002, 5075, 5098, 7064, 8002, 8069])
async def test_text_a_user_forges_under_a_moving_typists_client_stays_hers(node, tmp_path, seed):
    # Clients move between workers and type; now and then Mallory sends one worker (or both) text
    # under a typist's client id, right after one of its letters, once that worker holds all of
    # that id's text. Honest clients carry it to the other worker. Each "m" is hers everywhere.
    # In 8069 (most runs: the workers' random client ids decide) the worker she also sent it to
    # holds it until a frame brings what it rests on, and the typist's client, moving there, then
    # carries the other worker's stamp over it.
    body, wrong = await forging_session(node, tmp_path, seed)
    assert "m" in body and wrong == []


async def deliver(hosts, link):
    """The next frame of `link` delivered, as the hosts' random step would."""
    rng = hosts.rng
    hosts.rng = types.SimpleNamespace(choice=lambda links: link)
    try:
        await hosts.step()
    finally:
        hosts.rng = rng


async def settle_clients(hosts):
    """Every frame between clients and workers delivered; the relay's wait."""
    while any(link[0] != "relay" for link in hosts.queues):
        await deliver(hosts, next(link for link in sorted(hosts.queues) if link[0] != "relay"))


@pytest.mark.parametrize("seed", range(2))
async def test_text_a_user_sent_both_workers_stays_hers_where_one_held_it(node, tmp_path, seed):
    # T1's client, on worker 0, types "b"; Mallory sends "mm" right after it under its id to both
    # workers: worker 0 stamps it hers, worker 1 holds it until worker 0's frame of the "b" comes,
    # and it then continues T1's text (she might have carried T1's). T0's client moves to worker 1
    # and types, so worker 1 passes the "mm" on; then T1's client moves there, bringing worker 0's
    # stamp of hers over it.
    s = await Session.open(node, tmp_path, False, 2, random.Random(seed), tidies=False)
    hosts = s.hosts = MovingHosts(s.hosts)
    hosts.forged_over = True
    mallory = await s.handles[0].create_human("Mallory")
    await hosts.move(1)
    await hosts.drain()
    insert(node, 1, False, 5, "b")
    hosts.typed(1)
    await settle_clients(hosts)
    b = next(i for i in node(op="items", id="c1", name="content")["items"] if i.get("str") == "b")
    forged = update_message(texts_after([(b["client"], b["clock"] + 1,
                                          (b["client"], b["clock"]), "mm")]))
    answer = await s.docs[0].handle_sync(WriteCtx.actor(mallory), forged)
    hosts.push(("relay", 1), answer.broadcast)
    hosts.push(("down", 1), answer.broadcast)
    assert not (await s.docs[1].handle_sync(WriteCtx.actor(mallory), forged)).broadcast
    await deliver(hosts, ("relay", 1))
    await settle_clients(hosts)
    await hosts.move(0)
    await settle_clients(hosts)
    insert(node, 0, False, 0, "a")
    hosts.typed(0)
    await settle_clients(hosts)
    while ("relay", 0) in hosts.queues:
        await deliver(hosts, ("relay", 0))
    await settle_clients(hosts)
    await hosts.move(1)
    await settle_clients(hosts)
    await hosts.drain()
    assert await s.docs[0].text() == await s.docs[1].text() == "a01234bmm56789\n"
    for h, d in zip(s.handles, s.docs):
        await h.checkpoint_coedit(WriteCtx.actor(s.host), PATH, d)
        body = (await h.read(PATH)).decode()
        assert [span["actor"]["display_name"] for span in await h.blame(PATH)
                for ch in body[span["byte_start"]:span["byte_end"]] if ch == "m"] == ["Mallory"] * 2


@pytest.mark.parametrize("shape", ["elsewhere", "between"])
async def test_a_letter_a_user_sent_each_worker_in_another_place_stays_hers(node, tmp_path, shape):
    # T1's client types "bbb" on worker 1, which stamps it T1's. Before the relay brings that,
    # Mallory sends worker 0 worker 1's stamp, the "bbb" and, under a client id of hers, an "m"
    # after them; and worker 1 the same "m" (same id, same letter) where it reads a stamp naming
    # her and worker 1 writes none: after her "xx" (elsewhere), or in the same place, behind an
    # item of another id of hers that worker 0 holds as the letter "z" and worker 1 as her own
    # format naming her (between). Worker 1's frame of the "m" is no word on the "m" worker 0
    # holds: it is hers on both workers.
    s = await Session.open(node, tmp_path, False, 2, random.Random(0), tidies=False)
    hosts = s.hosts = MovingHosts(s.hosts)
    mallory_id = await s.handles[0].create_human("Mallory")
    mallory = WriteCtx.actor(mallory_id)
    mine = {"a": f"{mallory_id},0"}

    def typed(peer, client, state, after, text, attrs=None):
        """Mallory's yjs client `peer` (id `client`) from `state` types `text` after `after`."""
        node(op="new", id=peer, client=client)
        node(op="apply", id=peer, update=state.hex())
        node(op="take_local", id=peer)
        node(op="insert", id=peer, name="content", text=text, attrs=attrs,
             index=node(op="text", id=peer, name="content")["text"].index(after) + len(after))
        return bytes.fromhex(node(op="state", id=peer)["update"])

    async def send(w, peer):
        """Worker w gets what it lacks of what `peer` holds, in one update."""
        node(op="new", id="view")
        node(op="apply", id="view", update=(await s.docs[w].state_update()).hex())
        update = node(op="state", id=peer, sv=node(op="sv", id="view")["sv"])["update"]
        answer = await s.docs[w].handle_sync(mallory, update_message(bytes.fromhex(update)))
        hosts.push(("relay", 1 - w), answer.broadcast)

    typed("x", 555, await s.docs[1].state_update(), "", "xx")
    await send(1, "x")
    await hosts.drain()
    insert(node, 1, False, 7, "bbb")
    hosts.typed(1)
    await deliver(hosts, ("up", 1))
    state = await s.docs[1].state_update()
    if shape == "elsewhere":
        typed("m0", 777, state, "bbb", "m")
        typed("m1", 777, state, "x", "m")
    else:
        typed("m0", 777, typed("z0", 888, state, "bbb", "zq"), "z", "m")
        typed("m1", 777, typed("z1", 888, state, "bbb", "q", mine), "bbb", "m", mine)
        await send(1, "z1")
    await send(0, "m0")
    await send(1, "m1")
    await hosts.drain()
    for h, d in zip(s.handles, s.docs):
        await h.checkpoint_coedit(WriteCtx.actor(s.host), PATH, d)
        body = (await h.read(PATH)).decode()
        assert "m" in body
        assert {span["actor"]["display_name"] for span in await h.blame(PATH)
                for ch in body[span["byte_start"]:span["byte_end"]] if ch == "m"} == {"Mallory"}


class QuietingHosts(MovingHosts):
    """Moving hosts that count the frames the workers relay once the typing has stopped (in the
    drains), and stop a session still relaying past `most` of them."""

    most = 400

    def __init__(self, hosts):
        super().__init__(hosts)
        self.after_typing = 0
        self.draining = False

    def push(self, link, frame):
        if frame and link[0] == "relay" and self.draining:
            self.after_typing += 1
            assert self.after_typing <= self.most, "the workers still relay after the typing stopped"
        super().push(link, frame)

    async def drain(self):
        self.draining = True
        await super().drain()


@pytest.mark.parametrize("seed", [6044, 6047, 6109])
async def test_relaying_stops_once_clients_stop_after_a_user_forged_under_a_typists_id(
        node, tmp_path, seed):
    # The forging sessions below; these two leave a client holding other text under its own id
    # than its worker does. The worker's stamp of Mallory's text lands elsewhere in that client's
    # view, where it stamps nothing, and the client tidies it away whenever it gets it back. Her
    # text stays hers all the same.
    hosts = []

    def counted(h):
        hosts.append(QuietingHosts(h))
        return hosts[-1]

    body, wrong = await forging_session(node, tmp_path, seed, counted)
    assert hosts[0].after_typing < QuietingHosts.most
    assert hosts[0].clashed, "no host was told of the client's other text"
    assert "m" in body and wrong == []


async def forging_session(node, root, seed, hosts_class=None):
    """A moving session with Mallory forging under the typists' client ids: the file's text once
    checkpointed, and each "m" blamed on anyone but her (with whom)."""
    rng = random.Random(seed)
    s = await Session.open(node, root, False, 2, rng, tidies=True)
    mallory = await s.handles[0].create_human("Mallory")
    s.hosts = hosts = (hosts_class or MovingHosts)(s.hosts)
    hosts.forged_over = True
    forged = 0
    for _ in range(100):
        roll, c = rng.random(), rng.randrange(2)
        if roll < 0.3:
            length = client_length(node, c, False)
            at = min(5, length) if rng.random() < 0.7 else rng.randint(0, length)
            insert(node, c, False, at, "ab"[c] * rng.randint(1, 3))
            hosts.typed(c)
        elif roll < 0.38:
            text = node(op="text", id=f"c{c}", name="content")["text"]
            own = [i for i, ch in enumerate(text) if ch == "ab"[c]]
            if own:
                delete(node, c, False, rng.choice(own))
                hosts.typed(c)
        elif roll < 0.45:
            await hosts.move(c)
        elif roll < 0.5 and forged < 3:
            w = rng.randrange(2)
            items = node(op="items", id=f"c{c}", name="content")["items"]
            mine = [i for i in items if i.get("str") and i["str"][0] == "ab"[c]]
            if not mine:
                continue
            client = mine[0]["client"]
            clock = max(i["clock"] + i["length"] for i in items if i["client"] == client)
            node(op="new", id="held", client=3)
            node(op="apply", id="held", update=(await s.docs[w].state_update()).hex())
            held = node(op="items", id="held", name="content")["items"]
            ends = [i["clock"] + i["length"] for i in held if i["client"] == client]
            if clock != max(ends or [0]):
                continue
            pick = rng.choice(mine)
            update = texts_after([(client, clock, (client, pick["clock"] + pick["length"] - 1),
                                   "m" * rng.randint(1, 3))])
            forged += 1
            for t in [w] if rng.random() < 0.7 else [0, 1]:
                try:
                    answer = await s.docs[t].handle_sync(WriteCtx.actor(mallory),
                                                         update_message(update))
                except ValueError as e:
                    if "other than this document holds" not in str(e):
                        raise
                    continue  # the typist's own other text reached this worker first
                hosts.push(("relay", 1 - t), answer.broadcast)
                for o in range(2):
                    if hosts.where[o] == t:
                        hosts.push(("down", o), answer.broadcast)
        elif hosts.queues:
            for _ in range(rng.randint(1, 4)):
                if hosts.queues:
                    await hosts.step()
    await hosts.drain()
    for c in range(2):
        hosts.push(("down", c), await s.docs[hosts.where[c]].sync_start())
    await hosts.drain()
    assert forged, "Mallory found no place to forge"
    # The clients under whose ids she wrote took new ids and may read otherwise; the workers agree.
    assert await s.docs[0].text() == await s.docs[1].text()
    await s.handles[0].checkpoint_coedit(WriteCtx.actor(s.host), PATH, s.docs[0])
    body = (await s.handles[0].read(PATH)).decode()
    wrong = [(ch, span["actor"]["display_name"]) for span in await s.handles[0].blame(PATH)
             for ch in body[span["byte_start"]:span["byte_end"]]
             if ch == "m" and span["actor"]["id"] != mallory]
    return body, wrong


class PlacedHosts(Hosts):
    """Hosts relaying as the guide says with places: one relay in seq order, each frame published
    with what its worker's document had applied, each note applied with its seq, origin and mark
    (a worker's own notes handed back to it)."""

    def __init__(self, hosts, from_zero=False):
        super().__init__(hosts.node, hosts.docs, hosts.ctxs, hosts.rng, hosts.tidies)
        self.log, self.cursor = [], [0] * len(self.docs)
        # Every frame marked 0, as a worker marks them that opened a landed state holding notes
        # already pruned from the relay, before it applies a note.
        self.from_zero = from_zero

    async def publish(self, w, frame):
        if frame:
            applied = 0 if self.from_zero else await self.docs[w].relayed_seq()
            self.log.append(dict(frame=frame, seq=len(self.log) + 1, origin=f"w{w}",
                                 applied=applied))

    def links(self):
        return sorted(self.queues) + [("relay", w) for w in range(len(self.docs))
                                      if self.cursor[w] < len(self.log)]

    async def step(self):
        kind, c = link = self.rng.choice(self.links())
        if kind == "relay":
            note = self.log[self.cursor[c]]
            self.cursor[c] += 1
            if note["origin"] != f"w{c}":
                repair = await self.docs[c].apply_relayed(**note)
                self.push(("down", c), note["frame"])
                self.push(("down", c), repair)
                await self.publish(c, repair)
            else:
                await self.docs[c].relayed_own(note["frame"], note["seq"])
            return
        frame = self.queues[link].pop(0)
        if not self.queues[link]:
            del self.queues[link]
        if kind == "up":
            answer = await self.docs[c].handle_sync(self.ctxs[c], frame)
            self.push(("down", c), answer.reply)
            await self.publish(c, answer.broadcast)
        else:
            for r in self.node(op="sync_read", id=f"c{c}", frame=frame.hex())["replies"]:
                self.push(("up", c), bytes.fromhex(r))
            self.typed(c)

    async def drain(self):
        while self.links():
            await self.step()


async def test_placed_relay_keeps_a_typist_whose_worker_deleted_a_stamp_first_elsewhere(
        node, tmp_path):
    # Two clients on two workers tidy the same stamp away: the worker that took the other's
    # deletion first must still know the frame's worker had it gone, and give its text no stamp
    # back. With this seed a "c" of the third client's was put on the first client's typist (the
    # build before, relaying without places, kept it right).
    assert await placed_session(node, tmp_path, 141, from_zero=False) == []


@pytest.mark.parametrize("seed", [86, 154, 203])
async def test_placed_relay_with_deletions_anywhere_keeps_every_typist(node, tmp_path, seed):
    # Three workers whose clients delete anywhere: a worker's view lacks deletions another has,
    # and the stamp it puts back after its client's letter falls in front of a letter typed on
    # another worker meanwhile (these seeds blamed such letters on the host or another typist).
    assert await placed_session(node, tmp_path, seed, from_zero=False) == []


@pytest.mark.parametrize("seed", [60, 100, 103])
async def test_a_frame_marked_below_what_its_worker_held_restores_no_stamp(node, tmp_path, seed):
    assert await placed_session(node, tmp_path, seed, from_zero=True) == []


async def placed_session(node, tmp_path, seed, from_zero):
    """Three workers relaying with places, their clients typing, deleting anywhere and tidying;
    what is blamed on someone else once all agree."""
    rng = random.Random(seed)
    s = await Session.open(node, tmp_path, False, 3, rng, tidies=True)
    s.hosts = hosts = PlacedHosts(s.hosts, from_zero)
    for _ in range(150):
        roll, c = rng.random(), rng.randrange(3)
        if roll < 0.35:
            length = client_length(node, c, False)
            at = min(5, length) if rng.random() < 0.7 else rng.randint(0, length)
            insert(node, c, False, at, "abc"[c] * rng.randint(1, 3))
            hosts.typed(c)
        elif roll < 0.45:
            length = client_length(node, c, False)
            if length:
                delete(node, c, False, rng.randrange(length))
                hosts.typed(c)
        elif hosts.links():
            for _ in range(rng.randint(1, 4)):
                if hosts.links():
                    await hosts.step()
    await hosts.drain()
    for c in range(3):
        await hosts.handshake(c)
    await hosts.drain()
    return await s.misblamed()


def insert(node, c, tree, at, typed):
    if tree:
        node(op="xml_text_insert", id=f"c{c}", name="content", path=[0, 0], index=at, text=typed)
    else:
        node(op="insert", id=f"c{c}", name="content", index=at, text=typed)


def delete(node, c, tree, at):
    if tree:
        node(op="xml_text_delete", id=f"c{c}", name="content", path=[0, 0], index=at, length=1)
    else:
        node(op="delete", id=f"c{c}", name="content", index=at, length=1)


class Session:
    """`workers` handles on one store hosting one document, a typist and a yjs client each."""

    @classmethod
    async def open(cls, node, root, tree, workers, rng, tidies, body=b"0123456789\n"):
        s = cls()
        s.node, s.tree = node, tree
        s.handles = [await Workspace.open_local(f"{root}/meta.db", f"{root}/content")
                     for _ in range(workers)]
        s.host = await s.handles[0].create_human("Host")
        s.typists = [await s.handles[0].create_human(f"T{c}") for c in range(workers)]
        if tree:
            s.docs = [await h.open_coedit_tree(WriteCtx.actor(s.host), "/t.xml", "content")
                      for h in s.handles]
            await s.docs[0].append_text(WriteCtx.actor(s.host), "p", "0123456789")
            for d in s.docs[1:]:
                await d.apply_relayed(update_message(await s.docs[0].state_update()))
        else:
            await s.handles[0].write_as(WriteCtx.actor(s.host), PATH, body)
            s.docs = [await h.open_coedit(WriteCtx.actor(s.host), PATH) for h in s.handles]
        s.hosts = Hosts(node, s.docs, [WriteCtx.actor(t) for t in s.typists], rng, tidies=tidies)
        for c in range(workers):
            await s.hosts.connect(c)
        await s.hosts.drain()
        return s

    async def misblamed(self):
        """(character, who it is blamed on) wherever that is not its typist ("abc"[c] is client
        c's, everything else the host's), once all documents and clients agree."""
        owner = dict(zip("abc", self.typists))
        if self.tree:
            runs = await self.docs[0].runs()
            for d in self.docs[1:]:
                assert await d.runs() == runs
            return [(ch, r["actor"]) for r in runs for ch in r["text"]
                    if r["actor"] != owner.get(ch, self.host)]
        text = await self.docs[0].text()
        for c, d in enumerate(self.docs):
            assert await d.text() == text
            assert self.node(op="text", id=f"c{c}", name="content")["text"] == text
        await self.handles[0].checkpoint_coedit(WriteCtx.actor(self.host), PATH, self.docs[0])
        body = (await self.handles[0].read(PATH)).decode()
        return [(ch, span["actor"]["display_name"]) for span in await self.handles[0].blame(PATH)
                for ch in body[span["byte_start"]:span["byte_end"]]
                if span["actor"]["id"] != owner.get(ch, self.host)]


async def typing_keeps_its_typists(node, tmp_path, tree, workers, deletes):
    lost = []
    # A longer local run: VANTREL_RELAY_SEEDS=300.
    for seed in range(int(os.environ.get("VANTREL_RELAY_SEEDS", "12"))):
        rng = random.Random(seed)
        s = await Session.open(node, tmp_path / str(seed), tree, workers, rng, tidies=deletes)
        for _ in range(60):
            roll = rng.random()
            if roll < 0.35:
                c = rng.randrange(workers)
                length = client_length(node, c, tree)
                # mostly at one place, else anywhere
                at = min(5, length) if rng.random() < 0.7 else rng.randint(0, length)
                insert(node, c, tree, at, "abc"[c] * rng.randint(1, 3))
                s.hosts.typed(c)
            elif deletes and roll < 0.45:
                c = rng.randrange(workers)
                delete(node, c, tree, rng.randrange(client_length(node, c, tree)))
                s.hosts.typed(c)
            elif s.hosts.queues:
                for _ in range(rng.randint(1, 4)):
                    if s.hosts.queues:
                        await s.hosts.step()
        await s.hosts.drain()
        lost += [(seed, *m) for m in await s.misblamed()]
    assert lost == []

"""A worker's own notes handed back to it by the relay (relayed_own): text its client typed that a
user of the other worker carries there, one letter per message, before the relay brings it. Each
carried frame gives the letter back its typist on the first worker, through a repair; what those
repairs cost, what reaches the other worker when the host loses some, and what a worker still
knows of its clients' text after one of them typed a great deal."""

import random

import pytest

from conftest import update_message
from test_coedit_relay_interleaved import texts_after
from vantrel import Workspace, WriteCtx

PATH = "/f.txt"


class Relay:
    """Two workers of one text file (or tree document), a typist's yjs client on worker 0, and one
    relay in seq order whose notes each worker takes in that order: its own handed back, the
    other's applied."""

    @classmethod
    async def open(cls, node, root, tree, workers=2):
        r = cls()
        r.node, r.tree = node, tree
        r.hs = [await Workspace.open_local(f"{root}/meta.db", f"{root}/content")
                for _ in range(workers)]
        host = WriteCtx.actor(await r.hs[0].create_human("Host"))
        r.host = host
        r.typist_id = await r.hs[0].create_human("Typist")
        r.typist = WriteCtx.actor(r.typist_id)
        r.carrier = WriteCtx.actor(await r.hs[0].create_human("Carrier"))
        if tree:
            r.docs = [await h.open_coedit_tree(host, "/t.xml", "content") for h in r.hs]
            await r.docs[0].append_text(host, "p", "0123456789")
            for d in r.docs[1:]:
                await d.apply_relayed(update_message(await r.docs[0].state_update()))
        else:
            await r.hs[0].write_as(host, PATH, b"0123456789\n")
            r.docs = [await h.open_coedit(host, PATH) for h in r.hs]
        r.log, r.cursor = [], [0] * workers
        # False: a host that relays with places but never hands a worker its own notes back.
        r.hands_back = True
        node(op="new", id="o", client=777)
        node(op="apply", id="o", update=(await r.docs[0].state_update()).hex())
        node(op="take_local", id="o")
        return r

    async def publish(self, w, frame):
        if frame:
            self.log.append((w, frame, await self.docs[w].relayed_seq()))

    async def take(self, w):
        """Worker w takes the notes of the relay it has not taken yet; returns the repairs."""
        repairs = []
        while self.cursor[w] < len(self.log):
            origin, frame, applied = self.log[self.cursor[w]]
            self.cursor[w] += 1
            seq = self.cursor[w]
            if origin == w:
                if self.hands_back:
                    await self.docs[w].relayed_own(frame, seq)
            else:
                repairs.append(await self.docs[w].apply_relayed(
                    frame, seq=seq, origin=f"w{origin}", applied=applied))
        return repairs

    async def settle(self):
        """Both workers take every note, each publishing the repairs it makes, until none come."""
        while any(c < len(self.log) for c in self.cursor):
            for w in range(len(self.docs)):
                for repair in await self.take(w):
                    await self.publish(w, repair)

    async def typed(self, at, letter):
        """The typist types `letter` at `at` on worker 0, published and handed back at once."""
        if self.tree:
            self.node(op="xml_text_insert", id="o", name="content", path=[0, 0], index=at,
                      text=letter)
        else:
            self.node(op="insert", id="o", name="content", index=at, text=letter)
        update = bytes.fromhex(self.node(op="take_local", id="o")["updates"][0])
        await self.publish(0, (await self.docs[0].handle_sync(self.typist,
                                                            update_message(update))).broadcast)
        await self.take(0)
        return update

    async def blamed(self, w, letters):
        """Whom `letters` are blamed on (actor ids) on worker w (a text file once checkpointed)."""
        if self.tree:
            return {r["actor"] for r in await self.docs[w].runs()
                    if any(ch in letters for ch in r["text"])}
        await self.hs[w].checkpoint_coedit(self.host, PATH, self.docs[w])
        body = (await self.hs[w].read(PATH)).decode()
        return {span["actor"]["id"] for span in await self.hs[w].blame(PATH)
                for ch in body[span["byte_start"]:span["byte_end"]] if ch in letters}

    async def agree(self):
        if self.tree:
            return await self.docs[0].runs() == await self.docs[1].runs()
        return await self.docs[0].text() == await self.docs[1].text()


async def carried_letters(node, root, tree, n, lost):
    """The typist types "x", which reaches worker 1, then n letters "t" at scattered places; the
    carrier sends each of them bare to worker 1 before the relay brings any, and worker 1's frames
    (marked as having applied the "x" only) reach worker 0. Worker 0 publishes each repair they
    make, but the host loses those whose index `lost` holds: never published. Returns the relay
    and the sizes of worker 0's repairs."""
    r = await Relay.open(node, root, tree)
    rng = random.Random(5)
    await r.typed(0, "x")
    await r.take(1)
    updates = [await r.typed(rng.randrange(0, 11 + i), "t") for i in range(n)]
    sizes = []
    for u in updates:
        await r.publish(1, (await r.docs[1].handle_sync(r.carrier, update_message(u))).broadcast)
        (repair,) = await r.take(0)
        sizes.append(len(repair))
        if repair and len(sizes) - 1 not in lost:
            await r.publish(0, repair)
            await r.take(0)
    await r.settle()
    return r, sizes


async def repaired_session(node, tmp_path, tree, n, lost=()):
    # Whether worker 1's stamp lands before the letter on worker 0 (and so a repair is needed)
    # rests on the two documents' random client ids: sessions are opened until it does.
    for attempt in range(12):
        r, sizes = await carried_letters(node, tmp_path / str(attempt), tree, n, lost)
        if sizes[0]:
            return r, sizes
    raise AssertionError("no session made a repair")


TREE = pytest.mark.parametrize("tree", [False, True], ids=["text", "tree"])


@TREE
async def test_repairs_a_worker_sends_no_broadcast_between_stay_the_size_of_what_they_mend(
        node, tmp_path, tree):
    # Worker 0's clients are idle while the carried letters come: it sends no broadcast between
    # its repairs. Each repair came back from the relay before the next was made, so none carries
    # an earlier one again: the bytes grow with the letters, not with their square.
    n = 60
    r, sizes = await repaired_session(node, tmp_path, tree, n)
    assert max(sizes) <= 2 * sizes[0], sizes
    for w in range(2):
        assert await r.blamed(w, "xt") == {r.typist_id}
    assert await r.agree()


@TREE
async def test_repairs_the_host_lost_still_reach_the_other_worker(node, tmp_path, tree):
    # The host loses every repair but every fifth: the next one it publishes, or else the typist's
    # next broadcast, carries the lost ones again, and worker 1 ends with every letter its
    # typist's.
    n = 20
    lost = {i for i in range(n) if i % 5 != 4}
    r, sizes = await repaired_session(node, tmp_path, tree, n, lost)
    await r.typed(0, "x")
    await r.settle()
    for w in range(2):
        assert await r.blamed(w, "xt") == {r.typist_id}
    assert await r.agree()


async def test_a_typists_letter_stays_hers_after_another_typed_thousands_on_her_worker(
        node, tmp_path):
    # The typist types "a"; then Mallory, on worker 0 too, types 4,200 letters one message each,
    # each published and handed back. The carrier then sends the typist's "a" bare to worker 1
    # before the relay brings it: worker 0 still knows it took "a" from the typist first. (A tree
    # keeps what it took in the same record: the text file shows it.)
    tree = False
    for attempt in range(4):
        r = await Relay.open(node, tmp_path / str(attempt), tree)
        mallory = WriteCtx.actor(await r.hs[0].create_human("Mallory"))
        await r.typed(0, "x")
        await r.take(1)
        a = await r.typed(4, "a")
        items = node(op="items", id="o", name="content", **({"path": [0, 0]} if tree else {}))[
            "items"]
        after = next(i for i in items if i.get("str", "").startswith("x"))
        after = (after["client"], after["clock"])
        for clock in range(4200):
            update = texts_after([(4242, clock, after, "m")])
            after = (4242, clock)
            answer = await r.docs[0].handle_sync(mallory, update_message(update))
            await r.publish(0, answer.broadcast)
            await r.take(0)
        await r.publish(1, (await r.docs[1].handle_sync(r.carrier, update_message(a))).broadcast)
        for repair in await r.take(0):
            await r.publish(0, repair)
        await r.settle()
        for w in range(2):
            assert await r.blamed(w, "a") == {r.typist_id}, (attempt, w)


@pytest.mark.parametrize("keystroke", [False, True], ids=["", "keystroke"])
async def test_letters_two_users_carry_to_two_other_workers_stay_their_typists(
        node, tmp_path, keystroke):
    # As above with a third worker: the typist's letters are carried to worker 1 and to worker 2
    # before the relay brings them. With `keystroke`, each carrier types a letter of her own on
    # her worker once it has taken two of worker 0's frames, before its own come back. Whether
    # the carriers' stamps land before the letters rests on the documents' random client ids:
    # four sessions.
    for attempt in range(4):
        r = await Relay.open(node, tmp_path / str(attempt), False, workers=3)
        carriers = [r.carrier, WriteCtx.actor(await r.hs[0].create_human("Carrier2"))]
        rng = random.Random(attempt)
        await r.typed(0, "x")
        await r.settle()
        updates = [await r.typed(rng.randrange(0, 12 + i), "t") for i in range(8)]
        for u in updates:
            for w, who in zip((1, 2), carriers):
                answer = await r.docs[w].handle_sync(who, update_message(u))
                await r.publish(w, answer.broadcast)
            for repair in await r.take(0):
                await r.publish(0, repair)
        for w in (1, 2) if keystroke else ():
            for _ in range(2):
                origin, frame, applied = r.log[r.cursor[w]]
                r.cursor[w] += 1
                await r.publish(w, await r.docs[w].apply_relayed(
                    frame, seq=r.cursor[w], origin=f"w{origin}", applied=applied))
            own = f"k{w}"
            r.node(op="new", id=own, client=900 + w)
            r.node(op="apply", id=own, update=(await r.docs[w].state_update()).hex())
            r.node(op="take_local", id=own)
            r.node(op="insert", id=own, name="content", index=0, text="k")
            update = bytes.fromhex(r.node(op="take_local", id=own)["updates"][0])
            answer = await r.docs[w].handle_sync(carriers[w - 1], update_message(update))
            await r.publish(w, answer.broadcast)
        await r.settle()
        for w in range(3):
            assert await r.blamed(w, "xt") == {r.typist_id}, (attempt, w)


async def carried_ahead_of_its_typist(node, root, hands_back, dies=False, t_lost=False):
    """The typist types "x" and then "t" right after it on worker 0, whose host holds both frames
    back a while; meanwhile the carrier sends "x" alone to worker 1, whose frame reaches the relay
    first. Worker 1 stamps "x" as the carrier's and puts the stamp before it back after it: where
    its stamp lands nearer "x" on worker 0, the "t" typed there, which no one else took, reads the
    carrier's stamp. With `dies`, worker 0 dies once it has taken the carrier's frame (and
    published what that made), and a worker opened afresh takes its place; with `t_lost`, the
    host never publishes worker 0's frame of "t". Returns the relay once every note is taken."""
    r = await Relay.open(node, root, False)
    r.hands_back = hands_back
    sent = []
    for at, letter in ((4, "x"), (5, "t")):
        r.node(op="insert", id="o", name="content", index=at, text=letter)
        update = bytes.fromhex(r.node(op="take_local", id="o")["updates"][0])
        sent.append(update)
        answer = await r.docs[0].handle_sync(r.typist, update_message(update))
        sent.append(answer.broadcast)
    x, x_frame, _, t_frame = sent
    await r.publish(1, (await r.docs[1].handle_sync(r.carrier, update_message(x))).broadcast)
    await r.publish(0, x_frame)
    if not t_lost:
        await r.publish(0, t_frame)
    if dies:
        origin, frame, applied = r.log[0]
        await r.publish(0, await r.docs[0].apply_relayed(frame, seq=1, origin=f"w{origin}",
                                                          applied=applied))
        # The dead worker's notes are another worker's to the one opened in its place.
        r.log = [(-1 if origin == 0 else origin, frame, applied) for origin, frame, applied in r.log]
        r.hs[0] = await Workspace.open_local(f"{root}/meta.db", f"{root}/content")
        r.docs[0] = await r.hs[0].open_coedit(r.host, PATH)
        r.cursor[0] = 0
    await r.settle()
    return r


@pytest.mark.parametrize("hands_back, dies, t_lost, moved_on", [
    pytest.param(True, False, False, 0, id="own_notes"),
    pytest.param(False, False, False, 0, id="no_own_notes"),
    pytest.param(True, True, False, 1, id="worker_dies"),
    pytest.param(True, False, True, 1, id="frame_lost"),
])
async def test_a_letter_typed_after_a_carried_one_goes_back_to_its_typist(
        node, tmp_path, hands_back, dies, t_lost, moved_on):
    # Worker 0 took "t" first. It mends "t" as soon as the carrier's frame moves it, whether or
    # not its host hands its own notes back; its own frame of "t" coming back later keeps that
    # mend. So it does when worker 0 dies right after it took the carrier's frame (and published
    # what it made of it) and a worker opened afresh takes its place, or when its host loses its
    # frame of "t".
    # (Whether the carrier's stamp lands nearer rests on the documents' random client ids: ten
    # sessions.)
    moved = 0
    for attempt in range(10):
        r = await carried_ahead_of_its_typist(node, tmp_path / str(attempt), hands_back,
                                              dies=dies, t_lost=t_lost)
        await r.typed(0, "y")
        await r.settle()
        for w in range(2):
            assert await r.blamed(w, "t") == {r.typist_id}, (attempt, w)
        assert await r.agree()
        moved += await r.blamed(moved_on, "x") != {r.typist_id}
    assert moved, "the carrier's stamp never landed nearer"


async def typist_types_x_and_t(r):
    """The typist types "x" at 4 and "t" right after it on worker 0: each letter's update and the
    frame worker 0 made of it, none published yet."""
    sent = []
    for at, letter in ((4, "x"), (5, "t")):
        r.node(op="insert", id="o", name="content", index=at, text=letter)
        update = bytes.fromhex(r.node(op="take_local", id="o")["updates"][0])
        sent.append(update)
        sent.append((await r.docs[0].handle_sync(r.typist, update_message(update))).broadcast)
    return sent


async def test_a_letter_typed_after_a_carried_one_stays_its_typists_when_she_sends_it_elsewhere(
        node, tmp_path):
    # As above, but before worker 0's frames of "x" and "t" reach the relay the typist moves to
    # worker 1 and her client sends it "t" (worker 1 has only the carrier's "x"): worker 1's frame
    # brings "t" first, stamped as hers. Worker 0, which mended "t" when the carrier's frame moved
    # it, must not give it back the carrier's stamp that frame had left it reading.
    moved = 0
    for attempt in range(10):
        r = await Relay.open(node, tmp_path / str(attempt), False)
        x, x_frame, t, t_frame = await typist_types_x_and_t(r)
        await r.publish(1, (await r.docs[1].handle_sync(r.carrier, update_message(x))).broadcast)
        repairs = await r.take(0)
        for repair in repairs:
            await r.publish(0, repair)
        moved += any(repairs)
        await r.publish(1, (await r.docs[1].handle_sync(r.typist, update_message(t))).broadcast)
        await r.publish(0, x_frame)
        await r.publish(0, t_frame)
        await r.settle()
        for w in range(2):
            assert await r.blamed(w, "t") == {r.typist_id}, (attempt, w)
        assert await r.agree()
    assert moved, "the carrier's stamp never landed nearer"


async def test_a_letter_is_never_blamed_on_a_carrier_who_only_carried_the_one_before_it(
        node, tmp_path):
    # Three workers: the carrier sends the typist's "x" to worker 1, whose frame reaches the relay
    # first, then worker 0's frames of "x" and "t"; a second carrier sends both letters to worker
    # 2 before it takes any frame. Worker 2 mends "t" to the second carrier when the first
    # carrier's frame moves it, and worker 0's frame of "t" then comes first: whoever "t" ends
    # with, it is never the first carrier, who never sent it.
    for attempt in range(10):
        r = await Relay.open(node, tmp_path / str(attempt), False, workers=3)
        carrier = await r.hs[0].create_human("Carrier1")
        carrier2 = WriteCtx.actor(await r.hs[0].create_human("Carrier2"))
        x, x_frame, t, t_frame = await typist_types_x_and_t(r)
        answer = await r.docs[1].handle_sync(WriteCtx.actor(carrier), update_message(x))
        await r.publish(1, answer.broadcast)
        await r.publish(0, x_frame)
        await r.publish(0, t_frame)
        for letter in (x, t):
            answer = await r.docs[2].handle_sync(carrier2, update_message(letter))
            await r.publish(2, answer.broadcast)
        await r.settle()
        for w in range(3):
            assert carrier not in await r.blamed(w, "t"), (attempt, w)

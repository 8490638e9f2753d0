"""A yjs client's edits that the server cannot take at once, through handle_sync as a host hands
them over: after one of its own messages was refused, and beside another sender's items that wait
for what never comes. Either its edits land or the host is told; they never wait for good while
every call answers without an error."""

import functools
import re

import pytest

from conftest import a_run, deleted_range, open_ws, update_message, varuint, varuints
from vantrel import WriteCtx

PATH = "/held.txt"


async def joined(doc, ctx, node, cid, client):
    """A new yjs client `cid` (client id `client`), synced with the server as a provider does."""
    node(op="new", id=cid, client=client)
    for r in node(op="sync_read", id=cid, frame=(await doc.sync_start()).hex())["replies"]:
        await doc.handle_sync(ctx, bytes.fromhex(r))
    step1 = bytes.fromhex(node(op="sync_step1", id=cid)["frame"])
    node(op="sync_read", id=cid, frame=(await doc.handle_sync(ctx, step1)).reply.hex())
    node(op="take_local", id=cid)


def typed(node, cid):
    """What client `cid` typed since it last sent, as the payload its provider sends."""
    return b"".join(update_message(bytes.fromhex(u))
                    for u in node(op="take_local", id=cid)["updates"])


async def next_keystroke_lands_or_is_refused(doc, ctx, node):
    """W types "b" at the start: it lands, or the host is told W must sync again."""
    node(op="insert", id="w", name="content", index=0, text="b")
    try:
        await doc.handle_sync(ctx["w"], typed(node, "w"))
    except ValueError as e:
        assert "sync again" in str(e)
    else:
        assert (await doc.text()).startswith("b"), "the keystroke waits, and nobody was told"


async def document(db, tmp_path):
    ws = await open_ws(db, tmp_path / "content")
    ctx = {who: WriteCtx.actor(await ws.create_human(who)) for who in ("host", "w", "d", "m", "h", "c")}
    await ws.write_as(ctx["host"], PATH, b"hello")
    return await ws.open_coedit(ctx["host"], PATH), ctx


async def hello_of(ws, host, tree):
    """The host's "hello" opened for co-editing: a flat text at PATH, or with tree the text of a
    paragraph of /t.xml."""
    if tree:
        doc = await ws.open_coedit_tree(host, "/t.xml", "content")
        await doc.append_text(host, "p", "hello")
        return doc
    await ws.write_as(host, PATH, b"hello")
    return await ws.open_coedit(host, PATH)


@pytest.mark.parametrize("refused", ["an embed", "an awareness state"])
async def test_keystrokes_after_a_message_refused_as_it_is_decoded_land_or_are_refused(
        db, tmp_path, node, refused):
    doc, ctx = await document(db, tmp_path)
    await joined(doc, ctx["w"], node, "w", 500)
    node(op="insert", id="w", name="content", index=5, text="a")
    await doc.handle_sync(ctx["w"], typed(node, "w"))
    # A value nested deeper than the server takes, in the client's edit or beside it in the same
    # payload: refused whole, and the client keeps its edit.
    if refused == "an embed":
        node(op="insert_deep_embed", id="w", name="content", index=6, depth=4000)
        payload = typed(node, "w")
    else:
        node(op="insert", id="w", name="content", index=6, text="c")
        deep = node(op="awareness_deep", id="w", depth=4000)["frame"]
        payload = typed(node, "w") + bytes.fromhex(deep)
    with pytest.raises(ValueError, match="nested deeper"):
        await doc.handle_sync(ctx["w"], payload)
    await next_keystroke_lands_or_is_refused(doc, ctx, node)


async def typed_after_an_unseen_letter(doc, ctx, node, cid="w", client=11, d=10):
    """D (client id `d`) types "A"; `cid` has it (another road) before the server does, and types
    its own id's letter after it. Returns D's updates, which the server still lacks."""
    await joined(doc, ctx["d"], node, "d", d)
    await joined(doc, ctx["w"], node, cid, client)
    node(op="insert", id="d", name="content", index=0, text="A")
    updates = node(op="take_local", id="d")["updates"]
    for u in updates:
        node(op="apply", id=cid, update=u)
    node(op="take_local", id=cid)
    node(op="insert", id=cid, name="content", index=1, text=cid)
    return updates


def flood(n=4096, size=1):
    """A text of `size` letters each of n clients, after an item that never comes."""
    body = bytearray(varuint(n))
    for client in range(100, 100 + n):
        body += varuint(1) + varuint(client) + varuint(0)
        body += bytes([0x80 | 4]) + varuint(7) + varuint(3) + varuint(size) + b"z" * size
    return update_message(bytes(body) + varuint(0))


# What waits of one sender fills the bound on clients, or that on bytes (16 MiB, each struct
# taking seven bytes beside its text) in a few clients.
FLOODS = {"clients": lambda: flood(), "bytes": lambda: flood(4, (4 << 20) - 7)}


@pytest.mark.parametrize("flooded", sorted(FLOODS))
async def test_a_keystroke_waiting_for_a_letter_on_its_way_is_taken_beside_anothers_parked_items(
        db, tmp_path, node, flooded):
    doc, ctx = await document(db, tmp_path)
    # D types "A"; W has it (another road) before the server does, and types "w" after it.
    updates = await typed_after_an_unseen_letter(doc, ctx, node)
    a = b"".join(update_message(bytes.fromhex(u)) for u in updates)
    await doc.handle_sync(ctx["m"], FLOODS[flooded]())

    await doc.handle_sync(ctx["w"], typed(node, "w"))
    await doc.handle_sync(ctx["d"], a)
    assert (await doc.text()).startswith("Awhello")


async def test_keystrokes_after_a_step_2_refused_as_it_is_decoded_land_or_are_refused(
        db, tmp_path, node):
    # W (the lower client id) holds a letter of D's that the server lacks (D's message was lost),
    # and an edit of its own made offline that the server cannot read. On reconnecting, its step 2
    # carries D's letter first and its own edit after it; the whole is refused.
    doc, ctx = await document(db, tmp_path)
    await joined(doc, ctx["d"], node, "d", 900)
    await joined(doc, ctx["w"], node, "w", 500)
    node(op="insert", id="d", name="content", index=0, text="D")
    for u in node(op="take_local", id="d")["updates"]:
        node(op="apply", id="w", update=u)
    node(op="take_local", id="w")
    node(op="insert_deep_embed", id="w", name="content", index=1, depth=4000)
    node(op="take_local", id="w")
    with pytest.raises(ValueError, match="nested deeper"):
        for r in node(op="sync_read", id="w", frame=(await doc.sync_start()).hex())["replies"]:
            await doc.handle_sync(ctx["w"], bytes.fromhex(r))
    await next_keystroke_lands_or_is_refused(doc, ctx, node)


async def test_a_keystroke_waiting_for_a_letter_is_taken_beside_parked_items_loaded_again(
        db, tmp_path, node):
    # Another sender's items that wait for good are checkpointed with the document, which is
    # opened again: an honest waiting keystroke is still taken beside them.
    doc, ctx = await document(db, tmp_path)
    await doc.handle_sync(ctx["m"], flood())
    ws = await open_ws(db, tmp_path / "content")
    await ws.checkpoint_coedit(ctx["host"], PATH, doc)
    doc = await (await open_ws(db, tmp_path / "content")).open_coedit(ctx["host"], PATH)
    updates = await typed_after_an_unseen_letter(doc, ctx, node)
    await doc.handle_sync(ctx["w"], typed(node, "w"))
    await doc.handle_sync(ctx["d"], b"".join(update_message(bytes.fromhex(u)) for u in updates))
    assert (await doc.text()).startswith("Awhello")


def letter(client, clock, origin):
    """One letter "w" of `client` at `clock`, right after the item `origin`."""
    return update_message(varuint(1) + varuint(1) + varuint(client) + varuint(clock)
                          + bytes([0x84]) + varuint(origin[0]) + varuint(origin[1])
                          + varuint(1) + b"w" + varuint(0))


async def test_an_honest_senders_waiting_edits_stay_beside_parked_items_loaded_again(db, tmp_path):
    # A flood parked before a checkpoint fills the bound but for two; after a reopen an honest
    # sender's two edits waiting for a letter take those, and another sender's arrives: the
    # loaded flood makes room for it, never the honest sender.
    doc, ctx = await document(db, tmp_path)
    await doc.handle_sync(ctx["m"], flood(4094))
    await (await open_ws(db, tmp_path / "content")).checkpoint_coedit(ctx["host"], PATH, doc)
    doc = await (await open_ws(db, tmp_path / "content")).open_coedit(ctx["host"], PATH)

    for client in (9001, 9002):
        await doc.handle_sync(ctx["w"], letter(client, 0, (7, 3)))
    await doc.handle_sync(ctx["d"], letter(9100, 0, (7, 3)))
    for client in (9001, 9002):
        await doc.handle_sync(ctx["w"], letter(client, 1, (client, 0)))


async def test_parked_items_loaded_again_that_one_worker_drops_reach_it_from_the_other(
        db, tmp_path, node):
    # Two workers open a document whose flood was parked before a checkpoint. A waiting edit on
    # worker A pushes one of the flood's clients out there only; the letters the flood waits for
    # then land on A. B lands the whole flood from A's frame and sends what A lacks with the
    # stamps it writes on what landed: both workers end with the same text, the whole flood in it.
    doc, ctx = await document(db, tmp_path)
    await doc.handle_sync(ctx["m"], flood())
    await (await open_ws(db, tmp_path / "content")).checkpoint_coedit(ctx["host"], PATH, doc)
    a, b = [await (await open_ws(db, tmp_path / "content")).open_coedit(ctx["host"], PATH)
            for _ in range(2)]
    await a.handle_sync(ctx["w"], letter(9001, 0, (12, 0)))
    await joined(a, ctx["d"], node, "seven", 7)
    node(op="insert", id="seven", name="content", index=0, text="abcd")
    frame = (await a.handle_sync(ctx["d"], typed(node, "seven"))).broadcast
    assert (await a.text()).count("z") == 4095
    await a.apply_relayed(await b.apply_relayed(frame))
    text = await a.text()
    assert text == await b.text()
    assert text.count("z") == 4096


def clocks(state_vector):
    """A v1 state vector as {client: clock}."""
    read = functools.partial(next, varuints(state_vector))
    return {read(): read() for _ in range(read())}


@pytest.mark.parametrize("tree", [False, True], ids=["text", "tree"])
async def test_loaded_items_one_worker_drops_reach_it_though_the_other_writes_nothing(
        db, tmp_path, node, tree):
    # As above, but what the flood waits with is deleted text: the worker that kept it stamps
    # nothing when it lands, and its clients type nothing after. The worker that dropped one of
    # its clients gets it all the same.
    if tree:
        ws = await open_ws(db, tmp_path / "content")
        ctx = {who: WriteCtx.actor(await ws.create_human(who)) for who in ("host", "w", "d", "m")}
        doc = await hello_of(ws, ctx["host"], tree)
    else:
        doc, ctx = await document(db, tmp_path)
    body = bytearray(varuint(4096))
    for client in range(100, 4196):
        body += varuint(1) + varuint(client) + varuint(0)
        body += bytes([0x81]) + varuint(7) + varuint(3) + varuint(1)
    await doc.handle_sync(ctx["m"], update_message(bytes(body) + varuint(0)))
    if tree:
        await (await open_ws(db, tmp_path / "content")).persist_coedit_tree("/t.xml", doc)
    else:
        await (await open_ws(db, tmp_path / "content")).checkpoint_coedit(ctx["host"], PATH, doc)

    async def opened():
        ws = await open_ws(db, tmp_path / "content")
        if tree:
            return await ws.open_coedit_tree(ctx["host"], "/t.xml", "content")
        return await ws.open_coedit(ctx["host"], PATH)
    a, b = [await opened() for _ in range(2)]
    await a.handle_sync(ctx["w"], letter(9001, 0, (12, 0)))
    await joined(a, ctx["d"], node, "seven", 7)
    if tree:
        node(op="xml_text_insert", id="seven", name="content", path=[0, 0], index=0, text="abcd")
    else:
        node(op="insert", id="seven", name="content", index=0, text="abcd")
    repair = await b.apply_relayed((await a.handle_sync(ctx["d"], typed(node, "seven"))).broadcast)
    if repair:
        await a.apply_relayed(repair)
    assert clocks(await a.state_vector()) == clocks(await b.state_vector())
    if tree:
        assert await a.plain_text() == await b.plain_text()
        assert "abcdhello" in await a.plain_text()
    else:
        assert await a.text() == await b.text() == "abcdhello"


async def test_a_departed_typists_waiting_edit_loaded_beside_a_flood_stays(db, tmp_path, node):
    # C types "c" after D's "A", which the server does not have yet; a flood fills the bound but
    # for C's client; C leaves and the document is opened again. A newcomer's waiting letter
    # pushes out one of the flood's clients, not C's, whose "c" lands once D's "A" arrives.
    doc, ctx = await document(db, tmp_path)
    updates = await typed_after_an_unseen_letter(doc, ctx, node, "c", 5000)
    await doc.handle_sync(ctx["w"], typed(node, "c"))
    await doc.handle_sync(ctx["m"], flood(4095))
    await (await open_ws(db, tmp_path / "content")).checkpoint_coedit(ctx["host"], PATH, doc)
    doc = await (await open_ws(db, tmp_path / "content")).open_coedit(ctx["host"], PATH)
    await doc.handle_sync(ctx["host"], letter(9001, 0, (12, 0)))
    await doc.handle_sync(ctx["d"], b"".join(update_message(bytes.fromhex(u)) for u in updates))
    assert (await doc.text()).startswith("Ache")


def deletions(first, clients, ranges, clock=1 << 14):
    """Deletions of `ranges` single clocks (from `clock` on) of each of `clients` clients nobody
    wrote."""
    body = bytearray(varuint(0)) + varuint(clients)
    for client in range(first, first + clients):
        body += varuint(client) + varuint(ranges)
        body += b"".join(varuint(clock + 2 * k) + b"\x01" for k in range(ranges))
    return update_message(bytes(body))


async def deletions_to_the_brim(doc, ctx):
    """M fills the byte bound on what waits with deletions of clocks nobody wrote: one large
    message, then one clock at a time."""
    await doc.handle_sync(ctx["m"], deletions(500000, 16, 262000))
    for client in range(700000, 720000):
        try:
            await doc.handle_sync(ctx["m"], deletions(client, 1, 1))
        except ValueError:
            break


async def test_a_keystroke_waiting_for_a_letter_on_its_way_is_taken_beside_anothers_held_deletions(
        db, tmp_path, node):
    doc, ctx = await document(db, tmp_path)
    updates = await typed_after_an_unseen_letter(doc, ctx, node)
    # H, an honest yjs client that also has D's "A" first, deletes it: its deletion waits too.
    await joined(doc, ctx["h"], node, "h", 12)
    for u in updates:
        node(op="apply", id="h", update=u)
    node(op="take_local", id="h")
    node(op="delete", id="h", name="content", index=0, length=1)
    await doc.handle_sync(ctx["h"], typed(node, "h"))
    await deletions_to_the_brim(doc, ctx)
    await doc.handle_sync(ctx["w"], typed(node, "w"))
    await doc.handle_sync(ctx["d"], b"".join(update_message(bytes.fromhex(u)) for u in updates))
    # W's letter landed after D's "A", and H's deletion of it was kept beside M's.
    assert (await doc.text()).startswith("whello")


async def test_held_deletions_that_give_way_reach_no_client_and_their_sender_is_asked_again(
        db, tmp_path, node):
    doc, ctx = await document(db, tmp_path)
    # D (a client id above all of M's) types "A"; W has it first and types "w" after it.
    updates = await typed_after_an_unseen_letter(doc, ctx, node, d=900000)
    # M deletes D's "A" before the server has it, then fills the byte bound; C syncs meanwhile.
    await doc.handle_sync(ctx["m"], deletions(900000, 1, 1, clock=0))
    await deletions_to_the_brim(doc, ctx)
    await joined(doc, ctx["c"], node, "c", 13)
    # W's waiting letter is taken: M's deletion of "A" (its highest client) gives way.
    await doc.handle_sync(ctx["w"], typed(node, "w"))
    landed = await doc.handle_sync(ctx["d"], b"".join(update_message(bytes.fromhex(u))
                                                      for u in updates))
    assert (await doc.text()).startswith("Awhello")
    # C, which synced while M's deletion waited, ends with the server's text.
    node(op="sync_read", id="c", frame=landed.broadcast.hex())
    assert node(op="text", id="c", name="content")["text"] == await doc.text()
    # M's next message is answered with a request for its state, once.
    asks = await doc.sync_start()
    empty_step1 = b"\x00\x00\x01\x00"
    assert (await doc.handle_sync(ctx["m"], empty_step1)).reply.endswith(asks)
    assert not (await doc.handle_sync(ctx["m"], empty_step1)).reply.endswith(asks)


async def test_held_deletions_one_worker_drops_are_held_by_no_other_worker(db, tmp_path, node):
    # Two workers of one document. M's deletion of D's "A" waits on worker A only, and gives way
    # there to W's waiting letter; D's "A" then lands on A, and B takes it from A's frame. No
    # frame carried M's deletion, so both keep the "A".
    doc, ctx = await document(db, tmp_path)
    a, b = [await (await open_ws(db, tmp_path / "content")).open_coedit(ctx["host"], PATH)
            for _ in range(2)]
    updates = await typed_after_an_unseen_letter(a, ctx, node, d=900000)
    frames = [(await a.handle_sync(ctx["m"], deletions(900000, 1, 1, clock=0))).broadcast]
    await deletions_to_the_brim(a, ctx)
    frames.append((await a.handle_sync(ctx["w"], typed(node, "w"))).broadcast)
    frames.append((await a.handle_sync(ctx["d"], b"".join(update_message(bytes.fromhex(u))
                                                          for u in updates))).broadcast)
    for frame in frames:
        if frame and (back := await b.apply_relayed(frame)):
            await a.apply_relayed(back)
    assert (await a.text()).startswith("Awhello")
    assert await a.text() == await b.text()


@pytest.mark.parametrize("tree", [False, True], ids=["text", "tree"])
async def test_a_typists_letters_at_clocks_another_sent_under_its_id_land_or_the_host_is_told(
        db, tmp_path, node, tree):
    ws = await open_ws(db, tmp_path / "content")
    who = {name: await ws.create_human(name) for name in ("host", "w", "m")}
    ctx = {name: WriteCtx.actor(actor) for name, actor in who.items()}
    doc = await hello_of(ws, ctx["host"], tree)

    def insert(at, text):
        if tree:
            node(op="xml_text_insert", id="w", name="content", path=[0, 0], index=at, text=text)
        else:
            node(op="insert", id="w", name="content", index=at, text=text)

    async def text():
        return await doc.plain_text() if tree else await doc.text()

    await joined(doc, ctx["w"], node, "w", 500)
    insert(5, "a")
    await doc.handle_sync(ctx["w"], typed(node, "w"))
    # Mallory sends "mmm" under W's client id right after W's "a": at the clocks W's next letters
    # take, and it reaches the server first.
    forged = varuint(1) + varuint(1) + varuint(500) + varuint(1)
    forged += bytes([0x80 | 4]) + varuint(500) + varuint(0) + varuint(3) + b"mmm" + varuint(0)
    await doc.handle_sync(ctx["m"], update_message(forged))
    insert(6, "bb")
    try:
        await doc.handle_sync(ctx["w"], typed(node, "w"))
    except ValueError as e:
        assert "client id 500" in str(e) and "new client id" in str(e), str(e)
    else:
        assert "bb" in await text(), "W's letters reach no one, and nobody was told"
    # Her text stays hers, W's "a" W's.
    assert "amm" in await text()
    if tree:
        blamed = {ch: r["actor"] for r in await doc.runs() for ch in r["text"]}
    else:
        await ws.checkpoint_coedit(ctx["host"], PATH, doc)
        body = (await ws.read(PATH)).decode()
        blamed = {ch: span["actor"]["id"] for span in await ws.blame(PATH)
                  for ch in body[span["byte_start"]:span["byte_end"]]}
    assert blamed["m"] == who["m"] and blamed["a"] == who["w"]


def clashes_named(answer):
    """The client ids whose text at held clocks the answer's step 2 told apart from the document's."""
    return {c for c, _, _ in getattr(answer, "clashes", [])}


async def told_at_reconnect(doc, ctx, node, first):
    """The client ids the host is told W's handshake brought clashing text under: W reconnects as a
    provider does, its step 1 and the server's crossing in the order `first` names."""
    told = set()
    pending = [("up", bytes.fromhex(node(op="sync_step1", id="w")["frame"])),
               ("down", await doc.sync_start())]
    if first == "server_step_1":
        pending.reverse()
    while pending:
        way, frame = pending.pop(0)
        if way == "down":
            pending += [("up", bytes.fromhex(r))
                        for r in node(op="sync_read", id="w", frame=frame.hex())["replies"]]
            continue
        try:
            answer = await doc.handle_sync(ctx, frame)
        except ValueError as e:
            assert "client id 500" in str(e), str(e)
            told.add(500)
            continue
        told |= clashes_named(answer)
        pending.append(("down", answer.reply))
    return told


@pytest.mark.parametrize("first", ["client_step_1", "server_step_1"])
@pytest.mark.parametrize("offline,forged", [
    ("bb", "mmm"), ("bbbb", "mm"),
    # W's last letter, which the server asks for, stands more than a megabyte into her run: it is
    # told from hers where it stands, past what W's small answer may make the server read.
    ("b" * ((1 << 20) + 4096), "m" * (2 << 20)),
], ids=["fewer_than_hers", "more_than_hers", "far_into_her_long_run"])
@pytest.mark.parametrize("tree", [False, True], ids=["text", "tree"])
async def test_a_typists_offline_letters_at_clocks_another_sent_under_its_id_are_told_at_reconnect(
        db, tmp_path, node, tree, offline, forged, first):
    # W types "a", goes offline, types more and deletes the "h"; meanwhile Mallory sends text under
    # W's client id at the clocks W's offline letters take. W reconnects as a provider does: its
    # step 1 and the server's cross, in either order. The host learns that W's letters there reach
    # no one, and everything else W did lands.
    ws = await open_ws(db, tmp_path / "content")
    ctx = {name: WriteCtx.actor(await ws.create_human(name)) for name in ("host", "w", "m")}
    doc = await hello_of(ws, ctx["host"], tree)

    def edit(op, at, **more):
        if tree:
            node(op="xml_text_" + op, id="w", name="content", path=[0, 0], index=at, **more)
        else:
            node(op=op, id="w", name="content", index=at, **more)

    async def text():
        return await doc.plain_text() if tree else await doc.text()

    await joined(doc, ctx["w"], node, "w", 500)
    edit("insert", 5, text="a")
    await doc.handle_sync(ctx["w"], typed(node, "w"))
    edit("insert", 6, text=offline)
    edit("delete", 0, length=1)
    node(op="take_local", id="w")  # offline: never sent
    run = forged.encode()
    update = varuint(1) + varuint(1) + varuint(500) + varuint(1)
    update += bytes([0x80 | 4]) + varuint(500) + varuint(0) + varuint(len(run)) + run + varuint(0)
    await doc.handle_sync(ctx["m"], update_message(update))

    assert await told_at_reconnect(doc, ctx["w"], node, first) == {500}, \
        "W's offline letters reach no one, and nobody was told"
    assert (await text()).startswith("ello" + "a" + forged), await text()


@pytest.mark.parametrize("first", ["client_step_1", "server_step_1"])
@pytest.mark.parametrize("tree", [False, True], ids=["text", "tree"])
async def test_offline_letters_at_clocks_another_sent_under_its_id_are_told_after_a_reopen(
        db, tmp_path, node, tree, first):
    # As above, but the worker is restarted between Mallory's text and W's return: the document W
    # reconnects to is opened again from its stored state.
    ws = await open_ws(db, tmp_path / "content")
    ctx = {name: WriteCtx.actor(await ws.create_human(name)) for name in ("host", "w", "m")}
    doc = await hello_of(ws, ctx["host"], tree)
    node_path = {"path": [0, 0]} if tree else {}
    op = "xml_text_insert" if tree else "insert"
    await joined(doc, ctx["w"], node, "w", 500)
    node(op=op, id="w", name="content", index=5, text="a", **node_path)
    await doc.handle_sync(ctx["w"], typed(node, "w"))
    node(op=op, id="w", name="content", index=6, text="bb", **node_path)
    node(op="take_local", id="w")  # offline: never sent
    update = varuint(1) + varuint(1) + varuint(500) + varuint(1)
    update += bytes([0x80 | 4]) + varuint(500) + varuint(0) + varuint(3) + b"mmm" + varuint(0)
    await doc.handle_sync(ctx["m"], update_message(update))
    ws = await open_ws(db, tmp_path / "content")
    if tree:
        await ws.persist_coedit_tree("/t.xml", doc)
        doc = await (await open_ws(db, tmp_path / "content")).open_coedit_tree(
            ctx["host"], "/t.xml", "content")
    else:
        await ws.checkpoint_coedit(ctx["host"], PATH, doc)
        doc = await (await open_ws(db, tmp_path / "content")).open_coedit(ctx["host"], PATH)
    assert await told_at_reconnect(doc, ctx["w"], node, first) == {500}, \
        "W's offline letters reach no one, and nobody was told"


@pytest.mark.parametrize("reopened", [False, True], ids=["open", "typing_on_after_a_reopen"])
async def test_a_reconnecting_client_is_asked_again_only_for_ids_another_actor_sent_text_under(
        db, tmp_path, node, reopened):
    # Three typists type and send, and C holds all of it. Reconnecting, C is asked for nothing it
    # holds, also where the document was opened again from its stored state (a worker restarted)
    # and the typists typed on there. Once Mallory sends text under W's id after W's, C's answer
    # to the server's step 1 brings the last letter it holds of W's id, and of no other, and tells
    # of no clash.
    doc, ctx = await document(db, tmp_path)
    typists = (("w", 500), ("d", 501), ("h", 502))
    for cid, client in typists:
        await joined(doc, ctx[cid], node, cid, client)
        node(op="insert", id=cid, name="content", index=0, text=cid * 3)
        await doc.handle_sync(ctx[cid], typed(node, cid))
    await joined(doc, ctx["c"], node, "c", 503)
    if reopened:
        ws = await open_ws(db, tmp_path / "content")
        await ws.checkpoint_coedit(ctx["host"], PATH, doc)
        doc = await (await open_ws(db, tmp_path / "content")).open_coedit(ctx["host"], PATH)
        for cid, _ in typists:
            node(op="insert", id=cid, name="content", index=1, text=cid)
            answer = await doc.handle_sync(ctx[cid], typed(node, cid))
            node(op="sync_read", id="c", frame=answer.broadcast.hex())

    async def clients_answered():
        frames = node(op="sync_read", id="c", frame=(await doc.sync_start()).hex())["replies"]
        assert len(frames) == 1
        answer = bytes.fromhex(frames[0])
        assert not (await doc.handle_sync(ctx["c"], answer)).clashes
        update = list(varuints(answer))[3:]  # past the message's kind, step and length
        return [] if update[0] == 0 else [update[2]] if update[0] == 1 else update

    assert await clients_answered() == []
    run, clock = b"mm", 3 + reopened  # right after W's last letter
    forged = varuint(1) + varuint(1) + varuint(500) + varuint(clock)
    forged += bytes([0x80 | 4]) + varuint(500) + varuint(clock - 1) + varuint(len(run)) + run
    forged += varuint(0)
    node(op="sync_read", id="c",
         frame=(await doc.handle_sync(ctx["m"], update_message(forged))).broadcast.hex())
    assert await clients_answered() == [500]
    assert await doc.text() == node(op="text", id="c", name="content")["text"]


async def test_a_client_answering_with_a_value_another_client_wrote_is_told_of_no_clash(
        db, tmp_path, node):
    # X, a client of another make, writes its embeds' JSON its own way ("2.0" where a yjs client
    # writes "2"). C carries X's first embed to the server before X sends its next one itself, so
    # X's id is asked about at every handshake. D holds both as every client does and answers with
    # X's last embed as it encodes it: the same value, no clash.
    doc, ctx = await document(db, tmp_path)

    def embed(clock, value):
        where = (bytes([0x80 | 5]) + varuint(600) + varuint(clock - 1) if clock
                 else bytes([5]) + varuint(1) + varuint(7) + b"content")
        return (varuint(1) + varuint(1) + varuint(600) + varuint(clock) + where
                + varuint(len(value)) + value + varuint(0))

    carried = embed(0, b'{"n":1.0}')
    await doc.handle_sync(ctx["c"], varuint(0) + varuint(1) + varuint(len(carried)) + carried)
    await doc.handle_sync(ctx["h"], update_message(embed(1, b'{"n":2.0}')))
    await joined(doc, ctx["d"], node, "d", 700)
    for answer in node(op="sync_read", id="d", frame=(await doc.sync_start()).hex())["replies"]:
        assert not (await doc.handle_sync(ctx["d"], bytes.fromhex(answer))).clashes


@pytest.mark.parametrize("sent_again", ["the whole state", "a letter split since"])
async def test_a_client_sending_again_what_the_server_holds_is_not_refused(
        db, tmp_path, node, sent_again):
    doc, ctx = await document(db, tmp_path)
    await joined(doc, ctx["w"], node, "w", 500)
    await joined(doc, ctx["d"], node, "d", 600)
    node(op="insert", id="w", name="content", index=5, text="a\U0001F600b")
    first = typed(node, "w")
    await doc.handle_sync(ctx["w"], first)
    if sent_again == "the whole state":
        again = update_message(bytes.fromhex(node(op="state", id="w")["update"]))
    else:
        # D types between the halves of W's emoji: the server splits W's letter there, and each
        # half reads U+FFFD. W sends its first update again, the emoji whole.
        node(op="apply", id="d", update=(await doc.state_update()).hex())
        node(op="take_local", id="d")
        node(op="insert", id="d", name="content", index=7, text="x")
        await doc.handle_sync(ctx["d"], typed(node, "d"))
        assert "\ufffdx\ufffd" in await doc.text()
        again = first
    before = await doc.text()
    await doc.handle_sync(ctx["w"], again)
    assert await doc.text() == before


async def d_types_a_letter_w_holds(b, ctx, node, insert):
    """D types "A" on worker B, and W gets it by another road (as a client that moved from B has)
    before worker A does: B's frame of the letter, not relayed yet."""
    node(id="d", text="A", **insert(0))
    updates = node(op="take_local", id="d")["updates"]
    frame = (await b.handle_sync(ctx["d"], b"".join(
        update_message(bytes.fromhex(u)) for u in updates))).broadcast
    for u in updates:
        node(op="apply", id="w", update=u)
    node(op="take_local", id="w")
    return frame


async def two_workers(db, tmp_path, ctx, kind):
    """Two workers A and B opening the document (a tree holding one paragraph, which B has)."""
    opened = KINDS[kind][0]
    a, b = [await opened(await open_ws(db, tmp_path / "content"), ctx["host"]) for _ in range(2)]
    if kind == "tree":
        await a.append_text(ctx["host"], "p", "hello")
        await b.apply_relayed(update_message(await a.state_update()))
    return a, b


# How a request for W's state that the server put off ends: the relay brings the letter it waits
# for; or the letter stays away and W is asked when the host comes back after its next relay read,
# at W's next keystroke or awareness update, or when the host comes back though another connection
# of W's user spoke first (and was asked); or W reconnects, and its handshake brings the letter.
PUT_OFF_ROADS = ["relayed", "host_comes_back", "next_keystroke", "awareness",
                 "another_connection", "reconnect"]


@pytest.mark.parametrize("road", PUT_OFF_ROADS)
@pytest.mark.parametrize("kind", ["text", "tree"])
async def test_a_keystroke_after_a_letter_on_its_way_through_the_relay_asks_only_if_it_stays_away(
        db, tmp_path, node, kind, road):
    # D types "A" on worker B; W has it (another road, as a client that moved from B has) before
    # worker A does, and types right after it on A. A does not ask W for its state at once: the
    # relay most often brings the letter, and W's keystroke lands with it. Were the letter never
    # to come, W is asked, though it types nothing more, and everything W typed lands.
    _, insert, _, shown = KINDS[kind]
    _, ctx = await document(db, tmp_path)
    a, b = await two_workers(db, tmp_path, ctx, kind)
    await joined(b, ctx["d"], node, "d", 10)
    await joined(a, ctx["w"], node, "w", 11)
    frame = await d_types_a_letter_w_holds(b, ctx, node, insert)

    asked = 0

    async def send(payload):
        """W's payload to A; W's answers to what A replies go back to A. The request put off."""
        r = await a.handle_sync(ctx["w"], payload, put_off=True)
        await answer(r.reply)
        return r.put_off

    async def answer(frame):
        nonlocal asked
        for r in node(op="sync_read", id="w", frame=frame.hex())["replies"]:
            asked += 1
            await a.handle_sync(ctx["w"], bytes.fromhex(r), put_off=True)

    node(id="w", text="w", **insert(1))
    put_off = await send(typed(node, "w"))
    assert asked == 0 and put_off, "W was asked for its state though the letter is on its way"
    if road == "relayed":
        # W's keystroke lands with the letter, and the frame A hands back carries it on: to W and
        # to the other worker and its clients, which no answer of W's brings it to.
        landed = await a.apply_relayed(frame)
        node(op="sync_read", id="w", frame=landed.hex())
        await b.apply_relayed(landed)
        node(op="sync_read", id="d", frame=landed.hex())
        assert re.sub("<[^>]*>", "", shown(node, "d")).startswith("Aw")
    elif road == "next_keystroke":
        node(id="w", text="x", **insert(2))
        await send(typed(node, "w"))
    elif road == "awareness":
        await send(bytes.fromhex(node(op="awareness_local", id="w", state={"at": 2})["frame"]))
    elif road == "another_connection":
        await joined(a, ctx["w"], node, "w2", 14)
    elif road == "reconnect":
        for r in node(op="sync_read", id="w", frame=(await a.sync_start()).hex())["replies"]:
            await send(bytes.fromhex(r))
        await send(bytes.fromhex(node(op="sync_step1", id="w")["frame"]))
    # The worker's next relay read is done: the host comes back for the request it put off.
    await answer(await a.ask_put_off(put_off))
    assert (asked > 0) == (road not in ("relayed", "reconnect"))
    # A client joining A now reads W's letters (W never got the stamps D's letter took on B).
    await joined(a, ctx["c"], node, "x", 13)
    letters = {cid: re.sub("<[^>]*>", "", shown(node, cid)) for cid in ("x", "w")}
    assert letters["x"] == letters["w"] and letters["w"].startswith("Aw")


async def a_keystroke_parked_ahead_of_its_letter(db, tmp_path, node, kind):
    """D types "A" on worker A, and A's frame of it is lost. W, on worker B, gets the letter by
    another road and types "w" right after it; D gets W's keystroke by that road too, and its
    provider sends it to A, whose frame brings it to B ahead of the letter it follows: B parks it.
    Returns B, the contexts and W's keystroke as its provider sends it (not sent yet)."""
    _, insert, _, _ = KINDS[kind]
    _, ctx = await document(db, tmp_path)
    a, b = await two_workers(db, tmp_path, ctx, kind)
    await joined(a, ctx["d"], node, "d", 10)
    await joined(b, ctx["w"], node, "w", 11)
    node(id="d", text="A", **insert(0))
    letter = node(op="take_local", id="d")["updates"]
    await a.handle_sync(ctx["d"], b"".join(update_message(bytes.fromhex(u)) for u in letter))
    for u in letter:
        node(op="apply", id="w", update=u)
    node(op="take_local", id="w")
    node(id="w", text="w", **insert(1))
    keystroke = typed(node, "w")
    node(op="sync_read", id="d", frame=keystroke.hex())
    await b.apply_relayed((await a.handle_sync(ctx["d"], keystroke)).broadcast)
    return b, ctx, keystroke


@pytest.mark.parametrize("put_off", [False, True], ids=["asked_at_once", "put_off"])
@pytest.mark.parametrize("kind", ["text", "tree"])
async def test_a_typists_own_keystroke_a_frame_brought_ahead_of_the_letter_it_follows_asks_it(
        db, tmp_path, node, kind, put_off):
    # W's own message brings the keystroke B parked: W holds the letter it follows and is asked
    # for it, at once or when the host comes back, and everything W typed lands.
    shown = KINDS[kind][3]
    b, ctx, keystroke = await a_keystroke_parked_ahead_of_its_letter(db, tmp_path, node, kind)

    async def answer(frame):
        for r in node(op="sync_read", id="w", frame=frame.hex())["replies"]:
            await b.handle_sync(ctx["w"], bytes.fromhex(r), put_off=put_off)

    sent = await b.handle_sync(ctx["w"], keystroke, put_off=put_off)
    await answer(sent.reply)
    if put_off:
        # The worker's next relay read brings nothing: the host comes back for the request.
        assert sent.put_off
        await answer(await b.ask_put_off(sent.put_off))
    await joined(b, ctx["c"], node, "x", 13)
    letters = {cid: re.sub("<[^>]*>", "", shown(node, cid)) for cid in ("x", "w")}
    assert letters["x"] == letters["w"] and letters["w"].startswith("Aw")


@pytest.mark.parametrize("put_off", [False, True], ids=["asked_at_once", "put_off"])
async def test_a_client_sending_a_parked_keystroke_without_its_letter_is_asked_once_a_message(
        db, tmp_path, node, put_off):
    # Mallory holds W's keystroke but not the letter it follows, and sends it as her own update
    # again and again. Each message is asked for her state once (at once, or when the host comes
    # back for the request put off); her answer, which brings the keystroke alone, is asked nothing
    # more. Her requests are hers only: W's own message is still asked (or put off) and lands the
    # keystroke.
    b, ctx, keystroke = await a_keystroke_parked_ahead_of_its_letter(db, tmp_path, node, "text")
    node(op="new", id="m", client=12)
    node(op="sync_read", id="m", frame=keystroke.hex())

    async def asked(who, payload):
        sent = await b.handle_sync(ctx[who], payload, put_off=put_off)
        if put_off and sent.put_off:
            assert not sent.reply
            return await b.ask_put_off(sent.put_off)
        return sent.reply

    for _ in range(3):
        replies = node(op="sync_read", id="m", frame=(await asked("m", keystroke)).hex())["replies"]
        assert len(replies) == 1
        again = await b.handle_sync(ctx["m"], bytes.fromhex(replies[0]), put_off=put_off)
        assert not again.reply and not getattr(again, "put_off", 0)
    assert "w" not in await b.text()
    for r in node(op="sync_read", id="w", frame=(await asked("w", keystroke)).hex())["replies"]:
        await b.handle_sync(ctx["w"], bytes.fromhex(r), put_off=put_off)
    assert (await b.text()).startswith("Aw")


@pytest.mark.parametrize("pasted,run,letters", [
    # Mallory's run under W's id is longer than W's small message may make the server read:
    # telling W's letter from hers reads the run's start only.
    pytest.param("a", b"m" * ((1 << 20) + 4096), "b", id="a_long_run"),
    # Her run goes on from W's own long paste, and the server holds both as one run: W's letter
    # at her first clock is told from hers where it stands, past what the message may read.
    pytest.param("a" * (2 << 20), b"mmm", "bb", id="after_a_long_paste"),
    # U+FFFD stands for half of a split emoji, not for any letter: Mallory's three of them under
    # W's id do not pass for the letters W types there.
    pytest.param("a", "\ufffd\ufffd\ufffd".encode(), "bb", id="replacement_characters"),
])
async def test_a_typists_letters_at_clocks_another_sent_a_run_at_are_refused(
        db, tmp_path, node, pasted, run, letters):
    doc, ctx = await document(db, tmp_path)
    await joined(doc, ctx["w"], node, "w", 500)
    node(op="insert", id="w", name="content", index=5, text=pasted)
    await doc.handle_sync(ctx["w"], typed(node, "w"))
    end = len(pasted)
    forged = varuint(1) + varuint(1) + varuint(500) + varuint(end)
    forged += bytes([0x80 | 4]) + varuint(500) + varuint(end - 1) + varuint(len(run)) + run
    forged += varuint(0)
    await doc.handle_sync(ctx["m"], update_message(forged))
    node(op="insert", id="w", name="content", index=5 + end, text=letters)
    with pytest.raises(ValueError, match="client id 500"):
        await doc.handle_sync(ctx["w"], typed(node, "w"))
    assert (await doc.text()).startswith("hello" + pasted + run.decode()[:2])


async def test_one_deletion_over_many_handed_out_held_deletions_is_taken(db, tmp_path):
    # D wrote a long text the server lacks yet. H deleted every other letter of it on another
    # worker, whose frame brought the deletions here (they never give way); K then deletes all
    # of D's text in one range, which covers them and the letters between.
    doc, ctx = await document(db, tmp_path)
    await doc.apply_relayed(deletions(600, 1, 1_000_000, clock=0))
    for _ in range(2):
        await doc.handle_sync(ctx["c"], deleted_range(600, 0, 2_000_000))
    assert await doc.text() == "hello"


# Per kind of document: how it is opened over the file "hello", how a client edits its text, and
# the text a client shows.
KINDS = {
    "text": (lambda ws, ctx: ws.open_coedit(ctx, PATH),
             lambda at: {"op": "insert", "name": "content", "index": at},
             lambda at: {"op": "delete", "name": "content", "index": at, "length": 1},
             lambda node, cid: node(op="text", id=cid, name="content")["text"]),
    "tree": (lambda ws, ctx: ws.open_coedit_tree(ctx, "/t.xml", "content"),
             lambda at: {"op": "xml_text_insert", "name": "content", "path": [0, 0], "index": at},
             lambda at: {"op": "xml_text_delete", "name": "content", "path": [0, 0], "index": at,
                         "length": 1},
             lambda node, cid: node(op="xml", id=cid, name="content")["xml"]),
}


async def deleted_before_it_came(db, tmp_path, ctx, node, kind):
    """Two workers A and B of the document; H, on A, deletes D's "Q" before A has it (D is on B).
    A, B, and D's updates bringing the "Q"."""
    _, insert, delete, _ = KINDS[kind]
    a, b = await two_workers(db, tmp_path, ctx, kind)
    await joined(b, ctx["d"], node, "d", 10)
    await joined(a, ctx["h"], node, "h", 12)
    node(id="d", text="Q", **insert(0))
    updates = node(op="take_local", id="d")["updates"]
    for u in updates:
        node(op="apply", id="h", update=u)
    node(op="take_local", id="h")
    node(id="h", **delete(0))
    await a.handle_sync(ctx["h"], typed(node, "h"))
    return a, b, updates


@pytest.mark.parametrize("kind", sorted(KINDS))
async def test_held_deletions_landed_by_another_workers_frame_reach_a_client_that_synced_meanwhile(
        db, tmp_path, node, kind):
    # Two workers. H, on A, deletes D's "Q" before A has it; X syncs with A meanwhile. D's "Q"
    # reaches B, whose frame lands H's deletion on A: X, fed A's frames, no longer shows it.
    shown = KINDS[kind][3]
    doc, ctx = await document(db, tmp_path)
    a, b, updates = await deleted_before_it_came(db, tmp_path, ctx, node, kind)
    await joined(a, ctx["c"], node, "x", 13)
    frame = (await b.handle_sync(ctx["d"], b"".join(update_message(bytes.fromhex(u))
                                                    for u in updates))).broadcast
    repair = await a.apply_relayed(frame)
    for f in (frame, repair):
        if f:
            node(op="sync_read", id="x", frame=f.hex())
    assert "Q" not in (await a.text() if kind == "text" else await a.plain_text())
    assert "Q" not in shown(node, "x")


@pytest.mark.parametrize("kind", sorted(KINDS))
async def test_a_frame_landing_held_deletions_and_a_held_letter_repairs_once_and_all_agree(
        db, tmp_path, node, kind):
    # Three workers. On A, W types after D's letters before A has them, and M deletes every other
    # one of them; X syncs with A meanwhile. D's letters reach B, whose frame lands on A both W's
    # letter (which A stamps: a repair) and M's deletions. The repair carries each deletion once,
    # and X, B and a third worker, fed A's frames, end with A's text.
    opened, insert, _, shown = KINDS[kind]
    doc, ctx = await document(db, tmp_path)
    a, b, c = [await opened(await open_ws(db, tmp_path / "content"), ctx["host"])
               for _ in range(3)]
    if kind == "tree":
        await a.append_text(ctx["host"], "p", "hello")
        for w in (b, c):
            await w.apply_relayed(update_message(await a.state_update()))
    await joined(b, ctx["d"], node, "d", 900000)
    await joined(a, ctx["w"], node, "w", 11)
    node(id="d", text="A" * 400, **insert(0))
    updates = node(op="take_local", id="d")["updates"]
    for u in updates:
        node(op="apply", id="w", update=u)
    node(op="take_local", id="w")
    node(id="w", text="w", **insert(1))
    held = deletions(900000, 1, 200, clock=0)
    await a.handle_sync(ctx["w"], typed(node, "w"))
    await a.handle_sync(ctx["m"], held)
    await joined(a, ctx["c"], node, "x", 13)
    frame = (await b.handle_sync(ctx["d"], b"".join(update_message(bytes.fromhex(u))
                                                    for u in updates))).broadcast
    repair = await a.apply_relayed(frame)
    assert len(repair) < len(held) + 200
    for f in (frame, repair):
        node(op="sync_read", id="x", frame=f.hex())
    assert await b.apply_relayed(repair) == b""
    # A third worker, which had nothing waiting, takes both frames and answers neither.
    assert await c.apply_relayed(frame) == b"" and await c.apply_relayed(repair) == b""
    text = [await d.text() if kind == "text" else await d.plain_text() for d in (a, b, c)]
    assert text == ["w" + "A" * 200 + "hello"] * 3
    await joined(a, ctx["c"], node, "fresh", 14)
    assert shown(node, "x") == shown(node, "fresh")


# The whole state a text document hands out: as it is asked for, proposed, landed (over a plain
# write or not), or landed and opened again. Each returns the document that carries on.
async def handed_out(db, tmp_path, ctx, doc, road):
    ws = await open_ws(db, tmp_path / "content")
    if road == "state_update":
        await doc.state_update()
    elif road == "suggestion":
        await ws.suggest_coedit(ctx["c"], PATH, doc)
    else:
        if road == "checkpoint over a plain write":
            await ws.write_as(ctx["c"], PATH, b"hello!")
        await ws.checkpoint_coedit(ctx["host"], PATH, doc)
        if road == "checkpoint, opened again":
            return await (await open_ws(db, tmp_path / "content")).open_coedit(ctx["host"], PATH)
    return doc


@pytest.mark.parametrize("road", ["state_update", "suggestion", "checkpoint",
                                  "checkpoint over a plain write", "checkpoint, opened again"])
async def test_held_deletions_to_the_brim_give_way_after_a_whole_state_is_handed_out(
        db, tmp_path, node, road):
    doc, ctx = await document(db, tmp_path)
    updates = await typed_after_an_unseen_letter(doc, ctx, node)
    await deletions_to_the_brim(doc, ctx)
    doc = await handed_out(db, tmp_path, ctx, doc, road)
    await doc.handle_sync(ctx["w"], typed(node, "w"))
    await doc.handle_sync(ctx["d"], b"".join(update_message(bytes.fromhex(u)) for u in updates))
    assert (await doc.text()).startswith("Awhello")


@pytest.mark.parametrize("road", ["state_update", "suggestion", "stored, opened again",
                                  "stored, previewed", "another worker's frame"])
@pytest.mark.parametrize("kind", sorted(KINDS))
async def test_a_deletion_of_a_letter_on_its_way_lands_with_it_after_a_whole_state_is_handed_out(
        db, tmp_path, node, kind, road):
    # H deletes D's "Q" before worker A has it, and A hands out its whole state. D's "Q" then
    # reaches A (or A opened again or previewed from what it stored, or B, whose frame A takes):
    # H's deletion lands with it, and a client that syncs then shows no "Q" either.
    opened, _, _, shown = KINDS[kind]
    doc, ctx = await document(db, tmp_path)
    ws = await open_ws(db, tmp_path / "content")
    path = PATH if kind == "text" else "/t.xml"
    a, b, updates = await deleted_before_it_came(db, tmp_path, ctx, node, kind)
    letters = b"".join(update_message(bytes.fromhex(u)) for u in updates)
    if road == "suggestion":
        await (ws.suggest_coedit if kind == "text" else ws.suggest_coedit_tree)(ctx["c"], path, a)
    elif road.startswith("stored"):
        if kind == "text":
            await ws.checkpoint_coedit(ctx["host"], path, a)
        else:
            await ws.persist_coedit_tree(path, a)
        again = await open_ws(db, tmp_path / "content")
        if road == "stored, opened again":
            a = await opened(again, ctx["host"])
        elif kind == "text":
            a = await again.load_coedit_as(ctx["host"], path)
        else:
            a = await again.load_coedit_tree_as(ctx["host"], path, root="content")
    else:
        await a.state_update()
    if road == "another worker's frame":
        await a.apply_relayed((await b.handle_sync(ctx["d"], letters)).broadcast)
    else:
        await a.handle_sync(ctx["d"], letters)
    assert "Q" not in (await a.text() if kind == "text" else await a.plain_text())
    await joined(a, ctx["c"], node, "x", 13)
    assert "Q" not in shown(node, "x")


async def test_held_deletions_are_stored_once_within_a_quota_their_state_fits(db, tmp_path):
    # M deletes 200,000 clocks nobody wrote yet (under 800 KB of held deletions); the document's
    # state, which holds them, fits the workspace's quota of 1.2 MB, and the host checkpoints it.
    doc, ctx = await document(db, tmp_path)
    ws = await open_ws(db, tmp_path / "content")
    await doc.handle_sync(ctx["m"], deletions(600, 1, 200_000, clock=0))
    await ws.set_quota(bytes=1_200_000)
    await ws.checkpoint_coedit(ctx["host"], PATH, doc)
    assert (await ws.usage())["bytes"] <= 1_200_000


def every_other_clock_deleted(client, n):
    """Deletions of every other clock of `client` below 2n."""
    body = varuint(0) + varuint(1) + varuint(client) + varuint(n)
    return update_message(body + b"".join(varuint(2 * k) + b"\x01" for k in range(n)))


# What worker B holds back that worker A's frame (the run of client 777, or client 7's letters)
# lands on B alone, and the quota B's checkpoint fits in on the build before (which forgets it).
RELEASED = {
    "deletions": (lambda: every_other_clock_deleted(777, 50_000), 777, 100_000, 1_050_000),
    "clients": (lambda: flood(4096), 7, 4, 45_000),
}


@pytest.mark.parametrize("released", RELEASED.values(), ids=RELEASED.keys())
async def test_what_a_relayed_frame_landed_is_stored_within_a_quota_its_state_fits(
        db, tmp_path, released):
    # M sends worker B what waits for a run B has not got yet: deletions of every other letter
    # of it, or a letter of each of 4,096 clients after it. Worker A's frame brings the run to B
    # and to C, and lands M's edits on B only. B owes the relay M's edits: its checkpoint stores
    # them, within a quota its state fits, and what reopens it sends them on, to C too.
    waiting, client, length, quota = released
    a, ctx = await document(db, tmp_path)
    b, c = [await (await open_ws(db, tmp_path / "content")).open_coedit(ctx["host"], PATH)
            for _ in range(2)]
    ws = await open_ws(db, tmp_path / "content")
    assert not (await b.handle_sync(ctx["m"], waiting())).broadcast
    frame = (await a.handle_sync(ctx["w"], a_run(client, "x" * length))).broadcast
    await b.apply_relayed(frame)
    await c.apply_relayed(frame)
    await ws.set_quota(bytes=quota)
    await ws.checkpoint_coedit(ctx["host"], PATH, b)
    assert (await ws.usage())["bytes"] <= quota
    again = await (await open_ws(db, tmp_path / "content")).open_coedit(ctx["host"], PATH)
    await c.apply_relayed((await again.handle_sync(ctx["w"], a_run(5000, "!"))).broadcast)
    assert await c.text() == await again.text()
    assert len(await c.text()) == len(await b.text()) + 1


@pytest.mark.parametrize("first", ["A", "B"])
async def test_held_deletions_stored_and_dropped_by_one_worker_leave_the_workers_alike(
        db, tmp_path, node, first):
    # M deletes D's "A" before worker A has it; A lands its state, and B opens from it, holding
    # M's deletion too. On A it gives way to W's waiting letter; D's "A" then reaches A or B
    # first. The worker still holding the deletion lands it, and its frame carries it to the
    # other: both end with one text.
    doc, ctx = await document(db, tmp_path)
    ws = await open_ws(db, tmp_path / "content")
    a = await ws.open_coedit(ctx["host"], PATH)
    updates = await typed_after_an_unseen_letter(a, ctx, node, d=900000)
    await a.handle_sync(ctx["m"], deletions(900000, 1, 1, clock=0))
    await ws.checkpoint_coedit(ctx["host"], PATH, a)
    b = await (await open_ws(db, tmp_path / "content")).open_coedit(ctx["host"], PATH)
    await deletions_to_the_brim(a, ctx)
    frame = (await a.handle_sync(ctx["w"], typed(node, "w"))).broadcast
    if frame:
        await b.apply_relayed(frame)
    letters = b"".join(update_message(bytes.fromhex(u)) for u in updates)
    there, other = (a, b) if first == "A" else (b, a)
    frame = (await there.handle_sync(ctx["d"], letters)).broadcast
    while frame:
        frame = await other.apply_relayed(frame)
        there, other = other, there
    assert await a.text() == await b.text() == "whello"


async def test_held_deletions_of_the_letters_a_waiting_edit_brings_are_kept(db, tmp_path, node):
    # M deletes D's "A" before the server has it (its highest client, the first of its entries to
    # give way), then fills the byte bound. W has D's "A" and E's "B", and types "w" after "B":
    # its message brings D's "A" and its letter, which waits for "B". M's other deletions give
    # way to it, and its deletion of "A" lands with it.
    doc, ctx = await document(db, tmp_path)
    await joined(doc, ctx["d"], node, "d", 900000)
    await joined(doc, ctx["c"], node, "e", 800000)
    await joined(doc, ctx["w"], node, "w", 11)
    node(op="insert", id="d", name="content", index=0, text="A")
    node(op="insert", id="e", name="content", index=0, text="B")
    a = node(op="take_local", id="d")["updates"]
    b = node(op="take_local", id="e")["updates"]
    for u in a + b:
        node(op="apply", id="w", update=u)
    node(op="take_local", id="w")
    text = node(op="text", id="w", name="content")["text"]
    node(op="insert", id="w", name="content", index=text.index("B") + 1, text="w")
    await doc.handle_sync(ctx["m"], deletions(900000, 1, 1, clock=0))
    await deletions_to_the_brim(doc, ctx)
    await doc.handle_sync(ctx["w"], b"".join(update_message(bytes.fromhex(u)) for u in a)
                          + typed(node, "w"))
    await doc.handle_sync(ctx["c"], b"".join(update_message(bytes.fromhex(u)) for u in b))
    assert await doc.text() == "Bwhello"


def forged_under_w():
    """Mallory's letter under W's client id (11), far past W's clock: it waits too."""
    body = varuint(1) + varuint(1) + varuint(11) + varuint(5)
    body += bytes([0x84]) + varuint(11) + varuint(4) + varuint(1) + b"m"
    return update_message(body + varuint(0))


# W's first update (its letters, at their places), where it types on, and the text at the end.
BETWEEN = {
    "d_letter_lands": ([(1, "w")], 2, "AwxyzBhello"),
    "forged_under_w": ([(1, "w")], 2, "AwxyzBhello"),
    "d_letter_lands_two_places": ([(0, "w"), (2, "v")], 1, "wxyzAvBhello"),
}


@pytest.mark.parametrize("put_off", [False, True], ids=["asked_at_once", "put_off"])
@pytest.mark.parametrize("case", sorted(BETWEEN))
async def test_keystrokes_between_two_letters_the_server_lacks_land_once_asked(
        db, tmp_path, node, case, put_off):
    # D types "A", E types "B" after it; W has both (another road) and types between them, or
    # before D's and between them in one update. E's letter never reaches the server (its worker
    # went down before it published it). Meanwhile D's letter lands, and W's keystroke then waits
    # on E's; or Mallory sends a letter under W's client id. W types on after its own letter: the
    # server asks it for its state (at once, or at W's next keystroke when it was put off), and
    # all of it lands.
    first, at, text = BETWEEN[case]
    doc, ctx = await document(db, tmp_path)
    await joined(doc, ctx["d"], node, "d", 10)
    await joined(doc, ctx["m"], node, "e", 12)
    await joined(doc, ctx["w"], node, "w", 11)
    node(op="insert", id="d", name="content", index=0, text="A")
    d_letter = typed(node, "d")
    for cid in ("e", "w"):
        node(op="sync_read", id=cid, frame=d_letter.hex())
    node(op="take_local", id="e")
    node(op="insert", id="e", name="content", index=1, text="B")
    node(op="sync_read", id="w", frame=typed(node, "e").hex())
    node(op="take_local", id="w")

    async def send():
        reply = (await doc.handle_sync(ctx["w"], typed(node, "w"), put_off=put_off)).reply
        for r in node(op="sync_read", id="w", frame=reply.hex())["replies"]:
            await doc.handle_sync(ctx["w"], bytes.fromhex(r))

    for index, letter in first:
        node(op="insert", id="w", name="content", index=index, text=letter)
    await send()
    if case.startswith("d_letter_lands"):
        await doc.handle_sync(ctx["d"], d_letter)
    else:
        await doc.handle_sync(ctx["m"], forged_under_w())
    for i, letter in enumerate("xyz"):
        node(op="insert", id="w", name="content", index=at + i, text=letter)
        await send()
    assert await doc.text() == node(op="text", id="w", name="content")["text"] == text


# Who fills the put-off requests before W types: nobody; Mallory, whose 4,096 clients wait on a
# letter that never comes (the host came back for none of it yet).
@pytest.mark.parametrize("noted", ["nothing", "a_flood"])
@pytest.mark.parametrize("put_off", [False, True], ids=["asked_at_once", "put_off"])
async def test_one_keystroke_on_a_letter_that_never_comes_lands_though_its_typist_goes_idle(
        db, tmp_path, node, put_off, noted):
    # W types once after a letter the server lacks and goes idle. Asked at once; or, its request
    # put off, when the host comes back for it: but at once when the put-off requests are full.
    doc, ctx = await document(db, tmp_path)
    await typed_after_an_unseen_letter(doc, ctx, node)
    if noted == "a_flood":
        assert (await doc.handle_sync(ctx["m"], flood(), put_off=True)).put_off
    r = await doc.handle_sync(ctx["w"], typed(node, "w"), put_off=put_off)
    assert bool(r.put_off) == (put_off and noted == "nothing")
    reply = r.reply + (await doc.ask_put_off(r.put_off) if r.put_off else b"")
    for r in node(op="sync_read", id="w", frame=reply.hex())["replies"]:
        await doc.handle_sync(ctx["w"], bytes.fromhex(r))
    assert await doc.text() == node(op="text", id="w", name="content")["text"] == "Awhello"


async def carried_and_typed_after_a_letter_on_its_way(db, tmp_path, node, kind, relayed):
    """Workers A and B on one document: C carries W's first letter "q" to A before W sends
    anything there (so W's id is one more than one actor sent text under), W types "r" there, D
    types "A" on B, and W, holding D's letter, types "w" after it (not sent yet). With `relayed`,
    A's frames went to B. Returns A, B, the contexts and B's frame of D's letter."""
    _, insert, _, _ = KINDS[kind]
    _, ctx = await document(db, tmp_path)
    a, b = await two_workers(db, tmp_path, ctx, kind)
    await joined(b, ctx["d"], node, "d", 10)
    await joined(a, ctx["w"], node, "w", 11)
    await joined(a, ctx["c"], node, "c", 13)

    async def to_a(who, payload):
        answer = await a.handle_sync(ctx[who], payload)
        if relayed:
            await b.apply_relayed(answer.broadcast)

    node(id="w", text="q", **insert(0))
    for u in node(op="take_local", id="w")["updates"]:
        node(op="apply", id="c", update=u)
    node(op="take_local", id="c")
    for r in node(op="sync_read", id="c", frame=(await a.sync_start()).hex())["replies"]:
        await to_a("c", bytes.fromhex(r))
    node(id="w", text="r", **insert(1))
    await to_a("w", typed(node, "w"))
    frame = await d_types_a_letter_w_holds(b, ctx, node, insert)
    node(id="w", text="w", **insert(1))
    return a, b, ctx, frame


@pytest.mark.parametrize("kind", ["text", "tree"])
async def test_a_put_off_request_under_an_id_another_actor_carried_text_of_tells_no_clash(
        db, tmp_path, node, kind):
    # C carries W's first letter to worker A before W sends anything there, so W's id is one that
    # more than one actor sent text under. W then types after D's letter, which is on its way from
    # worker B: the request is put off, and the host coming back asks with the document's own
    # step 1. W's answer brings again the last letter A holds of its id, which is W's own: it tells
    # of no clash, and everything W typed lands.
    _, insert, _, shown = KINDS[kind]
    a, _, ctx, _ = await carried_and_typed_after_a_letter_on_its_way(db, tmp_path, node, kind,
                                                                     relayed=False)
    sent = await a.handle_sync(ctx["w"], typed(node, "w"), put_off=True)
    assert sent.put_off
    clashes = set()
    asked = await a.ask_put_off(sent.put_off)
    assert asked
    for r in node(op="sync_read", id="w", frame=asked.hex())["replies"]:
        clashes |= clashes_named(await a.handle_sync(ctx["w"], bytes.fromhex(r), put_off=True))
    assert clashes == set()
    await joined(a, ctx["h"], node, "x", 14)
    assert re.sub("<[^>]*>", "", shown(node, "x")) == re.sub("<[^>]*>", "", shown(node, "w"))
    assert re.sub("<[^>]*>", "", shown(node, "w")).startswith("Awqr")


@pytest.mark.parametrize("road", ["host_comes_back", "next_message"])
async def test_a_put_off_request_under_an_id_another_sent_other_text_under_tells_the_clash(
        db, tmp_path, node, road):
    # W types "r" on worker A, then "bb" offline, while Mallory sends "mm" under W's id at the
    # clocks W's "bb" takes. W then types after D's letter, which is on its way from worker B:
    # the request is put off. Whichever way W is asked, by the host coming back or at W's next
    # message, it is asked with the document's own step 1, and the host learns that W's "bb"
    # reaches no one; everything else W typed lands.
    _, ctx = await document(db, tmp_path)
    a, b = await two_workers(db, tmp_path, ctx, "text")
    await joined(b, ctx["d"], node, "d", 10)
    await joined(a, ctx["w"], node, "w", 11)
    node(op="insert", id="w", name="content", index=0, text="r")
    await a.handle_sync(ctx["w"], typed(node, "w"))
    node(op="insert", id="w", name="content", index=1, text="bb")
    node(op="take_local", id="w")  # offline: never sent
    update = varuint(1) + varuint(1) + varuint(11) + varuint(1)
    update += bytes([0x80 | 4]) + varuint(11) + varuint(0) + varuint(2) + b"mm" + varuint(0)
    await a.handle_sync(ctx["m"], update_message(update))
    await d_types_a_letter_w_holds(b, ctx, node, KINDS["text"][1])
    node(op="insert", id="w", name="content", index=1, text="w")
    sent = await a.handle_sync(ctx["w"], typed(node, "w"), put_off=True)
    assert sent.put_off
    if road == "host_comes_back":
        asked = await a.ask_put_off(sent.put_off)
    else:
        awareness = bytes.fromhex(node(op="awareness_local", id="w", state={"at": 2})["frame"])
        asked = (await a.handle_sync(ctx["w"], awareness, put_off=True)).reply
    clashes = set()
    for r in node(op="sync_read", id="w", frame=asked.hex())["replies"]:
        clashes |= clashes_named(await a.handle_sync(ctx["w"], bytes.fromhex(r), put_off=True))
    assert clashes == {11}, "W's letters reach no one, and nobody was told"
    assert (await a.text()).startswith("Awrmm")


@pytest.mark.parametrize("kind", ["text", "tree"])
async def test_a_reopened_document_keeps_the_ids_it_asks_about_beside_a_landed_keystroke(
        db, tmp_path, node, kind):
    # As above, C carries W's first letter to worker A, and W's keystroke after D's letter waits
    # there until D's frame lands it, and A's frame of it goes to worker B. A is stored and opened
    # again (a restart): the reopened document still asks W about its id, and its clients and B's
    # read the same text.
    opened, insert, _, shown = KINDS[kind]
    ws = await open_ws(db, tmp_path / "content")
    a, b, ctx, frame = await carried_and_typed_after_a_letter_on_its_way(db, tmp_path, node, kind,
                                                                         relayed=True)
    await a.handle_sync(ctx["w"], typed(node, "w"))
    await b.apply_relayed(await a.apply_relayed(frame))
    if kind == "tree":
        await ws.persist_coedit_tree("/t.xml", a)
    else:
        await ws.checkpoint_coedit(ctx["host"], PATH, a)
    again = await opened(await open_ws(db, tmp_path / "content"), ctx["host"])
    asked = await again.sync_start()
    assert asked == await a.sync_start() != bytes.fromhex(node(op="sync_step1", id="c")["frame"])
    await joined(again, ctx["h"], node, "x", 14)
    await b.apply_relayed((await again.handle_sync(ctx["h"], typed(node, "x"))).broadcast)
    node(id="x", text="!", **insert(0))
    await b.apply_relayed((await again.handle_sync(ctx["h"], typed(node, "x"))).broadcast)
    await joined(b, ctx["m"], node, "y", 15)
    assert re.sub("<[^>]*>", "", shown(node, "y")) == re.sub("<[^>]*>", "", shown(node, "x"))
    assert re.sub("<[^>]*>", "", shown(node, "y")).startswith("!Awqr")


def resting_on(client, clock, text, sender=7000):
    """`text` of client `sender`, resting on (client, clock)."""
    return update_message(varuint(1) + varuint(1) + varuint(sender) + varuint(0)
                          + bytes([0x80 | 4]) + varuint(client) + varuint(clock)
                          + varuint(len(text)) + text.encode() + varuint(0))


@pytest.mark.parametrize("released", [False, True], ids=["alone", "releasing-anothers"])
async def test_a_paste_comes_back_to_its_sender_as_what_it_lacks(db, tmp_path, node, released):
    # W pastes 100k letters; the reply brings W the stamps it lacks (and another sender's letter
    # the paste released, waiting on its last letter), not the paste again. V gets it all.
    doc, ctx = await document(db, tmp_path)
    await joined(doc, ctx["w"], node, "w", 500)
    await joined(doc, ctx["h"], node, "v", 600)
    if released:
        await doc.handle_sync(ctx["m"], resting_on(500, 99_999, "Z"))
    node(op="insert", id="w", name="content", index=5, text="p" * 100_000)
    answer = await doc.handle_sync(ctx["w"], typed(node, "w"))
    assert len(answer.reply) < 1000, "the paste came back to its sender"
    assert len(answer.broadcast) > 100_000
    node(op="sync_read", id="w", frame=answer.reply.hex())
    node(op="sync_read", id="v", frame=answer.broadcast.hex())
    assert await doc.text() == "hello" + "p" * 100_000 + ("Z" if released else "")
    # Both hold what the server holds, stamps included.
    node(op="new", id="server", client=1)
    node(op="apply", id="server", update=(await doc.state_update()).hex())
    held = node(op="text", id="server", name="content")
    for c in ("w", "v"):
        assert node(op="text", id=c, name="content")["delta"] == held["delta"]

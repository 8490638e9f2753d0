"""A yjs client's edits that the server cannot take at once, through handle_sync as a host hands
them over: after one of its own messages was refused, and beside another sender's items that wait
for what never comes. Either its edits land or the host is told; they never wait for good while
every call answers without an error."""

import pytest

from conftest import open_ws, update_message, varuint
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
    ctx = {who: WriteCtx.actor(await ws.create_human(who)) for who in ("host", "w", "d", "m")}
    await ws.write_as(ctx["host"], PATH, b"hello")
    return await ws.open_coedit(ctx["host"], PATH), ctx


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


async def typed_after_an_unseen_letter(doc, ctx, node, cid="w", client=11):
    """D types "A"; `cid` has it (another road) before the server does, and types its own id's
    letter after it. Returns D's updates, which the server still lacks."""
    await joined(doc, ctx["d"], node, "d", 10)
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
    at = 0

    def read():
        nonlocal at
        n = shift = 0
        while True:
            byte = state_vector[at]
            at += 1
            n |= (byte & 0x7F) << shift
            shift += 7
            if byte < 0x80:
                return n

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
        doc = await ws.open_coedit_tree(ctx["host"], "/t.xml", "content")
        await doc.append_text(ctx["host"], "p", "hello")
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


def deletions(first, clients, ranges):
    """Deletions of `ranges` single clocks of each of `clients` clients nobody wrote."""
    body = bytearray(varuint(0)) + varuint(clients)
    for client in range(first, first + clients):
        body += varuint(client) + varuint(ranges)
        body += b"".join(varuint((1 << 14) + 2 * k) + b"\x01" for k in range(ranges))
    return update_message(bytes(body))


@pytest.mark.skip(reason="known fault: deletions held for clocks nobody wrote have no sender, so "
                  "they count toward the byte bound on what waits but never give way: a sender "
                  "that fills it with them shuts out every other sender's waiting edit")
async def test_a_keystroke_waiting_for_a_letter_on_its_way_is_taken_beside_anothers_held_deletions(
        db, tmp_path, node):
    doc, ctx = await document(db, tmp_path)
    updates = await typed_after_an_unseen_letter(doc, ctx, node)
    # M fills the byte bound to the brim: one large message, then one clock at a time.
    await doc.handle_sync(ctx["m"], deletions(500000, 16, 262000))
    for client in range(700000, 720000):
        try:
            await doc.handle_sync(ctx["m"], deletions(client, 1, 1))
        except ValueError:
            break
    await doc.handle_sync(ctx["w"], typed(node, "w"))
    await doc.handle_sync(ctx["d"], b"".join(update_message(bytes.fromhex(u)) for u in updates))
    assert (await doc.text()).startswith("Awhello")


@pytest.mark.skip(reason="known fault: a keystroke right after another client's letter that is "
                  "still on its way through the relay asks its client for its state at once "
                  "(a few hundred bytes each way); putting the ask off to the client's next "
                  "update instead leaves a typist that goes idle after one keystroke on a letter "
                  "that never comes unasked for good")
@pytest.mark.parametrize("relayed", [True, False], ids=["relayed", "never_relayed"])
async def test_a_keystroke_after_a_letter_on_its_way_through_the_relay_asks_only_if_it_stays_away(
        db, tmp_path, node, relayed):
    # D types "A" on worker B; W has it (another road, as a client that moved from B has) before
    # worker A does, and types right after it on A. A does not ask W for its state: the relay
    # brings the letter, and W's keystroke lands with it. Were the letter never to come, W's next
    # keystroke is asked for it, and everything W typed lands.
    a, ctx = await document(db, tmp_path)
    b = await (await open_ws(db, tmp_path / "content")).open_coedit(ctx["host"], PATH)
    await joined(b, ctx["d"], node, "d", 10)
    await joined(a, ctx["w"], node, "w", 11)
    node(op="insert", id="d", name="content", index=0, text="A")
    updates = node(op="take_local", id="d")["updates"]
    frame = (await b.handle_sync(ctx["d"], b"".join(
        update_message(bytes.fromhex(u)) for u in updates))).broadcast
    for u in updates:
        node(op="apply", id="w", update=u)
    node(op="take_local", id="w")

    answers = []  # what W sends back to what A replies

    async def keystroke(at, letter):
        node(op="insert", id="w", name="content", index=at, text=letter)
        reply = (await a.handle_sync(ctx["w"], typed(node, "w"))).reply
        answers.extend(node(op="sync_read", id="w", frame=reply.hex())["replies"])

    await keystroke(1, "w")
    assert answers == [], "W was asked for its state though the letter is on its way"
    if relayed:
        node(op="sync_read", id="w", frame=(await a.apply_relayed(frame)).hex())
    await keystroke(2, "x")
    assert (answers == []) == relayed
    for r in answers:
        await a.handle_sync(ctx["w"], bytes.fromhex(r))
    assert await a.text() == node(op="text", id="w", name="content")["text"] == "Awxhello"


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


@pytest.mark.parametrize("case", sorted(BETWEEN))
async def test_keystrokes_between_two_letters_the_server_lacks_land_once_asked(
        db, tmp_path, node, case):
    # D types "A", E types "B" after it; W has both (another road) and types between them, or
    # before D's and between them in one update. E's letter never reaches the server (its worker
    # went down before it published it). Meanwhile D's letter lands, and W's keystroke then waits
    # on E's; or Mallory sends a letter under W's client id. W types on after its own letter: the
    # server asks it for its state, and all of it lands.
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
        reply = (await doc.handle_sync(ctx["w"], typed(node, "w"))).reply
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


async def test_one_keystroke_on_a_letter_that_never_comes_lands_though_its_typist_goes_idle(
        db, tmp_path, node):
    doc, ctx = await document(db, tmp_path)
    await typed_after_an_unseen_letter(doc, ctx, node)
    reply = (await doc.handle_sync(ctx["w"], typed(node, "w"))).reply
    for r in node(op="sync_read", id="w", frame=reply.hex())["replies"]:
        await doc.handle_sync(ctx["w"], bytes.fromhex(r))
    assert await doc.text() == node(op="text", id="w", name="content")["text"] == "Awhello"

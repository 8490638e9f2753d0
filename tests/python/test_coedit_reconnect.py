"""A yjs client (node) that typed at a place before another sender's long run of items landed there
reconnects through handle_sync, every connection under one actor as the guide's sample host runs
them: what it typed lands past the run, as every peer places it, whatever the other connections
sent there meanwhile, and its later keystrokes land after it."""

import pytest

from conftest import update_message, varuint
from vantrel import Workspace, WriteCtx

PATH = "/w.txt"
W = 1_000_000  # W's client id: above the run's clients, below the other connections'
RUN = 1_200_000  # one-letter items, more than a small message's own budget walks past


def varstring(s):
    b = s.encode()
    return varuint(len(b)) + b


def letter(origin_client, origin_clock, text):
    """A one-letter string item naming only its left neighbour."""
    return bytes([0x80 | 4]) + varuint(origin_client) + varuint(origin_clock) + varstring(text)


def run_after(clock, n, first=5):
    """n one-letter items right after W's letter at `clock`, under clients `first` and `first`+1
    in turn: none merge."""
    out = bytearray(varuint(2))
    for client in (first, first + 1):
        out += varuint(n // 2) + varuint(client) + varuint(0)
        for g in range(client - first, n, 2):
            out += letter(W, clock, "z") if g == 0 else \
                letter(first + (g - 1) % 2, (g - 1) // 2, "z")
    return bytes(out + varuint(0))


def run_after_x(n):
    """n one-letter items right after W's "X", under clients 5 and 6 in turn."""
    return run_after(0, n)


def pasted_after_x(n):
    """n letters pasted right after W's "X" by client 5, then every other one of them deleted:
    two messages, leaving the paste in n pieces."""
    paste = varuint(1) + varuint(1) + varuint(5) + varuint(0) + letter(W, 0, "z" * n) + varuint(0)
    ranges = b"".join(varuint(c) + varuint(1) for c in range(1, n, 2))
    deletes = varuint(0) + varuint(1) + varuint(5) + varuint(len(range(1, n, 2))) + ranges
    return paste, deletes


def letters_after(clock, client, n):
    """n letters of `client`, each right after W's letter at `clock`: each walks past the run
    there."""
    body = b"".join(letter(W, clock, "w") for _ in range(n))
    return varuint(1) + varuint(n) + varuint(client) + varuint(0) + body + varuint(0)


def letters_after_x(client, n):
    return letters_after(0, client, n)


async def hosted(tmp_path):
    """A workspace whose host wrote PATH, the host's context and its open document of PATH."""
    ws = await Workspace.open_local(f"{tmp_path}/meta.db", f"{tmp_path}/content")
    ctx = WriteCtx.actor(await ws.create_human("Host"))
    await ws.write_as(ctx, PATH, b"hello\n")
    return ws, ctx, await ws.open_coedit(ctx, PATH)


async def sync(doc, ctx, node, cid):
    """A y-sync handshake of client `cid` with the server, both ways, until neither answers."""
    up = [bytes.fromhex(node(op="sync_step1", id=cid)["frame"])]
    up += [bytes.fromhex(r) for r in
           node(op="sync_read", id=cid, frame=(await doc.sync_start()).hex())["replies"]]
    while up:
        answer = await doc.handle_sync(ctx, up.pop(0))
        if answer.reply:
            up += [bytes.fromhex(r) for r in
                   node(op="sync_read", id=cid, frame=answer.reply.hex())["replies"]]


async def send_typed(doc, ctx, node, cid):
    for u in node(op="take_local", id=cid)["updates"]:
        await doc.handle_sync(ctx, update_message(bytes.fromhex(u)))


async def test_a_client_that_typed_twice_before_a_run_reconnects_after_others_walked_there(
        node, tmp_path):
    _, ctx, doc = await hosted(tmp_path)

    node(op="new", id="w", client=W)
    await sync(doc, ctx, node, "w")
    node(op="insert", id="w", name="content", index=0, text="X")
    await send_typed(doc, ctx, node, "w")
    # Offline: "Y" after "X", then "V" between the two; each is placed by a walk past the run.
    node(op="insert", id="w", name="content", index=1, text="Y")
    node(op="insert", id="w", name="content", index=1, text="V")
    node(op="take_local", id="w")

    await doc.handle_sync(ctx, update_message(run_after_x(RUN)))
    # Other connections send letters that each walk past the run: the first message asks for
    # more walks than the run paid for, and spends what it paid for their actor, which is W's
    # too; then a message of three such letters is refused as well.
    for client, letters in ((2_000_000, 12), (2_000_001, 3)):
        with pytest.raises(ValueError, match="steps of work"):
            await doc.handle_sync(ctx, update_message(letters_after_x(client, letters)))

    await sync(doc, ctx, node, "w")
    text = await doc.text()
    assert text[:RUN + 3] == "X" + "z" * RUN + "VY"
    node(op="insert", id="w", name="content", index=RUN + 3, text="Q")
    await send_typed(doc, ctx, node, "w")
    text = await doc.text()
    assert text[RUN + 1:RUN + 4] == "VYQ"
    assert text == node(op="text", id="w", name="content")["text"]


def one_after(client, clock, text, author):
    """An update of one letter of `author` right after (client, clock)."""
    return varuint(1) + varuint(1) + varuint(author) + varuint(0) + letter(client, clock, text) \
        + varuint(0)


def refused_naming(client, clock, author_base):
    """A message bringing `client` at `clock` beside more waiting clients than the server holds:
    refused, it leaves a note that `client` was refused from `clock` on."""
    clients = [(client, clock, letter(client, clock - 1, "z"))]
    clients += [(author_base + i, 5, letter(author_base + i, 4, "q")) for i in range(5000)]
    body = bytearray(varuint(len(clients)))
    for c, k, item in clients:
        body += varuint(1) + varuint(c) + varuint(k) + item
    return update_message(bytes(body) + varuint(0))


async def w_typed_at_three_places(node, tmp_path):
    # W's "X", "P" and "T" (clocks 0, 1 and 2), at three places of a host's text, all landed.
    ws, ctx, doc = await hosted(tmp_path)
    node(op="new", id="w", client=W)
    await sync(doc, ctx, node, "w")
    for index, text in ((0, "X"), (3, "P"), (6, "T")):
        node(op="insert", id="w", name="content", index=index, text=text)
    await send_typed(doc, ctx, node, "w")
    return ws, ctx, doc


@pytest.mark.parametrize("noted_before", [False, True])
async def test_a_client_whose_waiting_letters_its_keystroke_released_were_refused_is_asked_again(
        node, tmp_path, noted_before):
    """W typed at three places, each before another sender's letters landed there, the last
    before the long run; its keystrokes reach the server out of order, so the last two wait for
    the first. The first releases them, and its message walks past a paste there, left in more
    pieces by deletions than the document holds structs, once more than the protocol's walks, what
    the document's structs paid and its actor's spent share allow: what waited is refused. The
    reply to that
    keystroke asks W for the server's state, and W's answer lands what it typed; so too when
    another sender's refused message had left a note at the very clock the release drops."""
    ws, ctx, doc = await w_typed_at_three_places(node, tmp_path)
    # Offline: a letter right after "P", one right after "T", then one right after "X".
    keys = []
    for after in ("P", "T", "X"):
        now = node(op="text", id="w", name="content")["text"]
        node(op="insert", id="w", name="content", index=now.index(after) + 1, text="1")
        keys += [bytes.fromhex(u) for u in node(op="take_local", id="w")["updates"]]
    assert len(keys) == 3

    # Meanwhile: one letter each right after "P" and "T", and the long run right after "X".
    await doc.handle_sync(ctx, update_message(one_after(W, 1, "p", 7)))
    await doc.handle_sync(ctx, update_message(one_after(W, 2, "t", 8)))
    for message in pasted_after_x(RUN):
        await doc.handle_sync(ctx, update_message(message))
    for client, letters in ((2_000_000, 12), (2_000_001, 3)):
        with pytest.raises(ValueError, match="steps of work"):
            await doc.handle_sync(ctx, update_message(letters_after_x(client, letters)))

    # The last two keystrokes first: they wait for the first.
    for key in (keys[2], keys[1]):
        await doc.handle_sync(ctx, update_message(key))
    if noted_before:
        with pytest.raises(ValueError, match="clients waiting"):
            await doc.handle_sync(WriteCtx.actor(await ws.create_human("Other")),
                                  refused_naming(W, 4, 3_000_000))
    answer = await doc.handle_sync(ctx, update_message(keys[0]))
    up = [bytes.fromhex(r) for r in
          node(op="sync_read", id="w", frame=answer.reply.hex())["replies"]]
    assert up, "the reply did not ask W to send again what was refused"
    while up:
        answer = await doc.handle_sync(ctx, up.pop(0))
        if answer.reply:
            up += [bytes.fromhex(r) for r in
                   node(op="sync_read", id="w", frame=answer.reply.hex())["replies"]]
    assert (await doc.text()).count("1") == 3
    await sync(doc, ctx, node, "w")
    assert await doc.text() == node(op="text", id="w", name="content")["text"]
    node(op="insert", id="w", name="content", index=0, text="Q")
    await send_typed(doc, ctx, node, "w")
    assert await doc.text() == node(op="text", id="w", name="content")["text"]


async def test_a_refused_message_naming_a_clients_clock_far_ahead_asks_it_for_nothing(
        node, tmp_path):
    """Another sender's refused message names W's clock far ahead of what W typed: the note it
    leaves must not make the server ask W for its state at each keystroke (each answer would carry
    W's whole delete set), and W's keystrokes land as before."""
    ws, ctx, doc = await hosted(tmp_path)
    node(op="new", id="w", client=W)
    await sync(doc, ctx, node, "w")
    node(op="insert", id="w", name="content", index=0, text="X")
    await send_typed(doc, ctx, node, "w")

    # W's letter a million clocks ahead, beside more waiting clients than the server holds.
    with pytest.raises(ValueError, match="clients waiting"):
        await doc.handle_sync(WriteCtx.actor(await ws.create_human("Other")),
                              refused_naming(W, 1_000_000, 3_000_000))

    for k in range(5):
        node(op="insert", id="w", name="content", index=1 + k, text="y")
        for u in node(op="take_local", id="w")["updates"]:
            answer = await doc.handle_sync(ctx, update_message(bytes.fromhex(u)))
            replies = node(op="sync_read", id="w", frame=answer.reply.hex())["replies"]
            assert replies == [], f"keystroke {k} was answered with a request for W's state"
    assert await doc.text() == node(op="text", id="w", name="content")["text"]


async def test_a_client_that_typed_at_three_places_before_runs_there_reconnects_after_others_walked(
        node, tmp_path):
    """W typed one letter at each of three places while another sender put a long run right after
    each of them: W's reconnect asks for a walk past each run, as every peer places its letters,
    after the other connections of its actor spent what the runs paid for that actor. The walks
    pass distinct items, each of which paid for them when it landed: W's reconnect lands whole,
    and its later keystrokes after it."""
    ws, ctx, doc = await w_typed_at_three_places(node, tmp_path)
    # Offline: a letter right after each of them.
    for after in ("X", "P", "T"):
        now = node(op="text", id="w", name="content")["text"]
        node(op="insert", id="w", name="content", index=now.index(after) + 1, text="1")
    node(op="take_local", id="w")

    # Meanwhile a run right after each, the last longer than a small message's budget walks past.
    runs = ((0, 1000, 5), (1, 1000, 7), (2, RUN, 9))
    for clock, n, first in runs:
        await doc.handle_sync(ctx, update_message(run_after(clock, n, first)))
    # Other connections of W's actor ask for more walks past the last run than the runs paid.
    with pytest.raises(ValueError, match="steps of work"):
        await doc.handle_sync(ctx, update_message(letters_after(2, 2_000_000, 20)))

    await sync(doc, ctx, node, "w")
    text = await doc.text()
    assert text == node(op="text", id="w", name="content")["text"]
    for clock, n, _ in runs:
        at = text.index("XPT"[clock])
        assert text[at:at + n + 2] == "XPT"[clock] + "z" * n + "1"
    node(op="insert", id="w", name="content", index=0, text="Q")
    await send_typed(doc, ctx, node, "w")
    assert await doc.text() == node(op="text", id="w", name="content")["text"]


def letter_between(author, left, right, text):
    """An update of one letter of `author` (clock 0) between two items, each named (client,
    clock)."""
    item = bytes([0xC0 | 4]) + varuint(left[0]) + varuint(left[1]) + varuint(right[0]) \
        + varuint(right[1]) + varstring(text)
    return varuint(1) + varuint(1) + varuint(author) + varuint(0) + item + varuint(0)


async def test_a_keystroke_resting_on_a_letter_the_server_dropped_asks_its_client_again(
        node, tmp_path):
    """Two letters of another sender wait for what W typed offline, between "X" and it, past a
    long run there; W's reconnect brings them in W's view and releases them on the server, where
    the first released takes the one walk past the run a release may take beyond what they
    brought, and the second, whose walk past the run is more than its sender left itself, is
    dropped. W types right after that letter: the keystroke rests on an item only W holds now. The reply asks W for its state, and
    what W sends then lands, its later keystrokes after it, as a peer holding the server's state
    takes them."""
    ws, ctx, doc = await hosted(tmp_path)
    other = WriteCtx.actor(await ws.create_human("Other"))
    node(op="new", id="w", client=W)
    await sync(doc, ctx, node, "w")
    node(op="insert", id="w", name="content", index=0, text="X")
    await send_typed(doc, ctx, node, "w")
    node(op="insert", id="w", name="content", index=1, text="a")  # offline
    node(op="take_local", id="w")

    # The other sender's run after "X", then its letters between "X" and W's "a", which wait for
    # "a": the higher client's is released first.
    await doc.handle_sync(other, update_message(run_after_x(RUN)))
    hostile = 1_500_000
    for author, text in ((hostile, "h"), (hostile + 1, "H")):
        await doc.handle_sync(other, update_message(letter_between(author, (W, 0), (W, 1), text)))

    await sync(doc, ctx, node, "w")
    seen = node(op="text", id="w", name="content")["text"]
    assert seen == "X" + "z" * RUN + "hHa" + "hello\n"
    assert await doc.text() == "X" + "z" * RUN + "Hahello\n", "the other letter was not dropped"

    # W types right after the letter, then once more.
    node(op="insert", id="w", name="content", index=RUN + 2, text="Q")
    up = [update_message(bytes.fromhex(u)) for u in node(op="take_local", id="w")["updates"]]
    while up:
        answer = await doc.handle_sync(ctx, up.pop(0))
        if answer.reply:
            up += [bytes.fromhex(r) for r in
                   node(op="sync_read", id="w", frame=answer.reply.hex())["replies"]]
    assert await doc.text() == node(op="text", id="w", name="content")["text"]
    node(op="insert", id="w", name="content", index=0, text="V")
    await send_typed(doc, ctx, node, "w")
    assert await doc.text() == node(op="text", id="w", name="content")["text"]


async def test_a_client_sending_back_a_waiting_letter_the_server_sent_it_is_not_asked_again(
        node, tmp_path):
    """The server holds another sender's letter waiting for an item that never comes, and sends it
    to every client that joins; a yjs client holds it waiting too and sends it back in its own
    state. That is no item the client holds and the server lacks: the handshake ends, and the
    client's keystrokes land."""
    ws, ctx, doc = await hosted(tmp_path)
    await doc.handle_sync(WriteCtx.actor(await ws.create_human("Other")),
                          update_message(one_after(1_600_000, 3, "h", 1_500_000)))

    node(op="new", id="w", client=W)
    # The server's state first, then its step 1: the client's answer carries the waiting letter.
    answer = await doc.handle_sync(ctx, bytes.fromhex(node(op="sync_step1", id="w")["frame"]))
    assert node(op="sync_read", id="w", frame=answer.reply.hex())["replies"] == []
    up = [bytes.fromhex(r) for r in
          node(op="sync_read", id="w", frame=(await doc.sync_start()).hex())["replies"]]
    rounds = 0
    while up:
        rounds += 1
        assert rounds < 10, "the server keeps asking the client for its state"
        answer = await doc.handle_sync(ctx, up.pop(0))
        if answer.reply:
            up += [bytes.fromhex(r) for r in
                   node(op="sync_read", id="w", frame=answer.reply.hex())["replies"]]
    node(op="insert", id="w", name="content", index=0, text="X")
    await send_typed(doc, ctx, node, "w")
    assert await doc.text() == node(op="text", id="w", name="content")["text"] == "Xhello\n"

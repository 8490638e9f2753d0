"""A yjs client's edits that the server cannot take at once, through handle_sync as a host hands
them over: after one of its own messages was refused, and beside another sender's items that wait
for what never comes. Either its edits land or the host is told; they never wait for good while
every call answers without an error."""

import pytest

from conftest import open_ws, update_message
from vantrel import WriteCtx

PATH = "/held.txt"


def varuint(n):
    out = bytearray()
    while True:
        out.append((n & 0x7F) | (0x80 if n > 0x7F else 0))
        n >>= 7
        if not n:
            return bytes(out)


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
    node(op="insert", id="w", name="content", index=0, text="b")
    try:
        await doc.handle_sync(ctx["w"], typed(node, "w"))
    except ValueError as e:
        assert "sync again" in str(e)
    else:
        assert (await doc.text()).startswith("b"), "the keystroke waits, and nobody was told"


async def test_a_keystroke_waiting_for_a_letter_on_its_way_is_taken_beside_anothers_parked_items(
        db, tmp_path, node):
    doc, ctx = await document(db, tmp_path)
    await joined(doc, ctx["d"], node, "d", 10)
    await joined(doc, ctx["w"], node, "w", 11)
    # D types "A"; W has it (another road) before the server does, and types "w" after it.
    node(op="insert", id="d", name="content", index=0, text="A")
    updates = node(op="take_local", id="d")["updates"]
    for u in updates:
        node(op="apply", id="w", update=u)
    a = b"".join(update_message(bytes.fromhex(u)) for u in updates)
    node(op="take_local", id="w")
    node(op="insert", id="w", name="content", index=1, text="w")
    # Another sender: one letter each of 4,096 clients, after an item that never comes.
    n = 4096
    body = bytearray(varuint(n))
    for client in range(100, 100 + n):
        body += varuint(1) + varuint(client) + varuint(0)
        body += bytes([0x80 | 4]) + varuint(7) + varuint(3) + varuint(1) + b"z"
    await doc.handle_sync(ctx["m"], update_message(bytes(body) + varuint(0)))

    await doc.handle_sync(ctx["w"], typed(node, "w"))
    await doc.handle_sync(ctx["d"], a)
    assert (await doc.text()).startswith("Awhello")

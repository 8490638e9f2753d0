"""CoeditTreeDoc: the element-tree co-editing document as Python sees it."""

import asyncio
import inspect

import pytest

from vantrel._vantrel import CoeditSyncReply, CoeditTreeDoc, WriteCtx

ALICE = WriteCtx.actor(3)
BOB = WriteCtx.session(5, 8)


def update_msg(payload):
    """A y-sync update message (outer type 0, sub-type 2) carrying payload."""
    n, size = len(payload), bytearray()
    while True:
        size.append((n & 0x7F) | (0x80 if n > 0x7F else 0))
        n >>= 7
        if not n:
            break
    return bytes([0, 2]) + bytes(size) + payload


def test_class():
    doc = CoeditTreeDoc()
    assert repr(doc) == "CoeditTreeDoc()"
    assert str(inspect.signature(CoeditTreeDoc.append_text)) == "(self, /, ctx, tag, text)"
    assert (str(inspect.signature(CoeditTreeDoc.handle_sync))
            == "(self, /, ctx, data, put_off=False)")
    CoeditTreeDoc(None), CoeditTreeDoc(root="x" * 255)
    with pytest.raises(ValueError) as e:
        CoeditTreeDoc("x" * 256)
    assert str(e.value) == "invalid argument: co-edit tree root name must be at most 255 bytes"
    with pytest.raises(TypeError):
        CoeditTreeDoc(5)


async def test_new_document_and_appended_text():
    doc = CoeditTreeDoc()
    assert await doc.is_empty() is True
    assert await doc.runs() == []
    assert await doc.plain_text() == ""
    assert await doc.authors() == {}
    assert await doc.resumed() is False

    node = await doc.append_text(ALICE, "p", "héllo")
    client, counter = node.split(".")
    assert counter == "0" and int(client, 16) > 0
    element = f"{client}.1"
    runs = await doc.runs()
    assert runs == [{"text": "héllo", "node": node, "actor": 3, "session": 0}]
    assert list(runs[0]) == ["text", "node", "actor", "session"]
    assert await doc.authors() == {node: (3, 0), element: (3, 0)}

    empty = await doc.append_text(ctx=BOB, tag="br", text="")
    assert empty == f"{client}.2"
    authors = await doc.authors()
    assert empty not in authors and authors[f"{client}.3"] == (5, 8)
    await doc.append_text(BOB, "p", "cd")
    assert await doc.plain_text() == "héllocd"
    assert await doc.is_empty() is False


async def test_client_updates_are_stamped_by_the_server():
    server, client = CoeditTreeDoc(), CoeditTreeDoc()
    # The client's document stamps its own text as Bob; the server takes it from Alice.
    await client.append_text(BOB, "h1", "title")
    update = await client.state_update()
    reply = await server.handle_sync(ALICE, update_msg(update))
    assert isinstance(reply, CoeditSyncReply)
    # The others get the text; the client gets back what it lacks of it (the server's stamps).
    assert reply.content_changed and reply.reply and len(reply.reply) < len(reply.broadcast)
    [run] = await server.runs()
    assert (run["text"], run["actor"], run["session"]) == ("title", 3, 0)
    server_id = run["node"].split(".")[0]
    assert all(n.split(".")[0] == server_id for n in await server.authors())
    assert (await client.runs())[0]["node"] not in await server.authors()

    # The same update again changes nothing; the reply brings the client to the server's state.
    again = await server.handle_sync(ALICE, update_msg(update))
    assert not again.content_changed and again.reply == b"" and again.broadcast == b""
    await client.apply_relayed(reply.reply)
    assert await client.state_vector() == await server.state_vector()
    assert await client.runs() == await server.runs()
    assert await client.resumed() is False


async def test_roots_and_bad_input():
    a = CoeditTreeDoc("doc")
    await a.append_text(ALICE, "p", "x")
    other_root = CoeditTreeDoc()
    await other_root.apply_relayed(update_msg(await a.state_update()))
    assert await other_root.is_empty() is True
    assert await other_root.state_vector() == await a.state_vector()

    before = await a.state_update()
    for call, prefix in [
        (a.handle_sync(ALICE, update_msg(b"\x01\x02\x03")), "invalid argument: bad co-edit update: "),
        (a.handle_sync(ALICE, b"\x00\x02\x09"), "invalid argument: bad y-sync frame: "),
        (a.apply_relayed(b"\x00"), "invalid argument: bad relayed frame: "),
    ]:
        with pytest.raises(ValueError) as e:
            await call
        assert str(e.value).startswith(prefix)
    assert await a.state_update() == before
    with pytest.raises(TypeError):
        a.append_text(3, "p", "x")


async def test_calls_on_one_document_do_not_interleave():
    doc = CoeditTreeDoc()
    ids = await asyncio.gather(*(doc.append_text(WriteCtx.actor(i + 1), "p", "x") for i in range(50)))
    assert len(set(ids)) == 50
    assert await doc.plain_text() == "x" * 50
    assert len(await doc.authors()) == 100

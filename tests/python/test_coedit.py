"""CoeditDoc and CoeditSyncReply: the flat co-editing document as Python sees it."""

import asyncio
import inspect
import os
import subprocess
import sys
import textwrap

import pytest

from conftest import varuint
from vantrel._vantrel import CoeditDoc, CoeditSyncReply, WriteCtx

ALICE = WriteCtx.actor(3)
BOB = WriteCtx.session(5, 8)


def sync_msg(sub, payload):
    """A y-sync message: outer type 0, sub-type (0 step 1, 1 step 2, 2 update), payload."""
    return bytes([0, sub]) + varuint(len(payload)) + payload


def test_classes():
    doc = CoeditDoc()
    assert repr(doc) == "CoeditDoc()"
    assert str(inspect.signature(CoeditDoc.handle_sync)) == "(self, /, ctx, data, put_off=False)"
    assert str(inspect.signature(CoeditDoc.insert)) == "(self, /, ctx, index, chunk)"
    with pytest.raises(TypeError):
        CoeditSyncReply()


async def test_edit_and_round_trip_between_documents():
    doc = CoeditDoc()
    assert await doc.text() == ""
    await doc.insert(ALICE, 0, "héllo")
    await doc.insert(ctx=BOB, index=6, chunk=" 😀")
    await doc.remove(0, 1)
    assert await doc.text() == "éllo 😀"

    # A document fed the state relays it with its stamps; its own sync step 1 shows what it has.
    copy = CoeditDoc()
    await copy.apply_relayed(sync_msg(2, await doc.state_update()))
    assert await copy.text() == "éllo 😀"
    assert await copy.state_vector() == await doc.state_vector()

    # The copy's opening message asks for nothing it lacks: the answer is an empty update.
    reply = await doc.handle_sync(ALICE, await copy.sync_start())
    assert not reply.content_changed and reply.broadcast == b""
    assert reply.reply[:2] == bytes([0, 1])


async def test_sync_reply_of_step_one_and_an_update():
    doc = CoeditDoc()
    r = await doc.handle_sync(ALICE, sync_msg(0, b"\x00"))
    assert isinstance(r, CoeditSyncReply)
    assert r.reply == sync_msg(1, b"\x00\x00")
    assert repr(r) == "CoeditSyncReply(reply=5 bytes, broadcast=0 bytes, content_changed=false)"

    # A client's update (made here by another document) comes back stamped for the sender and
    # goes out to the others.
    other = CoeditDoc()
    await other.insert(BOB, 0, "typed")
    r = await doc.handle_sync(ALICE, sync_msg(2, await other.state_update()))
    assert r.content_changed and r.reply and len(r.reply) < len(r.broadcast)
    assert repr(r).endswith("content_changed=true)")
    assert await doc.text() == "typed"
    # Bob's stamp was not Alice's to send: the reply carries the server's fix, not what Alice sent
    # again, and her copy ends where the server is.
    again = await doc.handle_sync(ALICE, sync_msg(2, await other.state_update()))
    assert not again.content_changed
    fixed = CoeditDoc()
    await fixed.apply_relayed(sync_msg(2, await other.state_update()))
    await fixed.apply_relayed(r.reply)
    assert await fixed.state_vector() == await doc.state_vector()


async def test_errors_are_value_errors_and_change_nothing():
    doc = CoeditDoc()
    await doc.insert(ALICE, 0, "aé")
    before = await doc.state_update()
    cases = [
        (doc.handle_sync(ALICE, b"\x00\x02\x09"), "invalid argument: bad y-sync frame: "),
        (doc.handle_sync(ALICE, sync_msg(2, b"\x01\x02\x03")), "invalid argument: bad co-edit update: "),
        (doc.apply_relayed(b"\x00"), "invalid argument: bad relayed frame: "),
        (doc.insert(ALICE, 2, "x"), "invalid argument: "),
        (doc.insert(ALICE, 9, "x"), "invalid argument: "),
        (doc.remove(1, 1), "invalid argument: "),
    ]
    for call, prefix in cases:
        with pytest.raises(ValueError) as e:
            await call
        assert str(e.value).startswith(prefix)
    assert await doc.state_update() == before

    with pytest.raises(TypeError):
        doc.insert(3, 0, "x")
    with pytest.raises(OverflowError):
        doc.insert(ALICE, -1, "x")
    with pytest.raises(OverflowError):
        doc.remove(0, 2**32)


async def test_calls_on_one_document_do_not_interleave():
    doc = CoeditDoc()
    await asyncio.gather(*(doc.insert(WriteCtx.actor(i + 1), 0, "x") for i in range(50)))
    assert await doc.text() == "x" * 50


@pytest.mark.parametrize("first_call", [True, False], ids=["fresh-thread", "used-thread"])
def test_running_out_of_memory_ends_the_call_with_too_large(first_call):
    """An update too big for a capped address space fails its call; the caller is answered, also
    when the call is the first a new thread of the pool runs."""
    code = textwrap.dedent("""
        import asyncio, resource
        from vantrel._vantrel import CoeditDoc, VantrelError

        def varuint(n):
            out = bytearray()
            while True:
                b, n = n & 0x7F, n >> 7
                out.append(b | 0x80 if n else b)
                if not n:
                    return bytes(out)

        # One chain of one-character items, each a struct of its own after the one before.
        n, client = 1_000_000, 123456789
        u = bytearray(varuint(1) + varuint(n) + varuint(client) + varuint(0))
        for k in range(n):
            u += bytes([4]) + varuint(1) + varuint(7) + b"content" if k == 0 else (
                bytes([0x84]) + varuint(client) + varuint(k - 1))
            u += b"\\x01a"
        u += varuint(0)
        frame = bytes([0, 2]) + varuint(len(u)) + bytes(u)

        async def main():
            doc = CoeditDoc()
            if WARM:
                await doc.text()
            size = [l for l in open("/proc/self/status") if l.startswith("VmSize")][0]
            cap = int(size.split()[1]) * 1024 + (64 << 20)
            resource.setrlimit(resource.RLIMIT_AS, (cap, cap))
            try:
                await doc.apply_relayed(frame)
                print("applied")
            except VantrelError as e:
                print(e)

        asyncio.run(main())
    """)
    code = f"WARM = {not first_call}\n" + code
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    r = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True,
                       timeout=60)
    assert r.stdout.strip() == "too large: not enough memory for this operation", r.stderr

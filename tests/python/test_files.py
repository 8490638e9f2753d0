"""Reading, writing, listing and stat through Workspace, on a real local workspace."""

import asyncio
import os
import time

import pytest

from conftest import feed, sql
from vantrel import VantrelError, Workspace

INODE_KEYS = ["ino", "kind", "mode", "nlink", "size", "content", "mtime", "ctime", "uid", "gid"]


# ---- write -----------------------------------------------------------------------------------


async def test_write_creates_then_replaces_and_appends_one_event_each(ws, db):
    await ws.write("/notes.txt", b"")
    st = await ws.stat("/notes.txt")
    assert list(st) == INODE_KEYS
    assert (st["kind"], st["mode"], st["nlink"], st["size"], st["content"]) == (
        "file", 0o100644, 1, 0, None)
    assert (st["uid"], st["gid"]) == (0, 0)
    assert await ws.read("/notes.txt") == b""

    await ws.write("//notes.txt/", b"second")  # empty segments are dropped
    st2 = await ws.stat("/notes.txt")
    assert st2["ino"] == st["ino"] and st2["size"] == 6
    assert st2["content"] is not None and len(st2["content"]) == 64
    assert await ws.read("/notes.txt") == b"second"
    assert feed(db) == [
        ("write", "/notes.txt", None, None, None, "main"),
        ("write", "//notes.txt/", None, None, None, "main"),  # the path as passed
    ]


@pytest.mark.parametrize(
    "data, stored",
    [(b"abc", b"abc"), (bytearray(b"\x00"), b"\x00"), ([104, 105], b"hi"),
     (memoryview(b"mv"), b"mv"), ((1, 2), b"\x01\x02")],
)
async def test_write_takes_byte_like_data(ws, data, stored):
    await ws.write("/f", data)
    assert await ws.read("/f") == stored


async def test_large_bodies_are_stored_whole_and_their_objects_released(ws):
    # A large bytes object is used in place (its reference is held until the write is done, then
    # dropped); a bytearray is copied at the call, so changing it afterwards changes nothing.
    import sys

    body = os.urandom(3 << 20)
    before = sys.getrefcount(body)
    mutable = bytearray(body)
    pending = ws.write("/b", mutable)
    mutable[:4] = b"XXXX"
    await asyncio.gather(ws.write("/a", body), pending)
    assert await ws.read("/a") == body
    assert await ws.read("/b") == body
    deadline = time.monotonic() + 60  # the last reference goes on a runtime thread, after the result
    while sys.getrefcount(body) != before:
        assert time.monotonic() < deadline
        await asyncio.sleep(0.01)


@pytest.mark.parametrize(
    "args, exc, note",
    [(("/f", "text"), TypeError, "data"), (("/f", [256]), OverflowError, "data"),
     (("/f", 5), TypeError, "data"), ((b"/f", b"x"), TypeError, "path")],
)
async def test_write_conversion_errors_raise_at_the_call(ws, db, args, exc, note):
    with pytest.raises(exc) as e:
        ws.write(*args)
    assert e.value.__notes__ == [f"while processing '{note}'"]
    assert feed(db) == []


@pytest.mark.parametrize(
    "path, exc, message",
    [("a.txt", ValueError, "invalid path: path must be absolute: a.txt"),
     ("", ValueError, "invalid path: path must be absolute: "),
     ("/", ValueError, "invalid path: no basename in /"),
     ("///", ValueError, "invalid path: no basename in ///"),
     ("/a/../b", ValueError, 'invalid path: invalid path component: ".."'),
     ("/a\0b", ValueError, 'invalid path: invalid path component: "a\\0b"'),
     ("/a/b/c.txt", FileNotFoundError, "not found: /a/b/c.txt")],
)
async def test_write_path_errors_store_nothing_and_append_no_event(ws, db, path, exc, message):
    with pytest.raises(exc) as e:
        await ws.write(path, b"x")
    assert str(e.value) == message
    assert feed(db) == [] and await ws.ls("/") == []


async def test_write_below_a_file_names_the_parent_inode(ws):
    await ws.write("/f.txt", b"x")
    ino = (await ws.stat("/f.txt"))["ino"]
    with pytest.raises(NotADirectoryError) as e:
        await ws.write("/f.txt/x", b"y")
    assert str(e.value) == f"not a directory: ino {ino}"


async def test_write_over_the_byte_quota_is_refused(ws, db):
    await ws.write("/f", b"12345")
    sql(db, "INSERT INTO config(workspace_id, key, value) VALUES (1, 'quota.bytes', '8')")
    with pytest.raises(VantrelError) as e:
        await ws.write("/g", b"6789")
    assert str(e.value).startswith("too large: workspace quota exceeded: ")
    await ws.write("/g", b"678")  # reaching the limit is fine
    assert len(feed(db)) == 2


async def test_a_write_succeeds_when_the_feed_cannot_be_appended(ws, db):
    sql(db, "DROP TABLE fs_event")
    assert await ws.write("/f", b"kept") is None
    assert await ws.read("/f") == b"kept"


# ---- read and read_range ---------------------------------------------------------------------


async def test_read_errors(ws):
    await ws.write("/f", b"x")
    cases = [
        (ws.read("/"), IsADirectoryError, "is a directory: /"),
        (ws.read("/nope"), FileNotFoundError, "not found: /nope"),
        (ws.read("/f/below"), FileNotFoundError, "not found: /f/below"),
        (ws.read("rel"), ValueError, "invalid path: path must be absolute: rel"),
        (ws.read_range("/", 0, 1), ValueError, "invalid argument: / is not a regular file"),
        (ws.read_range("/nope", 0, 1), FileNotFoundError, "not found: /nope"),
    ]
    for future, exc, message in cases:
        with pytest.raises(exc) as e:
            await future
        assert str(e.value) == message


async def test_read_range_clamps_and_spans_chunks(ws):
    body = os.urandom(1 << 20)  # several chunks (at most 256 KiB each)
    await ws.write("/big", body)
    n = len(body)
    top = (1 << 64) - 1
    for off, length in [(0, n), (0, top), (5, top), (0, 0), (n, 10), (n + 100, 10),
                        (1000, 1), (200_000, 200_000), (262_143, 2), (n - 3, 100),
                        (top, top), (n - 100_000, 200_000), (n - 300_000, 1 << 20),
                        (n + 100, 300_000), (0, 16 << 20), (0, (16 << 20) + 1)]:
        assert await ws.read_range("/big", off, length) == body[off:off + length], (off, length)
    assert await ws.read("/big") == body


async def test_read_range_of_an_empty_file_is_empty(ws):
    await ws.write("/empty", b"")
    for off, length in [(0, 0), (0, 10), (7, 1)]:
        assert await ws.read_range("/empty", off, length) == b""


@pytest.mark.parametrize(
    "off, length, exc, note",
    [(-1, 1, OverflowError, "off"), (0, 1.5, TypeError, "len"),
     (1 << 64, 1, OverflowError, "off"), ("0", 1, TypeError, "off")],
)
async def test_read_range_conversion_errors_raise_at_the_call(ws, off, length, exc, note):
    with pytest.raises(exc) as e:
        ws.read_range("/f", off, length)
    assert e.value.__notes__ == [f"while processing '{note}'"]


async def test_keywords_bind_by_name(ws):
    await ws.write(data=b"kw", path="/k")
    assert await ws.read_range(len=1, off=1, path="/k") == b"w"
    with pytest.raises(TypeError) as e:
        ws.read_range("/k", 0, 1, size=3)
    assert str(e.value) == "Workspace.read_range() got an unexpected keyword argument 'size'"


async def test_a_missing_manifest_fails_even_an_empty_range(tmp_path):
    db = str(tmp_path / "m.db")
    first = await Workspace.open_object_memory(db)
    await first.write("/f", b"body")
    second = await Workspace.open_object_memory(db)  # same tree, empty content store
    with pytest.raises(FileNotFoundError, match="^content missing for hash "):
        await second.read_range("/f", 0, 0)


# ---- ls and stat -----------------------------------------------------------------------------


async def test_ls_lists_by_name_with_keys_in_order(ws):
    assert await ws.ls("/") == []
    for name in ["b", "a", "C", "a.txt"]:
        await ws.write("/" + name, name.encode())
    entries = await ws.ls("/")
    assert [e["name"] for e in entries] == ["C", "a", "a.txt", "b"]  # byte order
    assert all(list(e) == ["name", "ino", "kind"] and e["kind"] == "file" for e in entries)
    stats = await asyncio.gather(*(ws.stat("/" + e["name"]) for e in entries))
    assert [s["ino"] for s in stats] == [e["ino"] for e in entries]
    assert await ws.ls("//") == entries


async def test_ls_and_stat_errors(ws):
    await ws.write("/f", b"x")
    ino = (await ws.stat("/f"))["ino"]
    cases = [
        (ws.ls("/f"), NotADirectoryError, f"not a directory: ino {ino}"),
        (ws.ls("/nope"), FileNotFoundError, "not found: /nope"),
        (ws.ls("/./x"), ValueError, 'invalid path: invalid path component: "."'),
        (ws.stat("/nope/deeper"), FileNotFoundError, "not found: /nope/deeper"),
        (ws.stat("x"), ValueError, "invalid path: path must be absolute: x"),
    ]
    for future, exc, message in cases:
        with pytest.raises(exc) as e:
            await future
        assert str(e.value) == message


async def test_stat_of_the_root(ws):
    root = await ws.stat("/")
    assert list(root) == INODE_KEYS
    assert (root["ino"], root["kind"], root["mode"], root["content"]) == (1, "dir", 0o40755, None)

"""Extended attributes and advisory path locks through Workspace."""

import asyncio

import pytest

from conftest import feed
from vantrel import VantrelError, Workspace


async def raises(future, exc, message):
    with pytest.raises(exc) as e:
        await future
    assert type(e.value) is exc
    assert str(e.value) == message


# ---- extended attributes -----------------------------------------------------------------------


async def test_xattrs_set_get_list_remove(ws, db):
    await ws.write("/f", b"x")
    assert await ws.getxattr("/f", "user.a") is None
    assert await ws.listxattr("/f") == []
    for name, value in [("user.z", b"1"), ("user.a", bytearray(b"\x00\xff")), ("b", [1, 2]),
                        ("user.e", b"")]:
        assert await ws.setxattr("/f", name, value) is None
    assert await ws.getxattr("/f", "user.a") == b"\x00\xff"
    assert await ws.getxattr("/f", "b") == b"\x01\x02"
    assert await ws.getxattr("/f", "user.e") == b""
    assert await ws.listxattr("/f") == ["b", "user.a", "user.e", "user.z"]
    await ws.setxattr("/f", "user.a", b"new")
    assert await ws.getxattr("/f", "user.a") == b"new"
    assert await ws.removexattr("/f", "user.a") is True
    assert await ws.removexattr("/f", "user.a") is False
    assert await ws.getxattr("/f", "user.a") is None
    assert [e[0] for e in feed(db)] == ["write"]  # no events


async def test_xattrs_belong_to_the_inode_never_following_links(ws):
    await ws.write("/f", b"x")
    await ws.link("/f", "/g")
    await ws.mkdir_p("/d")
    await ws.symlink("/f", "/l")
    for path in ("/f", "/d", "/", "/l"):
        await ws.setxattr(path, "user.p", path.encode())
    assert await ws.getxattr("/g", "user.p") == b"/f"  # seen through the other hard link
    assert await ws.getxattr("/l", "user.p") == b"/l"  # the link's own inode
    await ws.rename("/g", "/h")
    assert await ws.listxattr("/h") == ["user.p"]
    assert await ws.getxattr("/", "user.p") == b"/"


async def test_xattr_value_limit(ws):
    await ws.write("/f", b"x")
    await ws.setxattr("/f", "user.max", bytes(65536))
    assert len(await ws.getxattr("/f", "user.max")) == 65536
    await raises(
        ws.setxattr("/f", "user.max", bytes(65537)), VantrelError,
        'too large: xattr "user.max" is 65537 bytes; the limit is 65536 — extended attributes '
        "live in the metadata store, which never holds large bytes")
    assert len(await ws.getxattr("/f", "user.max")) == 65536


async def test_xattr_errors(ws):
    await ws.write("/f", b"x")
    await raises(ws.setxattr("/f", "", b"v"), ValueError,
                 "invalid argument: xattr name must not be empty")
    assert await ws.getxattr("/f", "") is None
    assert await ws.removexattr("/f", "") is False
    # The path is resolved before anything is validated.
    for call in (ws.setxattr("/nope", "", b"v"), ws.setxattr("/nope", "n", bytes(70000)),
                 ws.getxattr("/nope", "n"), ws.listxattr("/nope"), ws.removexattr("/nope", "n")):
        await raises(call, FileNotFoundError, "not found: /nope")
    await raises(ws.listxattr("rel"), ValueError, "invalid path: path must be absolute: rel")
    with pytest.raises(TypeError) as e:
        ws.setxattr("/f", "n", "text")
    assert e.value.__notes__ == ["while processing 'value'"]
    with pytest.raises(TypeError) as e:
        ws.getxattr("/f", b"n")
    assert e.value.__notes__ == ["while processing 'name'"]


# ---- path locks --------------------------------------------------------------------------------


async def test_lock_unlock_and_their_events(ws, db):
    assert await ws.locks() == []
    assert await ws.lock("/b", "alice") is True  # names nothing in the workspace
    assert await ws.lock("/b", "alice") is False
    assert await ws.lock("/b", "bob") is False
    assert await ws.lock("/a", "") is True
    assert await ws.lock("/a/", "carol") is True  # another key
    rows = await ws.locks()
    assert [list(r) for r in rows] == [["path", "owner", "acquired_at"]] * 3
    assert [(r["path"], r["owner"]) for r in rows] == [("/a", ""), ("/a/", "carol"), ("/b", "alice")]
    assert all(isinstance(r["acquired_at"], int) and r["acquired_at"] > 0 for r in rows)
    assert await ws.unlock("/b", "bob") is False
    assert await ws.unlock("/b", "alice") is True
    assert await ws.unlock("/b", "alice") is False
    assert feed(db) == [
        ("lock", "/b", "alice", None, None, "main"),
        ("lock", "/a", "", None, None, "main"),
        ("lock", "/a/", "carol", None, None, "main"),
        ("unlock", "/b", "alice", None, None, "main"),
    ]


async def test_locks_are_advisory(ws):
    await ws.write("/f", b"x")
    assert await ws.lock("/f", "alice")
    await ws.write("/f", b"y")
    await ws.rename("/f", "/g")
    await ws.remove("/g")
    assert [r["path"] for r in await ws.locks()] == ["/f"]


async def test_lock_path_rules(ws, db):
    cases = [("", 'invalid path: lock path must be absolute: ""'),
             ("a", 'invalid path: lock path must be absolute: "a"'),
             ("vantrel:gc-lease", 'invalid path: lock path must be absolute: "vantrel:gc-lease"'),
             ("/a\0b", 'invalid path: lock path contains a NUL byte: "/a\\0b"')]
    for path, message in cases:
        await raises(ws.lock(path, "x"), ValueError, message)
        await raises(ws.unlock(path, "x"), ValueError, message)
    assert await ws.locks() == [] and feed(db) == []
    with pytest.raises(TypeError) as e:
        ws.lock("/a", None)
    assert e.value.__notes__ == ["while processing 'owner'"]


async def test_racing_lockers_exactly_one_wins(ws, db):
    results = await asyncio.gather(*(ws.lock("/hot", f"owner{i}") for i in range(8)))
    assert sorted(results) == [False] * 7 + [True]
    winner = f"owner{results.index(True)}"
    assert (await ws.locks())[0]["owner"] == winner
    assert feed(db) == [("lock", "/hot", winner, None, None, "main")]


async def test_locks_are_per_workspace(ws):
    other = await ws.workspace("other")
    assert await ws.lock("/p", "a") is True
    assert await other.lock("/p", "b") is True
    assert [r["owner"] for r in await other.locks()] == ["b"]

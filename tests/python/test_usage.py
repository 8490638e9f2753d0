"""Usage, du, limits and statfs through Workspace, on a real local workspace."""


import pytest

from conftest import sql
from vantrel import VantrelError, Workspace

TIB_BLOCKS = (1 << 40) // 4096
MAX_U64 = (1 << 64) - 1


def raw(db, query, *args):
    rows = sql(db, query, *args)
    return rows[0][0] if rows else None


def set_config(db, key, value):
    raw(db, "INSERT INTO config(workspace_id, key, value) VALUES (1, ?, ?) "
        "ON CONFLICT (workspace_id, key) DO UPDATE SET value = excluded.value", key, value)


async def mkdir(ws, path):
    """A directory made with this branch's own API: a kept one-file benchmark, its file removed."""
    await ws.bench(dir=path, files=1, file_size=1, keep=True)
    await ws.remove_trashing(path + "/bench-0000.bin")


def symlink(db, parent_ino, name, target):
    ino = raw(db, "INSERT INTO inode(kind, mode, mtime, ctime) VALUES ('symlink', 41471, 0, 0) "
              "RETURNING ino")
    raw(db, "INSERT INTO symlink(ino, target) VALUES (?, ?)", ino, target)
    raw(db, "INSERT INTO dentry(parent_ino, name, ino) VALUES (?, ?, ?)", parent_ino, name, ino)


async def test_a_fresh_workspace(ws):
    usage = await ws.usage()
    assert list(usage) == ["inodes", "bytes"] and usage == {"inodes": 1, "bytes": 0}
    quota = await ws.quota()
    assert list(quota) == ["bytes", "inodes"] and quota == {"bytes": None, "inodes": None}
    st = await ws.statfs()
    assert list(st) == ["block_size", "total_blocks", "free_blocks", "total_inodes", "free_inodes"]
    assert st == {"block_size": 4096, "total_blocks": TIB_BLOCKS, "free_blocks": TIB_BLOCKS,
                  "total_inodes": 268435456, "free_inodes": 268435456 - 1}


async def test_set_quota_writes_both_limits_every_time(ws, db):
    await ws.set_quota(10, inodes=20)
    assert await ws.quota() == {"bytes": 10, "inodes": 20}
    await ws.set_quota(bytes=5)  # the inode limit left out: cleared
    assert await ws.quota() == {"bytes": 5, "inodes": None}
    assert sql(db, "SELECT value FROM config WHERE key = 'quota.inodes'")[0] == ("",)
    await ws.set_quota(MAX_U64, 0)
    assert await ws.quota() == {"bytes": MAX_U64, "inodes": 0}
    await ws.set_quota()
    assert await ws.quota() == {"bytes": None, "inodes": None}


@pytest.mark.parametrize(
    "kwargs, exc, note",
    [({"bytes": -1}, OverflowError, "bytes"), ({"inodes": 1 << 64}, OverflowError, "inodes"),
     ({"bytes": "5"}, TypeError, "bytes"), ({"inodes": 1.5}, TypeError, "inodes")],
)
async def test_set_quota_refuses_bad_limits_at_the_call(ws, kwargs, exc, note):
    with pytest.raises(exc) as e:
        ws.set_quota(**kwargs)
    assert e.value.__notes__ == [f"while processing '{note}'"]
    assert await ws.quota() == {"bytes": None, "inodes": None}


@pytest.mark.parametrize("text, limit", [("12a", None), (" 5", None), ("-3", None), ("", None),
                                         ("+7", 7), ("18446744073709551616", None)])
async def test_stored_limits_that_do_not_parse_read_as_none(ws, db, text, limit):
    set_config(db, "quota.bytes", text)
    assert (await ws.quota())["bytes"] == limit


async def test_writes_are_refused_past_the_limits(ws):
    await ws.write("/a", b"12345")
    await ws.set_quota(bytes=8)
    with pytest.raises(VantrelError) as e:
        await ws.write("/b", b"6789")
    assert str(e.value) == ("too large: workspace quota exceeded: 9 bytes would exceed the 8-byte "
                            "limit (currently 5 used)")
    await ws.write("/a", b"12345678")  # replacing grows by 3 only
    await ws.set_quota(inodes=2)  # the root and /a
    with pytest.raises(VantrelError) as e:
        await ws.write("/c", b"")
    assert str(e.value) == ("too large: workspace inode quota exceeded: 3 inodes would exceed the "
                            "2 limit (currently 2 used)")
    await ws.write("/a", b"")  # no new inode
    assert await ws.usage() == {"inodes": 2, "bytes": 0}


async def test_statfs_follows_the_limits(ws):
    await ws.write("/f", b"x" * 5000)
    await ws.set_quota(bytes=10000)
    st = await ws.statfs()
    assert (st["total_blocks"], st["free_blocks"]) == (3, 2)  # both divided up
    await ws.write("/g", b"y" * 5000)
    await ws.write("/h", b"")
    await ws.set_quota(bytes=9000, inodes=2)  # limits set below the data
    st = await ws.statfs()
    assert (st["total_blocks"], st["free_blocks"]) == (3, 0)
    assert (st["total_inodes"], st["free_inodes"]) == (2, 0)
    await ws.set_quota(0, 0)
    assert await ws.statfs() == {"block_size": 4096, "total_blocks": 0, "free_blocks": 0,
                                 "total_inodes": 0, "free_inodes": 0}


async def test_du_counts_each_inode_once_and_follows_no_link(ws, db):
    await mkdir(ws, "/d")
    await ws.write("/d/a", b"x" * 100)
    await ws.write("/d/b", b"y" * 10)
    d, a = (await ws.stat("/d"))["ino"], (await ws.stat("/d/a"))["ino"]
    raw(db, "INSERT INTO dentry(parent_ino, name, ino) VALUES (?, 'a2', ?)", d, a)
    raw(db, "UPDATE inode SET nlink = 2 WHERE ino = ?", a)
    symlink(db, d, "link", "/d")
    du = await ws.du("/d")
    assert list(du) == ["inodes", "bytes"] and du == {"inodes": 4, "bytes": 110}
    assert await ws.du("/d/a") == {"inodes": 1, "bytes": 100}
    assert await ws.du("/d/link") == {"inodes": 1, "bytes": 0}
    assert await ws.usage() == {"inodes": 5, "bytes": 110}
    assert await ws.du("/") == await ws.usage()


@pytest.mark.parametrize(
    "path, exc, message",
    [("/nope", FileNotFoundError, "not found: /nope"),
     ("rel", ValueError, "invalid path: path must be absolute: rel"),
     ("/a/../b", ValueError, 'invalid path: invalid path component: ".."')],
)
async def test_du_errors(ws, path, exc, message):
    with pytest.raises(exc) as e:
        await ws.du(path)
    assert str(e.value) == message


async def test_limits_are_per_workspace(ws):
    other = await ws.workspace("other")
    await ws.set_quota(bytes=1)
    assert await other.quota() == {"bytes": None, "inodes": None}
    await other.write("/f", b"plenty")

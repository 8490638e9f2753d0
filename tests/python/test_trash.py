"""The trash methods of Workspace: retention, capture by remove_trashing, listing and dropping."""


import pytest

from conftest import sql
from vantrel import Workspace

TRASH_KEYS = ["id", "path", "kind", "mode", "size", "content", "symlink_target", "uid", "gid",
              "actor_id", "session_id", "deleted_at"]


def raw(db, query, *args):
    return sql(db, query, *args)


def retention_text(db):
    rows = raw(db, "SELECT value FROM config WHERE workspace_id = 1 AND key = 'trash.retention_secs'")
    return rows[0][0] if rows else None


def events(db):
    return raw(db, "SELECT kind FROM fs_event")


async def test_off_by_default_and_removal_records_nothing(ws, db):
    assert await ws.trash_retention() is None
    assert await ws.list_trash() == []
    await ws.write("/f", b"x")
    assert await ws.remove_trashing("/f") is None
    assert await ws.list_trash() == []
    with pytest.raises(FileNotFoundError):
        await ws.stat("/f")
    assert events(db) == [("write",)]  # remove_trashing appends none


async def test_retention_setting(ws, db):
    await ws.set_trash_retention(86400)
    assert await ws.trash_retention() == 86400
    for off in (None, 0, -5):
        await ws.set_trash_retention(86400)
        await ws.set_trash_retention(off)
        assert retention_text(db) == "0"
        assert await ws.trash_retention() is None


@pytest.mark.parametrize("text, secs", [("+60", 60), (" 60", None), ("60s", None), ("abc", None),
                                        ("-60", None), ("9223372036854775808", None)])
async def test_stored_retention_texts(ws, db, text, secs):
    raw(db, "INSERT INTO config(workspace_id, key, value) VALUES (1, 'trash.retention_secs', ?) "
            "ON CONFLICT (workspace_id, key) DO UPDATE SET value = excluded.value", text)
    assert await ws.trash_retention() == secs


@pytest.mark.parametrize(
    "call, exc, note",
    [(lambda ws: ws.set_trash_retention(1.5), TypeError, "secs"),
     (lambda ws: ws.set_trash_retention("60"), TypeError, "secs"),
     (lambda ws: ws.set_trash_retention(1 << 63), OverflowError, "secs"),
     (lambda ws: ws.purge_trash("1"), TypeError, "id"),
     (lambda ws: ws.remove_trashing(b"/f"), TypeError, "path")],
)
async def test_conversion_errors_raise_at_the_call(ws, call, exc, note):
    with pytest.raises(exc) as e:
        call(ws)
    assert e.value.__notes__ == [f"while processing '{note}'"]


async def test_captured_file_and_link(ws, db):
    await ws.set_trash_retention(3600)
    await ws.write("/f.txt", b"hello")
    st = await ws.stat("/f.txt")
    await ws.remove_trashing("/f.txt")
    with pytest.raises(FileNotFoundError):
        await ws.stat("/f.txt")
    [entry] = await ws.list_trash()
    assert list(entry) == TRASH_KEYS
    assert {k: entry[k] for k in TRASH_KEYS[1:11]} == {
        "path": "/f.txt", "kind": "file", "mode": 0o100644, "size": 5, "content": st["content"],
        "symlink_target": None, "uid": 0, "gid": 0, "actor_id": None, "session_id": None}
    assert isinstance(entry["deleted_at"], int) and entry["deleted_at"] > 0

    ino = raw(db, "INSERT INTO inode(kind, mode, mtime, ctime) VALUES ('symlink', 41471, 0, 0) "
                  "RETURNING ino")[0][0]
    raw(db, "INSERT INTO symlink(ino, target) VALUES (?, '../elsewhere')", ino)
    raw(db, "INSERT INTO dentry(parent_ino, name, ino) VALUES (1, 'link', ?)", ino)
    await ws.remove_trashing("/link")
    newest = (await ws.list_trash())[0]
    assert (newest["kind"], newest["content"], newest["symlink_target"], newest["mode"]) == (
        "symlink", None, "../elsewhere", 0o120777)
    # Captured in the same second: the later id first.
    assert [e["path"] for e in await ws.list_trash()] == ["/link", "/f.txt"]
    assert events(db) == [("write",)]


async def test_failed_removals_keep_nothing(ws):
    await ws.set_trash_retention(60)
    with pytest.raises(FileNotFoundError) as e:
        await ws.remove_trashing("/missing")
    assert str(e.value) == "not found: /missing"
    await ws.bench(dir="/d", files=1, file_size=1, keep=True)  # /d keeps a child
    with pytest.raises(OSError) as e:
        await ws.remove_trashing("/d")
    assert str(e.value) == "directory not empty: /d"
    assert (await ws.stat("/d"))["kind"] == "dir"
    # The capture of a removal that failed is dropped again.
    assert await ws.list_trash() == []
    await ws.remove_trashing("/d/bench-0000.bin")
    await ws.remove_trashing("/d")
    assert [(e["path"], e["kind"]) for e in await ws.list_trash()] == [
        ("/d", "dir"), ("/d/bench-0000.bin", "file")]


async def test_purge_empty_and_switching_off(ws):
    await ws.set_trash_retention(60)
    for name in ("a", "b", "c"):
        await ws.write("/" + name, name.encode())
        await ws.remove_trashing("/" + name)
    await ws.set_trash_retention(None)
    entries = await ws.list_trash()
    assert len(entries) == 3  # switching off drops nothing
    first = entries[-1]["id"]
    assert await ws.purge_trash(first) is True
    assert await ws.purge_trash(first) is False
    assert await ws.purge_trash(987654) is False
    assert await ws.empty_trash() == 2
    assert await ws.list_trash() == []
    assert await ws.empty_trash() == 0


async def test_entries_belong_to_their_workspace(ws):
    other = await ws.workspace("other")
    await ws.set_trash_retention(60)
    await ws.write("/f", b"x")
    await ws.remove_trashing("/f")
    [entry] = await ws.list_trash()
    assert await other.trash_retention() is None
    assert await other.list_trash() == []
    assert await other.purge_trash(entry["id"]) is False
    assert await other.empty_trash() == 0
    assert len(await ws.list_trash()) == 1

"""The Workspace class: the calling convention on real workspaces, the openers, and the
management methods."""

import asyncio
import os
import pathlib
import shutil
import time

import pytest

from conftest import open_ws, sql
from vantrel import VantrelError, Workspace


def run(make_future):
    """Runs one call on a fresh event loop (the call must be made inside it)."""

    async def call():
        return await make_future()

    return asyncio.run(call())


def events(db):
    """The change feed, read straight from the database."""
    return sql(
        db,
        "SELECT workspace_id, kind, path, detail, actor_id, session_id, branch "
        "FROM fs_event ORDER BY seq",
    )


@pytest.fixture
def paths(db, tmp_path):
    """The metadata (a SQLite file or a PostgreSQL database) and the content directory."""
    return db, str(tmp_path / "cas")


@pytest.fixture
async def ws(paths):
    return await open_ws(*paths)


# ---- The calling convention ----------------------------------------------------------------


async def test_calls_return_futures_of_the_running_loop(paths):
    f = open_ws(*paths)
    assert isinstance(f, asyncio.Future) and f.get_loop() is asyncio.get_running_loop()
    ws = await f
    assert type(ws) is Workspace
    g = ws.write("/a", b"1")
    assert isinstance(g, asyncio.Future)
    assert await g is None
    assert await g is None  # a future may be awaited again
    assert await asyncio.wait_for(ws.read("/a"), 10) == b"1"


def test_a_call_without_a_running_loop_raises_and_starts_nothing(paths, tmp_path):
    with pytest.raises(RuntimeError):
        open_ws(*paths)
    assert not (tmp_path / "meta").exists() and not (tmp_path / "cas").exists()

    ws = run(lambda: open_ws(*paths))
    run(lambda: ws.write("/f", b"old"))
    with pytest.raises(RuntimeError):
        ws.write("/f", b"new")
    time.sleep(0.2)
    assert run(lambda: ws.read("/f")) == b"old"
    assert len(events(paths[0])) == 1


async def test_a_call_never_awaited_still_runs(ws):
    ws.write("/unawaited", b"done")  # the future is dropped at once
    deadline = time.monotonic() + 10
    while True:
        try:
            assert await ws.read("/unawaited") == b"done"
            break
        except FileNotFoundError:
            assert time.monotonic() < deadline
            await asyncio.sleep(0.01)


def files_under(root):
    return sum(len(names) for _, _, names in os.walk(root))


@pytest.mark.parametrize("when", ["at once", "while storing its chunks"])
async def test_cancelling_a_long_write_before_commit_keeps_the_old_body(tmp_path, when):
    import sqlite3
    import sys

    db, cas = str(tmp_path / "ws.db"), str(tmp_path / "cas")
    ws = await Workspace.open_local(db, cas)
    await ws.write("/big", b"old")
    stored = files_under(cas)
    body = os.urandom(48 << 20)
    before = sys.getrefcount(body)

    # Another connection holds the database's write lock, so the write cannot commit, however
    # fast the machine: it is cancelled at a known point, then seen to end.
    holder = sqlite3.connect(db, isolation_level=None)
    holder.execute("BEGIN IMMEDIATE")
    try:
        f = ws.write("/big", body)
        if when != "at once":
            deadline = time.monotonic() + 60
            while files_under(cas) == stored:  # its first chunks are stored
                assert time.monotonic() < deadline, "the write stored nothing"
                await asyncio.sleep(0.005)
        assert f.cancel()
        with pytest.raises(asyncio.CancelledError):
            await f
        # The body has ended once it lets go of the bytes it was given.
        deadline = time.monotonic() + 60
        while sys.getrefcount(body) != before:
            assert time.monotonic() < deadline, "the cancelled write never ended"
            await asyncio.sleep(0.01)
    finally:
        holder.execute("ROLLBACK")
        holder.close()
    assert await ws.read("/big") == b"old"
    assert [e[2] for e in events(db)] == ["/big"]  # no event for the cancelled write


async def test_many_concurrent_calls_on_one_handle(ws):
    n = 200
    await asyncio.gather(*(ws.write(f"/f{i:03}", str(i).encode()) for i in range(n)))
    bodies = await asyncio.gather(*(ws.read(f"/f{i:03}") for i in range(n)))
    assert bodies == [str(i).encode() for i in range(n)]
    assert [e["name"] for e in await ws.ls("/")] == [f"f{i:03}" for i in range(n)]

    # Racing writers of one new name: one creates the file, the rest overwrite it.
    await asyncio.gather(*(ws.write("/same", bytes([i])) for i in range(50)))
    assert len(await ws.read("/same")) == 1
    names = [e["name"] for e in await ws.ls("/")]
    assert names.count("same") == 1


async def test_dropping_the_object_does_not_stop_work_already_started(paths):
    ws = await open_ws(*paths)
    f = ws.write("/late", b"x" * 100_000)
    del ws
    await f
    again = await open_ws(*paths)
    assert await again.read("/late") == b"x" * 100_000


# ---- Openers ---------------------------------------------------------------------------------


async def test_open_local_creates_its_layout_from_relative_paths(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    ws = await Workspace.open_local("new/dir/ws.db", "new/store")
    assert (tmp_path / "new" / "dir" / "ws.db").is_file()
    assert (tmp_path / "new" / "store" / "objects").is_dir()
    await ws.write("/f", b"hello")
    objects = [p for p in (tmp_path / "new" / "store" / "objects").rglob("*") if p.is_file()]
    assert objects  # the chunk and the manifest
    root = await ws.stat("/")
    assert (root["ino"], root["kind"], root["mode"]) == (1, "dir", 0o40755)


async def test_open_local_argument_errors_raise_at_the_call(tmp_path):
    with pytest.raises(TypeError) as e:
        Workspace.open_local(pathlib.Path(tmp_path / "x.db"), str(tmp_path / "cas"))
    assert e.value.__notes__ == ["while processing 'db_path'"]
    with pytest.raises(TypeError) as e:
        Workspace.open_local(str(tmp_path / "x.db"))
    assert str(e.value) == (
        "Workspace.open_local() missing 1 required positional argument: 'cas_dir'"
    )
    assert list(tmp_path.iterdir()) == []


async def test_open_local_failures_are_mapped(tmp_path):
    blocker = tmp_path / "file"
    blocker.write_bytes(b"")
    # Operating-system errors of the engine are VantrelError with the system's own text, and
    # the path they concern: what the caller acts on.
    cases = [
        (str(blocker / "ws.db"), str(tmp_path / "cas"),
         f"cannot make the directory of the database file {blocker / 'ws.db'}: "
         "Not a directory (os error 20)"),
        (str(tmp_path / "ws.db"), str(blocker),
         f"cannot open the content directory {blocker}: Not a directory (os error 20)"),
        # A directory is no passing condition: nothing suggests trying again.
        (str(tmp_path), str(tmp_path / "cas"),
         f"fatal metadata backend error: unable to open database file {tmp_path}: "
         "Is a directory (os error 21)"),
    ]
    for db, cas, text in cases:
        with pytest.raises(VantrelError) as e:
            await Workspace.open_local(db, cas)
        assert type(e.value) is VantrelError and str(e.value) == text
    assert (tmp_path / "ws.db").exists()  # what was created before the failure stays


async def test_open_local_refuses_rotten_bytes(ws, paths):
    await ws.write("/f", b"original")
    content = (await ws.stat("/f"))["content"]
    assert content is not None
    # Rot the one chunk (the object whose bytes are the body) in place.
    chunk = next(p for p in pathlib.Path(paths[1], "objects").rglob("*")
                 if p.is_file() and p.read_bytes() == b"original")
    chunk.write_bytes(b"rotten!!")
    with pytest.raises(VantrelError, match=r"^corrupt object: content "):
        await ws.read("/f")


async def test_open_object_memory(tmp_path):
    db = str(tmp_path / "mem.db")
    ws = await Workspace.open_object_memory(db)
    await ws.write("/f", b"in memory")
    assert await ws.read("/f") == b"in memory"
    assert not [p for p in tmp_path.iterdir() if p.is_dir()]  # no content directory
    # Another open has a new, empty content store: the tree remains, the body does not.
    again = await Workspace.open_object_memory(db)
    assert (await again.stat("/f"))["size"] == 9
    with pytest.raises(FileNotFoundError, match="^content missing for hash "):
        await again.read("/f")
    assert await ws.read("/f") == b"in memory"


async def test_open_object_memory_accepts_sqlite_uri_names():
    ws = await Workspace.open_object_memory(":memory:")
    await ws.write("/f", b"x")
    assert await ws.read("/f") == b"x"


# ---- Workspace management --------------------------------------------------------------------


@pytest.mark.parametrize("name", ["", ".", "..", "a/b", "/", "a\0b"])
async def test_workspace_refuses_bad_names(ws, name):
    with pytest.raises(ValueError) as e:
        await ws.workspace(name)
    quoted = '"' + name.replace("\0", "\\0") + '"'
    assert str(e.value) == f"invalid argument: invalid workspace name: {quoted}"
    assert await ws.workspaces() == ["default"]


async def test_workspace_creates_on_first_use_and_shares_content(ws, paths):
    await ws.write("/shared", b"same bytes")
    default = await ws.workspace("default")
    assert default is not ws and await default.read("/shared") == b"same bytes"

    odd = await ws.workspace("...")
    spaced = await ws.workspace(" spaced ")
    assert await ws.workspaces() == ["default", "...", " spaced "]
    assert await odd.ls("/") == []
    await odd.write("/shared", b"same bytes")
    assert await odd.read("/shared") == b"same bytes"
    # Equal bodies have one address in the shared content store.
    assert (await odd.stat("/shared"))["content"] == (await ws.stat("/shared"))["content"]
    await spaced.write("/mine", b"m")
    with pytest.raises(FileNotFoundError):
        await ws.stat("/mine")
    # Each workspace has its own feed rows and its own HEAD.
    assert [(e[0], e[2]) for e in events(paths[0])] == [(1, "/shared"), (2, "/shared"),
                                                        (3, "/mine")]
    assert {e[6] for e in events(paths[0])} == {"main"}
    assert await (await ws.workspace(" spaced ")).read("/mine") == b"m"


async def test_concurrent_first_use_converges_on_one_workspace(ws):
    handles = await asyncio.gather(*(ws.workspace("team") for _ in range(16)))
    assert len({id(h) for h in handles}) == 16
    assert await ws.workspaces() == ["default", "team"]
    await handles[0].write("/x", b"1")
    assert all([await h.read("/x") == b"1" for h in handles])


async def test_ready_schema_version_migrate_flush(ws):
    assert await ws.ready() == {"ready": True, "metadata": None, "content": None}
    assert list((await ws.ready()).keys()) == ["ready", "metadata", "content"]
    version = await ws.schema_version()
    assert list(version.items()) == [("current", 22), ("latest", 22), ("up_to_date", True)]
    migrated = await ws.migrate()
    assert list(migrated.items()) == [("from", 22), ("to", 22), ("migrated", False)]
    assert await ws.flush() is None


async def test_ready_reports_a_failing_store_without_raising(tmp_path):
    cas = tmp_path / "cas"
    ws = await Workspace.open_local(str(tmp_path / "ws.db"), str(cas))
    shutil.rmtree(cas)
    cas.write_bytes(b"")  # the content directory is now a file
    report = await ws.ready()
    assert report["ready"] is False and report["metadata"] is None
    assert isinstance(report["content"], str) and report["content"]


def test_mount_always_raises_synchronously(paths):
    ws = run(lambda: open_ws(*paths))
    with pytest.raises(OSError) as e:
        ws.mount("/mnt/x")  # no event loop needed: nothing is awaited
    assert str(e.value) == (
        "FUSE mounting is not available on this platform; use serve_nfs (Unix), the HTTP API "
        "(vantrel.fastapi), or embed the SDK"
    )
    with pytest.raises(TypeError) as e:
        ws.mount(1)
    assert e.value.__notes__ == ["while processing '_mountpoint'"]


def test_signatures_and_docstrings():
    assert Workspace.open_local.__text_signature__ == "(db_path, cas_dir)"
    assert Workspace.read_range.__text_signature__ == "($self, path, off, len)"
    assert Workspace.mount.__text_signature__ == "($self, _mountpoint)"
    assert "open_" in Workspace.__doc__
    with pytest.raises(TypeError):
        Workspace()

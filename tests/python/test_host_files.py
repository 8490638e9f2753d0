"""Streamed import (write_path) and export (read_to_path) between host files and a workspace."""

import asyncio
import errno
import os
import pathlib
import stat
import time

import pytest

from conftest import feed, sql
from vantrel import VantrelError, Workspace, WriteCtx


def host_file(tmp_path, name, data):
    p = tmp_path / name
    p.write_bytes(data)
    return str(p)


# ---- write_path and read_to_path round trips -------------------------------------------------


@pytest.mark.parametrize("size", [0, 1, 4097, (3 << 20) + 7])  # empty, odd, multi-chunk
async def test_import_and_export_round_trip_byte_exact(ws, db, tmp_path, size):
    body = os.urandom(size)
    src = host_file(tmp_path, "src", body)
    assert await ws.write_path("/f", src) is None
    st = await ws.stat("/f")
    assert (st["kind"], st["mode"], st["nlink"], st["size"], st["uid"], st["gid"]) == (
        "file", 0o100644, 1, size, 0, 0)
    assert (st["content"] is None) == (size == 0)
    assert await ws.read("/f") == body
    dest = str(tmp_path / "out")
    assert await ws.read_to_path("/f", dest) == size == st["size"]
    assert pathlib.Path(dest).read_bytes() == body
    assert feed(db) == [("write", "/f", None, None, None, "main")]  # the export appends none


async def test_import_replaces_in_place_keeping_inode_mode_and_links(ws, db, tmp_path):
    await ws.write("/f", b"an older and longer body")
    await ws.chmod("/f", 0o600)
    await ws.link("/f", "/g")
    before = await ws.stat("/f")
    await ws.write_path("//f", host_file(tmp_path, "src", b"new"))
    after = await ws.stat("/f")
    assert (after["ino"], after["mode"], after["nlink"], after["size"]) == (
        before["ino"], 0o100600, 2, 3)
    assert await ws.read("/g") == b"new"
    assert feed(db)[-1] == ("write", "//f", None, None, None, "main")  # the path as passed


async def test_concurrent_imports_of_one_new_path_both_succeed(ws, tmp_path):
    a = host_file(tmp_path, "a", b"a" * 5000)
    b = host_file(tmp_path, "b", b"b" * 7000)
    await asyncio.gather(ws.write_path("/same", a), ws.write_path("/same", b))
    assert await ws.read("/same") in (b"a" * 5000, b"b" * 7000)
    assert [e["name"] for e in await ws.ls("/")] == ["same"]


# ---- write_path refusals ---------------------------------------------------------------------


async def test_import_workspace_path_errors_create_nothing(ws, db, tmp_path):
    await ws.mkdir_p("/dir")
    await ws.write("/file", b"x")
    await ws.symlink("/file", "/link")
    events = feed(db)
    ino = (await ws.stat("/file"))["ino"]
    src = host_file(tmp_path, "src", b"body")
    cases = [
        ("rel", ValueError, "invalid path: path must be absolute: rel"),
        ("/", ValueError, "invalid path: no basename in /"),
        ("/a/../b", ValueError, 'invalid path: invalid path component: ".."'),
        ("/missing/f", FileNotFoundError, "not found: /missing/f"),
        ("/file/x", NotADirectoryError, f"not a directory: ino {ino}"),
        ("/link/x", NotADirectoryError, f"not a directory: ino {ino + 1}"),
        ("/dir", IsADirectoryError, "is a directory: /dir"),
        ("/link", ValueError, "invalid argument: /link is a symlink"),
    ]
    for path, exc, message in cases:
        with pytest.raises(exc) as e:
            await ws.write_path(path, src)
        assert str(e.value) == message, path
    assert [e["name"] for e in await ws.ls("/")] == ["dir", "file", "link"]
    assert await ws.ls("/dir") == []
    assert await ws.readlink("/link") == "/file"
    assert feed(db) == events


async def test_import_source_must_be_a_regular_file(ws, db, tmp_path):
    fifo = str(tmp_path / "fifo")
    os.mkfifo(fifo)
    # The open does not wait for a writer, and the FIFO is refused.
    for src in (fifo, "/dev/null"):
        with pytest.raises(ValueError) as e:
            await ws.write_path("/f", src)
        assert str(e.value) == "invalid argument: source of /f is not a regular file"
    # A directory keeps its own failure: it opens, then its first read fails, naming the source.
    with pytest.raises(VantrelError) as e:
        await ws.write_path("/f", str(tmp_path))
    assert type(e.value) is VantrelError
    assert str(e.value) == (
        f"content store error: chunker error: cannot read {tmp_path}: Is a directory (os error 21)")
    assert await ws.ls("/") == [] and feed(db) == []


async def test_a_source_that_cannot_be_opened_is_reported_first(ws, db, tmp_path):
    missing = str(tmp_path / "absent")
    for path in ("/f", "rel", "/"):
        with pytest.raises(FileNotFoundError) as e:
            await ws.write_path(path, missing)
        assert str(e.value) == f"[Errno 2] No such file or directory: '{missing}'"
    with pytest.raises(NotADirectoryError):
        await ws.write_path("/f", host_file(tmp_path, "plain", b"") + "/below")
    assert feed(db) == []


async def test_import_over_the_quota_is_refused_before_its_transaction(ws, db, tmp_path):
    await ws.write("/f", b"12345")
    sql(db, "INSERT INTO config(workspace_id, key, value) VALUES (1, 'quota.bytes', '10')")
    with pytest.raises(VantrelError) as e:
        await ws.write_path("/g", host_file(tmp_path, "src", b"123456"))
    assert str(e.value).startswith("too large: workspace quota exceeded: ")
    assert [e["name"] for e in await ws.ls("/")] == ["f"]
    await ws.write_path("/f", host_file(tmp_path, "src", b"1234567890"))  # growth only: fine
    assert len(feed(db)) == 2


@pytest.mark.parametrize(
    "args, note",
    [((b"/f", "src"), "path"), (("/f", pathlib.Path("src")), "src_path"),
     ((None, "src"), "path"), (("/f", 3), "src_path")],
)
async def test_import_conversion_errors_raise_at_the_call(ws, args, note):
    with pytest.raises(TypeError) as e:
        ws.write_path(*args)
    assert e.value.__notes__ == [f"while processing '{note}'"]


async def test_import_and_export_bind_keywords(ws, tmp_path):
    await ws.write_path(src_path=host_file(tmp_path, "src", b"kw"), path="/k")
    assert await ws.read_to_path(dest_path=str(tmp_path / "o"), path="/k") == 2
    with pytest.raises(TypeError) as e:
        ws.write_path("/k")
    assert str(e.value) == "Workspace.write_path() missing 1 required positional argument: " \
        "'src_path'"


# ---- read_to_path ------------------------------------------------------------------------------


async def test_export_truncates_an_existing_destination_in_place(ws, tmp_path):
    await ws.write("/f", b"short")
    dest = tmp_path / "dest"
    dest.write_bytes(b"x" * 100_000)
    os.chmod(dest, 0o640)
    os.link(dest, tmp_path / "alias")
    before = os.stat(dest)
    assert await ws.read_to_path("/f", str(dest)) == 5
    after = os.stat(dest)
    assert (after.st_ino, stat.S_IMODE(after.st_mode)) == (before.st_ino, 0o640)
    assert (tmp_path / "alias").read_bytes() == b"short"


async def test_export_creates_with_the_umask_and_follows_a_link(ws, tmp_path):
    await ws.write("/f", b"body")
    old = os.umask(0o027)
    try:
        assert await ws.read_to_path("/f", str(tmp_path / "new")) == 4
    finally:
        os.umask(old)
    assert stat.S_IMODE(os.stat(tmp_path / "new").st_mode) == 0o640
    os.symlink(tmp_path / "target", tmp_path / "via")
    await ws.read_to_path("/f", str(tmp_path / "via"))
    assert (tmp_path / "target").read_bytes() == b"body"
    assert os.path.islink(tmp_path / "via")


async def test_export_errors_leave_the_destination_untouched(ws, db, tmp_path):
    await ws.mkdir_p("/dir")
    await ws.symlink("/dir", "/link")
    await ws.write("/f", b"x")
    dest = tmp_path / "dest"
    dest.write_bytes(b"keep me")
    cases = [
        ("/nope", FileNotFoundError, "not found: /nope"),
        ("/f/below", FileNotFoundError, "not found: /f/below"),
        ("/", IsADirectoryError, "is a directory: /"),
        ("/dir", IsADirectoryError, "is a directory: /dir"),
        ("/link", ValueError, "invalid argument: /link is a symlink"),
        ("rel", ValueError, "invalid path: path must be absolute: rel"),
    ]
    for path, exc, message in cases:
        for target in (dest, tmp_path / "never"):
            with pytest.raises(exc) as e:
                await ws.read_to_path(path, str(target))
            assert str(e.value) == message, path
    assert dest.read_bytes() == b"keep me"
    assert not (tmp_path / "never").exists()
    assert len(feed(db)) == 3


async def test_export_destination_open_errors_are_host_errors(ws, tmp_path):
    await ws.write("/f", b"x")
    with pytest.raises(IsADirectoryError):
        await ws.read_to_path("/f", str(tmp_path))
    with pytest.raises(FileNotFoundError) as e:
        await ws.read_to_path("/f", str(tmp_path / "no" / "such"))
    assert str(e.value) == f"[Errno 2] No such file or directory: '{tmp_path / 'no' / 'such'}'"


async def test_export_to_a_fifo_fails_at_once_without_a_reader_and_streams_with_one(ws, tmp_path):
    body = os.urandom(300_000)  # more than a pipe holds: the writer must wait for the reader
    await ws.write("/f", body)
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    with pytest.raises(OSError) as e:
        await asyncio.wait_for(ws.read_to_path("/f", str(fifo)), 10)
    assert str(e.value) == f"[Errno 6] No such device or address: '{fifo}'"

    got = bytearray()

    def reader():
        with open(fifo, "rb") as r:  # blocks until the writer opens
            while chunk := r.read(65536):
                got.extend(chunk)

    loop = asyncio.get_running_loop()
    drained = loop.run_in_executor(None, reader)
    # The reader's open may not have happened yet: retry until the writer finds it.
    deadline = time.monotonic() + 60
    while True:
        try:
            written = await asyncio.wait_for(ws.read_to_path("/f", str(fifo)), 60)
            break
        except OSError as err:
            assert str(err) == f"[Errno 6] No such device or address: '{fifo}'"
            assert time.monotonic() < deadline, "the reader never opened the fifo"
            await asyncio.sleep(0.01)
    await asyncio.wait_for(drained, 60)
    assert written == len(body) and bytes(got) == body
    assert await ws.read_to_path("/f", "/dev/null") == len(body)


async def test_export_of_missing_content_does_not_create_the_destination(tmp_path):
    db = str(tmp_path / "m.db")
    first = await Workspace.open_object_memory(db)
    await first.write("/f", b"body")
    second = await Workspace.open_object_memory(db)  # same tree, empty content store
    with pytest.raises(FileNotFoundError, match="^content missing for hash "):
        await second.read_to_path("/f", str(tmp_path / "out"))
    assert not (tmp_path / "out").exists()


async def test_host_paths_holding_nul_are_refused_not_cut_short(ws, db, tmp_path):
    # The system's open stops at a NUL: "a\0b" would name the file "a".
    src = host_file(tmp_path, "src", b"secret")
    dest = tmp_path / "dest"
    dest.write_bytes(b"keep me")
    await ws.write("/f", b"body")
    with pytest.raises(OSError) as e:
        await ws.write_path("/g", src + "\0.txt")
    assert type(e.value) is OSError and "NUL byte" in str(e.value)
    with pytest.raises(OSError) as e:
        await ws.read_to_path("/f", str(dest) + "\0.bak")
    assert type(e.value) is OSError and "NUL byte" in str(e.value)
    assert dest.read_bytes() == b"keep me"
    assert [p["name"] for p in await ws.ls("/")] == ["f"]
    for opener, args in [
        (Workspace.open_local, (str(tmp_path / "x.db") + "\0", str(tmp_path / "cas2"))),
        (Workspace.open_local, (str(tmp_path / "y.db"), str(tmp_path / "cas3") + "\0z")),
    ]:
        with pytest.raises(ValueError, match="NUL"):
            await opener(*args)
    assert not (tmp_path / "x.db").exists() and not (tmp_path / "cas3").exists()


async def test_host_file_errors_carry_the_path_and_cause_as_oserror_does(ws, db, tmp_path):
    """Each call that opens a host file reports it as Python's own open() would."""
    await ws.write("/f", b"x")
    admin = await ws.create_human("admin", "sub:admin")
    sql(db, "INSERT INTO acl(workspace_id, actor_id, path_prefix, perms, granted_at) "
            "VALUES (1, ?, '', 7, 1)", admin)
    ctx = WriteCtx.actor(admin)
    absent = str(tmp_path / "absent")
    below = str(tmp_path / "no" / "such")
    cases = [
        (lambda: ws.write_path("/g", absent), absent),
        (lambda: ws.read_to_path("/f", below), below),
        (lambda: ws.load(absent), absent),
        (lambda: ws.dump_as(ctx, below), below),
    ]
    for call, path in cases:
        with pytest.raises(FileNotFoundError) as e:
            await call()
        with pytest.raises(FileNotFoundError) as own:
            open(path)  # noqa: SIM115 - the reference the module's error must match
        assert (e.value.errno, e.value.filename) == (errno.ENOENT, path)
        assert str(e.value) == str(own.value)
    with pytest.raises(IsADirectoryError) as e:
        await ws.load(str(tmp_path))
    assert (e.value.errno, e.value.filename) == (errno.EISDIR, str(tmp_path))

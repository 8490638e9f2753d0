"""The portable metadata dump (dump_as), its load (load) and the backend's backup
(backup_metadata), through the Python API over real SQLite files."""

import json
import os
import sqlite3
import stat

import pytest

from vantrel import VantrelError, Workspace, WriteCtx

TABLES = ["workspace", "config", "ref", "actor", "session", "inode", "dentry", "symlink",
          "xattr", "tool_calls", "edit_op", "blob_blame", "line_blame", "suggestion", "conflict",
          "file_lock", "trash", "acl"]


async def open_store(tmp_path, name):
    return await Workspace.open_local(str(tmp_path / f"{name}.db"), str(tmp_path / "cas"))


def raw(db, sql, *args):
    with sqlite3.connect(db) as c:
        return c.execute(sql, args).fetchall()


def snapshot(db):
    """Every row of every dumpable table, for "nothing changed" checks."""
    return {t: raw(db, f'SELECT * FROM "{t}" ORDER BY 1, 2') for t in TABLES}


async def populated(tmp_path, name="src"):
    """A store with files, an xattr, a lock, actors with a root grant, and a second workspace."""
    ws = await open_store(tmp_path, name)
    await ws.mkdir_p("/docs")
    await ws.write("/docs/a.txt", b"hello\n")
    await ws.write('/odd "name"\n', b"")
    await ws.setxattr("/docs/a.txt", "user.v", b"\x00\xff")
    await ws.lock("/docs", "me")
    admin = await ws.create_human("admin", "sub:admin")
    await ws.create_agent("bot", "model", admin)
    db = str(tmp_path / f"{name}.db")
    for workspace in (1,):
        raw(db, "INSERT INTO acl(workspace_id, actor_id, path_prefix, perms, granted_at) "
                "VALUES (?, ?, '', 7, 1)", workspace, admin)
    other = await ws.workspace("second")
    await other.write("/other", b"second")
    return ws, WriteCtx.actor(admin)


async def test_dump_load_dump_gives_the_same_file(tmp_path):
    src, admin = await populated(tmp_path)
    first = tmp_path / "first.jsonl"
    rows = await src.dump_as(admin, str(first))
    text = first.read_text(encoding="utf-8")
    assert rows == text.count("\n") - 2
    assert stat.S_IMODE(os.stat(first).st_mode) == 0o600
    header = json.loads(text.split("\n", 1)[0])
    assert header == {"end_record": "dump_end", "format": "vantrel-metadata-dump",
                      "format_version": 1, "schema_version": 22, "tables": TABLES}
    assert json.loads(text.splitlines()[-1]) == {"r": {"rows": {"i": str(rows)}}, "t": "dump_end"}

    dst = await open_store(tmp_path, "dst")
    report = await dst.load(str(first))
    assert list(report) == ["tables", "skipped_tables", "source_schema_version", "total_rows"]
    assert list(report["tables"]) == [t for t in TABLES if f'"t":"{t}"}}' in text]
    assert report["tables"]["workspace"] == 2
    assert report["skipped_tables"] == []
    assert report["source_schema_version"] == 22
    assert report["total_rows"] == rows

    second = tmp_path / "second.jsonl"
    assert await dst.dump_as(admin, str(second)) == rows
    assert second.read_bytes() == first.read_bytes()
    assert await dst.read("/docs/a.txt") == b"hello\n"
    assert await (await dst.workspace("second")).read("/other") == b"second"


async def test_dump_replaces_an_existing_file_only_when_complete(tmp_path):
    src, admin = await populated(tmp_path)
    path = tmp_path / "dump.jsonl"
    path.write_bytes(b"previous")
    reader = await src.create_human("reader")
    for workspace, perms in ((1, 7), (2, 1)):
        raw(str(tmp_path / "src.db"), "INSERT INTO acl(workspace_id, actor_id, path_prefix, "
            "perms, granted_at) VALUES (?, ?, '', ?, 1)", workspace, reader, perms)
    # Write at the root of this workspace but not of the second one: refused, file untouched.
    with pytest.raises(PermissionError, match="may not dump the metadata store"):
        await src.dump_as(WriteCtx.actor(reader), str(path))
    with pytest.raises(FileNotFoundError, match="actor 999"):
        await src.dump_as(WriteCtx.actor(999), str(path))
    assert path.read_bytes() == b"previous"
    assert sorted(os.listdir(tmp_path)) == ["cas", "dump.jsonl", "src.db", "src.db-shm",
                                            "src.db-wal"]

    await src.dump_as(admin, str(path))
    assert path.read_bytes().startswith(b'{"end_record":"dump_end","format":"vantrel-metadata-dump"')


async def test_dump_destination_that_cannot_be_opened_raises_oserror(tmp_path):
    src, admin = await populated(tmp_path)
    with pytest.raises(OSError, match="No such file or directory"):
        await src.dump_as(admin, str(tmp_path / "missing" / "dump.jsonl"))
    with pytest.raises(IsADirectoryError):
        await src.dump_as(admin, str(tmp_path))
    with pytest.raises(OSError, match="NUL"):
        await src.dump_as(admin, str(tmp_path / "a\0b"))
    assert not (tmp_path / "missing").exists()


async def test_refused_and_broken_loads_change_nothing(tmp_path):
    src, admin = await populated(tmp_path)
    good = tmp_path / "good.jsonl"
    await src.dump_as(admin, str(good))
    text = good.read_text(encoding="utf-8")
    broken = tmp_path / "broken.jsonl"

    dst = await open_store(tmp_path, "dst")
    dst_db = str(tmp_path / "dst.db")
    before = snapshot(dst_db)
    cases = [
        ("", VantrelError, "dump is empty"),
        (text.replace("vantrel-metadata-dump", "other"), VantrelError, "bad format tag"),
        (text.replace('"schema_version":22', '"schema_version":23'), VantrelError,
         "schema version 23, but this build understands at most 22"),
        (text + "[]\n", VantrelError, "dump record has no table"),
        (text[:-5], VantrelError, "bad dump record: "),
        ("".join(text.splitlines(keepends=True)[:-2]), VantrelError,
         f"dump is cut short: it ends after {text.count(chr(10)) - 3} records without the end "
         'record "dump_end"'),
        (text.replace('{"b":"00ff"}', '{"b":"0ff"}'), VantrelError, 'bad bytes cell "0ff"'),
        (text.replace('"display_name":"bot"', '"display_name":{"i":"1"}'), VantrelError,
         "holds text values, not an integer"),
        (text.replace('"display_name"', '"display\\"name"'), VantrelError,
         'no column named "display\\\\"name"'),
    ]
    for body, error, message in cases:
        broken.write_text(body, encoding="utf-8")
        with pytest.raises(error, match=message.replace("(", r"\(").replace(")", r"\)")):
            await dst.load(str(broken))
        assert snapshot(dst_db) == before
    with pytest.raises(FileNotFoundError):
        await dst.load(str(tmp_path / "absent.jsonl"))
    with pytest.raises(IsADirectoryError):
        await dst.load(str(tmp_path))

    # A store with anything in any workspace refuses, and keeps what it has.
    await (await dst.workspace("busy")).write("/x", b"x")
    before = snapshot(dst_db)
    with pytest.raises(ValueError, match="already holds 2 inodes"):
        await dst.load(str(good))
    assert snapshot(dst_db) == before


async def test_backup_metadata(tmp_path):
    src, _ = await populated(tmp_path)
    dest = tmp_path / "backups" / "meta.db"
    report = await src.backup_metadata(str(dest))
    assert report == f"sqlite online backup -> {dest} ({dest.stat().st_size} bytes)"
    assert raw(str(dest), "SELECT name FROM workspace ORDER BY id") == [("default",), ("second",)]
    dest.write_bytes(b"keep")
    with pytest.raises(FileExistsError, match="already exists; choose another destination"):
        await src.backup_metadata(str(dest))
    assert dest.read_bytes() == b"keep"


async def test_dump_travels_sqlite_to_postgres_and_back(tmp_path):
    from conftest import PG_URL, create_database, drop_database, sql, with_database

    if PG_URL is None:
        pytest.skip("VANTREL_TEST_PG_URL is unset (start scripts/services first)")
    src, admin = await populated(tmp_path)
    first = tmp_path / "first.jsonl"
    rows = await src.dump_as(admin, str(first))

    name = create_database()
    try:
        url = with_database(PG_URL, name)
        pg = await Workspace.open_pg(url, str(tmp_path / "cas"))
        # A row the server refuses after the reset rolls the reset back too.
        text = first.read_text(encoding="utf-8")
        broken = tmp_path / "broken.jsonl"
        lines = text.splitlines(keepends=True)
        end = json.dumps({"r": {"rows": {"i": str(rows + 1)}}, "t": "dump_end"},
                         separators=(",", ":"))
        broken.write_text("".join(lines[:-1]) + lines[1] + end + "\n", encoding="utf-8")
        before = {t: sql(url, f'SELECT * FROM "{t}" ORDER BY 1, 2') for t in TABLES}
        with pytest.raises(VantrelError, match="duplicate key"):
            await pg.load(str(broken))
        assert {t: sql(url, f'SELECT * FROM "{t}" ORDER BY 1, 2') for t in TABLES} == before
        report = await pg.load(str(first))
        assert report["total_rows"] == rows
        on_pg = tmp_path / "pg.jsonl"
        assert await pg.dump_as(admin, str(on_pg)) == rows
        assert on_pg.read_bytes() == first.read_bytes()
        assert await pg.read("/docs/a.txt") == b"hello\n"
        # A refused load on PostgreSQL leaves the rows in place too.
        with pytest.raises(ValueError, match="already holds"):
            await pg.load(str(first))
        assert await pg.read("/docs/a.txt") == b"hello\n"
        with pytest.raises(ValueError, match="this metadata backend has no built-in backup; use "
                           "the backend's own tooling"):
            await pg.backup_metadata(str(tmp_path / "pg-backup.db"))
        assert not (tmp_path / "pg-backup.db").exists()
        del pg
    finally:
        drop_database(name)

    back = await open_store(tmp_path, "back")
    await back.load(str(on_pg))
    again = tmp_path / "again.jsonl"
    await back.dump_as(admin, str(again))
    assert again.read_bytes() == first.read_bytes()


async def test_dump_and_backup_go_on_beside_a_writer_holding_the_store(tmp_path):
    # A copy reads: another process holding the write lock (a long commit, a load) keeps neither
    # a dump nor a backup waiting, whether or not the store has drawn its registry id yet.
    src, admin = await populated(tmp_path)
    db = str(tmp_path / "src.db")
    for drawn in (False, True):
        if drawn:
            [(admin_id,)] = raw(db, "SELECT id FROM actor WHERE display_name = 'admin'")
            await src.create_session(admin_id, "c")
        holder = sqlite3.connect(db, timeout=1, isolation_level=None)
        try:
            holder.execute("BEGIN IMMEDIATE")
            path = tmp_path / f"beside-{drawn}.jsonl"
            rows = await src.dump_as(admin, str(path))
            assert rows == path.read_text(encoding="utf-8").count("\n") - 2
            await src.backup_metadata(str(tmp_path / f"beside-{drawn}.db"))
        finally:
            holder.execute("ROLLBACK")
            holder.close()
        loaded = await open_store(tmp_path, f"loaded-{drawn}")
        await loaded.load(str(path))
        assert await loaded.read("/docs/a.txt") == b"hello\n"

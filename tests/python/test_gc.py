"""Garbage collection, repacking, scan and rebuild through the Python API over each metadata store
(a SQLite file, a PostgreSQL database) and a local content store."""

import os
import time

import pytest

from conftest import open_ws, sql
from vantrel import ConflictError, Workspace

GC_KEYS = ["reachable", "deleted", "bytes_freed", "skipped_young", "skipped_undated"]
REPORT_KEYS = ["objects_scanned", "corrupt", "commits_found", "used_mirror", "branches",
               "checked_out", "dirs", "files", "symlinks", "unsupported", "unsupported_kinds"]


async def test_gc_keeps_the_working_tree_and_refuses_a_grace_below_the_floor(db, tmp_path):
    ws = await open_ws(db, tmp_path / "cas")
    await ws.write("/a.txt", b"kept")
    await ws.commit("t", "one")
    stats = await ws.gc()
    assert list(stats) == GC_KEYS
    assert all(isinstance(v, int) for v in stats.values())
    assert stats["reachable"] > 0 and stats["deleted"] == 0
    with pytest.raises(ValueError, match="gc grace of 59s is below the 60s dedup-refresh floor"):
        await ws.gc_with_grace(59)
    with pytest.raises((ValueError, TypeError, OverflowError)):
        await ws.gc_with_grace(-1)
    # The largest grace is taken as it is and keeps everything younger than itself; one more does
    # not convert.
    await ws.write("/b.txt", b"soon unreferenced")
    await ws.write("/b.txt", b"replaced")
    stats = await ws.gc_with_grace(2**64 - 1)
    assert stats["deleted"] == 0 and stats["skipped_young"] >= 1
    with pytest.raises(OverflowError):
        await ws.gc_with_grace(2**64)
    stats = await ws.gc_with_grace(grace_secs=0)
    assert await ws.read("/a.txt") == b"kept"
    assert await ws.repack() == 0


async def test_gc_refuses_while_another_run_holds_the_lease(db, tmp_path):
    ws = await open_ws(db, tmp_path / "cas")
    # The lease row another process's run holds.
    sql(db, "INSERT INTO file_lock (workspace_id, path, owner, acquired_at) VALUES (?, ?, ?, ?)",
        1, "vantrel:gc-lease", "gc-elsewhere", int(time.time()))
    with pytest.raises(ConflictError, match="another garbage collection is already running"):
        await ws.gc()


async def test_rebuild_from_the_content_store_alone(db, tmp_path):
    # The lost database is a SQLite file; the fresh one is of the parameter's kind.
    ws = await Workspace.open_local(str(tmp_path / "lost.db"), str(tmp_path / "cas"))
    await ws.mkdir_p("/d")
    await ws.write("/d/f.txt", b"body")
    await ws.symlink("d/f.txt", "/link")
    await ws.commit("t", "one")
    del ws
    for leftover in tmp_path.glob("lost.db*"):
        os.remove(leftover)

    fresh = await open_ws(db, tmp_path / "cas")
    plan = await fresh.scan()
    assert list(plan) == REPORT_KEYS
    assert plan["checked_out"] == "main" and plan["used_mirror"] is True
    report = await fresh.rebuild()
    assert list(report) == REPORT_KEYS
    assert report["branches"] == plan["branches"]
    assert isinstance(report["branches"][0], tuple)
    assert (report["dirs"], report["files"], report["symlinks"]) == (1, 1, 1)
    assert report["unsupported_kinds"] == []
    assert await fresh.read("/d/f.txt") == b"body"
    again = await fresh.rebuild()
    assert again["branches"] == report["branches"]
    assert await fresh.read("/d/f.txt") == b"body"

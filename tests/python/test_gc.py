"""Garbage collection, repacking, scan and rebuild through the Python API over real SQLite files
and a local content store."""

import os
import sqlite3
import time

import pytest

from vantrel import ConflictError, Workspace

GC_KEYS = ["reachable", "deleted", "bytes_freed", "skipped_young", "skipped_undated"]
REPORT_KEYS = ["objects_scanned", "corrupt", "commits_found", "used_mirror", "branches",
               "checked_out", "dirs", "files", "symlinks", "unsupported", "unsupported_kinds"]


async def open_store(tmp_path, name):
    return await Workspace.open_local(str(tmp_path / f"{name}.db"), str(tmp_path / "cas"))


async def test_gc_keeps_the_working_tree_and_refuses_a_grace_below_the_floor(tmp_path):
    ws = await open_store(tmp_path, "a")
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
    stats = await ws.gc_with_grace(grace_secs=0)
    assert await ws.read("/a.txt") == b"kept"
    assert await ws.repack() == 0


async def test_gc_refuses_while_another_run_holds_the_lease(tmp_path):
    ws = await open_store(tmp_path, "a")
    with sqlite3.connect(tmp_path / "a.db") as c:
        cols = [r[1] for r in c.execute("PRAGMA table_info(file_lock)")]
        row = {"workspace_id": 1, "path": "vantrel:gc-lease", "owner": "gc-elsewhere",
               "acquired_at": int(time.time())}
        names = [k for k in row if k in cols]
        c.execute(f"INSERT INTO file_lock ({', '.join(names)}) VALUES "
                  f"({', '.join('?' for _ in names)})", [row[k] for k in names])
    with pytest.raises(ConflictError, match="another garbage collection is already running"):
        await ws.gc()


async def test_rebuild_from_the_content_store_alone(tmp_path):
    ws = await open_store(tmp_path, "lost")
    await ws.mkdir_p("/d")
    await ws.write("/d/f.txt", b"body")
    await ws.symlink("d/f.txt", "/link")
    await ws.commit("t", "one")
    del ws
    for leftover in tmp_path.glob("lost.db*"):
        os.remove(leftover)

    fresh = await open_store(tmp_path, "fresh")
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

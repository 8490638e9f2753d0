"""Workspaces across threads and processes: openers racing on a new workspace, and fork (the
default start method of multiprocessing on Linux) after the module was used in the parent."""

import asyncio
import gc
import multiprocessing
import os
import threading

import pytest

from vantrel import VantrelError, Workspace

OPENERS = 8
FORK = multiprocessing.get_context("fork")


def run(fn, *args):
    """Awaits fn(*args) on a fresh event loop (fn is called inside it)."""

    async def call():
        return await fn(*args)

    return asyncio.run(call())


async def open_write_read(db, cas, name):
    ws = await Workspace.open_local(db, cas)
    await ws.write(f"/{name}", name.encode())
    return await ws.read(f"/{name}")


def outcome(fn, *args):
    """fn's value, or the text of the error it raised."""
    try:
        return fn(*args)
    except Exception as e:  # noqa: BLE001 - the test compares the texts
        return f"{type(e).__name__}: {e}"


def in_child(fn, *args, timeout=60):
    """Runs fn(*args) in a forked child and returns its outcome; a child that hangs fails."""
    results = FORK.Queue()
    child = FORK.Process(target=lambda: results.put(outcome(fn, *args)))
    child.start()
    try:
        return results.get(timeout=timeout)
    finally:
        child.join(timeout)
        if child.is_alive():
            child.kill()


# ---- Openers racing on a new workspace -------------------------------------------------------


def test_concurrent_first_opens_in_threads_all_succeed(tmp_path):
    for round_ in range(3):
        db, cas = str(tmp_path / f"r{round_}" / "ws.db"), str(tmp_path / f"r{round_}" / "cas")
        start = threading.Barrier(OPENERS)
        got = [None] * OPENERS

        def opener(i):
            start.wait()
            got[i] = outcome(run, open_write_read, db, cas, f"t{i}")

        threads = [threading.Thread(target=opener, args=(i,)) for i in range(OPENERS)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert got == [f"t{i}".encode() for i in range(OPENERS)]


def test_concurrent_first_opens_in_processes_all_succeed(tmp_path):
    db, cas = str(tmp_path / "ws.db"), str(tmp_path / "cas")
    start = FORK.Barrier(OPENERS)
    results = FORK.Queue()

    def opener(i):
        start.wait()
        results.put((i, outcome(run, open_write_read, db, cas, f"p{i}")))

    children = [FORK.Process(target=opener, args=(i,)) for i in range(OPENERS)]
    for c in children:
        c.start()
    got = dict(results.get(timeout=60) for _ in children)
    for c in children:
        c.join(10)
    assert got == {i: f"p{i}".encode() for i in range(OPENERS)}

    async def names():
        ws = await Workspace.open_local(db, cas)
        return sorted(e["name"] for e in await ws.ls("/"))

    assert run(names) == sorted(f"p{i}" for i in range(OPENERS))


# ---- Fork -------------------------------------------------------------------------------------


@pytest.fixture
def parent(tmp_path):
    """A workspace opened and used in this process (so the runtime's threads exist here)."""
    db, cas = str(tmp_path / "ws.db"), str(tmp_path / "cas")

    async def make():
        ws = await Workspace.open_local(db, cas)
        await ws.write("/a", b"from the parent")
        return ws

    return db, cas, run(make)


def test_a_forked_child_opens_workspaces(parent):
    db, cas, _ = parent

    async def child_work():
        ws = await Workspace.open_local(db, cas)
        await ws.write("/b", b"from the child")
        return await ws.read("/a"), await ws.read("/b")

    assert in_child(run, child_work) == (b"from the parent", b"from the child")
    assert in_child(run, child_work) == (b"from the parent", b"from the child")  # again


def test_a_handle_inherited_across_fork_is_refused(parent):
    db, cas, ws = parent

    async def use_inherited():
        return await ws.read("/a")

    text = in_child(run, use_inherited)
    assert text.startswith(
        "VantrelError: fatal metadata backend error: this workspace handle was opened in process "
        f"{os.getpid()} and cannot be used in process "
    ), text
    assert text.endswith(
        "(a workspace handle does not survive fork); open the workspace again in this process"
    )
    # The parent's handle is unharmed.
    assert run(use_inherited) == b"from the parent"


def test_a_child_keeps_its_writes_when_the_parent_closes_the_workspace(tmp_path):
    """The child's own connection holds its own file locks: the parent closing the last of its
    connections must not check point and delete the log the child is writing to."""
    db, cas = str(tmp_path / "ws.db"), str(tmp_path / "cas")
    ws = run(Workspace.open_local, db, cas)
    run(ws.write, "/a", b"a")
    child_opened, closed = FORK.Event(), FORK.Event()

    async def child_work():
        mine = await Workspace.open_local(db, cas)
        await mine.write("/c0", b"0")
        child_opened.set()
        if not closed.wait(30):
            return "the parent never closed"
        for i in range(1, 20):
            await mine.write(f"/c{i}", b"x")
        return len(await mine.ls("/"))

    results = FORK.Queue()
    child = FORK.Process(target=lambda: results.put(outcome(run, child_work)))
    child.start()
    assert child_opened.wait(30)
    del ws
    gc.collect()
    closed.set()
    assert results.get(timeout=60) == 21
    child.join(10)

    async def count():
        fresh = await Workspace.open_local(db, cas)
        return len(await fresh.ls("/"))

    assert run(count) == 21

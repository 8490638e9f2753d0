"""Several processes writing one workspace at once: the tree they leave is whole."""

import asyncio
import multiprocessing
import random

import pytest

from conftest import open_ws, sql

# Errors a racing operation may meet and the caller is expected to handle; anything else fails.
EXPECTED = (FileNotFoundError, FileExistsError, NotADirectoryError, IsADirectoryError, OSError)


def in_process(target, *args):
    """Runs target(*args) in a fresh interpreter (the module's threads never cross a fork)."""
    ctx = multiprocessing.get_context("spawn")
    return ctx.Process(target=target, args=args)


def run_all(procs, timeout=240):
    for p in procs:
        p.start()
    for p in procs:
        p.join(timeout)
    assert [p.exitcode for p in procs] == [0] * len(procs)


# ---- two crossed directory moves ---------------------------------------------------------------


def crossed_mover(db, cas, src, dst, rounds, barrier):
    async def main():
        ws = await open_ws(db, cas)
        for _ in range(rounds):
            barrier.wait()
            try:
                await ws.rename(src, dst)
            except EXPECTED:
                pass
            except ValueError as e:  # the other move went first
                assert "cannot move a directory inside itself" in str(e)
            barrier.wait()  # both done: the checker resets the tree
            barrier.wait()

    asyncio.run(main())


async def test_crossed_directory_moves_from_two_processes_never_detach_either(db, tmp_path):
    cas = str(tmp_path / "cas")
    ws = await open_ws(db, cas)
    rounds = 15
    barrier = multiprocessing.get_context("spawn").Barrier(3, timeout=60)
    procs = [in_process(crossed_mover, db, cas, "/a", "/b/a", rounds, barrier),
             in_process(crossed_mover, db, cas, "/b", "/a/b", rounds, barrier)]
    for p in procs:
        p.start()
    try:
        for _ in range(rounds):
            for d in ("/a", "/b"):
                await ws.mkdir_p(d)
            await ws.write("/a/x", b"x")
            await ws.write("/b/y", b"y")
            await asyncio.to_thread(barrier.wait)  # go
            await asyncio.to_thread(barrier.wait)  # both moves done
            # At most one move went through; both directories are still reachable from the root.
            top = sorted(e["name"] for e in await ws.ls("/"))
            assert top in (["a", "b"], ["a"], ["b"])
            assert await ws.read("/a/x" if "a" in top else "/b/a/x") == b"x"
            assert await ws.read("/b/y" if "b" in top else "/a/b/y") == b"y"
            reachable = await walk(ws, "/")
            assert len(reachable) == sql(db, "SELECT COUNT(*) FROM inode WHERE workspace_id = 1")[0][0]
            for name in top:
                await rm_r(ws, f"/{name}")
            await asyncio.to_thread(barrier.wait)  # reset done
    except BaseException:
        barrier.abort()  # the movers stop instead of waiting for the next round
        raise
    finally:
        for p in procs:
            p.join(60)
            if p.is_alive():
                p.terminate()
    assert [p.exitcode for p in procs] == [0, 0]


async def walk(ws, path):
    """Every inode reachable from path (path's own included), by number, with its size."""
    st = await ws.stat(path)
    found = {st["ino"]: st["size"] if st["kind"] == "file" else 0}
    if st["kind"] == "dir":
        for e in await ws.ls(path):
            child = path.rstrip("/") + "/" + e["name"]
            for ino, size in (await walk(ws, child)).items():
                assert ino not in found, f"inode {ino} reached twice"
                found[ino] = size
    return found


async def rm_r(ws, path):
    st = await ws.stat(path)
    if st["kind"] == "dir":
        for e in await ws.ls(path):
            await rm_r(ws, path.rstrip("/") + "/" + e["name"])
        await ws.remove(path)
    else:
        await ws.remove(path)


# ---- many processes, mixed operations ----------------------------------------------------------

DIRS = ["/d0", "/d1", "/d2", "/d0/e0", "/d1/e1"]


def mixed_worker(db, cas, seed, ops):
    async def main():
        rng = random.Random(seed)
        ws = await open_ws(db, cas)
        for i in range(ops):
            op = rng.random()
            d = rng.choice(DIRS)
            name = f"f{rng.randrange(12)}"
            try:
                if op < 0.4:
                    await ws.write(f"{d}/{name}", bytes(rng.randrange(64)) * rng.randrange(1, 4))
                elif op < 0.65:
                    await ws.rename(f"{d}/{name}", f"{rng.choice(DIRS)}/f{rng.randrange(12)}")
                elif op < 0.85:
                    await ws.remove(f"{d}/{name}")
                elif op < 0.93:
                    try:
                        await ws.rename(rng.choice(DIRS), rng.choice(DIRS) + f"/m{seed}")
                    except ValueError as e:
                        assert "cannot move a directory inside itself" in str(e)
                else:
                    await ws.mkdir_p(rng.choice(DIRS))
            except EXPECTED:
                pass

    asyncio.run(main())


async def test_four_processes_of_mixed_operations_leave_a_consistent_tree(db, tmp_path):
    cas = str(tmp_path / "cas")
    ws = await open_ws(db, cas)
    for d in DIRS:
        await ws.mkdir_p(d)
    run_all([in_process(mixed_worker, db, cas, seed, 500) for seed in range(4)])

    reachable = await walk(ws, "/")
    usage = await ws.usage()
    assert usage == {"inodes": len(reachable), "bytes": sum(reachable.values())}
    # No entry names a missing inode, no inode is named twice or left without a name, and every
    # file's link count is its one name.
    assert sql(db, "SELECT COUNT(*) FROM dentry d LEFT JOIN inode i ON i.ino = d.ino "
                   "WHERE i.ino IS NULL") == [(0,)]
    assert sql(db, "SELECT i.ino FROM inode i LEFT JOIN dentry d ON d.ino = i.ino "
                   "WHERE i.ino <> 1 GROUP BY i.ino HAVING COUNT(d.ino) <> 1") == []
    assert sql(db, "SELECT COUNT(*) FROM inode WHERE kind = 'file' AND nlink <> 1") == [(0,)]


# ---- the change feed from several processes (PostgreSQL) ---------------------------------------


def feed_writer(db, cas, seed, writes):
    async def main():
        ws = await open_ws(db, cas)
        # Four writers at once in this process.
        await asyncio.gather(*(ws.write(f"/p{seed}-{t}-{i}", b"x")
                               for t in range(4) for i in range(writes)))

    asyncio.run(main())


async def test_feed_appends_from_two_processes_get_gap_free_seqs_each_notified_in_order(
        db, tmp_path):
    from conftest import is_postgres

    if not is_postgres(db):
        pytest.skip("the feed's lock and notifications are PostgreSQL's")
    import psycopg

    cas = str(tmp_path / "cas")
    await open_ws(db, cas)
    listener = psycopg.connect(db, autocommit=True)
    listener.execute("LISTEN vantrel_events")
    writes = 10
    run_all([in_process(feed_writer, db, cas, seed, writes) for seed in range(2)])

    seqs = [r[0] for r in sql(db, "SELECT seq FROM fs_event ORDER BY seq")]
    assert len(seqs) == 2 * 4 * writes
    assert seqs == list(range(seqs[0], seqs[0] + len(seqs)))  # no gap
    # One notification per append, in commit order, carrying the seq.
    notified = [int(n.payload) for n in listener.notifies(timeout=60, stop_after=len(seqs))]
    listener.close()
    assert notified == seqs


# ---- path locks raced from two processes -------------------------------------------------------


def locker(db, cas, owner, paths, results):
    async def main():
        ws = await open_ws(db, cas)
        won = [await ws.lock(p, owner) for p in paths]
        # Releasing what the other process holds never succeeds.
        stolen = [await ws.unlock(p, owner) for p, w in zip(paths, won) if not w]
        results.put((owner, won, stolen))

    asyncio.run(main())


async def test_lockers_in_two_processes_win_each_path_once_and_release_only_their_own(
        db, tmp_path):
    cas = str(tmp_path / "cas")
    ws = await open_ws(db, cas)
    paths = [f"/l{i}" for i in range(40)]
    results = multiprocessing.get_context("spawn").Queue()
    run_all([in_process(locker, db, cas, owner, paths, results) for owner in ("a", "b")])
    got = dict((owner, (won, stolen)) for owner, won, stolen in (results.get(), results.get()))
    assert [x + y for x, y in zip(got["a"][0], got["b"][0])] == [1] * len(paths)
    assert not any(got["a"][1]) and not any(got["b"][1])
    held = {lock["path"]: lock["owner"] for lock in await ws.locks()}
    assert held == {p: ("a" if got["a"][0][i] else "b") for i, p in enumerate(paths)}

#!/usr/bin/env python3
"""The write road of vantrel next to its anchors, each pair measured in the same run.

Comparisons (pick with --only; all by default):
  small   small files written one by one through Workspace.write, against the durable-write floor
          of the same disk (per file: write a temporary, fsync it, rename it, fsync the directory),
          and the same files written by 16 concurrent writers against the sequential rate.
          Goals: sequential >= 0.30 of the floor; 16 writers >= 3x sequential.
  feed    the same small files written one by one while a watcher process pages through the
          change feed with watch, against the same writes with no watcher: the writer's rate with
          the poller over its rate without. The feed hands out an event only once it is durable,
          so the poller's reads sync the log.
  hash    content_hash of a large bytes object (hashed on several threads) against `b3sum` of the
          same bytes in a cached file, with its default threads. Goal: <= 1.2x.
  write   Workspace.write(bytes) of a large body against Workspace.write_path of the same bytes
          from a cached file, each into a fresh store. Goal: <= 1.1x.
  ingest  Workspace.write_path of a large file into a fresh store against `cp` of the same file
          followed by `sync`. Goal: <= 2x.
  packed  Workspace.write_path of a large file into a fresh packed store (packs and locators in
          local directories) against the same into a fresh loose store. Goal: <= 2x.
  load    Workspace.load of a dump of --load-files files into a fresh PostgreSQL database (the
          server of VANTREL_TEST_PG_URL, as scripts/services starts it) against the same load into
          a fresh SQLite store. Goal: PostgreSQL >= 50,000 rows/s.

Every pair runs in turn, A B A B ..., for --rounds rounds; the ratio is taken round by round and
the median is printed. The stores live under --dir (default: a fresh directory in the working
directory), so the figures are those of that disk. Run through scripts/bench, which takes the
module from the build tree (build it first: `bash scripts/test` or `bash scripts/demo` does) and
installs the anchors' packages when they are missing.
"""

import argparse
import asyncio
import multiprocessing
import os
import pathlib
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from vantrel import Workspace, content_hash


def median(xs):
    return statistics.median(xs)


def random_body(rng, n):
    return rng.randbytes(n)


# --- small files ------------------------------------------------------------------------------


def floor_write(dirpath, names, bodies):
    """Per file: a temporary written, fsync'ed, renamed and the directory fsync'ed."""
    dfd = os.open(dirpath, os.O_RDONLY | os.O_DIRECTORY)
    try:
        for name, body in zip(names, bodies):
            tmp = os.path.join(dirpath, name + ".tmp")
            fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666)
            try:
                os.write(fd, body)
                os.fsync(fd)
            finally:
                os.close(fd)
            os.rename(tmp, os.path.join(dirpath, name))
            os.fsync(dfd)
    finally:
        os.close(dfd)


async def open_store(root):
    root.mkdir(parents=True, exist_ok=True)
    return await Workspace.open_local(str(root / "ws.db"), str(root / "cas"))


async def open_packed_store(root):
    root.mkdir(parents=True, exist_ok=True)
    return await Workspace.open_local_packed(str(root / "ws.db"), str(root / "packs"),
                                             str(root / "index"))


async def vantrel_sequential(root, names, bodies):
    ws = await open_store(root)
    t0 = time.perf_counter()
    for name, body in zip(names, bodies):
        await ws.write("/" + name, body)
    return time.perf_counter() - t0


async def vantrel_concurrent(root, names, bodies, writers):
    ws = await open_store(root)
    pairs = list(zip(names, bodies))

    async def writer(k):
        for name, body in pairs[k::writers]:
            await ws.write("/" + name, body)

    t0 = time.perf_counter()
    await asyncio.gather(*(writer(k) for k in range(writers)))
    return time.perf_counter() - t0


def poll_feed(db, cas, ready, stop, counts):
    """A watcher process: pages through the change feed until told to stop, then reads what the
    writer added before it was stopped."""

    async def run():
        watcher = await Workspace.open_local(db, cas)
        after, seen, polls = 0, 0, 0
        while True:
            stopping = stop.is_set()  # read before the poll, so the last poll sees every write
            events = await watcher.watch(after)
            polls += 1
            ready.set()
            if events:
                after = events[-1]["seq"]
                seen += len(events)
            elif stopping:
                break
            else:
                await asyncio.sleep(0.001)
        counts.put((seen, polls))

    asyncio.run(run())


async def vantrel_polled(root, names, bodies, poll):
    ws = await open_store(root)
    ctx = multiprocessing.get_context("spawn")
    ready, stop, counts = ctx.Event(), ctx.Event(), ctx.Queue()
    proc = None
    if poll:
        proc = ctx.Process(target=poll_feed,
                           args=(str(root / "ws.db"), str(root / "cas"), ready, stop, counts))
        proc.start()
        await asyncio.to_thread(ready.wait)  # the watcher is polling
    t0 = time.perf_counter()
    for name, body in zip(names, bodies):
        await ws.write("/" + name, body)
    elapsed = time.perf_counter() - t0
    seen, polls = 0, 0
    if proc is not None:
        stop.set()
        seen, polls = counts.get()
        proc.join()
    return elapsed, seen, polls


def bench_feed(work, args, rng):
    n = args.files
    names = [f"f{i:06d}" for i in range(n)]
    bodies = [random_body(rng, rng.randint(1024, 8192)) for _ in range(n)]
    alone, polled, seen, polls = [], [], [], []
    for r in range(args.rounds):
        t, _, _ = asyncio.run(vantrel_polled(work / f"alone{r}", names, bodies, False))
        alone.append(n / t)
        t, s, p = asyncio.run(vantrel_polled(work / f"polled{r}", names, bodies, True))
        polled.append(n / t)
        seen.append(s)
        polls.append(p)
        for d in ("alone", "polled"):
            shutil.rmtree(work / f"{d}{r}", ignore_errors=True)
    ratio = median([p / a for p, a in zip(polled, alone)])
    print(f"small files with a change-feed watcher ({n} of 1-8 KiB, {args.rounds} rounds, medians)")
    print(f"  vantrel write, no watcher  {median(alone):8.0f} files/s")
    print(f"  vantrel write, watcher     {median(polled):8.0f} files/s")
    print(f"  watcher: events seen       {median(seen):8.0f}   in {median(polls):.0f} polls")
    print(f"  watched / alone            {ratio:8.2f}")
    return {"small_polled_vs_alone": ratio}


def bench_small(work, args, rng):
    n = args.files
    names = [f"f{i:06d}" for i in range(n)]
    bodies = [random_body(rng, rng.randint(1024, 8192)) for _ in range(n)]
    floor, seq, conc = [], [], []
    for r in range(args.rounds):
        d = work / f"floor{r}"
        d.mkdir()
        t0 = time.perf_counter()
        floor_write(str(d), names, bodies)
        floor.append(n / (time.perf_counter() - t0))
        seq.append(n / asyncio.run(vantrel_sequential(work / f"seq{r}", names, bodies)))
        conc.append(n / asyncio.run(vantrel_concurrent(work / f"conc{r}", names, bodies,
                                                       args.writers)))
        for p in ("floor", "seq", "conc"):
            shutil.rmtree(work / f"{p}{r}", ignore_errors=True)
    seq_ratio = median([s / f for s, f in zip(seq, floor)])
    conc_ratio = median([c / s for c, s in zip(conc, seq)])
    print(f"small files ({n} of 1-8 KiB, {args.rounds} rounds, medians)")
    print(f"  durable-write floor        {median(floor):8.0f} files/s")
    print(f"  vantrel write, sequential  {median(seq):8.0f} files/s")
    print(f"  vantrel write, {args.writers} writers   {median(conc):8.0f} files/s")
    print(f"  sequential / floor         {seq_ratio:8.2f}   (goal >= 0.30)")
    print(f"  {args.writers} writers / sequential  {conc_ratio:8.2f}   (goal >= 3)")
    return {"small_seq_vs_floor": seq_ratio, "small_conc_vs_seq": conc_ratio}


# --- large bodies -----------------------------------------------------------------------------


def make_source(work, size, rng):
    src = work / "source.bin"
    block = 1 << 20
    with open(src, "wb") as f:
        for _ in range(size // block):
            f.write(rng.randbytes(block))
        f.write(rng.randbytes(size % block))
    return src


def run_timed(cmd):
    t0 = time.perf_counter()
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - t0


def drop_written(path):
    """Pushes a finished store out of the page cache's dirty set before the next round."""
    shutil.rmtree(path, ignore_errors=True)
    os.sync()


def bench_hash(work, args, src, data):
    b3sum = shutil.which("b3sum")
    if b3sum is None:
        print("hash: b3sum is not installed (scripts/bench installs it)", file=sys.stderr)
        return {}
    ours, theirs = [], []
    for _ in range(args.rounds):
        t0 = time.perf_counter()
        content_hash(data)
        ours.append(time.perf_counter() - t0)
        theirs.append(run_timed([b3sum, str(src)]))
    ratio = median([a / b for a, b in zip(ours, theirs)])
    print(f"content_hash of {args.size >> 20} MiB ({args.rounds} rounds, medians)")
    print(f"  content_hash(bytes)        {median(ours):8.3f} s")
    print(f"  b3sum (default threads)    {median(theirs):8.3f} s")
    print(f"  ratio                      {ratio:8.2f}   (goal <= 1.2)")
    return {"hash_vs_b3sum": ratio}


async def timed_write(root, data):
    ws = await open_store(root)
    t0 = time.perf_counter()
    await ws.write("/big", data)
    return time.perf_counter() - t0


async def timed_write_path(root, src, packed=False):
    ws = await (open_packed_store(root) if packed else open_store(root))
    t0 = time.perf_counter()
    await ws.write_path("/big", str(src))
    return time.perf_counter() - t0


def bench_write(work, args, src, data):
    ours, path = [], []
    for r in range(args.rounds):
        ours.append(asyncio.run(timed_write(work / f"w{r}", data)))
        drop_written(work / f"w{r}")
        path.append(asyncio.run(timed_write_path(work / f"p{r}", src)))
        drop_written(work / f"p{r}")
    ratio = median([a / b for a, b in zip(ours, path)])
    print(f"write(bytes) of {args.size >> 20} MiB ({args.rounds} rounds, medians)")
    print(f"  write(bytes)               {median(ours):8.3f} s")
    print(f"  write_path                 {median(path):8.3f} s")
    print(f"  ratio                      {ratio:8.2f}   (goal <= 1.1)")
    return {"write_vs_write_path": ratio}


def bench_ingest(work, args, src):
    ours, cp = [], []
    for r in range(args.rounds):
        ours.append(asyncio.run(timed_write_path(work / f"i{r}", src)))
        drop_written(work / f"i{r}")
        dest = work / f"copy{r}.bin"
        t0 = time.perf_counter()
        subprocess.run(["cp", str(src), str(dest)], check=True)
        subprocess.run(["sync"], check=True)
        cp.append(time.perf_counter() - t0)
        dest.unlink()
        os.sync()
    ratio = median([a / b for a, b in zip(ours, cp)])
    print(f"ingest of {args.size >> 20} MiB ({args.rounds} rounds, medians)")
    print(f"  write_path                 {median(ours):8.3f} s")
    print(f"  cp + sync                  {median(cp):8.3f} s")
    print(f"  ratio                      {ratio:8.2f}   (goal <= 2)")
    return {"ingest_vs_cp_sync": ratio}


def bench_packed(work, args, src):
    packed, loose = [], []
    for r in range(args.rounds):
        packed.append(asyncio.run(timed_write_path(work / f"k{r}", src, packed=True)))
        drop_written(work / f"k{r}")
        loose.append(asyncio.run(timed_write_path(work / f"l{r}", src)))
        drop_written(work / f"l{r}")
    ratio = median([a / b for a, b in zip(packed, loose)])
    print(f"packed ingest of {args.size >> 20} MiB ({args.rounds} rounds, medians)")
    print(f"  write_path, packed         {median(packed):8.3f} s")
    print(f"  write_path, loose          {median(loose):8.3f} s")
    print(f"  ratio                      {ratio:8.2f}   (goal <= 2)")
    return {"packed_vs_loose": ratio}


# --- load ----------------------------------------------------------------------------------------


def make_dump(work, files):
    """A dump of a store holding `files` files under 100 directories, an actor and its grant.

    The tree's rows are written with plain SQL in one transaction: building it through the engine
    would take far longer than the runs it serves, and the rows are the ones the engine writes."""
    import sqlite3

    from vantrel import WriteCtx

    async def build():
        root = work / "load-src"
        ws = await open_store(root)
        admin = await ws.create_human("admin", "sub:admin")
        db = str(root / "ws.db")
        with sqlite3.connect(db) as c:
            c.execute("INSERT INTO acl(workspace_id, actor_id, path_prefix, perms, granted_at) "
                      "VALUES (1, ?, '', 7, 1)", (admin,))
            dirs = 100
            c.executemany(
                "INSERT INTO inode(ino, kind, mode, nlink, size, mtime, ctime, workspace_id) "
                "VALUES (?, 'dir', 16877, 2, 0, 1700000000, 1700000000, 1)",
                [(2 + d,) for d in range(dirs)])
            c.executemany("INSERT INTO dentry(parent_ino, name, ino) VALUES (1, ?, ?)",
                          [(f"dir{d}", 2 + d) for d in range(dirs)])
            first = 2 + dirs
            c.executemany(
                "INSERT INTO inode(ino, kind, mode, nlink, size, content_hash, mtime, ctime, "
                "workspace_id) VALUES (?, 'file', 33188, 1, ?, ?, 1700000000, 1700000000, 1)",
                [(first + i, 1000 + i % 5000, content_hash(i.to_bytes(8, "little")))
                 for i in range(files)])
            c.executemany("INSERT INTO dentry(parent_ino, name, ino) VALUES (?, ?, ?)",
                          [(2 + i % dirs, f"file-{i}.txt", first + i) for i in range(files)])
        path = work / "load.jsonl"
        rows = await ws.dump_as(WriteCtx.actor(admin), str(path))
        return path, rows

    return asyncio.run(build())


async def timed_load(opener, target, cas, dump):
    ws = await opener(target, str(cas))
    t0 = time.perf_counter()
    report = await ws.load(str(dump))
    elapsed = time.perf_counter() - t0
    del ws
    return elapsed, report["total_rows"]


def bench_load(work, args):
    pg_url = os.environ.get("VANTREL_TEST_PG_URL")
    if not pg_url:
        print("load: VANTREL_TEST_PG_URL is unset (start scripts/services first)", file=sys.stderr)
        return {}
    import urllib.parse
    import uuid

    import psycopg

    def admin_sql(statement):
        with psycopg.connect(pg_url, autocommit=True) as c:
            c.execute(statement)

    dump, rows = make_dump(work, args.load_files)
    pg, lite = [], []
    for r in range(args.rounds):
        name = "vantrel_bench_" + uuid.uuid4().hex[:12]
        admin_sql(f'CREATE DATABASE "{name}"')
        try:
            dsn = urllib.parse.urlunsplit(urllib.parse.urlsplit(pg_url)._replace(path="/" + name))
            secs, n = asyncio.run(timed_load(Workspace.open_pg, dsn, work / f"pgcas{r}", dump))
            pg.append(n / secs)
        finally:
            admin_sql(f'DROP DATABASE IF EXISTS "{name}" WITH (FORCE)')
        (work / f"lite{r}").mkdir()
        secs, n = asyncio.run(timed_load(Workspace.open_local, str(work / f"lite{r}" / "ws.db"),
                                         work / f"lite{r}" / "cas", dump))
        lite.append(n / secs)
        shutil.rmtree(work / f"lite{r}", ignore_errors=True)
    ratio = median([a / b for a, b in zip(pg, lite)])
    print(f"load of a dump of {args.load_files} files, {rows} rows ({args.rounds} rounds, medians)")
    print(f"  into PostgreSQL            {median(pg):8.0f} rows/s   (goal >= 50000)")
    print(f"  into SQLite                {median(lite):8.0f} rows/s")
    print(f"  ratio                      {ratio:8.2f}")
    return {"load_pg_rows_per_s": median(pg), "load_pg_vs_sqlite": ratio}


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--only", action="append",
                    choices=["small", "feed", "hash", "write", "ingest", "load", "packed"],
                    help="run only this comparison (may be repeated)")
    ap.add_argument("--files", type=int, default=2000, help="small files per round")
    ap.add_argument("--writers", type=int, default=16, help="concurrent writers")
    ap.add_argument("--size", type=int, default=1 << 30, help="bytes of the large body")
    ap.add_argument("--load-files", type=int, default=100_000, help="files in the loaded dump")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--dir", help="where the stores go (default: a new directory here)")
    ap.add_argument("--seed", type=int, default=1)
    args = ap.parse_args()
    only = set(args.only or ["small", "feed", "hash", "write", "ingest", "load", "packed"])
    rng = random.Random(args.seed)
    base = pathlib.Path(args.dir) if args.dir else pathlib.Path.cwd()
    base.mkdir(parents=True, exist_ok=True)
    work = pathlib.Path(tempfile.mkdtemp(prefix="vantrel-bench-", dir=base))
    results = {}
    try:
        if "small" in only:
            results.update(bench_small(work, args, rng))
        if "feed" in only:
            results.update(bench_feed(work, args, rng))
        if only & {"hash", "write", "ingest", "packed"}:
            src = make_source(work, args.size, rng)
            os.sync()
            if only & {"hash", "write"}:
                data = src.read_bytes()
                if "hash" in only:
                    results.update(bench_hash(work, args, src, data))
                if "write" in only:
                    results.update(bench_write(work, args, src, data))
                del data
            if "ingest" in only:
                results.update(bench_ingest(work, args, src))
            if "packed" in only:
                results.update(bench_packed(work, args, src))
            src.unlink()
        if "load" in only:
            results.update(bench_load(work, args))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("ratios: " + ", ".join(f"{k}={v:.2f}" for k, v in results.items()))


if __name__ == "__main__":
    main()

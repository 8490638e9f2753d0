#!/usr/bin/env python3
"""Incremental resyncs of a large tree whose files carry attributed blame.

Builds --dirs directories of --files files each in a local workspace, written by an actor's
session (so each file's blame and the session's edit operations are carried), and resyncs it
once to a second store and once to a second workspace of the same store. Then, --rounds times,
measures one resync after a single changed file on each road:
  push          the home workspace changed one file and publishes it to the other store;
  fetch         the other store changed one file and the home workspace fast-forwards to it;
  mirror        a second workspace of the home store fast-forwards to the home's change.
Medians of the rounds; the first resync of the whole tree is printed once for scale.
"""

import argparse
import asyncio
import statistics
import tempfile
import time
from pathlib import Path

from vantrel import Workspace, WriteCtx


async def timed(call):
    t0 = time.perf_counter()
    out = await call()
    return time.perf_counter() - t0, out


async def run(work, dirs, files, rounds):
    home = await Workspace.open_local(str(work / "home.db"), str(work / "home-cas"))
    other = await Workspace.open_local(str(work / "other.db"), str(work / "other-cas"))
    mirror = await home.workspace("mirror")
    helper = await home.create_agent("helper", "m")
    run_id = await home.create_session(helper)
    ctx = WriteCtx.session(helper, run_id)
    for d in range(dirs):
        await home.mkdir_p(f"/d{d}")
        for f in range(files):
            await home.write_as(ctx, f"/d{d}/f{f}", f"file {d}/{f}\n".encode())
    await home.commit("bench", "tree")
    first, _ = await timed(lambda: home.resync(other, "main", "bench", "sync"))
    first_mirror, _ = await timed(lambda: mirror.resync(home, "main", "bench", "sync"))
    print(f"{dirs * files} files: first push {first:.3f} s, first mirror fetch {first_mirror:.3f} s")

    times = {"push": [], "fetch": [], "mirror": []}
    for i in range(rounds):
        await home.write_as(ctx, f"/d{i % dirs}/f0", f"home {i}\n".encode())
        await home.commit("bench", f"home {i}")
        t, out = await timed(lambda: home.resync(other, "main", "bench", "sync"))
        assert out["outcome"] == "pushed", out
        times["push"].append(t)
        t, out = await timed(lambda: mirror.resync(home, "main", "bench", "sync"))
        assert out["outcome"] == "fast-forward", out
        times["mirror"].append(t)
        await other.write(f"/d{(i + 1) % dirs}/f1", f"other {i}\n".encode())
        await other.commit("bench", f"other {i}")
        t, out = await timed(lambda: home.resync(other, "main", "bench", "sync"))
        assert out["outcome"] == "fast-forward", out
        times["fetch"].append(t)
    for road, ts in times.items():
        print(f"  {road:<8} median {statistics.median(ts):.3f} s  (min {min(ts):.3f}, "
              f"max {max(ts):.3f})")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--dirs", type=int, default=200)
    ap.add_argument("--files", type=int, default=100)
    ap.add_argument("--rounds", type=int, default=5)
    args = ap.parse_args()
    with tempfile.TemporaryDirectory(prefix="vantrel-resync-bench-") as work:
        asyncio.run(run(Path(work), args.dirs, args.files, args.rounds))


if __name__ == "__main__":
    main()

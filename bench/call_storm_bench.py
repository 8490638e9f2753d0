#!/usr/bin/env python3
"""Resident size under a storm of awaited calls, beside the same storm with the allocator held down.

    python3 bench/call_storm_bench.py [--rounds R] [--calls N] [--cancel P] [--idle S]

Each round, 4 threads each run their own asyncio loop, open 3 fresh local workspaces (12 opens
a round) and await N calls (default 6,000 a thread: 24,000 a round) of stat, read and ls on them,
64 at a time, cancelling a fraction P (default 0.3) of them, some before they start and some
while they run. After the last round the process waits S seconds (default 12: longer than the
call pool's idle timeout, so its threads retire).

The storm runs twice, each in its own process:
  default   glibc as configured: an arena per thread up to 8 per core, a cache of freed
            chunks in every thread
  held      MALLOC_ARENA_MAX=2 and GLIBC_TUNABLES=glibc.malloc.tcache_count=0: what the
            process keeps when the allocator keeps (almost) nothing for its threads

Per round it prints the resident size and its growth, the live threads and Python thread states,
the Python objects the collector tracks, the workspace databases still open, and glibc's in-use
and free heap (mallinfo2). A storm that keeps something alive grows in the held run too (and in
the objects, states or databases); one whose growth is the allocator's grows in the default run
only, and gives its memory back once the call threads have retired.
"""

import argparse
import asyncio
import ctypes
import gc
import json
import os
import random
import subprocess
import sys
import tempfile
import threading
import time

HELD_ENV = {"MALLOC_ARENA_MAX": "2", "GLIBC_TUNABLES": "glibc.malloc.tcache_count=0"}


# ---- Probes of the running process ----------------------------------------------------------


def rss_mib():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def open_databases():
    n = 0
    for fd in os.listdir("/proc/self/fd"):
        try:
            n += os.readlink(f"/proc/self/fd/{fd}").endswith(".db")
        except OSError:
            pass
    return n


class Mallinfo2(ctypes.Structure):
    _fields_ = [(n, ctypes.c_size_t) for n in ("arena", "ordblks", "smblks", "hblks", "hblkhd",
                                                "usmblks", "fsmblks", "uordblks", "fordblks",
                                                "keepcost")]


def heap_mib():
    """glibc's in-use and free bytes over all arenas (chunks parked in thread caches count as in
    use), or None where mallinfo2 is missing."""
    libc = ctypes.CDLL(None)
    if not hasattr(libc, "mallinfo2"):
        return None
    libc.mallinfo2.restype = Mallinfo2
    mi = libc.mallinfo2()
    return mi.uordblks / 2**20, mi.fordblks / 2**20


def thread_states():
    """The interpreter's thread states (ctypes.pythonapi holds the lock while it walks them)."""
    api = ctypes.pythonapi
    api.PyInterpreterState_Main.restype = ctypes.c_void_p
    api.PyInterpreterState_ThreadHead.restype = ctypes.c_void_p
    api.PyInterpreterState_ThreadHead.argtypes = [ctypes.c_void_p]
    api.PyThreadState_Next.restype = ctypes.c_void_p
    api.PyThreadState_Next.argtypes = [ctypes.c_void_p]
    n, ts = 0, api.PyInterpreterState_ThreadHead(api.PyInterpreterState_Main())
    while ts:
        n += 1
        ts = api.PyThreadState_Next(ts)
    return n


def sample():
    gc.collect()
    heap = heap_mib()
    return {"rss": rss_mib(), "threads": len(os.listdir("/proc/self/task")),
            "states": thread_states(), "objects": len(gc.get_objects()),
            "dbs": open_databases(), "used": heap[0] if heap else None,
            "free": heap[1] if heap else None}


# ---- The storm (child process) ----------------------------------------------------------------


async def one_loop(Workspace, root, rnd, tid, calls, cancel, rng):
    spaces = []
    for k in range(3):
        base = os.path.join(root, f"r{rnd}-t{tid}-{k}")
        ws = await Workspace.open_local(base + ".db", base + ".cas")
        await ws.write("/f", b"x" * 4096)
        spaces.append(ws)
    left = calls
    while left:
        batch = []
        for _ in range(min(64, left)):
            ws = spaces[rng.randrange(3)]
            op = rng.randrange(3)
            call = ws.stat("/f") if op == 0 else ws.read("/f") if op == 1 else ws.ls("/")
            batch.append(asyncio.ensure_future(call))
        left -= len(batch)
        early = int(len(batch) * cancel * 0.8)
        for t in rng.sample(batch, early):
            t.cancel()  # before its body starts, mostly
        await asyncio.sleep(0)
        running = [t for t in batch if not t.done()]
        for t in rng.sample(running, min(len(running), int(len(batch) * cancel) - early)):
            t.cancel()  # while its body runs, mostly
        await asyncio.gather(*batch, return_exceptions=True)


def storm(args):
    from vantrel import Workspace

    root = tempfile.mkdtemp(prefix="call-storm-", dir=args.dir)
    print(json.dumps({"round": "start", **sample()}), flush=True)
    for rnd in range(args.rounds):
        errors = []

        def loop_thread(tid, rnd=rnd):
            try:
                asyncio.run(one_loop(Workspace, root, rnd, tid, args.calls, args.cancel,
                                     random.Random(rnd * 8 + tid)))
            except BaseException as e:  # noqa: BLE001 - reported by the parent
                errors.append(e)

        threads = [threading.Thread(target=loop_thread, args=(i,)) for i in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        if errors:
            raise errors[0]
        print(json.dumps({"round": rnd, **sample()}), flush=True)
    time.sleep(args.idle)
    print(json.dumps({"round": "idle", **sample()}), flush=True)


# ---- The comparison (parent process) ----------------------------------------------------------


def run_child(label, extra_env, argv):
    env = dict(os.environ)
    env.update(extra_env)
    out = subprocess.run([sys.executable, __file__, "--child", *argv], env=env, check=True,
                         stdout=subprocess.PIPE, text=True).stdout
    rows = [json.loads(line) for line in out.splitlines() if line.startswith("{")]
    print(f"\n{label}: " + (" ".join(f"{k}={v}" for k, v in extra_env.items()) or "glibc defaults"))
    print(f"{'round':>6} {'rss MiB':>8} {'+MiB':>6} {'threads':>8} {'states':>7} {'objects':>8} "
          f"{'dbs':>4} {'used MiB':>9} {'free MiB':>9}")
    prev = None
    for r in rows:
        grow = "" if prev is None else f"{r['rss'] - prev:+6.1f}"
        heap = (f"{r['used']:9.1f} {r['free']:9.1f}" if r["used"] is not None else "")
        print(f"{r['round']:>6} {r['rss']:8.1f} {grow:>6} {r['threads']:8d} {r['states']:7d} "
              f"{r['objects']:8d} {r['dbs']:4d} {heap}")
        prev = r["rss"]
    # The second half of the rounds, each measured from the sample before it (the start's for a
    # one-round run), so every round in it counts, however few there are.
    samples = [r for r in rows if r["round"] != "idle"]
    rounds = len(samples) - 1
    last = (rounds + 1) // 2
    per_round = (samples[-1]["rss"] - samples[-1 - last]["rss"]) / last if last else 0.0
    return per_round, rows[-1]["rss"]


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--rounds", type=int, default=12)
    ap.add_argument("--calls", type=int, default=6000, help="awaits per loop per round")
    ap.add_argument("--cancel", type=float, default=0.3, help="fraction of calls cancelled")
    ap.add_argument("--idle", type=float, default=12.0, help="seconds idle after the last round")
    ap.add_argument("--dir", default=None, help="where the workspaces go (default: a temp dir)")
    ap.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        storm(args)
        return
    argv = [f"--rounds={args.rounds}", f"--calls={args.calls}", f"--cancel={args.cancel}",
            f"--idle={args.idle}"] + ([f"--dir={args.dir}"] if args.dir else [])
    results = {"default": run_child("default", {}, argv), "held": run_child("held", HELD_ENV, argv)}
    print("\nresident growth over the second half of the rounds, and after the idle wait:")
    for label, (per_round, idle) in results.items():
        print(f"  {label:8} {per_round:+6.2f} MiB/round   "
              f"{idle:7.1f} MiB after {args.idle:.0f} s idle")


if __name__ == "__main__":
    main()

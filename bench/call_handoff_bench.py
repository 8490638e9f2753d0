#!/usr/bin/env python3
"""What an awaited call that does almost nothing costs after the caller was idle, and what the
process spends while idle.

    python3 bench/call_handoff_bench.py [--calls N] [--pauses 0,1,10,100] [--idle S]

A co-editing document is opened in a fresh local workspace and `relayed_seq()` (a read of one
number under the document's lock) is awaited N times (default 300) after each pause (ms), two
ways: the event loop waits in `asyncio.sleep` (as a server between two keystrokes does), or the
thread blocks in `time.sleep` (the loop does not run). Beside it, after the same pauses, three
yardsticks that leave the module out:
- loop only: a future the loop itself resolves (`call_soon`), no other thread, no wake-up;
- self-wake: a future resolved through `call_soon_threadsafe` from the loop's own thread, the
  road every result of the module takes back, without a second thread;
- executor: `loop.run_in_executor` of a no-op, Python's own hand-off to a sleeping thread and
  back.
What a pause adds to the first two is the price of a cold processor, caches and kernel paths; a
hand-off cannot cost less than the self-wake.

Then the process is left idle for S seconds (default 3) right after a burst of calls, and again
after a call every 10 ms for S seconds: the processor time it used (user + system) in each,
per second of wall time. Polling while idle shows up there.

Prints medians and 90th percentiles in microseconds.
"""

import argparse
import asyncio
import os
import resource
import shutil
import statistics
import sys
import tempfile
import time

PATH = "/handoff.md"


def cpu_seconds():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime


def pct(times, q):
    times = sorted(times)
    return times[min(len(times) - 1, int(len(times) * q))]


async def run(calls, pauses, idle):
    from vantrel import Workspace, WriteCtx

    tmp = tempfile.mkdtemp(prefix="vantrel-handoff-")
    try:
        ws = await Workspace.open_local(os.path.join(tmp, "ws.db"), os.path.join(tmp, "cas"))
        ctx = WriteCtx.actor(await ws.create_human("ada"))
        await ws.write_as(ctx, PATH, b"a short file\n")
        doc = await ws.open_coedit(ctx, PATH)
        loop = asyncio.get_running_loop()

        def noop():
            return None

        async def timed(call, pause_ms, blocking):
            times = []
            for _ in range(calls):
                if pause_ms:
                    if blocking:
                        time.sleep(pause_ms / 1e3)
                    else:
                        await asyncio.sleep(pause_ms / 1e3)
                t0 = time.perf_counter()
                await call()
                times.append((time.perf_counter() - t0) * 1e6)
            return times

        def resolved_on_loop():
            f = loop.create_future()
            loop.call_soon(f.set_result, None)
            return f

        def resolved_by_self_wake():
            f = loop.create_future()
            loop.call_soon_threadsafe(f.set_result, None)
            return f

        roads = [
            ("loop only", resolved_on_loop, False),
            ("self-wake", resolved_by_self_wake, False),
            ("executor", lambda: loop.run_in_executor(None, noop), False),
            ("relayed_seq", lambda: doc.relayed_seq(), False),
            ("relayed_seq, time.sleep", lambda: doc.relayed_seq(), True),
        ]
        print(f"{'pause ms':>8} | " + " | ".join(f"{name:>23}" for name, _, _ in roads))
        for pause in pauses:
            cells = []
            for _, call, blocking in roads:
                times = await timed(call, pause, blocking)
                cells.append(f"{statistics.median(times):>7.1f} p90 {pct(times, 0.9):>7.1f}")
            print(f"{pause:>8g} | " + " | ".join(f"{c:>23}" for c in cells), flush=True)

        # Idle right after a burst of calls.
        for _ in range(2000):
            await doc.relayed_seq()
        c0, w0 = cpu_seconds(), time.perf_counter()
        await asyncio.sleep(idle)
        c1, w1 = cpu_seconds(), time.perf_counter()
        print(f"idle after a burst: {1e3 * (c1 - c0) / (w1 - w0):.2f} ms of processor a second")
        # A call every 10 ms: each delivery leaves a thread that may poll before it sleeps.
        c0, w0 = cpu_seconds(), time.perf_counter()
        n = 0
        while time.perf_counter() - w0 < idle:
            await asyncio.sleep(0.01)
            await doc.relayed_seq()
            n += 1
        c1, w1 = cpu_seconds(), time.perf_counter()
        print(f"a call every 10 ms ({n} calls): {1e3 * (c1 - c0) / (w1 - w0):.2f} ms of processor "
              f"a second, {1e6 * (c1 - c0) / n:.0f} us a call")
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--calls", type=int, default=300)
    ap.add_argument("--pauses", default="0,1,10,100")
    ap.add_argument("--idle", type=float, default=3.0)
    args = ap.parse_args()
    pauses = [float(p) for p in args.pauses.split(",")]
    asyncio.run(run(args.calls, pauses, args.idle))
    return 0


if __name__ == "__main__":
    sys.exit(main())

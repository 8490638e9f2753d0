"""Co-editing keystrokes through handle_sync and apply_relayed, beside yjs's Y.applyUpdate.

    python3 bench/coedit_bench.py [--keys N]
        [--only sync|relay|scattered|replace|attrs|outside|held|open|peer ...]

Runs the co-editing benchmark program of the build (bench/coedit/coedit_bench, built with
-DVANTREL_BENCH=ON) and prints its figures side by side. The program times the document's own
operations in-process: a Python call adds the round trip of an awaitable, which is not the
document's cost. yjs runs under node from tests/peers (node_modules installed) in the same run.

  sync       N one-keystroke updates (default 2000, the first 100 as warm-up) through
             CoeditDoc.handle_sync on documents of 10 KB, 100 KB and 1 MB built by typing,
             against yjs applying the server's deltas of the same trace with Y.applyUpdate
  relay      the same deltas through CoeditDoc.apply_relayed, against the same yjs figure
  scattered  one update holding n = 2,500 / 5,000 / 10,000 one-character insertions at scattered
             places of the 100 KB document: time per edit (constant when linear in n)
  replace    one update replacing a whole document: select all and paste 100 KB of other prose of
             the same words over the 100 KB document, and select all and type 100 characters over
             a 300 KB document
  attrs      one insert of a yjs client carrying K = 10,000 / 20,000 / 40,000 distinct format
             attributes, through handle_sync of a flat and of a tree document, against yjs applying
             the same update (flat); the time must grow about linearly with K
  outside    checkpoint_coedit after a write outside the session of a text that differs everywhere
             (other prose of the same words) over a document of 10 KB, 100 KB and 1 MB, through the
             Python module on a local workspace: the time the reconciling checkpoint takes and the
             peak memory it adds, against the size written. Goal at 1 MB: about a second, at most
             50 times its size
  open       open_coedit of a document of 10 KB, 100 KB and 1 MB through the Python module on a
             local workspace: when the stored state is the file's (the common case), and the first
             open after a plain write appended a line (it brings the stored state to the file and
             lands it), medians of 9
  held       one-character keystrokes into the 100 KB document while another client's update
             waits for an item the server lacks (a paste of 1 MB or 6 MB, a million deletions of
             a client the server has not heard of, or 12 messages of 40,000 structs far past their
             clients' states, a client each): median time and broadcast bytes per keystroke
  peer       checkpoint_coedit of a document of 100 KB and 1 MB pasted at once, split here in
             5,000 pieces by the host's words, after another document of the path landed first:
             the checkpoint compares the two states struct by struct (linear in the document)

Ratios are ours / yjs on medians of the replays (a keystroke's mean time); "1 MB / 10 KB" is the
per-keystroke time on the largest document over the smallest, also for the median single call,
which a loaded machine disturbs less.
"""

import argparse
import asyncio
import json
import os
import random
import statistics
import subprocess
import sys
import tempfile
import time


def find_program():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    build = os.environ.get("VANTREL_BUILD_DIR", "build")
    if not os.path.isabs(build):
        build = os.path.join(root, build)
    return root, os.path.join(build, "bench", "coedit", "coedit_bench")


def run(program, root, keys, pattern):
    env = dict(os.environ, COEDIT_BENCH_KEYS=str(keys), VANTREL_SOURCE_DIR=root)
    out = subprocess.run(
        [program, "--benchmark_format=json", f"--benchmark_filter={pattern}"],
        env=env, check=True, capture_output=True, text=True,
    ).stdout
    return json.loads(out)["benchmarks"]


def size_label(arg):
    n = int(arg)
    return f"{n >> 20} MB" if n >= 1 << 20 else f"{n >> 10} KB"


def show_per_size(title, rows, ours_key, theirs_key):
    print(title, flush=True)
    by_size, calls = {}, {}
    for b in rows:
        arg = b["name"].split("/")[1]
        ours = b.get(ours_key)
        theirs = b.get(theirs_key)
        ratio = b.get("ratio_ours_over_yjs")
        by_size[int(arg)] = ours
        line = f"  {size_label(arg):>6}   ours {ours:9.2f} us"
        if "median_call_us" in b:
            calls[int(arg)] = b["median_call_us"]
            line += f" (median call {b['median_call_us']:6.2f} us)"
        if theirs is None:
            # A comparison without its anchor is no result: say so and fail.
            print(line, flush=True)
            raise SystemExit("coedit bench: the yjs figures are missing (node, or "
                             "tests/peers/node_modules: run `npm ci` in tests/peers)")
        line += f"   yjs {theirs:9.2f} us   ours/yjs {ratio:6.2f}"
        print(line, flush=True)
    if by_size:
        small, large = min(by_size), max(by_size)
        line = f"  1 MB / 10 KB per update: {by_size[large] / by_size[small]:.2f}"
        if calls:
            line += f" (median calls: {calls[large] / calls[small]:.2f})"
        print(line, flush=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--keys", type=int, default=2000)
    ap.add_argument("--only", nargs="*", default=None)
    args = ap.parse_args()
    only = set(args.only) if args.only else {"sync", "relay", "scattered", "replace", "attrs",
                                             "outside", "held", "open", "peer"}
    root, program = find_program()
    if not os.path.exists(program):
        print(f"coedit bench: {program} is missing; configure with -DVANTREL_BENCH=ON and build "
              "the target coedit_bench", file=sys.stderr)
        return 2
    print(f"{args.keys} keystrokes per document (first 100 warm-up), medians of 7 replays (yjs: 5)",
          flush=True)
    if "sync" in only:
        show_per_size("handle_sync per keystroke vs Y.applyUpdate",
                      run(program, root, args.keys, "BM_KeystrokesThroughSync"),
                      "us_per_key", "yjs_us_per_key")
    if "relay" in only:
        show_per_size("apply_relayed per update vs Y.applyUpdate",
                      run(program, root, args.keys, "BM_RelayedKeystrokes"),
                      "us_per_update", "yjs_us_per_update")
    if "scattered" in only:
        print("one update of n scattered insertions (100 KB document)", flush=True)
        for b in run(program, root, args.keys, "BM_ScatteredEditsInOneUpdate"):
            n = b["name"].split("/")[1]
            print(f"  n = {int(n):6d}   {b['ms_per_update']:10.1f} ms   "
                  f"{b['us_per_edit']:8.1f} us per edit", flush=True)
    if "replace" in only:
        print("one update replacing a whole document", flush=True)
        labels = {"0": "paste 100 KB over 100 KB", "1": "type 100 chars over 300 KB"}
        for b in run(program, root, args.keys, "BM_ReplaceEverything"):
            arg = b["name"].split("/")[1]
            print(f"  {labels.get(arg, arg):<28} {b['ms_per_update']:10.1f} ms   "
                  f"({int(b['update_bytes'])}-byte update)", flush=True)
    if "attrs" in only:
        print("one insert carrying K format attributes", flush=True)
        for b in run(program, root, args.keys, "BM_InsertWithManyAttributes"):
            _, k, tree = b["name"].split("/")[:3]
            line = (f"  K = {int(k):6d}  {'tree' if tree == '1' else 'flat'}   "
                    f"{b['ms_per_update']:9.1f} ms   ({int(b['update_bytes'])}-byte update)")
            if "yjs_ms" in b:
                line += f"   yjs {b['yjs_ms']:8.1f} ms"
            print(line, flush=True)
    if "outside" in only:
        print("checkpoint after an outside write that differs everywhere", flush=True)
        asyncio.run(outside_writes([10 << 10, 100 << 10, 1 << 20]))
    if "open" in only:
        print("open_coedit: stored state current, and the first open after a plain write", flush=True)
        asyncio.run(opens([10 << 10, 100 << 10, 1 << 20]))
    if "peer" in only:
        print("checkpoint over another document's landing, a paste in 5,000 pieces here", flush=True)
        asyncio.run(peer_landings([100 << 10, 1 << 20]))
    if "held" in only:
        print("keystrokes while another client's update waits for a missing item", flush=True)
        for b in run(program, root, args.keys, "BM_KeystrokesWhileHeld"):
            arg = int(b["name"].split("/")[1])
            label = ("held deletions" if arg == 0 else "held far-future" if arg == 1
                     else f"held paste {arg >> 20} MB")
            print(f"  {label:<20} {int(b['held_bytes']):9d} bytes held   "
                  f"{b['median_call_us']:8.1f} us per key   "
                  f"{b['broadcast_bytes_per_key']:8.1f} bytes broadcast per key", flush=True)
    return 0


def prose(seed, size):
    words = ["the ", "shared ", "document ", "keeps ", "who ", "wrote ", "every ", "run ", "of ",
             "text\n"]
    rng = random.Random(seed)
    out, n = [], 0
    while n < size:
        w = words[rng.randrange(len(words))]
        out.append(w)
        n += len(w)
    return "".join(out)[:size].encode()


def status_bytes(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field):
                return int(line.split()[1]) * 1024
    return 0


async def outside_writes(sizes):
    from vantrel import Workspace, WriteCtx

    for size in sizes:
        with tempfile.TemporaryDirectory() as d:
            ws = await Workspace.open_local(os.path.join(d, "ws.db"), os.path.join(d, "cas"))
            ada = WriteCtx.actor(await ws.create_human("ada"))
            bob = WriteCtx.actor(await ws.create_human("bob"))
            await ws.write_as(ada, "/f.md", prose(5, size))
            doc = await ws.open_coedit(ada, "/f.md")
            await ws.checkpoint_coedit(ada, "/f.md", doc)
            other = prose(9, size)
            await ws.write_as(bob, "/f.md", other)
            # The peak from here on (Linux: "5" to clear_refs starts it again from the current size).
            with open("/proc/self/clear_refs", "w") as f:
                f.write("5")
            before = status_bytes("VmRSS:")
            start = time.perf_counter()
            await ws.checkpoint_coedit(ada, "/f.md", doc)
            took = time.perf_counter() - start
            peak = status_bytes("VmHWM:") - before
            if await doc.text() != other.decode():
                raise SystemExit("coedit bench: the outside write was not reconciled")
            print(f"  {size_label(size):>6}   {took * 1000:9.1f} ms   peak +{peak / 1e6:7.1f} MB "
                  f"({peak / size:5.1f}x its size)", flush=True)


async def opens(sizes, rounds=9):
    from vantrel import Workspace, WriteCtx

    for size in sizes:
        with tempfile.TemporaryDirectory() as d:
            ws = await Workspace.open_local(os.path.join(d, "ws.db"), os.path.join(d, "cas"))
            ada = WriteCtx.actor(await ws.create_human("ada"))
            bob = WriteCtx.actor(await ws.create_human("bob"))
            body = prose(5, size)
            await ws.write_as(ada, "/f.md", body)
            doc = await ws.open_coedit(ada, "/f.md")
            await ws.checkpoint_coedit(ada, "/f.md", doc)
            current, behind = [], []
            for i in range(rounds):
                start = time.perf_counter()
                await ws.open_coedit(ada, "/f.md")
                current.append(time.perf_counter() - start)
                body += f"line {i}\n".encode()
                await ws.write_as(bob, "/f.md", body)
                start = time.perf_counter()
                doc = await ws.open_coedit(ada, "/f.md")
                behind.append(time.perf_counter() - start)
                if await doc.text() != body.decode():
                    raise SystemExit("coedit bench: the open did not bring the state to the file")
            print(f"  {size_label(size):>6}   current {statistics.median(current) * 1000:8.2f} ms   "
                  f"after a plain write {statistics.median(behind) * 1000:8.2f} ms", flush=True)


async def peer_landings(sizes, pieces=5000):
    # One document holds a pasted text split by its host's words between its characters; another
    # document of the path lands first, so the checkpoint compares the two states struct by struct.
    from vantrel import Workspace, WriteCtx

    for size in sizes:
        with tempfile.TemporaryDirectory() as d:
            ws = await Workspace.open_local(os.path.join(d, "ws.db"), os.path.join(d, "cas"))
            ada = WriteCtx.actor(await ws.create_human("ada"))
            await ws.write_as(ada, "/f.md", b"a" * size + b"\n")
            doc = await ws.open_coedit(ada, "/f.md")
            peer = await ws.open_coedit(ada, "/f.md")
            step = size // pieces
            for i in range(pieces, 0, -1):
                await doc.insert(ada, i * step, "b")
            await peer.insert(ada, size, "z")
            await ws.checkpoint_coedit(ada, "/f.md", peer)
            start = time.perf_counter()
            await ws.checkpoint_coedit(ada, "/f.md", doc)
            took = time.perf_counter() - start
            if (await ws.read("/f.md")).count(b"b") != pieces:
                raise SystemExit("coedit bench: the checkpoint lost the document's words")
            print(f"  {size_label(size):>6}   {took * 1000:9.1f} ms", flush=True)


if __name__ == "__main__":
    sys.exit(main())

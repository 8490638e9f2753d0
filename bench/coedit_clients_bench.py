#!/usr/bin/env python3
"""Co-edit states of many clients: what taking one in, storing it and opening it again costs.

    python3 bench/coedit_clients_bench.py [--shapes clients:2000,clients:20000,...] [--only ...]

A 2,000-line file is written and opened in a fresh local workspace; yjs on node (tests/peers,
node_modules installed) then builds a state from the document's stored one, in one of these
shapes:

  clients:N          N clients, one character each, typed at random places (one struct a client)
  structs:N:K        N clients, K characters each, each at a random place (K structs a client)
  deleted:N:K        N clients, K characters each at random places, every one of them deleted
                     again (N * K deleted single items, the text as it was)

and each stage below is timed once on it (milliseconds, through the Python module):

  sync2       the whole state as y-sync step 2 through handle_sync of the open document
  checkpoint  the checkpoint that stores it beside the file
  open        open_coedit of a second handle on the workspace (the stored state is the file's)
  load        load_coedit_as of a reader on a third handle
  stale       the first open after a writer stored the same state by hand over a committed one, as
              a state of some other text: the open brings it to the file's text and lands it
  merge       merge_branch of a branch whose committed sidecar is that state into one that
              changed the path's own document

A stage that grows about as the state does (ms per 1,000 clients roughly flat along a shape) is
linear; the shapes of one kind at 2k and 20k (and 100k, given with --shapes) show it.
"""

import argparse
import asyncio
import os
import shutil
import subprocess
import sys
import tempfile
import time

from coedit_peer_support import varuint

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PEERS = os.path.join(ROOT, "tests", "peers")
PATH = "/a.md"
STAGES = ["sync2", "checkpoint", "open", "load", "stale", "merge"]

# Reads the stored state, builds one of the shapes from it, writes the full state.
GEN = r"""
import * as Y from 'yjs'
import fs from 'fs'
const [, , inPath, outPath, kind, nStr, kStr, seedStr] = process.argv
const n = parseInt(nStr), k = parseInt(kStr)
let seed = parseInt(seedStr)
const rand = () => { seed = (seed * 1103515245 + 12345) % 2147483648; return seed / 2147483648 }
const d = new Y.Doc()
Y.applyUpdate(d, new Uint8Array(fs.readFileSync(inPath)))
const t = d.getText('content')
for (let i = 0; i < n; i++) {
  d.clientID = 1000000 + i
  for (let j = 0; j < k; j++) t.insert(Math.floor(rand() * (t.length + 1)), 'z')
}
if (kind === 'deleted') {
  d.clientID = 999
  const s = t.toString()
  for (let i = s.length - 1; i >= 0; i--) if (s[i] === 'z') t.delete(i, 1)
}
fs.writeFileSync(outPath, Y.encodeStateAsUpdate(d))
"""


def sidecar_path(path):
    return "/.vantrel/ydoc/" + path.encode().hex()


def build_state(base, kind, n, k, tmp):
    src, dst = os.path.join(tmp, "base.bin"), os.path.join(tmp, "state.bin")
    with open(src, "wb") as f:
        f.write(base)
    subprocess.run(["node", "--input-type=module", "-", src, dst, kind, str(n), str(k), "7"],
                   input=GEN, cwd=PEERS, check=True, text=True)
    with open(dst, "rb") as f:
        return f.read()


async def run_shape(kind, n, k, only):
    from vantrel import Workspace, WriteCtx

    tmp = tempfile.mkdtemp(prefix="vantrel-clients-")
    try:
        db, cas = os.path.join(tmp, "ws.db"), os.path.join(tmp, "cas")
        ws = await Workspace.open_local(db, cas)
        ada = WriteCtx.actor(await ws.create_human("ada"))
        mal = WriteCtx.actor(await ws.create_human("mal"))
        await ws.write_as(ada, PATH, "".join(f"line {i}\n" for i in range(2000)).encode())
        doc = await ws.open_coedit(ada, PATH)
        await ws.checkpoint_coedit(ada, PATH, doc)
        await ws.commit("base", "main")
        base = (await ws.read(sidecar_path(PATH)))[33:]
        state = build_state(base, kind, n, k, tmp)
        out = {"bytes": len(state)}

        async def timed(stage, fn):
            if only and stage not in only:
                return None
            t0 = time.perf_counter()
            r = await fn()
            out[stage] = (time.perf_counter() - t0) * 1000
            return r

        await ws.create_branch("theirs")
        step2 = bytes([0, 1]) + varuint(len(state)) + state
        await timed("sync2", lambda: doc.handle_sync(ada, step2))
        await timed("checkpoint", lambda: ws.checkpoint_coedit(ada, PATH, doc))
        second = await Workspace.open_local(db, cas)
        await timed("open", lambda: second.open_coedit(ada, PATH))
        third = await Workspace.open_local(db, cas)
        await timed("load", lambda: third.load_coedit_as(ada, PATH))

        # The same state committed by hand on a branch, as a state of no text in particular.
        await ws.commit("typed", "main")
        await ws.checkout("theirs")
        await ws.write_as(mal, sidecar_path(PATH), bytes([1]) + bytes(32) + state)
        await ws.commit("by hand", "theirs")
        fourth = await Workspace.open_local(db, cas)
        await timed("stale", lambda: fourth.open_coedit(ada, PATH))
        await ws.checkout("main")
        d = await ws.open_coedit(ada, PATH)
        await d.insert(ada, 0, "M")
        await ws.checkpoint_coedit(ada, PATH, d)
        await ws.commit("ours", "main")
        await timed("merge", lambda: ws.merge_branch("theirs", "merge", None))
        return out
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


def parse_shape(s):
    parts = s.split(":")
    kind, n = parts[0], int(parts[1])
    k = int(parts[2]) if len(parts) > 2 else 1
    if kind not in ("clients", "structs", "deleted"):
        raise SystemExit(f"unknown shape {s}")
    return kind, n, k


def main():
    p = argparse.ArgumentParser()
    # yjs builds the larger shapes slowly (100,000 clients or 200,000 deleted items take it many
    # minutes): name them with --shapes when wanted.
    p.add_argument("--shapes", default="clients:2000,clients:20000,structs:2000:10,deleted:2000:10")
    p.add_argument("--only", nargs="*", choices=STAGES)
    a = p.parse_args()
    if not shutil.which("node") or not os.path.isdir(os.path.join(PEERS, "node_modules", "yjs")):
        raise SystemExit("clients bench: needs node and tests/peers/node_modules (npm ci there)")
    print(f"{'shape':<18}{'state':>10}" + "".join(f"{s:>12}" for s in STAGES) + "   (ms)")
    for spec in a.shapes.split(","):
        kind, n, k = parse_shape(spec)
        r = asyncio.run(run_shape(kind, n, k, set(a.only or [])))
        cells = "".join(f"{r[s]:>12.0f}" if s in r else f"{'-':>12}" for s in STAGES)
        print(f"{spec:<18}{r['bytes']:>10}{cells}", flush=True)


if __name__ == "__main__":
    sys.exit(main())

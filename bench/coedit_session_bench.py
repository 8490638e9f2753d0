#!/usr/bin/env python3
"""A keystroke's cost along one long co-editing session, through the Python module, beside yjs.

    python3 bench/coedit_session_bench.py [--marks 2000,20000,80000] [--keys 400] [--typists 2]
        [--formats 0]
        [--trace-dir DIR] [--replay build/bench/coedit/coedit_replay_bench]
        [--mode random|end|endchar]

A short file is written and opened for co-editing in a fresh local workspace. Two yjs clients on
node (tests/peers, node_modules installed), of two users (--typists more), type into it at random
places, turn about, one keystroke a message, one in ten a backspace (and --formats of them bold
set or taken off the letters before the place); each keystroke goes through `handle_sync`
of the open document and the server's broadcast goes back to the clients before the next one, as
a live session's does. With --mode end or endchar the two instead append at the text's end in
turns, a 27-byte line or one character a keystroke: each keystroke then follows the other
typist's text, stamped otherwise, so the server formats every one, and what the formats leave
behind the last character piles up at the end (a keystroke should walk none of it). At each mark
(keystrokes into the session) the keystrokes of a window are timed one call each (after 40 of
warm-up), four ways:

- loop: the live loop above, the clients on node typing between two calls;
- ahead: the clients type a window of keystrokes before seeing the server's answers (as a fast
  typist's client does), and the calls go back to back: the server and the Python call alone;
- gap / 2ms gap: the same, each call after an idle pause as long as the clients' median keystroke
  in the loop (peer), or of 2 ms at every mark;
- server: the typed-ahead window replayed through handle_sync in C++ alone
  (bench/coedit/coedit_replay_bench, built with -DVANTREL_BENCH=ON; left out when not built),
  on the server's state at the window's start.

Beside them: the clients' time a keystroke in the loop (peer: the pipe to node and back with
yjs's work; typing: yjs's work alone, applying the last broadcast and typing), an awaitable that
does nothing after the same pause as `gap` (no-op), yjs applying the loop window's broadcasts to
the server's state at its start, one keystroke at a time (yjs: a document whose text is never
read as a Y.Text; editor: one whose text is, as an editor's is, where yjs walks the whole text
after each remote update that brings a format, as every broadcast's stamps are), and the mean
bytes of a keystroke's reply and broadcast.

What the loop's figure holds besides the server: a call after a pause pays for waking a sleeping
thread of the module's call pool and the event loop, which slept too, on processors and caches
gone cold: on a virtual machine 50-100 us after a 1 ms pause and 100-250 us after 10 ms (the
loop's own wake through `call_soon_threadsafe`, no other thread involved, already costs 80-100 us
after 10 ms; bench/call_handoff_bench.py takes it apart). The clients' keystroke on node grows
with the session (a random place in a text full of stamps), so the pause before each call grows
and the loop's figure steps up with the session though the server's work does not; the no-op
column shows that part. The server's own share is the `server` and `ahead` columns, which a
session's length should change little; so should the bytes.

Prints medians in microseconds (yjs's figures are means: it applies a window in one go).
"""

import argparse
import asyncio
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from coedit_peer_support import Node, update_message

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PEERS = os.path.join(ROOT, "tests", "peers")
PATH = "/session.md"
WARM = 40
FIXED_GAP = 0.002
PLACES = {"random": "at random places",
          "end": "appending a 27-byte line each at the text's end in turns",
          "endchar": "appending a character each at the text's end in turns"}
BUILD = os.path.join(ROOT, os.environ.get("VANTREL_BUILD_DIR", "build"))
REPLAY = os.path.join(BUILD, "bench", "coedit", "coedit_replay_bench")

# Two typists in one yjs document (each keystroke under its client's id, the other's letters seen
# at once, as a server's broadcast brings them), one JSON command a line.
TYPISTS = r"""
import * as Y from 'yjs'
import * as decoding from 'lib0/decoding'
import { createInterface } from 'node:readline'
const hex = (u8) => Buffer.from(u8).toString('hex')
const unhex = (s) => new Uint8Array(Buffer.from(s, 'hex'))
let seed = 7
let typists = 2
let formats = 0
const rand = () => { seed = (seed * 1103515245 + 12345) % 2147483648; return seed / 2147483648 }
const d = new Y.Doc()
const t = d.getText('content')
let last = null
d.on('update', (u, origin, doc, tr) => { if (tr.local) last = u })
let k = 0
// Where the typists type: 'random' places (one in ten a backspace), or both at the text's end in
// turns, a character ('endchar') or a 27-byte line ('end') a keystroke.
let mode = 'random'
// The updates of a y-sync payload (what the server broadcast).
function updatesOf (payload) {
  const out = []
  const dec = decoding.createDecoder(payload)
  while (decoding.hasContent(dec)) {
    const kind = decoding.readVarUint(dec)
    if (kind !== 0) break
    decoding.readVarUint(dec)
    out.push(decoding.readVarUint8Array(dec))
  }
  return out
}
function take (payload) {
  for (const u of updatesOf(payload)) Y.applyUpdate(d, u, 'server')
}
function keystroke () {
  d.clientID = 500 + (k++ % typists)
  last = null
  if (mode === 'endchar') {
    t.insert(t.length, 'x')
    return hex(last)
  }
  if (mode === 'end') {
    t.insert(t.length, `${d.clientID} typed line ${String(k).padStart(11, '0')}\n`)
    return hex(last)
  }
  const p = Math.floor(rand() * (t.length + 1))
  const roll = rand()
  if (roll < 0.1 && p > 0) t.delete(p - 1, 1)
  else if (roll < 0.1 + formats && p > 0) {
    // Bold set or taken off the letters before the place, up to eight.
    const from = Math.max(0, p - 8)
    t.format(from, p - from, { bold: rand() < 0.5 ? true : null })
  }
  // A format that changed nothing is a letter typed instead.
  if (last === null) t.insert(p, String.fromCharCode(97 + Math.floor(rand() * 26)))
  return hex(last)
}
function handle (cmd) {
  switch (cmd.op) {
    case 'start':
      typists = cmd.typists
      formats = cmd.formats
      mode = cmd.mode
      Y.applyUpdate(d, unhex(cmd.state), 'server')
      return {}
    case 'key': {
      const start = process.hrtime.bigint()
      if (cmd.broadcast) take(unhex(cmd.broadcast))
      const update = keystroke()
      return { update, ns: Number(process.hrtime.bigint() - start) }
    }
    case 'keys': {
      // Keystrokes typed ahead, the server's answers to them not yet seen (a fast typist's).
      const updates = []
      for (let i = 0; i < cmd.n; i++) updates.push(keystroke())
      return { updates }
    }
    case 'take':
      for (const b of cmd.broadcasts) take(unhex(b))
      return {}
    case 'text': return { text: t.toString(), length: t.length }
    case 'bench': {
      const updates = cmd.broadcasts.map((b) => updatesOf(unhex(b)))
      const runs = []
      for (let r = 0; r < 3; r++) {
        const c = new Y.Doc()
        // An editor's document reads its text as a Y.Text before updates come; without that the
        // root stays untyped and yjs skips what a Y.Text does on each remote update.
        if (cmd.editor) c.getText('content')
        Y.applyUpdate(c, unhex(cmd.initial))
        for (const us of updates.slice(0, cmd.warm)) for (const u of us) Y.applyUpdate(c, u)
        const start = process.hrtime.bigint()
        for (const us of updates.slice(cmd.warm)) for (const u of us) Y.applyUpdate(c, u)
        runs.push(Number(process.hrtime.bigint() - start))
        if (c.getText('content').toString() !== cmd.text) return { error: 'yjs ended elsewhere' }
      }
      runs.sort((a, b) => a - b)
      return { ns: runs[1] }
    }
  }
  return { error: 'unknown op ' + cmd.op }
}
const rl = createInterface({ input: process.stdin })
rl.on('line', (line) => {
  let out
  try { out = handle(JSON.parse(line)) } catch (e) { out = { error: String(e && e.stack || e) } }
  process.stdout.write(JSON.stringify(out) + '\n')
})
"""


def replayed(replay, trace_path):
    # The server-only median of a trace's keystrokes, or "-" without the replay bench.
    if not replay or not os.path.exists(replay):
        return "-"
    out = subprocess.run([replay, trace_path], capture_output=True, text=True, check=True).stdout
    return f"{json.loads(out)['median_us']:.1f}"


async def session(marks, keys, trace_dir, replay, n_typists, formats, mode):
    from vantrel import Workspace, WriteCtx

    tmp = tempfile.mkdtemp(prefix="vantrel-session-")
    typists = Node(script=TYPISTS)
    try:
        ws = await Workspace.open_local(os.path.join(tmp, "ws.db"), os.path.join(tmp, "cas"))
        actors = [await ws.create_human(f"typist{i}") for i in range(n_typists)]
        ctxs = [WriteCtx.actor(a) for a in actors]
        await ws.write_as(ctxs[0], PATH, b"a session of typists\n")
        doc = await ws.open_coedit(ctxs[0], PATH)
        typists(op="start", state=(await doc.state_update()).hex(), typists=n_typists,
                formats=formats, mode=mode)
        broadcast = b""
        typed = 0

        async def send(update):
            # One keystroke through handle_sync, timed: (us, the reply).
            nonlocal typed
            t0 = time.perf_counter()
            answer = await doc.handle_sync(ctxs[typed % n_typists], update_message(update))
            took = (time.perf_counter() - t0) * 1e6
            typed += 1
            return took, answer

        async def keystroke():
            # The live loop: the typists take the last broadcast, type, and wait for the server.
            nonlocal broadcast
            t0 = time.perf_counter()
            typed_on_node = typists(op="key", broadcast=broadcast.hex())
            peer = (time.perf_counter() - t0) * 1e6
            took, answer = await send(bytes.fromhex(typed_on_node["update"]))
            broadcast = answer.broadcast
            return took, (peer, typed_on_node["ns"] / 1e3), answer

        async def idle_calls(gap):
            # An awaitable that does nothing, after the same pause: the hand-off's own cost.
            times = []
            for _ in range(keys):
                time.sleep(gap)
                t0 = time.perf_counter()
                await doc.relayed_seq()
                times.append((time.perf_counter() - t0) * 1e6)
            return statistics.median(times)

        async def typed_ahead(gap):
            # Keystrokes the typists made before seeing the server's answers, sent back to back
            # (or `gap` seconds apart): the server and the Python call alone, no peer in between.
            nonlocal broadcast
            typists(op="take", broadcasts=[broadcast.hex()])
            broadcast = b""
            initial = await doc.state_update()
            first = typed
            updates = [bytes.fromhex(u) for u in typists(op="keys", n=WARM + keys)["updates"]]
            times, sent = [], []
            for update in updates:
                if gap:
                    time.sleep(gap)
                took, answer = await send(update)
                times.append(took)
                sent.append(answer.broadcast.hex())
            typists(op="take", broadcasts=sent)
            trace = {"initial": initial.hex(), "first": first, "actors": actors, "warm": WARM,
                     "messages": [update_message(u).hex() for u in updates]}
            return times[WARM:], trace

        print(f"{'typed':>7} {'chars':>7} | {'loop':>6} {'peer':>7} {'typing':>7} | "
              f"{'ahead':>6} {'gap':>6} {'2ms gap':>7} {'no-op':>6} | {'server':>6} {'yjs':>6} "
              f"{'editor':>7} | {'reply B':>7} {'bcast B':>7}", flush=True)
        for mark in marks:
            while typed + WARM < mark:
                await keystroke()
            initial = await doc.state_update()
            broadcasts, times, peers, yjs_typing, replies, sent = [], [], [], [], [], []
            for i in range(WARM + keys):
                took, peer, answer = await keystroke()
                broadcasts.append(answer.broadcast.hex())
                if i >= WARM:
                    times.append(took)
                    peers.append(peer[0])
                    yjs_typing.append(peer[1])
                    replies.append(len(answer.reply))
                    sent.append(len(answer.broadcast))
            text = await doc.text()
            seen = typists(op="text")
            if seen["text"] != text:
                raise SystemExit(f"coedit session bench: the texts differ at {mark}")
            yjs, editor = (typists(op="bench", initial=initial.hex(), broadcasts=broadcasts,
                                        warm=WARM, text=text, editor=e)["ns"] / 1e3 / keys
                           for e in (False, True))
            peer = statistics.median(peers)
            ahead, trace = await typed_ahead(0)
            gapped, _ = await typed_ahead(peer / 1e6)
            fixed, _ = await typed_ahead(FIXED_GAP)
            idle = await idle_calls(peer / 1e6)
            trace_path = os.path.join(trace_dir or tmp, f"session-{mark}.json")
            with open(trace_path, "w") as f:
                json.dump(trace, f)
            server = replayed(replay, trace_path)
            print(f"{mark:>7} {seen['length']:>7} | {statistics.median(times):>6.1f} {peer:>7.1f} "
                  f"{statistics.median(yjs_typing):>7.1f} | "
                  f"{statistics.median(ahead):>6.1f} {statistics.median(gapped):>6.1f} "
                  f"{statistics.median(fixed):>7.1f} {idle:>6.1f} | {server:>6} {yjs:>6.1f} "
                  f"{editor:>7.1f} | "
                  f"{statistics.fmean(replies):>7.1f} {statistics.fmean(sent):>7.1f}", flush=True)
    finally:
        typists.close()
        shutil.rmtree(tmp, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--marks", default="2000,20000,80000")
    ap.add_argument("--keys", type=int, default=400)
    ap.add_argument("--typists", type=int, default=2, help="typists taking turns, one a keystroke")
    ap.add_argument("--formats", type=float, default=0.0,
                    help="share of keystrokes that set or take off bold (beside one in ten deleting)")
    ap.add_argument("--trace-dir", help="keep each mark's typed-ahead keystrokes here")
    ap.add_argument("--replay", default=REPLAY, help="the coedit_replay_bench binary")
    ap.add_argument("--mode", choices=PLACES, default="random",
                    help="where the typists type (default: random places)")
    args = ap.parse_args()
    if not shutil.which("node") or not os.path.isdir(os.path.join(PEERS, "node_modules", "yjs")):
        print("coedit session bench: node or tests/peers/node_modules is missing (run `npm ci` in "
              "tests/peers)", file=sys.stderr)
        return 2
    marks = sorted(int(m) for m in args.marks.split(","))
    print(f"{args.typists} typists {PLACES[args.mode]}, {args.keys} keystrokes timed at each mark "
          f"({WARM} warm-up), medians in us (yjs and editor: means)", flush=True)
    asyncio.run(session(marks, args.keys, args.trace_dir, args.replay, args.typists, args.formats,
                        args.mode))
    return 0


if __name__ == "__main__":
    sys.exit(main())
